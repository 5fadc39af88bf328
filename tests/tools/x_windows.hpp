#pragma once
// What the test tools that read the X display share: the display, and the viewable top-level
// windows by title.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cav::test::x {

// The display of $DISPLAY; the tool ends with status 1 when there is none.
inline Display* open_display(const char* tool) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "%s: no display\n", tool);
    std::exit(1);
  }
  return d;
}

// The title of `w` equals `title` or, with `prefix`, begins with it.
inline bool titled(Display* d, Window w, std::string_view title, bool prefix = false) {
  char* name = nullptr;
  if (!XFetchName(d, w, &name) || !name) return false;
  std::string_view shown = name;
  const bool same = prefix ? shown.starts_with(title) : shown == title;
  XFree(name);
  return same;
}

// Calls `visit(window, attributes)` for the viewable top-level windows titled `title` until it
// answers true; answers whether one did.
template <typename Visit>
bool find_titled(Display* d, std::string_view title, bool prefix, Visit visit) {
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, root, &root, &parent, &children, &count);
  bool found = false;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (titled(d, children[i], title, prefix)) found = visit(children[i], a);
  }
  if (children) XFree(children);
  return found;
}

}  // namespace cav::test::x
