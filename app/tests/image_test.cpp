// Pictures decoded from PNG, JPEG and WebP files into RGBA rows, 16-bit PNG samples kept when
// asked for.
#include "vorna/app/image.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <webp/encode.h>

#include "vorna/app/screens/brand_logo.hpp"

// Declared by hand with C linkage so the names match the stb writer's functions. The returned PNG
// buffer is the caller's to release with free.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);
extern "C" int stbi_write_jpg_to_func(void (*func)(void*, void*, int), void* context, int x, int y, int comp,
                                      const void* data, int quality);

namespace vorna::app {
namespace {

// Opaque squares of 4 by 4 pixels in two colours. Pixel (0, 0) has (0 + 0) % 2 = 0 and is 10, 200,
// 30; at x = 4 the sum is 1 and the colour turns to 250, 20, 30.
std::vector<uint8_t> checker(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      const bool on = (x / 4 + y / 4) % 2;
      p[0] = on ? 250 : 10;
      p[1] = on ? 20 : 200;
      p[2] = 30;
      p[3] = 255;
    }
  return px;
}

TEST(Images, PngJpegAndWebpDecodeToRgba) {
  const int w = 16, h = 12;
  const auto px = checker(w, h);
  int len = 0;
  unsigned char* png = stbi_write_png_to_mem(px.data(), w * 4, w, h, 4, &len);
  auto img = decode_image(std::span<const uint8_t>(png, static_cast<size_t>(len)));
  std::free(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, w);
  EXPECT_EQ(img->rgba, px);
  EXPECT_EQ(img->channels, 4) << "an RGBA file stays RGBA although every pixel is opaque";
  std::vector<uint8_t> grey(static_cast<size_t>(w) * h, 90);
  png = stbi_write_png_to_mem(grey.data(), w, w, h, 1, &len);
  img = decode_image(std::span<const uint8_t>(png, static_cast<size_t>(len)));
  std::free(png);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 1);
  // channels tells what the file held, while rgba has four bytes per pixel even for grey, so index
  // 3 is the first pixel's filled-in alpha.
  EXPECT_EQ(img->rgba[3], 255);

  std::vector<uint8_t> see_through = px;
  // One transparent pixel makes the encoder store alpha. The colours are not compared here, since
  // WebP's default lossless mode may change them under full transparency.
  see_through[3] = 0;
  uint8_t* webp = nullptr;
  size_t wlen = WebPEncodeLosslessRGBA(see_through.data(), w, h, w * 4, &webp);
  ASSERT_GT(wlen, 0u);
  img = decode_image(std::span<const uint8_t>(webp, wlen));
  WebPFree(webp);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->channels, 4) << "a WebP with alpha";

  webp = nullptr;
  wlen = WebPEncodeLosslessRGBA(px.data(), w, h, w * 4, &webp);
  ASSERT_GT(wlen, 0u);
  img = decode_image(std::span<const uint8_t>(webp, wlen));
  WebPFree(webp);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->height, h);
  EXPECT_EQ(img->rgba, px) << "lossless WebP gives the pixels back";

  std::vector<uint8_t> jpg;
  // The writer hands over the file in pieces, so each call appends to the vector passed as
  // context.
  stbi_write_jpg_to_func([](void* ctx, void* data, int n) {
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
  }, &jpg, w, h, 4, px.data(), 95);
  img = decode_image(jpg);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, w);
  EXPECT_NEAR(img->rgba[0], 10, 30) << "lossy, but near";
  EXPECT_EQ(img->channels, 3);

  // Has the RIFF and WEBP marks but no valid content after them, so a matching signature alone
  // must not count as a picture.
  const uint8_t junk[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 1, 2, 3};
  EXPECT_FALSE(decode_image(junk));
  const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(decode_image(text));
  // Begins like a real JPEG and ends long before the pixel data.
  std::vector<uint8_t> cut(jpg.begin(), jpg.begin() + 20);
  EXPECT_FALSE(decode_image(cut));

  // A 16-bit PNG: asked for, its samples at full depth beside the 8-bit ones.
  constexpr uint32_t side = 16;  // square, so the logo is the whole picture
  std::vector<uint16_t> deep(side * side * 4);
  // Fills both bytes of the samples: i = 1 gives 0x79B1. A decoder that kept only the high byte,
  // 0x79, would fail the comparison with deep.
  for (size_t i = 0; i < deep.size(); ++i) deep[i] = static_cast<uint16_t>(i * 2654435761u);
  const auto logo = encode_logo(logo_image_from_rgba16(side, side, 4, deep), new_logo_crop(side, side, {}));
  ASSERT_TRUE(logo);
  ASSERT_EQ(logo->mime, "image/png");
  // A view into logo->bytes, so logo has to outlive both decodes.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(logo->bytes.data()), logo->bytes.size());
  img = decode_image(bytes, true);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->rgba16, deep);
  EXPECT_EQ(img->rgba[0], deep[0] >> 8);
  EXPECT_TRUE(decode_image(bytes)->rgba16.empty()) << "only when asked for";
}

}  // namespace
}  // namespace vorna::app
