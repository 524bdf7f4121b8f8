// The branding logo: crop normalisation, Lanczos-3 resampling, the encode that keeps the file
// within 512 KiB, and the encoded logo stored on the Nubra test server and read back.
#include "vorna/app/screens/brand_logo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "../../cloud/tests/fixture.hpp"
#include "app_fixture.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/state.hpp"
#include "vorna/cloud/branding.hpp"
#include "vorna/testsupport/wait.hpp"

// Feeds synthetic pictures (noise, flat colour, ramps) through cropping, resampling and encoding,
// then decodes the result with stb, declared here by hand, to compare edges, channels and samples.
// The crop tests pass the time in as a plain value, while the section's tests use AppFixture,
// whose monotonic clock moves only by advance. Controls are imitated by setting request flags that
// run_branding_requests carries out. Results of background calls reach the state through a queue,
// so a test must call drain_branding_results before it looks at them. ServedBranding adds a test
// server for the flows that really upload and fetch.
extern "C" unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* channels,
                                                int desired_channels);
// Buffers from both stb loaders, 8-bit and 16-bit, go back through this call and not through
// delete.
extern "C" void stbi_image_free(void* p);
extern "C" unsigned short* stbi_load_16_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* channels,
                                                    int desired_channels);
// Needed beside the 16-bit loader because that one also widens 8-bit files, so a successful 16-bit
// load alone would not prove the file's depth.
extern "C" int stbi_is_16_bit_from_memory(const unsigned char* buffer, int len);
// The returned buffer belongs to the caller and comes from malloc, so write_png releases it with
// std::free. The length arrives through out_len.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace vorna::app {
namespace {

// A fixed instant serves as "now" for the crop functions, so these tests need neither a clock nor
// a wait.
const Instant kNow{};

// The standard fixes mt19937's sequence, so one seed gives the same bytes on every platform. That
// matters because noise hardly compresses: the raw size, width × height × channels, practically
// decides whether a PNG fits the limit.
LogoImage noise(uint32_t w, uint32_t h, int channels, uint32_t seed) {
  std::mt19937 gen(seed);
  LogoImage img{w, h, channels, std::vector<uint8_t>(static_cast<size_t>(w) * h * channels)};
  for (auto& b : img.px) b = static_cast<uint8_t>(gen());
  return img;
}

// The opposite of noise: one value throughout compresses to almost nothing, so even a large
// picture fits as PNG, and any drift in a filter's weights shows at once.
LogoImage flat(uint32_t w, uint32_t h, int channels, uint8_t v) {
  return {w, h, channels, std::vector<uint8_t>(static_cast<size_t>(w) * h * channels, v)};
}

// A PNG file of the picture's pixels (8-bit), written at `path`.
std::string write_png(const std::filesystem::path& path, const LogoImage& img) {
  int len = 0;
  // Rows are packed without padding, so the stride is width × channels.
  unsigned char* png = stbi_write_png_to_mem(img.px.data(), static_cast<int>(img.width) * img.channels,
                                             static_cast<int>(img.width), static_cast<int>(img.height), img.channels, &len);
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png), len);
  std::free(png);
  return path.string();
}

// A horizontal ramp 0..255 over 256 pixels, 8 rows high, one channel.
LogoImage ramp256() {
  LogoImage ramp{256, 8, 1, std::vector<uint8_t>(256 * 8)};
  // All eight rows are alike, so vertical filtering cannot change a value and the test may look at
  // the first row alone.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 256; ++x) ramp.px[y * 256 + x] = static_cast<uint8_t>(x);
  return ramp;
}

// The size, the file's own channel count and the packed samples. An empty px means that the decode
// failed.
struct Decoded {
  int w = 0, h = 0, n = 0;
  std::vector<uint8_t> px;
};
Decoded decode(const std::string& file) {
  Decoded d;
  // The last argument, 0, asks for no conversion, so n is the layout stored in the file. The
  // checks that channels are kept depend on this.
  unsigned char* p = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(file.data()), static_cast<int>(file.size()),
                                           &d.w, &d.h, &d.n, 0);
  if (!p) return d;
  // The samples are copied out before stb's buffer is freed.
  d.px.assign(p, p + static_cast<size_t>(d.w) * d.h * d.n);
  stbi_image_free(p);
  return d;
}

TEST(LogoCropping, NormalisationKeepsTheSquareInsideThePicture) {
  struct Case {
    uint32_t w, h;
    float cx, cy, side;
    float want_cx, want_cy, want_side, want_zoom;
  };
  // The side is bounded first, then the centre is kept half a side from the borders. With 3000 ×
  // 1500 and a side of 5, the side becomes 16, the centre can be at most 3000 - 8 = 2992 and 1500
  // - 8 = 1492, and the zoom is the shorter side over the square, 1500 / 16 = 93.75.
  for (const Case& c : std::vector<Case>{
           {3000, 1500, 1500, 750, 1500, 1500, 750, 1500, 1},      // the default square
           {3000, 1500, 10, 10, 100, 50, 50, 100, 15},             // pushed back inside
           {3000, 1500, 2999, 1499, 5, 2992, 1492, 16, 93.75f},    // at least 16 pixels, inside
           {400, 300, 200, 150, 999, 200, 150, 300, 1},            // at most the shorter side
           {16, 16, 8, 8, 16, 8, 8, 16, 1},
       }) {
    LogoCrop crop = new_logo_crop(c.w, c.h, kNow);
    crop.centre_x = c.cx;
    crop.centre_y = c.cy;
    crop.side = c.side;
    // Cleared so that a time left from creating the crop cannot satisfy the last check; it has to
    // come from normalize_logo_crop.
    crop.changed_at.reset();
    normalize_logo_crop(crop, kNow);
    EXPECT_FLOAT_EQ(crop.side, c.want_side) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(crop.centre_x, c.want_cx) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(crop.centre_y, c.want_cy) << c.w << "x" << c.h;
    EXPECT_FLOAT_EQ(crop.zoom, c.want_zoom) << c.w << "x" << c.h;
    EXPECT_TRUE(crop.changed_at) << "an encode is due after every change";
  }
}

