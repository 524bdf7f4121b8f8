// Codec names, manifest bounds and the name rules.
#include <gtest/gtest.h>

#include <vorna/core/manifest.hpp>

using namespace vorna::core;

namespace {

// As an int64_t it makes products such as 64 * MiB 64-bit, like the manifest's own numbers.
constexpr int64_t MiB = 1 << 20;

TEST(Manifest, ParseCodec) {
  struct Case {
    const char* name;
    uint8_t want;
  } cases[] = {{"zstd", 1}, {"ZSTD", 1}, {"Zstd", 1}, {"lz4", 2}, {"Lz4", 2}, {"LZ4", 2},
               {"", 0},     {"none", 0}, {"zstd ", 0}, {"gzip", 0}, {"lz", 0}};
  // Letter case is ignored, but the whole text must match: "lz" and "zstd " with its trailing
  // space both give 0, the result for an unknown codec.
  for (auto& c : cases) EXPECT_EQ(parse_codec(c.name), c.want) << c.name;
}

// Builds a manifest whose default name is valid and whose rel_path is empty, so the size cases can
// fail only on their numbers.
FileManifest manifest(int64_t size, int64_t chunk, int64_t count, std::string name = "f.bin", std::string rel = "") {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk;
  m.chunk_count = count;
  m.rel_path = std::move(rel);
  return m;
}

TEST(Manifest, ValidateTable) {
  // 2^44 bytes is the largest size accepted. T + 1 in 64 MiB chunks comes with its correct count,
  // 262144 + 1, so it is the size alone that gets it refused.
  constexpr int64_t T = int64_t{1} << 44;
  struct Case {
    // The chunk count must be the size divided by the chunk size, rounded up: 250000 / 100000
    // needs 3, and size 0 needs 0. Chunk sizes run from 65536 to 67108864 inclusive and need not
    // be powers of two. A rel_path that is not empty must end in exactly the manifest's name,
    // letter case included.
    FileManifest m;
    bool ok;
  } cases[] = {
      {manifest(0, 4 * MiB, 0), true},
      {manifest(0, 4 * MiB, 1), false},
      {manifest(4 * MiB + 1, 4 * MiB, 2), true},
      {manifest(4 * MiB + 1, 4 * MiB, 1), false},
      {manifest(4 * MiB, 4 * MiB, 1), true},
      {manifest(10, 65535, 1), false},
      {manifest(10, 65536, 1), true},
      {manifest(10, 67108864, 1), true},
      {manifest(10, 67108865, 1), false},
      {manifest(250000, 100000, 3), true},
      {manifest(T, 64 * MiB, T / (64 * MiB)), true},
      {manifest(T + 1, 64 * MiB, T / (64 * MiB) + 1), false},
      // 2^28 chunks is the most: 2^44 bytes in 64 KiB chunks.
      {manifest(T, 65536, int64_t{1} << 28), true},
      // Negative numbers are refused.
      {manifest(-1, 4 * MiB, 0), false},
      {manifest(-4 * MiB, 4 * MiB, -1), false},
      {manifest(0, -4 * MiB, 0), false},
      {manifest(10, 4 * MiB, -1), false},
      {manifest(100, 4 * MiB, 1, "report.pdf", "docs/report.pdf"), true},
      {manifest(100, 4 * MiB, 1, "Report.pdf", "docs/report.pdf"), false},
      {manifest(100, 4 * MiB, 1, "report.pdf", "docs//report.pdf"), false},
      {manifest(100, 4 * MiB, 1, "report.pdf", "/docs/report.pdf"), false},
      {manifest(100, 4 * MiB, 1, "report.pdf", "docs\\report.pdf"), false},
      {manifest(100, 4 * MiB, 1, "report.pdf", "report.pdf"), true},
      {manifest(100, 4 * MiB, 1, "con", ""), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = validate_manifest(cases[i].m);
    EXPECT_EQ(r.has_value(), cases[i].ok) << "case " << i;
    if (!r) {
      // Every refusal carries the same text, so the case index above is what tells the failures
      // apart.
      EXPECT_EQ(r.error().text, "bad_manifest");
    }
  }
}

TEST(Manifest, NameComponentTable) {
  struct Case {
    // A std::string and not a char pointer, so that the name with an embedded NUL keeps all 3
    // bytes. Cut at the NUL it would be plain "a".
    std::string name;
    // Device names are matched without regard to case and up to the first dot, so "nul.tar.gz" is
    // refused, while "COM0", "COM10" and "CONSOLE" pass. The limit is 255 bytes, and a trailing
    // dot or space is refused.
    bool ok;
  } cases[] = {
      {"report.pdf", true},
      {".hidden", true},
      {"...a", true},
      {"COM0", true},
      {"COM10", true},
      {"CONSOLE", true},
      {"con_", true},
      {"lpt0.txt", true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80.txt", true},
      {std::string(255, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'a'), false},
      {"name.", false},
      {"name ", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"con", false},
      {"CON", false},
      {"Aux.txt", false},
      {"nul.tar.gz", false},
      {"PRN", false},
      {"COM1", false},
      {"com9.x", false},
      {"lpt9.log", false},
      {"LPT5", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xC2\x80", false},
      {"a\xC2\x9F", false},
      {"a\xC2\xA0", true},
      {"a\xD8\x9C", false},      // U+061C
      {"a\xE2\x80\x8E", false},  // U+200E
      {"a\xE2\x80\x8F", false},  // U+200F
      {"a\xE2\x80\x8B", true},   // U+200B is not on the name list
      {"a\xE2\x80\xA8", false},  // U+2028
      {"a\xE2\x80\xAE", false},  // U+202E
      {"a\xE2\x81\xA6", false},  // U+2066
      {"a\xE2\x81\xA9", false},  // U+2069
      {"a\xE2\x81\xAA", true},   // U+206A
      {"a\xEF\xBB\xBF", false},  // U+FEFF
      {"a\xEF\xBF\xB9", false},  // U+FFF9
      {"a\xEF\xBF\xBB", false},  // U+FFFB
      {"a\xEF\xBF\xBC", true},   // U+FFFC
      {"a\xFF", false},          // not UTF-8
      {"a\xC0\xAF", false},      // overlong '/'
      {"a\xED\xA0\x80", false},  // UTF-8 surrogate
  };
  for (auto& c : cases) EXPECT_EQ(is_safe_name_component(c.name), c.ok) << c.name;
}

TEST(Manifest, RelPathTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string path;
    // The components in order, or nullopt for a refused path. Each component has to pass the name
    // rules too, so "a/con/b" fails on its middle part, and empty components from a leading,
    // trailing or doubled slash fail as well.
    std::optional<V> want;
  } cases[] = {
      {"docs/report.pdf", V{"docs", "report.pdf"}},
      {"a", V{"a"}},
      {"a/b/c", V{"a", "b", "c"}},
      {"", std::nullopt},
      {"/a", std::nullopt},
      {"a/", std::nullopt},
      {"a//b", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/./b", std::nullopt},
      {"a\\b", std::nullopt},
      {"a/con/b", std::nullopt},
      {std::string(255, 'a') + "/" + std::string(255, 'b'), V{std::string(255, 'a'), std::string(255, 'b')}},
  };
  for (auto& c : cases) EXPECT_EQ(validate_rel_path(c.path), c.want) << c.path;
  // 4096 bytes pass, 4097 fail.
  std::string p;
  while (p.size() + 101 <= 4096) p += std::string(100, 'x') + "/";
  // The loop adds 101 bytes at a time and stops after 40 rounds at 4040, leaving 56 bytes of 'y'.
  // No component comes near 255 bytes, so the extra "y" below can fail only on the total length.
  std::string at_limit = p + std::string(4096 - p.size(), 'y');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(validate_rel_path(at_limit));
  EXPECT_FALSE(validate_rel_path(at_limit + "y"));
}

}  // namespace
