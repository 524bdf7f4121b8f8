/*
 * Turns a picked picture into a logo small enough to upload. Decoded RGBA samples are packed to
 * the file's own channel count, a square crop is moved and resized over them, and encode_logo cuts
 * that square out, shrinks it and encodes it until the bytes fit. Images hold 8-bit samples in px
 * or 16-bit samples in px16, chosen by depth; resampling works in doubles for both. The crop
 * functions stamp changed_at on each change so that the caller can tell when an encode is due.
 */
#include "vorna/app/screens/brand_logo.hpp"

#include <csetjmp>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

extern "C" {
unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n, int* out_len);
extern int stbi_write_png_compression_level;
}

namespace vorna::app {

namespace {

constexpr double kPi = 3.14159265358979323846;

// The sinc function windowed by a sinc three times as wide. The value at 0 is returned directly
// because the formula would divide 0 by 0 there.
double lanczos3(double x) {
  if (x == 0) return 1;
  if (x <= -3 || x >= 3) return 0;
  const double px = kPi * x;
  return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

double triangle(double x) { return std::max(0.0, 1 - std::abs(x)); }

// A resampling kernel and the radius outside which it is 0.
struct Filter {
  double (*kernel)(double);
  double radius;
};
constexpr Filter kLanczos3{lanczos3, 3}, kTriangle{triangle, 1};

// Weights of one output sample over the input samples [first, first + weights.size()).
struct Taps {
  int first = 0;
  std::vector<double> weights;
};

// Works out, for each output sample, which inputs it reads and how much each counts. For in = 4,
// out = 2 and the triangle, scale and support are 2; output 0 has its centre at 1 and reads inputs
// 0 to 3 with raw weights 0.75, 0.75, 0.25 and 0, which are then divided by their sum, 1.75.
std::vector<Taps> taps_for(uint32_t in, uint32_t out, Filter f) {
  const double scale = static_cast<double>(in) / out;
  // When shrinking, the kernel widens with the scale so that no input is skipped between two
  // outputs. When enlarging it keeps its own width, hence the lower limit of 1.
  const double stretch = std::max(scale, 1.0);
  const double support = f.radius * stretch;
  std::vector<Taps> all(out);
  for (uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale;
    // Taps beyond either end of the image are dropped, not mirrored; the division by the sum below
    // makes up for their missing weight.
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
    const int hi = std::min(static_cast<int>(in) - 1, static_cast<int>(std::ceil(centre + support)));
    Taps& t = all[i];
    t.first = lo;
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double w = f.kernel((j + 0.5 - centre) / stretch);
      t.weights.push_back(w);
      sum += w;
    }
    // Weights that add up to 1 keep a flat area at its own value, also at the borders where taps
    // were cut off.
    if (sum != 0)
      for (double& w : t.weights) w /= sum;
  }
  return all;
}

// Lanczos weights can be negative, so results may overshoot the range near sharp edges. Clamping
// before the cast turns -3 into 0 and 260 into 255 instead of letting them wrap.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
uint16_t to_u16(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L)); }

// An empty image of the same layout and depth.
LogoImage like(const LogoImage& img, uint32_t width, uint32_t height) {
  LogoImage out{width, height, img.channels, {}, img.depth, {}};
  // Only the vector that matches the depth gets samples; the other stays empty, so code reading an
  // image has to look at depth first.
  if (img.depth == 16) out.px16.resize(out.samples());
  else out.px.resize(out.samples());
  return out;
}

void put(LogoImage& img, size_t i, double v) {
  if (img.depth == 16) img.px16[i] = to_u16(v);
  else img.px[i] = to_byte(v);
}

template <class T>
void copy_square(const std::vector<T>& from, size_t from_width, std::vector<T>& to, uint32_t x0, uint32_t y0,
                 uint32_t side, size_t c) {
  for (uint32_t y = 0; y < side; ++y) {
    // The row offset is computed in size_t, since a 32-bit product could wrap on large images.
    // Nothing is checked here: the caller must keep the square inside the source.
    const T* row = &from[((static_cast<size_t>(y0) + y) * from_width + x0) * c];
    std::copy(row, row + side * c, &to[static_cast<size_t>(y) * side * c]);
  }
}

LogoImage crop_square(const LogoImage& img, uint32_t x0, uint32_t y0, uint32_t side) {
  LogoImage out = like(img, side, side);
  const size_t c = static_cast<size_t>(img.channels);
  if (img.depth == 16) copy_square(img.px16, img.width, out.px16, x0, y0, side, c);
  else copy_square(img.px, img.width, out.px, x0, y0, side, c);
  return out;
}