// Both filters keep flat areas and gradients; at a step Lanczos overshoots on both sides, as it
// does, while the preview's triangle filter stays within its inputs and rises without a ripple.
TEST(LogoResampling, FiltersKeepFlatAreasAndGradients) {
  // The function pointer lets both filters go through the same checks; the other fields hold what
  // differs between them.
  struct Case {
    const char* name;
    LogoImage (*resize)(const LogoImage&, uint32_t, uint32_t);
    uint32_t ramp_from, ramp_to;  // where the filter has all its taps
    bool overshoots;
  };
  // Halving doubles a filter's reach in source pixels: 6 for Lanczos-3 and 2 for the triangle.
  // Output x is centred at 2x + 1, so Lanczos needs 2x - 5 >= 0 and 2x + 7 <= 256, which gives x
  // from 3 to 124. The triangle gets 1 to 126. The upper bounds in the table are exclusive.
  for (const Case& c : {Case{"lanczos3", lanczos3_resize, 3, 125, true}, Case{"triangle", triangle_resize, 1, 127, false}}) {
    SCOPED_TRACE(c.name);
    const LogoImage small = c.resize(flat(100, 100, 3, 173), 37, 37);
    ASSERT_EQ(small.px.size(), 37u * 37 * 3);
    // A flat picture keeps its value only if the weights used for a pixel add up to one, also at
    // the edges where taps are cut off.
    for (uint8_t b : small.px) ASSERT_EQ(b, 173);

    // A horizontal ramp 0..255 over 256 pixels halves to a ramp of step 2 (±1 of rounding, and
    // the edges, where the filter runs out of taps, aside).
    const LogoImage half = c.resize(ramp256(), 128, 4);
    // Output x covers source pixels 2x and 2x + 1, whose mean is 2x + 0.5: x = 10 averages 20 and
    // 21 to 20.5. The tolerance of 1 covers rounding to a byte.
    for (uint32_t x = c.ramp_from; x < c.ramp_to; ++x) EXPECT_NEAR(half.px[x], 2.0 * x + 0.5, 1.0) << x;

    LogoImage step{8, 1, 1, {50, 50, 50, 50, 200, 200, 200, 200}};
    // Enlarging four times puts several output pixels around the step, enough to show the negative
    // lobes of Lanczos on both sides of it.
    const LogoImage up = c.resize(step, 32, 1);
    const uint8_t low = *std::min_element(up.px.begin(), up.px.end()), high = *std::max_element(up.px.begin(), up.px.end());
    if (c.overshoots) {
      EXPECT_LT(low, 50);
      EXPECT_GT(high, 200);
    } else {
      EXPECT_EQ(low, 50);
      EXPECT_EQ(high, 200);
      // Sorted output means that no pixel dips below its left neighbour, which the minimum and
      // maximum alone would not show.
      EXPECT_TRUE(std::is_sorted(up.px.begin(), up.px.end()));
    }
  }
}

