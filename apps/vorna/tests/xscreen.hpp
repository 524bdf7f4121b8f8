#pragma once
// Reading a running X server the way a person sees it: the pixels of the root window, and
// window geometry, for the window tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna::windowtest {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom
  struct Px {
    int r, g, b;
    bool operator==(const Px&) const = default;
  };
  Px at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  bool write_png(const std::string& path) const;
};

// The root window of the display (the whole screen).
std::optional<Image> capture_root(const std::string& display);

}  // namespace vorna::windowtest