// 16-bit PNG through libpng: fast compression, every filter tried per row.
std::optional<std::string> encode_png16(const LogoImage& img) {
  // Indexed by channels - 1, so channels must be between 1 and 4.
  static const int kColour[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::string out;
  // Samples go out big-endian, as PNG stores them.
  std::vector<uint8_t> rows(img.samples() * 2);
  for (size_t i = 0; i < img.px16.size(); ++i) {
    rows[i * 2] = static_cast<uint8_t>(img.px16[i] >> 8);
    rows[i * 2 + 1] = static_cast<uint8_t>(img.px16[i] & 0xFF);
  }
  // libpng reports errors by jumping back to this point. The string and the vector are constructed
  // above it, so the jump passes over neither and the return frees both.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return std::nullopt;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t len) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), len);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, img.width, img.height, 16, kColour[img.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  // Bytes per row at two bytes a sample: 100 pixels of RGB take 600.
  const size_t stride = static_cast<size_t>(img.width) * static_cast<size_t>(img.channels) * 2;
  for (uint32_t y = 0; y < img.height; ++y) png_write_row(png, &rows[y * stride]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::optional<std::string> encode_png(const LogoImage& img) {
  if (img.depth == 16) return encode_png16(img);
  // The level is a global of the stb writer, so the old value is put back before the result is
  // even looked at.
  const int saved = stbi_write_png_compression_level;
  stbi_write_png_compression_level = 1;  // fast
  int len = 0;
  unsigned char* mem = stbi_write_png_to_mem(img.px.data(), static_cast<int>(img.width) * img.channels,
                                             static_cast<int>(img.width), static_cast<int>(img.height), img.channels, &len);
  stbi_write_png_compression_level = saved;
  if (!mem) return std::nullopt;
  // stb returns a buffer from the heap that the caller owns; it is copied into the string and then
  // freed.
  std::string out(reinterpret_cast<char*>(mem), static_cast<size_t>(len));
  std::free(mem);
  return out;
}

// Baseline JPEG of 8-bit RGB at quality 85, every component sampled 1 × 1.
std::optional<std::string> encode_jpeg(const LogoImage& img) {
  std::vector<uint8_t> rgb(static_cast<size_t>(img.width) * img.height * 3);
  const size_t c = static_cast<size_t>(img.channels);
  for (size_t i = 0; i < static_cast<size_t>(img.width) * img.height; ++i) {
    const size_t p = i * c;
    rgb[i * 3 + 0] = img.byte_at(p);
    // Grey images have one colour sample, which is repeated for green and blue. Alpha is left out,
    // which is why encode_logo comes here only for images without it.
    rgb[i * 3 + 1] = img.byte_at(c >= 3 ? p + 1 : p);
    rgb[i * 3 + 2] = img.byte_at(c >= 3 ? p + 2 : p);
  }
  // mgr must stay the first member: the error handler receives a pointer to it and casts that back
  // to Errors to reach the jump buffer.
  struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } errors{};
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.mgr);
  // libjpeg's standard error_exit ends the whole process, so it is replaced by a jump that lets
  // this function return nullopt.
  errors.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
  unsigned char* mem = nullptr;
  unsigned long len = 0;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return std::nullopt;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &mem, &len);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  // This has to follow jpeg_set_defaults, which would otherwise overwrite the factors with its
  // own, coarser colour sampling.
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &rgb[static_cast<size_t>(cinfo.next_scanline) * img.width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // Finishing flushes the last data and settles mem and len, so neither is read before this call.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(mem), len);
  std::free(mem);
  return out;
}

uint32_t to_u32(float v) {
  const double r = std::round(static_cast<double>(v));
  // Written as a negated comparison so that NaN ends up here as well, along with zero and negative
  // values. The limit below is tested before the cast because converting an out-of-range double is
  // undefined.
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

}  // namespace

namespace {

// Drops the channels that the file did not have. rgba must hold 4 * n samples; with c = 2 the
// pixel (90, 90, 90, 200) becomes (90, 200), and with c = 4 the vector is handed back as it came.
template <class T>
std::vector<T> from_rgba(std::vector<T> rgba, size_t n, int c) {
  if (c == 4) return rgba;
  std::vector<T> out(n * static_cast<size_t>(c));
  for (size_t i = 0; i < n; ++i) {
    const T* p = &rgba[i * 4];
    T* q = &out[i * static_cast<size_t>(c)];
    if (c == 3) {
      std::copy(p, p + 3, q);
    } else {
      q[0] = p[0];  // grey decodes to equal R, G and B
      if (c == 2) q[1] = p[3];
    }
  }
  return out;
}

}  // namespace

// 257 maps the 16-bit range exactly onto bytes, as 65535 / 257 = 255; a sample of 43947 gives 171.
uint8_t LogoImage::byte_at(size_t i) const { return depth == 16 ? to_byte(px16[i] / 257.0) : px[i]; }

// A channel count outside 1 to 4 is pulled to the nearest end, so the layout is valid whatever the
// decoder reported.
LogoImage logo_image_from_rgba(uint32_t width, uint32_t height, int file_channels, std::vector<uint8_t> rgba) {
  const int c = std::clamp(file_channels, 1, 4);
  LogoImage out{width, height, c, {}};
  out.px = from_rgba(std::move(rgba), static_cast<size_t>(width) * height, c);
  return out;
}

LogoImage logo_image_from_rgba16(uint32_t width, uint32_t height, int file_channels, std::vector<uint16_t> rgba) {
  const int c = std::clamp(file_channels, 1, 4);
  LogoImage out{width, height, c, {}, 16, {}};
  out.px16 = from_rgba(std::move(rgba), static_cast<size_t>(width) * height, c);
  return out;
}

// The way back from the packed layouts to four channels: grey is repeated over the colours, alpha
// is the last sample of a pixel, and images without alpha become opaque.
LogoImage logo_rgba8(const LogoImage& img) {
  LogoImage rgba{img.width, img.height, 4, {}};
  rgba.px.resize(static_cast<size_t>(img.width) * img.height * 4);
  const size_t c = static_cast<size_t>(img.channels);
  for (size_t i = 0; i < static_cast<size_t>(img.width) * img.height; ++i) {
    const size_t p = i * c;
    uint8_t* q = &rgba.px[i * 4];
    const bool colour = c >= 3;
    q[0] = img.byte_at(p);
    q[1] = img.byte_at(colour ? p + 1 : p);
    q[2] = img.byte_at(colour ? p + 2 : p);
    q[3] = img.has_alpha() ? img.byte_at(p + c - 1) : 255;
  }
  return rgba;
}

// Starts with the largest centred square, for 800 × 600 a side of 600 around (400, 300). Setting
// changed_at makes this first square due for encoding without any drag.
LogoCrop new_logo_crop(uint32_t width, uint32_t height, Instant now) {
  LogoCrop c;
  c.width = width;
  c.height = height;
  c.centre_x = width * 0.5f;
  c.centre_y = height * 0.5f;
  c.side = static_cast<float>(std::max(std::min(width, height), kSmallestLogoSide));
  c.zoom = 1;
  c.changed_at = now;
  return c;
}

// Restores the crop's rules after any change: a side between the minimum and the shorter image
// side, and a square inside the image. The side is settled first because the limits for the centre
// depend on it. With a base of 600 and a side of 300, zoom is 2.
void normalize_logo_crop(LogoCrop& c, Instant now) {
  const float base = static_cast<float>(std::max(std::min(c.width, c.height), kSmallestLogoSide));
  c.side = std::clamp(c.side, static_cast<float>(kSmallestLogoSide), base);
  const float half = c.side / 2;
  // std::clamp needs its lower bound to be no greater than its upper one; the max ensures that
  // when the image is narrower than the square.
  c.centre_x = std::clamp(c.centre_x, half, std::max(half, c.width - half));
  c.centre_y = std::clamp(c.centre_y, half, std::max(half, c.height - half));
  c.zoom = base / c.side;
  c.changed_at = now;
}

void move_logo_crop(LogoCrop& c, float dx, float dy, Instant now) {
  c.centre_x += dx;
  c.centre_y += dy;
  normalize_logo_crop(c, now);
}

// Drags one corner while the opposite one stays put. The side grows by the mean of both outward
// movements: pulling the top left corner of a 200 square by (-20, -10) adds 15, and the centre
// moves by -7.5 on each axis, if the limits allow it.
void resize_logo_crop(LogoCrop& c, LogoCorner corner, float dx, float dy, Instant now) {
  const bool left = corner == LogoCorner::TopLeft || corner == LogoCorner::BottomLeft;
  const bool top = corner == LogoCorner::TopLeft || corner == LogoCorner::TopRight;
  const float change = ((left ? -dx : dx) + (top ? -dy : dy)) / 2;
  const float half = c.side / 2;
  const float fixed_x = left ? c.centre_x + half : c.centre_x - half;
  const float fixed_y = top ? c.centre_y + half : c.centre_y - half;
  const float room_x = left ? fixed_x : c.width - fixed_x;
  const float room_y = top ? fixed_y : c.height - fixed_y;
  const float smallest = static_cast<float>(kSmallestLogoSide);
  // The room is measured from the fixed corner to the image borders, so growth stops at the nearer
  // border instead of pushing the fixed corner away.
  const float side = std::clamp(c.side + change, smallest, std::max(smallest, std::min(room_x, room_y)));
  c.centre_x = left ? fixed_x - side / 2 : fixed_x + side / 2;
  c.centre_y = top ? fixed_y - side / 2 : fixed_y + side / 2;
  c.side = side;
  normalize_logo_crop(c, now);
}

namespace {

// Resamples in two passes, across and then down, which costs far fewer multiplications than one
// pass over a two-dimensional window. The intermediate image has the new width and the old height
// and is not rounded, so each sample is rounded just once, in put.
LogoImage resize(const LogoImage& img, uint32_t width, uint32_t height, Filter f) {
  const size_t c = static_cast<size_t>(img.channels);
  const auto hx = taps_for(img.width, width, f);
  const auto vy = taps_for(img.height, height, f);
  // Rows first into doubles, then columns.
  std::vector<double> mid(static_cast<size_t>(width) * img.height * c);
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (size_t k = 0; k < c; ++k) {
        double acc = 0;
        const Taps& t = hx[x];
        for (size_t j = 0; j < t.weights.size(); ++j)
          acc += t.weights[j] * img.at(((static_cast<size_t>(y) * img.width) + t.first + j) * c + k);
        mid[(static_cast<size_t>(y) * width + x) * c + k] = acc;
      }
  LogoImage out = like(img, width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (size_t k = 0; k < c; ++k) {
        double acc = 0;
        const Taps& t = vy[y];
        for (size_t j = 0; j < t.weights.size(); ++j)
          acc += t.weights[j] * mid[((t.first + j) * width + x) * c + k];
        put(out, (static_cast<size_t>(y) * width + x) * c + k, acc);
      }
  return out;
}

}  // namespace

LogoImage lanczos3_resize(const LogoImage& img, uint32_t width, uint32_t height) { return resize(img, width, height, kLanczos3); }

LogoImage triangle_resize(const LogoImage& img, uint32_t width, uint32_t height) { return resize(img, width, height, kTriangle); }

LogoImage logo_preview(const LogoImage& image) {
  if (std::max(image.width, image.height) <= kLogoPreviewSide) return logo_rgba8(image);
  const double ratio = std::min(double(kLogoPreviewSide) / image.width, double(kLogoPreviewSide) / image.height);
  // A very thin picture must not lose a dimension: 2 pixels at a ratio of 0.1 round to 0 and are
  // raised to 1.
  const auto side = [&](uint32_t s) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(s * ratio))); };
  return logo_rgba8(triangle_resize(image, side(image.width), side(image.height)));
}