// Covers the choice of edge and format. A square of up to 512 pixels keeps its size and a larger
// one starts at 512. If the PNG is too big, an opaque picture may become JPEG, while one with
// alpha goes down to 256 because JPEG cannot store alpha.
TEST(LogoEncoding, EdgesFormatsAndTheSizeLimit) {
  struct Case {
    const char* what;
    LogoImage image;
    std::optional<float> side;
    std::string mime;
    std::vector<uint32_t> edges;  // any of these
  };
  // The raw sizes explain the noise rows against a limit of 524,288 bytes. 300 × 300 × 4 is
  // 360,000 and fits. 400 × 400 × 4 is 640,000 and does not, while 256 × 256 × 4 is 262,144 and
  // does. Opaque 512 × 512 × 3 is 786,432, too much for a PNG of noise.
  const std::vector<Case> cases = {
      {"16 × 16", flat(16, 16, 3, 90), std::nullopt, "image/png", {16}},
      {"a flat 3000 × 1500 picture", flat(3000, 1500, 4, 200), std::nullopt, "image/png", {512}},
      {"opaque noise: the PNG does not fit, the JPEG does", noise(600, 600, 3, 1), std::nullopt, "image/jpeg", {512, 256}},
      {"noise with alpha, 300 pixels, fits as it is", noise(300, 300, 4, 2), std::nullopt, "image/png", {300}},
      {"noise with alpha, 400 pixels: 256 next, never JPEG", noise(400, 400, 4, 2), std::nullopt, "image/png", {256}},
      {"grey noise with alpha", noise(700, 700, 2, 3), std::nullopt, "image/png", {256}},
  };
  for (const Case& c : cases) {
    LogoCrop crop = new_logo_crop(c.image.width, c.image.height, kNow);
    if (c.side) crop.side = *c.side;
    auto out = encode_logo(c.image, crop);
    ASSERT_TRUE(out) << c.what;
    EXPECT_LE(out->bytes.size(), kMaxLogoBytes) << c.what;
    EXPECT_EQ(out->mime, c.mime) << c.what;
    // The opaque noise row accepts two edges, since the size at which its JPEG fits depends on how
    // well the encoder compresses it.
    EXPECT_NE(std::find(c.edges.begin(), c.edges.end(), out->edge), c.edges.end()) << c.what << ": " << out->edge;
    const Decoded d = decode(out->bytes);
    EXPECT_EQ(d.w, static_cast<int>(out->edge)) << c.what;
    EXPECT_EQ(d.h, static_cast<int>(out->edge)) << c.what;
    if (c.mime == "image/png") EXPECT_EQ(d.n, c.image.channels) << c.what << ": the channel layout is kept";
  }

  // A 512 square is stored as it is: no resampling.
  const LogoImage pic = noise(700, 600, 4, 4);
  // A square of 512 around (300, 280) spans x 44 to 556 and y 24 to 536. That lies inside 700 ×
  // 600, so normalising must leave it where it is; a shift would break the pixel comparison below.
  LogoCrop crop = new_logo_crop(700, 600, kNow);
  crop.side = 512;
  crop.centre_x = 300;
  crop.centre_y = 280;
  normalize_logo_crop(crop, kNow);
  LogoImage small_noise = pic;
  // A patterned picture, so that the 512 square's PNG fits.
  for (uint32_t y = 0; y < 600; ++y)
    for (uint32_t x = 0; x < 700; ++x) {
      // Four bytes per pixel. Red and green wrap at 256 and blue mixes both coordinates, so a
      // shifted or resampled crop gives different values, yet the regular pattern compresses well.
      uint8_t* p = &small_noise.px[(static_cast<size_t>(y) * 700 + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = 255;
    }
  auto exact = encode_logo(small_noise, crop);
  ASSERT_TRUE(exact);
  // The edge has to be exactly 512, because the loops below index the decoded rows with that
  // width.
  ASSERT_EQ(exact->edge, 512u);
  const Decoded d = decode(exact->bytes);
  ASSERT_EQ(d.w, 512);
  // The top-left corner of the square in the source, (44, 24), found from the centre minus half
  // the side.
  const uint32_t x0 = 300 - 256, y0 = 280 - 256;
  for (uint32_t y : {0u, 100u, 511u})
    for (uint32_t x : {0u, 255u, 511u})
      for (int k = 0; k < 4; ++k)
        EXPECT_EQ(d.px[(y * 512 + x) * 4 + k], small_noise.px[((y0 + y) * 700 + x0 + x) * 4 + k]);
}

// Joins the encoder to the service: what encode_logo produces must be accepted by the upload and
// come back byte for byte with the same type.
TEST(LogoEncoding, TheEncodedLogoIsStoredAndReadBack) {
  cloud::test::NubraServer server;
  cloud::CloudClient client = server.client();
  const LogoImage photo = noise(900, 700, 3, 5);
  auto logo = encode_logo(photo, new_logo_crop(900, 700, kNow));
  ASSERT_TRUE(logo);
  ASSERT_LE(logo->bytes.size(), kMaxLogoBytes);
  auto stored = server.run(cloud::upload_brand_logo(client, logo->bytes, logo->mime));
  // The error text is built only when the assertion fails, so reading error() here does not touch
  // a successful result.
  ASSERT_TRUE(stored) << cloud::cloud_error_text(stored.error());
  EXPECT_TRUE(stored->has_logo);
  EXPECT_EQ(stored->logo_bytes, logo->bytes.size());
  auto back = server.run(cloud::get_branding(client, std::nullopt));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->logo);
  EXPECT_EQ(*back->logo, logo->bytes);
  EXPECT_EQ(back->branding.logo_mime, logo->mime);
}

// An app whose branding calls go to the Nubra test server.
struct ServedBranding {
  // The order of the members matters. The server is built first and destroyed last, so it outlives
  // the app that calls it, and the app reference can be bound only after the fixture exists.
  // Calling f.make_app() later would leave that reference dangling.
  cloud::test::NubraServer server;
  testing::AppFixture f;
  AppState& app = *f.app;
  ServedBranding() {
    app.branding.cloud_url = server.base();
    // The client gets the test server's token and its CA file, so that its TLS connection to that
    // server can be verified.
    app.branding.client_options = cloud::CloudClientOptions{cloud::test::fixed_token(cloud::test::kToken), server.ca_file()};
  }
  // Polls until done() holds. Each round drains first and asks afterwards, because the fields that
  // done() reads change when queued results are applied.
  template <class Done>
  bool drained(Done done) {
    return testsupport::eventually([&] {
      drain_branding_results(app);
      return done();
    });
  }
  // The first fetch, done: true when it brought the record.
  bool fetched() {
    spawn_fetch_branding(app);
    // The end of loading does not by itself mean success, so the record is asked for as well;
    // error then tells what went wrong.
    return drained([&] { return !app.branding.loading; }) && app.branding.record;
  }
};

// The section's flow: a chosen picture, its square encoded after the pause, saved on Nubra,
// shown back from the next fetch, then removed.
TEST(BrandingSection, ChooseEncodeSaveShowBackAndRemove) {
  ServedBranding s;
  AppState& app = s.app;
  auto drained = [&](auto done) { return s.drained(done); };
  ASSERT_TRUE(s.fetched()) << app.branding.error.value_or("");
  EXPECT_FALSE(app.branding.record->has_logo);

  // One pixel short of the smallest square of 16. The picture is refused with the error line set,
  // and no crop is opened.
  EXPECT_FALSE(open_logo_crop(app, flat(15, 400, 3, 1)));
  EXPECT_EQ(app.branding.error, tr("brand.unreadable"));
  EXPECT_FALSE(app.branding.crop);

  ASSERT_TRUE(open_logo_crop(app, noise(900, 640, 3, 9)));
  EXPECT_FALSE(app.branding.error);
  // The clock has not moved since the crop was opened, so the pause is not over and this call must
  // leave encoded empty.
  encode_due_logo(app);
  EXPECT_FALSE(app.branding.encoded) << "no encode before the pause";
  EXPECT_FALSE(save_logo(app)) << "nothing to save yet";
  s.f.time->advance(kLogoEncodeDelay);
  encode_due_logo(app);
  ASSERT_TRUE(app.branding.encoded);
  // Moving the square drops the encode: Save waits for the square on screen.
  move_logo_crop(*app.branding.crop, 20, 0, app.now());
  encode_due_logo(app);
  EXPECT_FALSE(app.branding.encoded);
  EXPECT_FALSE(save_logo(app));
  s.f.time->advance(kLogoEncodeDelay);
  encode_due_logo(app);
  ASSERT_TRUE(app.branding.encoded);
  EXPECT_LE(app.branding.encoded->bytes.size(), kMaxLogoBytes);
  // Copied before the save, because the crop panel is closed by the time the stored logo is
  // compared with what was sent.
  const std::string sent = app.branding.encoded->bytes;

  app.branding.requests.save_logo = true;
  run_branding_requests(app);
  ASSERT_TRUE(app.branding.saving) << "Save starts the upload";
  // Saving stays set until the upload's result is drained. Until then both save_logo and
  // remove_logo return false and start nothing.
  EXPECT_FALSE(save_logo(app)) << "one upload at a time";
  EXPECT_FALSE(remove_logo(app));
  app.branding.requests.remove_logo = true;
  run_branding_requests(app);
  // Remove while saving is ignored: the other window below still finds the stored logo.
  ASSERT_TRUE(drained([&] { return !app.branding.saving; }));
  ASSERT_FALSE(app.branding.error) << *app.branding.error;
  EXPECT_EQ(app.branding.status, tr("brand.logo_saved"));
  ASSERT_TRUE(app.flash_text) << "a success is the short status text";
  EXPECT_EQ(app.flash_text->text, tr("brand.logo_saved"));
  // The message is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(app.notices.empty()) << "not a line of the items that weren't transferred: " << app.notices.front();
  // The saved bytes are put into the state without another fetch, ready for the window to decode.
  EXPECT_EQ(app.branding.logo_bytes, sent);
  EXPECT_FALSE(app.branding.crop) << "the crop panel closes";

  // Another window fetches the record and the logo that was stored.
  testing::AppFixture g;
  // A second, independent app pointed at the same server. Its logo can come only from what was
  // stored there, not from the first app's state.
  g.app->branding.cloud_url = s.server.base();
  g.app->branding.client_options = app.branding.client_options;
  spawn_fetch_branding(*g.app);
  ASSERT_TRUE(testsupport::eventually([&] {
    drain_branding_results(*g.app);
    return !g.app->branding.loading;
  }));
  ASSERT_TRUE(g.app->branding.record);
  EXPECT_TRUE(g.app->branding.record->has_logo);
  // No window runs here to decode the file, so the fetched bytes are still waiting in the state.
  EXPECT_EQ(g.app->branding.logo_bytes, sent) << "the logo is shown back";

  app.branding.requests.remove_logo = true;
  run_branding_requests(app);
  ASSERT_TRUE(app.branding.saving);
  ASSERT_TRUE(drained([&] { return !app.branding.saving; }));
  EXPECT_EQ(app.branding.status, tr("brand.logo_removed"));
  EXPECT_EQ(app.flash_text->text, tr("brand.logo_removed"));
  EXPECT_TRUE(app.notices.empty());
  // Removing has to clear the local bytes as well as the record's mark, or the window could still
  // show the old logo.
  EXPECT_FALSE(app.branding.logo_bytes);
  EXPECT_FALSE(app.branding.record->has_logo);
}

// A corner pulled by (dx, dy) image pixels on a 1000 × 600 picture with a 200 square at
// (500, 300): x 400..600, y 200..400.
TEST(LogoCropping, ACornerResizesTheSquareAroundTheOppositeCorner) {
  struct Case {
    const char* what;
    LogoCorner corner;
    float dx, dy;
    float want_cx, want_cy, want_side;
  };
  // The side grows by the mean of the outward pulls. Bottom-right by (40, 20) adds 30, so 200
  // becomes 230, and the centre lies 115 from the fixed corner (400, 200), at (515, 315). Pulled
  // by 1000 each way, it is limited by the 400 rows below that corner. Outwards means left for a
  // left corner and up for a top one.
  for (const Case& c : std::vector<Case>{
           {"bottom-right outwards", LogoCorner::BottomRight, 40, 20, 515, 315, 230},
           {"top-right: right and up", LogoCorner::TopRight, 40, -20, 515, 285, 230},
           {"bottom-left: left and down", LogoCorner::BottomLeft, -40, 20, 485, 315, 230},
           {"top-left inwards", LogoCorner::TopLeft, 50, 50, 525, 325, 150},
           {"bottom-right stops at the bottom edge", LogoCorner::BottomRight, 1000, 1000, 600, 400, 400},
           {"top-left stops at the top edge", LogoCorner::TopLeft, -1000, -1000, 400, 200, 400},
           {"top-left stops at 16 pixels", LogoCorner::TopLeft, 1000, 1000, 592, 392, 16},
           {"bottom-left stops at 16 pixels", LogoCorner::BottomLeft, 1000, -1000, 592, 208, 16},
       }) {
    LogoCrop crop = new_logo_crop(1000, 600, kNow);
    crop.side = 200;
    normalize_logo_crop(crop, kNow);
    const bool left = c.corner == LogoCorner::TopLeft || c.corner == LogoCorner::BottomLeft;
    const bool top = c.corner == LogoCorner::TopLeft || c.corner == LogoCorner::TopRight;
    // The corner opposite the pulled one: (400, 200) stays for bottom-right and (600, 400) for
    // top-left.
    const float fixed_x = left ? 600 : 400, fixed_y = top ? 400 : 200;
    crop.changed_at.reset();
    // An impossible zoom, so that the value checked below must have been worked out by the resize.
    crop.zoom = 0;
    // One second after the crop was made, to tell the time set by the resize from the one set by
    // normalising.
    resize_logo_crop(crop, c.corner, c.dx, c.dy, kNow + std::chrono::seconds(1));
    EXPECT_FLOAT_EQ(crop.side, c.want_side) << c.what;
    EXPECT_FLOAT_EQ(crop.centre_x, c.want_cx) << c.what;
    EXPECT_FLOAT_EQ(crop.centre_y, c.want_cy) << c.what;
    // The fixed corner is recomputed from centre and side: half a side to the right when a left
    // corner is pulled, to the left otherwise.
    EXPECT_FLOAT_EQ(crop.centre_x + (left ? 1 : -1) * crop.side / 2, fixed_x) << c.what << ": the opposite corner stays";
    EXPECT_FLOAT_EQ(crop.centre_y + (top ? 1 : -1) * crop.side / 2, fixed_y) << c.what;
    EXPECT_FLOAT_EQ(crop.zoom, 600 / crop.side) << c.what;
    EXPECT_EQ(crop.changed_at, kNow + std::chrono::seconds(1)) << c.what << ": an encode is due";
  }
}

TEST(LogoCropping, TheSquareMovesAndStopsAtTheBorder) {
  LogoCrop crop = new_logo_crop(1000, 600, kNow);
  crop.side = 200;
  normalize_logo_crop(crop, kNow);
  move_logo_crop(crop, -30, 12, kNow);
  EXPECT_FLOAT_EQ(crop.centre_x, 470);
  EXPECT_FLOAT_EQ(crop.centre_y, 312);
  EXPECT_FLOAT_EQ(crop.side, 200) << "moving keeps the size";
  // With a side of 200 the centre must stay 100 from each border, so this large move ends at x =
  // 1000 - 100 and y = 100. The two axes are limited separately.
  move_logo_crop(crop, 5000, -5000, kNow);
  EXPECT_FLOAT_EQ(crop.centre_x, 900);
  EXPECT_FLOAT_EQ(crop.centre_y, 100);
}

// The file's own layout decides: an RGBA file whose pixels are all opaque stays RGBA and so
// never becomes JPEG; the same pixels from an RGB file may.
TEST(LogoEncoding, TheFilesChannelLayoutDecidesWhetherJpegIsTried) {
  const LogoImage rgb = noise(600, 600, 3, 5);
  std::vector<uint8_t> rgba;
  // Alpha is 255 everywhere, so the pixels alone cannot tell an RGBA file from an RGB one; only
  // the channel count passed below can.
  for (size_t i = 0; i < rgb.px.size(); i += 3) rgba.insert(rgba.end(), {rgb.px[i], rgb.px[i + 1], rgb.px[i + 2], 255});
  struct Case {
    int file_channels;
    std::string mime;
    int decoded_channels;
  };
  // At 512 pixels, one grey channel is 262,144 raw bytes and fits as PNG. Three channels are
  // 786,432 and turn into JPEG. Four do not fit either, but stay PNG at a smaller edge.
  for (const Case& c : std::vector<Case>{{4, "image/png", 4}, {3, "image/jpeg", 3}, {1, "image/png", 1}}) {
    const LogoImage img = logo_image_from_rgba(600, 600, c.file_channels, rgba);
    ASSERT_EQ(img.channels, c.file_channels);
    ASSERT_EQ(img.px.size(), 600u * 600 * c.file_channels);
    // The index is the first sample of the second pixel in the reduced layout. In the grey case it
    // equals the red input, so grey is taken from red and not mixed from the three colours.
    EXPECT_EQ(img.px[c.file_channels], rgb.px[3]) << "the second pixel's red (grey) value";
    auto out = encode_logo(img, new_logo_crop(600, 600, kNow));
    ASSERT_TRUE(out) << c.file_channels;
    EXPECT_EQ(out->mime, c.mime) << c.file_channels;
    EXPECT_LE(out->bytes.size(), kMaxLogoBytes);
    if (c.mime == "image/png") {
      EXPECT_EQ(decode(out->bytes).n, c.decoded_channels) << c.file_channels;
    }
  }
  const LogoImage grey_alpha = logo_image_from_rgba(600, 600, 2, rgba);
  EXPECT_EQ(grey_alpha.px[1], 255) << "grey and alpha keep the alpha";
}

TEST(LogoEncoding, A16BitPictureKeepsItsDepthInThePngAndBecomes8BitJpeg) {
  struct Case {
    int channels;
    uint32_t side;
    std::string mime;
  } cases[] = {{4, 64, "image/png"}, {1, 48, "image/png"}, {2, 40, "image/png"}, {3, 600, "image/jpeg"}};
  // The three small pictures fit as 16-bit PNG: 64 × 64 × 4 samples of two bytes are 32,768 bytes.
  // The RGB one at 512 pixels would need 1,572,864, so it takes the JPEG path, which has 8 bits
  // per sample.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::mt19937 gen(7);
    std::vector<uint16_t> rgba(static_cast<size_t>(c.side) * c.side * 4);
    // Random low bytes make a detour through 8 bits visible in the sample comparison.
    for (auto& v : rgba) v = static_cast<uint16_t>(gen());
    const LogoImage img = logo_image_from_rgba16(c.side, c.side, c.channels, rgba);
    ASSERT_EQ(img.depth, 16);
    ASSERT_TRUE(img.complete());
    auto out = encode_logo(img, new_logo_crop(c.side, c.side, kNow));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->mime, c.mime);
    const auto* bytes = reinterpret_cast<const unsigned char*>(out->bytes.data());
    const int len = static_cast<int>(out->bytes.size());
    if (c.mime == "image/jpeg") {
      const Decoded d = decode(out->bytes);
      EXPECT_EQ(d.n, 3);
      EXPECT_GT(d.w, 0);
      continue;
    }
    ASSERT_EQ(stbi_is_16_bit_from_memory(bytes, len), 1) << "16 bits per sample, as chosen";
    int w = 0, h = 0, n = 0;
    // Again 0 channels requested, so n reports the stored layout and the samples can be compared
    // one to one.
    unsigned short* px = stbi_load_16_from_memory(bytes, len, &w, &h, &n, 0);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, static_cast<int>(c.side));
    EXPECT_EQ(n, c.channels);
    // The square is the whole picture at its own size: every sample comes back unchanged.
    EXPECT_TRUE(std::equal(img.px16.begin(), img.px16.end(), px));
    stbi_image_free(px);
  }
  // The window's texture is 8-bit RGBA of the same picture.
  const LogoImage grey = logo_image_from_rgba16(16, 16, 1, std::vector<uint16_t>(16 * 16 * 4, 0x8080));
  const LogoImage tex = logo_rgba8(grey);
  EXPECT_EQ(tex.channels, 4);
  EXPECT_EQ(tex.px[0], 0x80);
  EXPECT_EQ(tex.px[3], 255);
}

