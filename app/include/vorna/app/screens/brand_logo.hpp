#pragma once
// The branding logo's square: the crop on the chosen picture, its Lanczos-3 resampling and the
// encoding that keeps the stored file within 512 KiB.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"

namespace vorna::app {

inline constexpr std::size_t kMaxLogoBytes = 524288;
inline constexpr uint32_t kMaxLogoEdge = 512;
inline constexpr uint32_t kSmallestLogoSide = 16;

// Pixels, rows top to bottom: 1 grey, 2 grey and alpha, 3 RGB or 4 RGBA channels, 8 bits per
// sample in px or (depth 16) 16 bits in px16.
struct LogoImage {
  uint32_t width = 0, height = 0;
  int channels = 4;
  std::vector<uint8_t> px;
  int depth = 8;
  std::vector<uint16_t> px16 = {};
  bool has_alpha() const { return channels == 2 || channels == 4; }
  size_t samples() const { return static_cast<size_t>(width) * height * static_cast<size_t>(channels); }
  // Sample i on the scale of the image's depth.
  double at(size_t i) const { return depth == 16 ? px16[i] : px[i]; }
  // Sample i on the 8-bit scale.
  uint8_t byte_at(size_t i) const;
  bool complete() const { return (depth == 16 ? px16.size() : px.size()) == samples(); }
};

struct LogoCrop {
  uint32_t width = 0, height = 0;
  float centre_x = 0, centre_y = 0, side = 0, zoom = 1;
  std::optional<Instant> changed_at;  // an encode is due
};

// A decoded picture's RGBA pixels in the channel layout of its file (1 to 4 channels): a file
// with alpha keeps it even when every pixel is opaque.
LogoImage logo_image_from_rgba(uint32_t width, uint32_t height, int file_channels, std::vector<uint8_t> rgba);
// The same from 16-bit RGBA samples; the image keeps 16 bits per sample.
LogoImage logo_image_from_rgba16(uint32_t width, uint32_t height, int file_channels, std::vector<uint16_t> rgba);
// 8-bit RGBA of any image (what a texture takes).
LogoImage logo_rgba8(const LogoImage& image);
// The crop canvas's picture: the image, fitted into 1024 × 1024 with the triangle filter when
// it is larger, as 8-bit RGBA.
inline constexpr uint32_t kLogoPreviewSide = 1024;
LogoImage logo_preview(const LogoImage& image);

// The square over the whole shorter side, centred.
LogoCrop new_logo_crop(uint32_t width, uint32_t height, Instant now);
// 16 ≤ side ≤ the shorter side, the square inside the picture, zoom = shorter side / side.
void normalize_logo_crop(LogoCrop& crop, Instant now);

// The square moved by (dx, dy) pixels of the picture.
void move_logo_crop(LogoCrop& crop, float dx, float dy, Instant now);
// A corner pulled by (dx, dy) pixels: the opposite corner stays, the square stays inside the
// picture and at least 16 pixels.
enum class LogoCorner : uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };
void resize_logo_crop(LogoCrop& crop, LogoCorner corner, float dx, float dy, Instant now);

struct EncodedLogo {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  uint32_t edge = 0;
};

// Resized to exactly width × height with the Lanczos filter of radius 3, keeping the depth.
LogoImage lanczos3_resize(const LogoImage& image, uint32_t width, uint32_t height);
// The same with the triangle (linear) filter, which never leaves the range of its inputs.
LogoImage triangle_resize(const LogoImage& image, uint32_t width, uint32_t height);
// The square, at most 512 pixels, as PNG of the image's depth and channels, else (pictures without alpha) as JPEG at quality 85,
// halving the edge down to 32 until the file fits; none when nothing fits or an encoder fails.
std::optional<EncodedLogo> encode_logo(const LogoImage& image, const LogoCrop& crop);

}  // namespace vorna::app
