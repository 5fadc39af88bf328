// window_colours TITLE: reads from the X server what a viewable top-level window with this title
// shows, and prints how many distinct colours the pixels of its central half hold (away from the
// title bar and the borders, which GTK draws whatever the web view does). WebDriver's screenshots
// are drawn by the web process; this is what reaches the display. Exits 2 when no such window is
// viewable.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <unordered_set>

namespace {

bool titled(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return false;
  const bool same = std::strcmp(name, title) == 0;
  XFree(name);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_colours TITLE\n");
    return 64;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "window_colours: no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, root, &root, &parent, &children, &count);
  int status = 2;
  for (unsigned int i = 0; i < count && status == 2; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (a.width < 100 || a.height < 100 || !titled(d, children[i], argv[1])) continue;
    const int w = a.width / 2, h = a.height / 2;
    XImage* image = XGetImage(d, children[i], a.width / 4, a.height / 4, w, h, AllPlanes, ZPixmap);
    if (!image) continue;
    std::unordered_set<unsigned long> colours;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) colours.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    std::printf("%zu\n", colours.size());
    status = 0;
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return status;
}