// A chosen file is refused by its size before it is read: a sparse file of a terabyte would
// take the window thread hours and more memory than there is.
TEST(BrandingSection, AChosenFileAboveTheDecodersCapIsRefusedByItsSize) {
  testing::AppFixture f;
  AppState& app = *f.app;
  const std::filesystem::path dir = f.dir.path();
  // Writes the start of a PNG and then sets the length. Growing a file this way leaves a hole on
  // file systems that support one, so even the terabyte file takes almost no disk space.
  const auto sized = [&](const char* name, uint64_t size) {
    std::ofstream(dir / name, std::ios::binary) << "\x89PNG";
    std::filesystem::resize_file(dir / name, size);
    return (dir / name).string();
  };
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    std::string path;
    std::optional<uint64_t> read;
  };
  // Both sides of the limit are covered: exactly kMaxChosenLogoBytes is read in full and one byte
  // more is refused. An empty file, a folder and a missing path end in the same error line.
  for (const Case& c : std::vector<Case>{
           {sized("huge.png", uint64_t(1) << 40), std::nullopt},
           {sized("over.png", kMaxChosenLogoBytes + 1), std::nullopt},
           {sized("cap.png", kMaxChosenLogoBytes), kMaxChosenLogoBytes},
           {sized("empty.png", 0), std::nullopt},
           {(dir / "folder").string(), std::nullopt},
           {(dir / "missing.png").string(), std::nullopt},
       }) {
    // Cleared for each path, or the error of an earlier refusal would hide a missing one and spoil
    // the case that succeeds.
    app.branding.error.reset();
    auto bytes = read_logo_file(app, c.path);
    EXPECT_EQ(bytes.has_value(), c.read.has_value()) << c.path;
    if (bytes) {
      EXPECT_EQ(bytes->size(), *c.read) << c.path;
    }
    EXPECT_EQ(app.branding.error.has_value(), !c.read) << c.path;
    if (!c.read) {
      EXPECT_EQ(app.branding.error, tr("brand.unreadable")) << c.path;
    }
  }
}