// Tries PNG first at each size and stops at the first result within kMaxLogoBytes. nullopt means
// that the image is empty or incomplete, an encoder failed, or even the smallest size was too
// large.
std::optional<EncodedLogo> encode_logo(const LogoImage& image, const LogoCrop& crop) {
  if (image.width == 0 || image.height == 0 || !image.complete()) return std::nullopt;
  uint32_t s = to_u32(crop.side);
  // s never exceeds either image side, so the subtractions below cannot wrap and the square stays
  // inside the image after rounding.
  s = s == 0 ? 1 : std::min(s, std::min(image.width, image.height));
  const uint32_t x0 = std::min(to_u32(std::max(crop.centre_x - crop.side / 2, 0.0f)), image.width - s);
  const uint32_t y0 = std::min(to_u32(std::max(crop.centre_y - crop.side / 2, 0.0f)), image.height - s);
  const LogoImage square = crop_square(image, x0, y0, s);
  uint32_t edge = std::min(s, kMaxLogoEdge);
  for (;;) {
    // Each attempt starts again from the full square, so the blur of earlier reductions does not
    // add up.
    const LogoImage sized = square.width == edge ? square : lanczos3_resize(square, edge, edge);
    auto png = encode_png(sized);
    if (!png) return std::nullopt;
    if (png->size() <= kMaxLogoBytes) return EncodedLogo{std::move(*png), "image/png", edge};
    // JPEG has no alpha, so these images can only get smaller: from 512 the edge goes to 256, 128,
    // 64 and 32, and then the search gives up.
    if (image.has_alpha()) {
      if (edge > 256) edge = 256;
      else if (edge <= 32) return std::nullopt;
      else edge /= 2;
      continue;
    }
    // Without alpha, JPEG is tried at the same size before any detail is given up. The halving
    // stops once an edge of 32 or less has failed, so 300 goes through 150, 75 and 37 to 18.
    auto jpeg = encode_jpeg(sized);
    if (!jpeg) return std::nullopt;
    if (jpeg->size() <= kMaxLogoBytes) return EncodedLogo{std::move(*jpeg), "image/jpeg", edge};
    if (edge <= 32) return std::nullopt;
    edge /= 2;
  }
}

}  // namespace vorna::app
