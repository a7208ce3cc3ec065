#include "screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

int red_pixels_on_screen() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  const Window root = DefaultRootWindow(display);
  XWindowAttributes a{};
  XGetWindowAttributes(display, root, &a);
  XImage* image = XGetImage(display, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
  int red = 0;
  if (image) {
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
        red += r >= 240 && g <= 16 && b <= 16;
      }
    XDestroyImage(image);
  }
  XCloseDisplay(display);
  return red;
}