// The logo's version moves only when its file decodes in the window: a file that does not keeps
// the logo and version before it, and the next fetch asks for the logo again. A name saved
// moves the version only while a logo is shown.
TEST(BrandingResults, TheLogoVersionMovesWithADecodedLogoOnly) {
  testing::AppFixture f;
  AppState& app = *f.app;
  BrandingState& b = app.branding;
  const auto record = [](bool has_logo, int64_t at) { return cloud::Branding{true, "Acme", has_logo, {}, {}, at}; };
  // Queues a result as a finished background call would and applies it at once, so the order of
  // events is exact and no server is needed.
  const auto apply = [&](BrandingResult m) {
    b.results->with([&](std::vector<BrandingResult>& q) { q.push_back(std::move(m)); });
    drain_branding_results(app);
  };
  apply(Loaded{cloud::BrandingWithLogo{record(true, 5), std::string("logo-5")}});
  EXPECT_EQ(b.logo_bytes, "logo-5") << "waiting for the window";
  EXPECT_EQ(b.logo_version, std::nullopt) << "not before it decodes";
  // The test plays the window's part here by reporting whether the bytes could be decoded. That
  // report either takes over the pending version or drops it.
  logo_decoded(app, true);
  EXPECT_EQ(b.logo_version, 5);
  EXPECT_FALSE(b.logo_bytes) << "the state keeps no file once decoded";

  apply(Loaded{cloud::BrandingWithLogo{record(true, 6), std::string("not a picture")}});
  logo_decoded(app, false);
  EXPECT_EQ(b.logo_version, 5) << "the logo shown before stays, with its version";
  EXPECT_TRUE(b.logo_shown);
  EXPECT_FALSE(b.logo_bytes);

  apply(Loaded{cloud::BrandingWithLogo{record(true, 7), std::nullopt}});
  EXPECT_EQ(b.logo_version, 5) << "no file: texture and version as they were";
  apply(NameSaved{record(true, 8)});
  EXPECT_EQ(b.logo_version, 8) << "a logo is shown";
  // The upload's version 9 waits for the decode in the same way as a fetched one, so 8 stays in
  // force until then.
  apply(LogoSaved{record(true, 9), "uploaded"});
  EXPECT_EQ(b.logo_version, 8);
  logo_decoded(app, true);
  EXPECT_EQ(b.logo_version, 9);

  // A removal needs no decode: version and shown mark go at once, and the name saved afterwards
  // must not bring a version back.
  apply(LogoRemoved{record(false, 10)});
  EXPECT_EQ(b.logo_version, std::nullopt);
  EXPECT_FALSE(b.logo_shown);
  apply(NameSaved{record(false, 11)});
  EXPECT_EQ(b.logo_version, std::nullopt) << "no logo shown: no version";
}

