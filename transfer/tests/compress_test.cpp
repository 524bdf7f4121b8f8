#include "vorna/transfer/compress.hpp"

#include <stdlib.h>

#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::transfer {
namespace {

using testsupport::run_command;
using testsupport::TempDir;

std::vector<uint8_t> text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of a rather repetitive log\n";
  s.resize(n);
  return {s.begin(), s.end()};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void write_file(const std::filesystem::path& p, std::span<const uint8_t> b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// What we compress must decode with the reference tools, not only with our own code.
TEST(CompressChunk, DecodesWithReferenceTools) {
  TempDir dir;
  struct Case {
    uint8_t codec;
    int level;
    size_t size;
  };
  for (Case c : {Case{1, 1, 1 << 20}, Case{1, 19, 300'000}, Case{2, 0, 1 << 20}, Case{2, 0, 777}}) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + " level " + std::to_string(c.level));
    auto in = text_bytes(c.size);
    auto out = compress_chunk(c.codec, c.level, in);
    ASSERT_TRUE(out.has_value());
    EXPECT_LT(out->size(), in.size());
    auto packed = dir.path() / "packed";
    auto plain = dir.path() / "plain";
    write_file(packed, *out);
    std::string cmd;
    if (c.codec == 1)
      cmd = "zstd -q -d -f -o '" + plain.string() + "' '" + packed.string() + "'";
    else
      cmd = "/usr/bin/python3 -c \"import sys,lz4.block; d=open(sys.argv[1],'rb').read(); "
            "open(sys.argv[2],'wb').write(lz4.block.decompress(d, uncompressed_size=int(sys.argv[3])))\" '" +
            packed.string() + "' '" + plain.string() + "' " + std::to_string(in.size());
    ASSERT_TRUE(run_command(cmd).ok()) << cmd;
    EXPECT_EQ(read_file(plain), in);
  }
}

TEST(CompressChunk, KeepsOnlyWhatIsShorter) {
  auto noise = random_bytes(65536);
  EXPECT_FALSE(compress_chunk(1, 3, noise).has_value());
  EXPECT_FALSE(compress_chunk(2, 0, noise).has_value());
  std::vector<uint8_t> empty;
  EXPECT_FALSE(compress_chunk(1, 3, empty).has_value());
  EXPECT_FALSE(compress_chunk(2, 0, empty).has_value());
}

// A file starts at the level its setting's two low bits pick; the controller's ceiling stays
// within the three settings.
TEST(ZstdLevels, StartAndCeiling) {
  const int start[] = {1, 3, 19, 0, 1, 3, 19, 0};
  for (int s = 0; s < 8; ++s) EXPECT_EQ(zstd_start_level(s), start[s]) << s;
  EXPECT_EQ(zstd_level_for_setting(3), 19);
  EXPECT_EQ(zstd_level_for_setting(-1), 1);
}

TEST(CompressGate, ExtensionDecidesTheFirstGuess) {
  struct Case {
    const char* name;
    bool looks;
  };
  for (Case c : {Case{"Movie.MP4", true}, Case{"archive.tar.gz", true}, Case{"report.docx", true},
                 Case{"dir.zip/notes.txt", false}, Case{"a\\b\\photo.JpEg", true}, Case{".zip", false},
                 Case{"README", false}, Case{"ends.", false}, Case{"x.7z", true}, Case{"x.zipx", false}}) {
    CompressGate g = is_compressed_extension(c.name, true);
    EXPECT_EQ(g.looks_compressed.load(), c.looks) << c.name;
    EXPECT_FALSE(g.gate_off.load());
  }
  CompressGate off = is_compressed_extension("Movie.mp4", false);
  EXPECT_TRUE(off.gate_off.load());
  EXPECT_FALSE(off.looks_compressed.load());
}

TEST(CompressGate, SignaturesOfTheFirstBytes) {
  auto b = [](std::initializer_list<int> v) {
    std::vector<uint8_t> o;
    for (int x : v) o.push_back(static_cast<uint8_t>(x));
    return o;
  };
  auto s = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool match;
  };
  std::vector<Case> cases = {
      {"gzip at n=3", b({0x1F, 0x8B, 0x08}), true},
      {"jpeg", b({0xFF, 0xD8, 0xFF, 0xE0}), true},
      {"two bytes never match", b({0x1F, 0x8B}), false},
      {"zip needs 4", b({0x50, 0x4B, 0x03}), false},
      {"zip", b({0x50, 0x4B, 0x03, 0x04, 0, 0}), true},
      {"7z", b({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}), true},
      {"rar", b({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00}), true},
      {"xz", b({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}), true},
      {"zstd", b({0x28, 0xB5, 0x2F, 0xFD}), true},
      {"png", b({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}), true},
      {"png cut", b({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), false},
      {"gif", s("GIF89a"), true},
      {"flac", s("fLaC"), true},
      {"ogg", s("OggS"), true},
      {"mkv", b({0x1A, 0x45, 0xDF, 0xA3}), true},
      {"id3", b({'I', 'D', '3', 3, 0, 0, 0x10, 0x20, 0x30, 0x7F}), true},
      {"id3 bad size byte", b({'I', 'D', '3', 3, 0, 0, 0x10, 0x20, 0x30, 0x80}), false},
      {"id3 bad version", b({'I', 'D', '3', 5, 0, 0, 0, 0, 0, 0}), false},
      {"bzip2", b({'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}), true},
      {"bzip2 bad digit", b({'B', 'Z', 'h', '0', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}), false},
      {"mp4", b({0, 0, 0, 0x20, 'f', 't', 'y', 'p'}), true},
      {"avi", b({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}), true},
      {"webp", b({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}), true},
      {"wav", b({'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}), false},
      {"text", s("hello, plain text"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_compressed_magic(c.bytes), c.match) << c.what;

  // Only the first call looks, and an already proven gate is left alone.
  CompressGate g = is_compressed_extension("data.bin", true);
  sniff_compressed_magic(g, s("plain"));
  sniff_compressed_magic(g, b({0x50, 0x4B, 0x03, 0x04}));
  EXPECT_FALSE(g.looks_compressed.load());
  CompressGate z = is_compressed_extension("data.bin", true);
  sniff_compressed_magic(z, b({0x50, 0x4B, 0x03, 0x04}));
  EXPECT_TRUE(z.looks_compressed.load());
}

// Which of the first n decisions offer a chunk, given what each attempt gave.
std::vector<int> offered(CompressGate& g, int n, const std::function<bool(int)>& gains) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i)
    if (gate_offers(g)) {
      out.push_back(i);
      gate_record(g, gains(i));
    }
  return out;
}

TEST(CompressGate, LearnsFromResults) {
  {
    // Named like a JPEG, but compresses: the 1st decision is offered, then everything.
    CompressGate g = is_compressed_extension("scan.jpg", true);
    auto o = offered(g, 10, [](int) { return true; });
    EXPECT_EQ(o, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(g.proven.load());
  }
  {
    // Already compressed and it shows: only every 64th decision tries again.
    CompressGate g = is_compressed_extension("clip.mkv", true);
    EXPECT_EQ(offered(g, 200, [](int) { return false; }), (std::vector<int>{0, 64, 128, 192}));
  }
  {
    // Looks plain, but eight attempts in a row give nothing; then only every 64th, until one
    // of those gains.
    CompressGate g = is_compressed_extension("data.bin", true);
    auto o = offered(g, 140, [](int i) { return i >= 128; });
    EXPECT_EQ(o, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 64, 128, 129, 130, 131, 132, 133, 134, 135, 136,
                                   137, 138, 139}));
  }
  {
    CompressGate g = is_compressed_extension("clip.mkv", false);
    EXPECT_EQ(offered(g, 5, [](int) { return false; }).size(), 5u);
  }
}

TEST(CompressGate, EnvironmentSwitch) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  for (Case c : {Case{nullptr, true}, Case{"0", false}, Case{" 0\t", false}, Case{"00", true}, Case{"off", true},
                 Case{"1", true}, Case{"", true}}) {
    if (c.value)
      ::setenv("VORNA_COMPRESS_GATE", c.value, 1);
    else
      ::unsetenv("VORNA_COMPRESS_GATE");
    EXPECT_EQ(compress_gate_from_env("VORNA_COMPRESS_GATE"), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("VORNA_COMPRESS_GATE");
}

}  // namespace
}  // namespace vorna::transfer
