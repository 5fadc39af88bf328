// display_shot OUT.png TITLE [X,Y ...]: saves what the whole X display shows as a PNG, and prints
// the viewable top-level window whose title begins with TITLE as "window X Y WIDTH HEIGHT" (on the
// display), then for every point X,Y given inside that window "X,Y #rrggbb": the colour the
// display shows there. The window's own decorations (a header bar drawn by the toolkit) are part of the window.
// Exits 2 when no such window is viewable.
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "x_windows.hpp"

namespace {

struct Rgb {
  unsigned char r, g, b;
};

Rgb rgb_of(XImage* image, const Visual* visual, int x, int y) {
  const unsigned long p = XGetPixel(image, x, y);
  auto channel = [&](unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
      mask >>= 1;
      ++shift;
    }
    return static_cast<unsigned char>(((p >> shift) & mask) * 255 / (mask ? mask : 1));
  };
  return {channel(visual->red_mask), channel(visual->green_mask), channel(visual->blue_mask)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: display_shot OUT.png TITLE [X,Y ...]\n");
    return 64;
  }
  Display* d = cav::test::x::open_display("display_shot");
  const int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  const Visual* visual = DefaultVisual(d, screen);
  const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
  XImage* image = XGetImage(d, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) {
    std::fprintf(stderr, "display_shot: the display cannot be read\n");
    return 1;
  }
  std::vector<guchar> pixels(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgb c = rgb_of(image, visual, x, y);
      guchar* out = &pixels[(static_cast<size_t>(y) * width + x) * 3];
      out[0] = c.r;
      out[1] = c.g;
      out[2] = c.b;
    }
  GdkPixbuf* shot = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                             nullptr, nullptr);
  GError* error = nullptr;
  if (!gdk_pixbuf_save(shot, argv[1], "png", &error, nullptr)) {
    std::fprintf(stderr, "display_shot: %s\n", error->message);
    return 1;
  }
  g_object_unref(shot);

  int status = 0;
  const bool found = cav::test::x::find_titled(d, argv[2], true, [&](Window w, const XWindowAttributes& a) {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    std::printf("window %d %d %d %d\n", x, y, a.width, a.height);
    for (int p = 3; p < argc; ++p) {
      int px = 0, py = 0;
      if (std::sscanf(argv[p], "%d,%d", &px, &py) != 2 || px < 0 || py < 0 || px >= a.width || py >= a.height ||
          x + px >= width || y + py >= height) {
        std::fprintf(stderr, "display_shot: %s is not a point inside the window\n", argv[p]);
        status = 64;
        return true;
      }
      const Rgb c = rgb_of(image, visual, x + px, y + py);
      std::printf("%d,%d #%02x%02x%02x\n", px, py, c.r, c.g, c.b);
    }
    return true;
  });
  if (!found) status = 2;
  XDestroyImage(image);
  XCloseDisplay(d);
  return status;
}
