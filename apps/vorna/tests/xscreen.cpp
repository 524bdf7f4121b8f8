#include "xscreen.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern "C" int stbi_write_png(const char* filename, int w, int h, int comp, const void* data, int stride_in_bytes);

namespace vorna::windowtest {

bool Image::write_png(const std::string& path) const {
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

std::optional<Image> capture_root(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d);
  XWindowAttributes attr;
  XGetWindowAttributes(d, root, &attr);
  XImage* img = XGetImage(d, root, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (!img) {
    XCloseDisplay(d);
    return std::nullopt;
  }
  Image out;
  out.width = attr.width;
  out.height = attr.height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out.rgb[(static_cast<size_t>(y) * out.width + x) * 3];
      o[0] = static_cast<uint8_t>((p & img->red_mask) >> 16);
      o[1] = static_cast<uint8_t>((p & img->green_mask) >> 8);
      o[2] = static_cast<uint8_t>(p & img->blue_mask);
    }
  }
  XDestroyImage(img);
  XCloseDisplay(d);
  return out;
}

}  // namespace vorna::windowtest