TEST(BrandingSection, LogoTypesAreShownWithoutImageSlashInUpperCase) {
  // The prefix is removed as often as it occurs, so "image/image/svg+xml" becomes "SVG+XML". An
  // empty type stays empty.
  for (const auto& [mime, shown] : std::vector<std::pair<std::string, std::string>>{
           {"image/png", "PNG"}, {"image/jpeg", "JPEG"}, {"image/webp", "WEBP"}, {"image/image/svg+xml", "SVG+XML"}, {"", ""}})
    EXPECT_EQ(logo_type_label(mime), shown) << mime;
}

// The canvas's picture: larger pictures fitted into 1024 × 1024 keeping their shape, smaller
// ones as they are, always 8-bit RGBA.
TEST(LogoCropping, ThePreviewFitsIn1024Pixels) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  // The longer side is brought to 1024 and the other follows: 5000 × 16 gives 16 × 1024 / 5000 =
  // 3.28, so 3 rows. A picture already inside the box is not enlarged.
  for (const Case& c : std::vector<Case>{{1024, 1024, 1024, 1024}, {3000, 1500, 1024, 512}, {1500, 3000, 512, 1024},
                                         {16, 16, 16, 16}, {5000, 16, 1024, 3}}) {
    const LogoImage p = logo_preview(flat(c.w, c.h, 1, 90));
    EXPECT_EQ(p.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(p.channels, 4);
    ASSERT_TRUE(p.complete());
    EXPECT_EQ(p.px[0], 90);
    EXPECT_EQ(p.px[3], 255);
  }
  // Scaling and the change to 8 bits happen in one call here: 2048 becomes 1024 wide, and 0xC0C0
  // becomes 0xC0 in either way of rounding.
  const LogoImage deep = logo_preview(logo_image_from_rgba16(2048, 20, 4, std::vector<uint16_t>(2048 * 20 * 4, 0xC0C0)));
  EXPECT_EQ(deep.depth, 8);
  EXPECT_EQ(deep.width, 1024u);
  EXPECT_EQ(deep.px[0], 0xC0);
}

