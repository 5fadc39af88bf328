// display_shot OUT.png TITLE [X,Y ...]: saves what the whole X display shows as a PNG, and prints
// the viewable top-level window whose title begins with TITLE as "window X Y WIDTH HEIGHT" (on the display),
// then for every point X,Y given inside that window "X,Y #rrggbb": the colour the display shows
// there. The window's own decorations (a header bar drawn by the toolkit) are part of the window.
// Exits 2 when no such window is viewable.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool titled(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return false;
  const bool same = std::strncmp(name, title, std::strlen(title)) == 0;
  XFree(name);
  return same;
}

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
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "display_shot: no display\n");
    return 1;
  }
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

  Window parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, root, &root, &parent, &children, &count);
  int status = 2;
  for (unsigned int i = 0; i < count && status == 2; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (!titled(d, children[i], argv[2])) continue;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child);
    std::printf("window %d %d %d %d\n", x, y, a.width, a.height);
    for (int p = 3; p < argc; ++p) {
      int px = 0, py = 0;
      if (std::sscanf(argv[p], "%d,%d", &px, &py) != 2 || px < 0 || py < 0 || px >= a.width || py >= a.height ||
          x + px >= width || y + py >= height) {
        std::fprintf(stderr, "display_shot: %s is not a point inside the window\n", argv[p]);
        return 64;
      }
      const Rgb c = rgb_of(image, visual, x + px, y + py);
      std::printf("%d,%d #%02x%02x%02x\n", px, py, c.r, c.g, c.b);
    }
    status = 0;
  }
  if (children) XFree(children);
  XDestroyImage(image);
  XCloseDisplay(d);
  return status;
}
