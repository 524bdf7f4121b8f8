#pragma once
// Decoding pictures (avatars, logos): PNG and JPEG through stb, WebP
// through libwebp, always to RGBA rows top to bottom.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorna::app {

struct DecodedImage {
  int width = 0, height = 0;
  int channels = 4;  // of the file: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> rgba;
  // With keep_16, for a PNG of 16 bits per sample: the same pixels at that depth.
  std::vector<uint16_t> rgba16;
};

// None when the bytes are none of the three formats or do not decode.
std::optional<DecodedImage> decode_image(std::span<const uint8_t> bytes, bool keep_16 = false);
// The same, refused before decoding when the file is larger than max_bytes or the picture
// wider or taller than max_side pixels.
std::optional<DecodedImage> decode_image_capped(std::span<const uint8_t> bytes, std::size_t max_bytes, int max_side,
                                                bool keep_16 = false);

}  // namespace vorna::app