// The section's controls only ask; the frame's step carries the requests out: the chooser,
// the file's decode into the crop panel, Cancel over a Save of the same frame.
TEST(BrandingRequests, TheChosenFileIsDecodedIntoTheCropPanel) {
  testing::AppFixture f;
  AppState& app = *f.app;
  BrandingState& b = app.branding;
  const std::filesystem::path dir = f.dir.path();
  // Goes through one frame's step: the fake chooser is given its answer, the button's flag is set
  // and the requests are run. An empty list stands for a cancelled chooser.
  const auto choose = [&](std::vector<std::string> picks) {
    f.desktop->files_to_pick = std::move(picks);
    b.requests.choose_logo = true;
    run_branding_requests(app);
    EXPECT_FALSE(b.requests.choose_logo) << "a request lasts one frame";
  };

  choose({});
  EXPECT_EQ(f.desktop->file_picks, 1);
  EXPECT_FALSE(b.crop) << "a cancelled chooser changes nothing";
  EXPECT_FALSE(b.error);

  choose({write_png(dir / "wide.png", noise(3000, 1500, 3, 4))});
  ASSERT_TRUE(b.crop);
  ASSERT_TRUE(b.image);
  EXPECT_EQ(b.image->width, 3000u);
  EXPECT_EQ(b.image->channels, 3) << "the file's own layout";
  EXPECT_FLOAT_EQ(b.crop->side, 1500);
  ASSERT_TRUE(b.preview);
  EXPECT_EQ(b.preview->width, 1024u);
  EXPECT_EQ(b.preview->height, 512u);
  // Kept to tell whether a later choice replaced the preview; a refused file must leave this
  // number alone.
  const uint64_t serial = b.preview_serial;

  // Files that are not pictures of at least 16 × 16 leave the open panel as it was.
  std::ofstream(dir / "notes.png") << "not a picture";
  // Two different refusals: the first file decodes but is 15 pixels wide, the second does not
  // decode at all.
  for (const std::string& path : {write_png(dir / "thin.png", flat(15, 400, 3, 1)), (dir / "notes.png").string()}) {
    b.error.reset();
    choose({path});
    EXPECT_EQ(b.error, tr("brand.unreadable")) << path;
    ASSERT_TRUE(b.image) << path;
    EXPECT_EQ(b.image->width, 3000u) << path;
    EXPECT_EQ(b.preview_serial, serial) << path;
  }

  choose({write_png(dir / "small.png", flat(16, 16, 4, 200))});
  EXPECT_FALSE(b.error) << "a picture clears the error line";
  ASSERT_TRUE(b.crop);
  // The smallest picture allowed: its default square is the whole picture, 16 pixels.
  EXPECT_FLOAT_EQ(b.crop->side, 16);
  EXPECT_EQ(b.image->channels, 4);
  EXPECT_GT(b.preview_serial, serial) << "a new preview for the canvas";

  // The encode is due 250 ms after the change and asks for a frame to show it.
  const int repaints = f.repaint->now.load();
  f.time->advance(kLogoEncodeDelay);
  encode_due_logo(app);
  // The encode must be there before the next step, otherwise Save would have nothing to upload and
  // Cancel's priority would not be tested.
  ASSERT_TRUE(b.encoded);
  EXPECT_EQ(b.encoded->edge, 16u);
  EXPECT_GT(f.repaint->now.load(), repaints);

  // Cancel wins over a Save of the same frame: the panel closes and nothing is uploaded.
  b.requests.save_logo = b.requests.cancel_crop = true;
  run_branding_requests(app);
  EXPECT_FALSE(b.crop);
  EXPECT_FALSE(b.image);
  EXPECT_FALSE(b.preview);
  EXPECT_FALSE(b.saving);
}

TEST(BrandingSection, TheLogoChooserOffersPngJpegAndWebpOnly) {
  testing::AppFixture f;
  f.desktop->files_to_pick = {"/pictures/logo.webp"};
  // The path is handed back without opening it, so the file does not have to exist.
  EXPECT_EQ(pick_logo_file(*f.app), "/pictures/logo.webp");
  // The fake desktop builds this text from the filter's name followed by " *." and each extension,
  // so it checks the list and its order together.
  EXPECT_EQ(f.desktop->filter, "PNG / JPEG / WebP *.png *.jpg *.jpeg *.webp");
  f.desktop->files_to_pick.clear();
  EXPECT_EQ(pick_logo_file(*f.app), std::nullopt) << "cancelled";
}

// Escape closes an open crop first and the settings only with the next press; a modal dialog
// keeps both.
TEST(BrandingSection, EscapeDropsTheCropBeforeTheSettings) {
  testing::AppFixture f;
  AppState& app = *f.app;
  open_overlay(app, Overlay::Settings);
  ASSERT_TRUE(open_logo_crop(app, flat(64, 64, 3, 7)));
  const std::vector<KeyPress> escape = {KeyPress{Key::Escape}};
  // With a dialog open above the crop, apply_escape must return false and change nothing, leaving
  // the key to the dialog.
  app.dialog = Dialog::DiagClear;
  EXPECT_FALSE(apply_escape(app, escape, modal_open(app))) << "a dialog over the crop takes the key";
  EXPECT_TRUE(app.branding.crop);
  app.dialog.reset();
  ASSERT_TRUE(modal_open(app)) << "the crop keeps the shortcuts off";
  // An open crop counts as modal, so apply_escape has to handle it even though modal_open is true;
  // the dialog alone makes it stand back.
  EXPECT_TRUE(apply_escape(app, escape, modal_open(app)));
  EXPECT_FALSE(app.branding.crop);
  EXPECT_FALSE(app.branding.image);
  EXPECT_EQ(app.overlay, Overlay::Settings) << "the settings stay open";
  // modal_open is asked again because the crop is gone now. The same key therefore reaches the
  // settings.
  EXPECT_TRUE(apply_escape(app, escape, modal_open(app)));
  EXPECT_FALSE(any_overlay(app));
}

