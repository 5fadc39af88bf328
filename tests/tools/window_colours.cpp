// window_colours TITLE: reads from the X server what a viewable top-level window with this title
// shows, and prints how many distinct colours the pixels of its central half hold (away from the
// title bar and the borders, which GTK draws whatever the web view does). WebDriver's screenshots
// are drawn by the web process; this is what reaches the display. Exits 2 when no such window is
// viewable.
#include <X11/Xutil.h>

#include <unordered_set>

#include "x_windows.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_colours TITLE\n");
    return 64;
  }
  Display* d = cav::test::x::open_display("window_colours");
  const bool found = cav::test::x::find_titled(d, argv[1], false, [&](Window w, const XWindowAttributes& a) {
    if (a.width < 100 || a.height < 100) return false;
    const int width = a.width / 2, height = a.height / 2;
    XImage* image = XGetImage(d, w, a.width / 4, a.height / 4, width, height, AllPlanes, ZPixmap);
    if (!image) return false;
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    std::printf("%zu\n", colours.size());
    return true;
  });
  XCloseDisplay(d);
  return found ? 0 : 2;
}
