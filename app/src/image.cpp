/*
 * Decodes WebP, PNG and JPEG data into RGBA pixels, picking the decoder by the leading bytes.
 * decode_image does the work and can add a 16-bit copy for PNG. decode_image_capped wraps it for
 * callers that need limits: it checks the data size, reads the dimensions from the header and
 * decodes only if they fit.
 */
#include "vorna/app/image.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <webp/decode.h>

extern "C" {
// These declarations must match the stb_image build exactly, since C linkage lets a wrong
// parameter list link without an error.
unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* channels,
                                     int desired_channels);
void stbi_image_free(void* p);
int stbi_info_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* comp);
int stbi_is_16_bit_from_memory(const unsigned char* buffer, int len);
unsigned short* stbi_load_16_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* channels,
                                         int desired_channels);
}

namespace vorna::app {

namespace {

bool is_webp(std::span<const uint8_t> b) {
  return b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0;
}
bool is_png(std::span<const uint8_t> b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool is_jpeg(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF; }

}  // namespace

// The data size must fit an int, because stb takes its length as one; decode_image_capped checks
// this before calling. The pixels have four components whatever the source had, and channels
// records the source's own count.
std::optional<DecodedImage> decode_image(std::span<const uint8_t> bytes, bool keep_16) {
  DecodedImage img;
  if (is_webp(bytes)) {
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    img.channels = features.has_alpha ? 4 : 3;
    uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &img.width, &img.height);
    if (!px) return std::nullopt;
    img.rgba.assign(px, px + static_cast<size_t>(img.width) * img.height * 4);
    WebPFree(px);
    return img;
  }
  // stb_image also reads other formats, so this test is what limits the input to PNG and JPEG.
  if (!is_png(bytes) && !is_jpeg(bytes)) return std::nullopt;
  int channels = 0;
  unsigned char* px = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &img.width, &img.height,
                                            &channels, 4);
  if (!px) return std::nullopt;
  img.channels = channels;
  // Widening the first factor makes the whole product size_t, so large dimensions do not overflow
  // int. An image of 100 by 50 gives 20000 bytes.
  img.rgba.assign(px, px + static_cast<size_t>(img.width) * img.height * 4);
  stbi_image_free(px);
  // A second decode of the same data, made in addition to the 8-bit one; if it fails or its size
  // differs, the whole call fails.
  if (keep_16 && is_png(bytes) && stbi_is_16_bit_from_memory(bytes.data(), static_cast<int>(bytes.size()))) {
    int w = 0, h = 0, c = 0;
    unsigned short* px16 = stbi_load_16_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &c, 4);
    if (!px16 || w != img.width || h != img.height) {
      stbi_image_free(px16);
      return std::nullopt;
    }
    img.rgba16.assign(px16, px16 + static_cast<size_t>(w) * h * 4);
    stbi_image_free(px16);
  }
  return img;
}

std::optional<DecodedImage> decode_image_capped(std::span<const uint8_t> bytes, std::size_t max_bytes, int max_side,
                                                bool keep_16) {
  if (bytes.size() > max_bytes || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  int w = 0, h = 0, comp = 0;
  if (is_webp(bytes)) {
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h)) return std::nullopt;
  } else if (is_png(bytes) || is_jpeg(bytes)) {
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Tested on the header's numbers, before pixel memory for a huge image would be allocated.
  if (w <= 0 || h <= 0 || w > max_side || h > max_side) return std::nullopt;
  auto img = decode_image(bytes, keep_16);
  // The decoder's dimensions must agree with the header's, or the limits above would have been
  // applied to the wrong numbers.
  if (!img || img->width != w || img->height != h) return std::nullopt;
  return img;
}

}  // namespace vorna::app