TEST(BrandingSection, TheNameFieldComparesTrimmedAndCountsCharacters) {
  BrandingState b;
  EXPECT_FALSE(brand_name_changed(b)) << "no record, nothing to save";
  b.record = cloud::Branding{.allowed = true, .name = "Acme"};
  struct Case {
    std::string typed;
    bool changed;
    std::optional<std::string> preview;
  };
  // Trimming covers Unicode spaces too, here the no-break and the ideographic one. A blank field
  // counts as a change, since it differs from "Acme", but has no name to preview.
  for (const Case& c : std::vector<Case>{
           {"Acme", false, "Acme"},
           {"  Acme  ", false, "Acme"},
           {"\u00a0Acme\u3000", false, "Acme"},
           {"Acme Ltd", true, "Acme Ltd"},
           {"   ", true, std::nullopt},
           {"", true, std::nullopt},
       }) {
    b.name_edit = c.typed;
    EXPECT_EQ(brand_name_changed(b), c.changed) << c.typed;
    EXPECT_EQ(brand_preview_name(b), c.preview) << c.typed;
  }
  std::string accented;
  for (int i = 0; i < 10; ++i) accented += "\u00e9";
  EXPECT_EQ(char_count(accented), 10u) << "characters, not bytes";
  std::string long_name;
  for (int i = 0; i < 61; ++i) long_name += "\u00e9";
  // "é" takes two bytes in UTF-8, so 61 of them are 122 bytes and the kept 60 are 120. The cut
  // falls between characters, never inside one.
  EXPECT_EQ(cut_chars(long_name, kBrandNameMaxChars).size(), 120u) << "60 characters kept";
}

TEST(BrandingSection, TheNameIsSavedTrimmedAndAFailureKeepsWhatWasTyped) {
  ServedBranding s;
  AppState& app = s.app;
  auto drained = [&](auto done) { return s.drained(done); };
  ASSERT_TRUE(s.fetched()) << app.branding.error.value_or("");
  EXPECT_EQ(app.branding.name_edit, "");

  app.branding.name_edit = "  Acme Ltd \u00a0";
  app.branding.status = "old";
  // The call returns true as soon as the save has started; the outcome arrives later through the
  // drain.
  ASSERT_TRUE(save_brand_name(app));
  EXPECT_FALSE(app.branding.status) << "a save clears the notice";
  EXPECT_FALSE(save_brand_name(app)) << "one save at a time";
  EXPECT_FALSE(remove_logo(app));
  ASSERT_TRUE(drained([&] { return !app.branding.saving; }));
  ASSERT_FALSE(app.branding.error) << *app.branding.error;
  EXPECT_EQ(app.branding.record->name, "Acme Ltd") << "the service got the trimmed name";
  // The field takes over the returned name, so that it no longer differs from the record and Save
  // has nothing left to do.
  EXPECT_EQ(app.branding.name_edit, "Acme Ltd") << "the field shows the name the service returned";
  EXPECT_FALSE(brand_name_changed(app.branding));
  EXPECT_EQ(app.branding.status, tr("brand.name_saved"));
  ASSERT_TRUE(app.flash_text);
  EXPECT_EQ(app.flash_text->text, tr("brand.name_saved"));

  // Makes the server answer the next matching PUT with status 500, one time, so the save fails
  // after it was really sent.
  s.server.fault(cloud::test::Json{{"method", "PUT"}, {"path", "/branding"}, {"status", 500}, {"body", cloud::test::Json{{"error", "down"}}}, {"times", 1}});
  app.branding.name_edit = "Acme GmbH";
  ASSERT_TRUE(save_brand_name(app));
  ASSERT_TRUE(drained([&] { return !app.branding.saving; }));
  ASSERT_TRUE(app.branding.error);
  EXPECT_EQ(app.branding.name_edit, "Acme GmbH") << "what the user typed stays";
  // A failed save leaves the record at the last name the service confirmed; the difference from
  // the field is what keeps Save available.
  EXPECT_EQ(app.branding.record->name, "Acme Ltd");
  EXPECT_TRUE(brand_name_changed(app.branding)) << "so that Save can be pressed again";
}

// The fetch is asked for once per opening of the settings: the drain of a frame with the
// settings open keeps the mark, the first without them clears it, so that the next opening
// fetches the record again; a new profile starts with no fetch made and a logo serial no
// earlier profile had.
TEST(BrandingSection, FetchedOncePerOpeningAndANewProfileSharesNoLogoSerial) {
  testing::AppFixture f;
  AppState& app = *f.app;
  open_overlay(app, Overlay::Settings);
  // Set by hand in place of a real fetch, since only the life of the mark matters here.
  app.branding.requested = true;
  app.branding.logo_serial = 3;
  drain_branding_results(app);
  EXPECT_TRUE(app.branding.requested) << "kept while the settings are open";
  close_overlays(app);
  drain_branding_results(app);
  EXPECT_FALSE(app.branding.requested) << "cleared once they are closed";
  open_overlay(app, Overlay::Settings);
  app.branding.requested = true;
  branding_reset(app);
  EXPECT_FALSE(app.branding.requested);
  // The serial moves on from 3 and does not start again at zero, so a number remembered from the
  // earlier profile cannot match a new logo.
  EXPECT_GT(app.branding.logo_serial, 3u);
}

TEST(BrandingSection, NoTokenToAnUntrustedSignalingServersCloud) {
  testing::AppFixture f;
  AppState& app = *f.app;
  for (const std::string signal : {"wss://signal.example.net/ws", "ws://192.0.2.9/ws"}) {
    // The signaling server alone is changed, and cloud_url is not set as ServedBranding does, so
    // the refusal follows from this setting.
    app.settings.signal = signal;
    app.branding.requested = false;
    spawn_fetch_branding(app);
    // The refusal comes before any background work: loading is down and the error is set right
    // after the call, without a drain.
    EXPECT_FALSE(app.branding.loading) << signal;
    ASSERT_TRUE(app.branding.error) << signal;
    // rfind with position 0 tests for a prefix, so the text that follows the server's name may
    // change freely.
    EXPECT_EQ(app.branding.error->rfind("refused to send the access token to " + signal, 0), 0u) << *app.branding.error;
    // The removal is held back in the same way as the fetch and must not leave saving set, which
    // would block later saves.
    EXPECT_FALSE(remove_logo(app)) << signal;
    EXPECT_FALSE(app.branding.saving);
  }
}

}  // namespace
}  // namespace vorna::app
