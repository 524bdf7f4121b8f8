// vorna-transfer end to end: chunk compression with zstd and LZ4, and the gate that keeps
// already-compressed files away from the compressor, on QUIC and on TLS-over-TCP lanes. The
// sender's stats line shows what it wrote (wire_bytes, chunk payloads after compression) and
// what it gave the compressor to try (offered_bytes).
#include <gtest/gtest.h>

#include <tuple>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

constexpr int64_t kChunk = 4 * kMiB;
constexpr int64_t kSize = 6 * kChunk;  // whole chunks: the gate's one probe is a full chunk

// Highly compressible bytes: numbered lines of text.
std::vector<uint8_t> text_bytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a plain text file that compresses well\n";
  s.resize(n);
  return {s.begin(), s.end()};
}

enum class Wire { Shrinks, Whole };

struct Case {
  const char* name;
  const char* codec;  // --compress
  const char* file;   // its name decides the gate with its first bytes
  bool text;          // text, else random bytes
  bool gzip_magic;    // the first bytes are a gzip header
  const char* gate;   // VORNA_COMPRESS_GATE, "" for unset
  Wire wire;
  int64_t offered;    // bytes offered to the compressor, exactly
};

class EndToEndCompress : public ::testing::TestWithParam<std::tuple<std::string, Case>> {};

TEST_P(EndToEndCompress, TextShrinksPackedFilesAreNotTriedOutputIdentical) {
  const auto& [road, c] = GetParam();
  auto f = make_fixture(road);
  const fs::path src = f->dir() / "src" / "docs";
  auto bytes = c.text ? text_bytes(size_t(kSize)) : testsupport::pattern_bytes(size_t(kSize), 12);
  if (c.gzip_magic) bytes[0] = 0x1f, bytes[1] = 0x8b, bytes[2] = 0x08;
  testsupport::write_bytes(src / c.file, bytes);

  const std::string code = unique_code(std::string("compress-") + c.name + "-" + road);
  TransferSide sender = side({"--compress", c.codec});
  if (*c.gate) sender.env.push_back(std::string("VORNA_COMPRESS_GATE=") + c.gate);
  ChildProcess& send = f->start_sender({src}, code, sender);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest);
  expect_clean_run(send, recv, road);
  EXPECT_EQ(testsupport::diff_trees(src, dest / "docs"), "");
  EXPECT_EQ(testsupport::b3sum_hex(dest / "docs" / c.file), testsupport::b3sum_hex(src / c.file));

  const auto s = only_stats(send);
  EXPECT_EQ(stat(s, "bytes_sent"), kSize) << send.out();
  const int64_t wire = stat(s, "wire_bytes");
  if (c.wire == Wire::Shrinks) {
    EXPECT_GT(wire, 0) << send.out();
    EXPECT_LT(wire, kSize / 4) << send.out();
  } else {
    EXPECT_EQ(wire, kSize) << send.out();
  }
  EXPECT_EQ(stat(s, "offered_bytes"), c.offered) << send.out();
}

// Random bytes never shrink: without a gate verdict every chunk is tried (up to the gate's
// miss limit, above six chunks); a .zip name or a gzip header leaves the one probe chunk,
// though the lanes read all six chunks at once.
const Case kCases[] = {
    {"zstd_text", "zstd", "notes.txt", true, false, "", Wire::Shrinks, kSize},
    {"lz4_text", "lz4", "notes.txt", true, false, "", Wire::Shrinks, kSize},
    {"none_text", "none", "notes.txt", true, false, "", Wire::Whole, 0},
    {"zstd_random", "zstd", "noise.bin", false, false, "", Wire::Whole, kSize},
    {"zstd_zip", "zstd", "archive.zip", false, false, "", Wire::Whole, kChunk},
    {"lz4_zip", "lz4", "archive.zip", false, false, "", Wire::Whole, kChunk},
    {"zstd_gzip_magic", "zstd", "blob.data", false, true, "", Wire::Whole, kChunk},
    {"lz4_gzip_magic", "lz4", "blob.data", false, true, "", Wire::Whole, kChunk},
    {"zstd_zip_gate_off", "zstd", "archive.zip", false, false, "0", Wire::Whole, kSize},
};

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndCompress,
                         ::testing::Combine(::testing::Values("quic", "https"), ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Case>>& i) {
                           return std::get<0>(i.param) + "_" + std::get<1>(i.param).name;
                         });

class EndToEndZstdLevel : public ::testing::TestWithParam<std::string> {};

// The compression setting picks the zstd level (1, 3, 19) every chunk is packed at: with the
// level controller off, each step up packs the same text smaller, and the output is identical.
// On a busy machine a chunk that waits too long for its acknowledgement is sent once more, so
// the levels are compared by wire bytes per offered byte.
TEST_P(EndToEndZstdLevel, EachSettingPacksTextTighterOutputIdentical) {
  const std::string road = GetParam();
  std::vector<double> wires;
  for (const char* level : {"fast", "default", "max"}) {
    SCOPED_TRACE(level);
    auto f = make_fixture(road);
    const fs::path src = f->dir() / "src" / "docs";
    testsupport::write_bytes(src / "notes.txt", text_bytes(size_t(kSize)));
    const std::string code = unique_code(std::string("zstd-level-") + level + "-" + road);
    ChildProcess& send = f->start_sender({src}, code,
                                         side({"--compress", "zstd", "--compress-level", level}, {"VORNA_COMPRESS_AUTOLEVEL=0"}));
    const fs::path dest = f->dir() / "dest";
    ChildProcess& recv = f->start_receiver(code, dest);
    expect_clean_run(send, recv, road);
    EXPECT_EQ(testsupport::b3sum_hex(dest / "docs" / "notes.txt"), testsupport::b3sum_hex(src / "notes.txt"));
    const auto s = only_stats(send);
    const int64_t offered = stat(s, "offered_bytes");
    EXPECT_GE(offered, kSize) << send.out();
    EXPECT_EQ((offered - kSize) % kChunk, 0) << "whole chunks only sent again: " << send.out();
    wires.push_back(double(stat(s, "wire_bytes")) / double(std::max<int64_t>(offered, 1)));
  }
  ASSERT_EQ(wires.size(), 3u);
  EXPECT_GT(wires[2], 0);
  EXPECT_LT(wires[0], 0.25);
  EXPECT_GT(wires[0], wires[1]) << "fast against default";
  EXPECT_GT(wires[1], wires[2]) << "default against max";
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndZstdLevel, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
