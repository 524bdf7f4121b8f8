#include "vorna/transfer/encode.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorna/base/hex.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::transfer {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

std::vector<uint8_t> text_bytes(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "entry " + std::to_string(i % 13) + " repeats a lot\n";
  s.resize(n);
  return {s.begin(), s.end()};
}

core::FileManifest manifest_of(const std::string& name, std::span<const uint8_t> bytes, int64_t chunk = 1 << 20) {
  core::FileManifest m;
  m.name = name;
  m.size = static_cast<int64_t>(bytes.size());
  m.chunk_size = chunk;
  m.chunk_count = static_cast<int64_t>(core::chunk_count_of(bytes.size(), chunk));
  m.root_hash = crypto::chunk_hash(bytes);
  return m;
}

struct Decoded {
  wire::ChunkHeader header;
  std::vector<uint8_t> payload;
};

Decoded decode(const DataFrame& f, bool with_flag) {
  auto bytes = std::span<const uint8_t>(*f.bytes);
  auto h = wire::decode_chunk_header(bytes, with_flag);
  EXPECT_TRUE(h && h->has_value());
  Decoded d;
  d.header = (*h)->first;
  EXPECT_EQ((*h)->second, f.header_len);
  d.payload.assign(bytes.begin() + static_cast<ptrdiff_t>(f.header_len), bytes.end());
  EXPECT_EQ(d.header.length, d.payload.size());
  return d;
}

std::vector<uint8_t> unzstd(const TempDir& dir, std::span<const uint8_t> packed) {
  auto in = testsupport::write_bytes(dir / "in.zst", packed);
  EXPECT_TRUE(testsupport::run_command("zstd -q -d -f -o '" + (dir / "out").string() + "' '" + in.string() + "'").ok());
  std::ifstream f(dir / "out", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(EncodeChunkFrame, CodecMatrix) {
  TempDir dir;
  auto text = text_bytes(200'000);
  auto noise = testsupport::pattern_bytes(200'000, 3);
  struct Case {
    const char* what;
    uint8_t codec;
    const std::vector<uint8_t>* contents;
    const char* name;
    bool compressed;
  };
  for (Case c : {Case{"plain", 0, &text, "a.txt", false}, Case{"zstd text", 1, &text, "a.txt", true},
                 Case{"lz4 text", 2, &text, "a.txt", true}, Case{"zstd noise", 1, &noise, "a.bin", false},
                 Case{"lz4 noise", 2, &noise, "a.bin", false},
                 Case{"zstd, named like a video, still tried", 1, &text, "clip.mp4", true}}) {
    SCOPED_TRACE(c.what);
    auto p = TransferProgress::create();
    auto m = manifest_of(c.name, *c.contents);
    auto rf = encode_chunk_frame(*c.contents, m.root_hash, RunFile{m, {}, {}}, 42, c.codec, 0, *p);
    ASSERT_TRUE(rf.frame.has_value());
    auto d = decode(*rf.frame, c.codec != 0);
    EXPECT_EQ(d.header.index, 42u);
    EXPECT_EQ(d.header.hash, m.root_hash);
    if (c.codec == 0) {
      EXPECT_FALSE(d.header.flag.has_value());
      EXPECT_EQ(rf.frame->header_len, wire::encode_stream_header(42, 0, m.root_hash, d.payload.size()).size() - 1);
    } else {
      EXPECT_EQ(d.header.flag, std::optional<uint8_t>(c.compressed ? 1 : 0));
      EXPECT_EQ(p->stage.cpu_bytes.load(), c.contents->size());
    }
    if (!c.compressed)
      EXPECT_EQ(d.payload, *c.contents);
    else if (c.codec == 1)
      EXPECT_EQ(unzstd(dir, d.payload), *c.contents);
    else
      EXPECT_LT(d.payload.size(), c.contents->size());
  }
  // Nothing to compress counts nothing.
  auto p = TransferProgress::create();
  std::vector<uint8_t> empty;
  auto rf = encode_chunk_frame(empty, crypto::chunk_hash(empty), RunFile{manifest_of("e", empty), {}, {}}, 1, 1, 0, *p);
  ASSERT_TRUE(rf.frame.has_value());
  EXPECT_EQ(p->stage.cpu_bytes.load(), 0u);
  EXPECT_EQ(p->stage.compress_ns.load(), 0u);
}

int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return catalog::mtime_ms_from(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

void set_mtime(const fs::path& p, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(ReadRunFiles, ChecksTheFileAgainstItsPreparation) {
  TempDir dir;
  auto text = text_bytes(5000);
  auto prepare = [&](PreparedOffers& offers, uint64_t index, const std::string& name, std::span<const uint8_t> bytes,
                     bool keep) {
    auto path = testsupport::write_bytes(dir / name, bytes);
    set_mtime(path, 1'700'000'000);
    offers.files[index] = PreparedFile{manifest_of(name, bytes), path, bytes.size(), mtime_ms(path),
                                       keep ? std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes.begin(), bytes.end()))
                                            : std::nullopt};
    return path;
  };
  PreparedOffers offers;
  prepare(offers, 0, "same.txt", text, false);
  auto touched = prepare(offers, 1, "touched.txt", text, false);
  auto folder = prepare(offers, 2, "folder.txt", text, false);
  prepare(offers, 3, "empty.txt", {}, false);
  auto kept = prepare(offers, 4, "kept.txt", text, true);
  auto edited = prepare(offers, 5, "edited.txt", text, false);
  auto kept_touched = prepare(offers, 6, "kept-touched.txt", text, true);
  auto link = prepare(offers, 7, "link.txt", text, false);

  set_mtime(touched, 1'700'000'100);
  fs::remove(folder);
  fs::create_directory(folder);
  // Same size and time, other contents: only the hash can tell.
  auto other = text;
  other[10] ^= 1;
  testsupport::write_bytes(edited, other);
  set_mtime(edited, 1'700'000'000);
  // Kept contents that no longer match the disk are dropped; the disk copy is read and checked.
  set_mtime(kept_touched, 1'700'000'200);
  // Other contents of the same size and time on disk: kept contents are trusted as they are.
  testsupport::write_bytes(kept, other);
  set_mtime(kept, 1'700'000'000);
  fs::remove(link);
  fs::create_symlink(dir / "same.txt", link);

  auto p = TransferProgress::create();
  auto out = read_run_files({0, 1, 2, 3, 4, 5, 6, 7}, offers, 0, 0, *p);
  ASSERT_EQ(out.size(), 8u);
  auto err = [&](size_t i) { return out[i].error ? out[i].error->message : std::string("-"); };
  EXPECT_TRUE(out[0].frame.has_value()) << err(0);
  EXPECT_EQ(err(1), kChangedText);
  EXPECT_EQ(err(2), kNotRegularText);
  EXPECT_FALSE(out[3].frame.has_value());
  EXPECT_FALSE(out[3].error.has_value());
  EXPECT_TRUE(out[4].frame.has_value()) << err(4);
  EXPECT_EQ(err(5), kChangedText);
  EXPECT_EQ(err(6), kChangedText);
  EXPECT_EQ(err(7), kNotRegularText);
  for (size_t i : {1, 2, 5, 6, 7}) EXPECT_EQ(out[i].error->code, "io_error");
  // Kept contents are taken out of the list.
  EXPECT_FALSE(offers.files[4].kept.has_value());
  // Only file 0 counts as read: 4 came from memory, 5 failed its hash check.
  EXPECT_EQ(p->stage.read_bytes.load(), text.size());
  EXPECT_EQ(decode(*out[4].frame, false).payload, text);
  auto d = decode(*out[0].frame, false);
  EXPECT_EQ(d.payload, text);
  EXPECT_EQ(d.header.index, 0u);
}

TEST(ReadLaneChunk, ValuesAndGate) {
  TempDir dir;
  constexpr uint64_t kChunk = 65536;
  auto bytes = text_bytes(3 * kChunk + 100);
  auto path = testsupport::write_bytes(dir / "f.txt", bytes);
  auto src = core::open_file_shared(path, bytes.size(), kChunk, 4);
  ASSERT_TRUE(src.has_value());
  auto p = TransferProgress::create();
  std::atomic<uint8_t> level{3};
  // With a pool of one idle buffer the chunks of the earlier rounds are still held while later
  // ones are read: a buffer handed out twice would show as a wrong chunk.
  auto pool = ChunkPool::create(kChunk, 1);
  std::vector<LaneChunk> held;
  for (bool cv : {false, true})
    for (ChunkPool* from : {static_cast<ChunkPool*>(nullptr), pool.get()}) {
      SCOPED_TRACE(std::string(cv ? "cv" : "hash") + (from ? ", pooled" : ", own buffers"));
      CompressGate gate = is_compressed_extension("f.txt", true);
      for (uint64_t i = 0; i < 4; ++i) {
        auto c = read_lane_chunk(*src, i, cv, 1, gate, level, *p, from);
        ASSERT_TRUE(c.has_value());
        std::span<const uint8_t> want(bytes.data() + i * kChunk, std::min<size_t>(kChunk, bytes.size() - i * kChunk));
        auto value = cv ? *crypto::chunk_cv(want, i, kChunk) : crypto::chunk_hash(want);
        EXPECT_EQ(c->value, value) << i;
        ASSERT_TRUE(c->compressed.has_value());
        EXPECT_TRUE(c->bytes.empty()) << "the plain bytes are given up once the compressed ones are kept";
        EXPECT_EQ(unzstd(dir, c->payload()), std::vector<uint8_t>(want.begin(), want.end())) << i;
        held.push_back(std::move(*c));
      }
      EXPECT_TRUE(gate.proven.load());
    }
  for (auto& c : held) EXPECT_EQ(c.compressed->size(), c.payload().size());
  EXPECT_GE(pool->made(), 8u) << "every held chunk had a buffer of its own";
  // Uncompressed chunks of a codec-0 lane are the plain bytes.
  {
    CompressGate none;
    auto c = read_lane_chunk(*src, 3, false, 0, none, level, *p, pool.get());
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->compressed.has_value());
    EXPECT_EQ(c->bytes.to_vector(), std::vector<uint8_t>(bytes.begin() + 3 * kChunk, bytes.end()));
  }
  held.clear();
  EXPECT_EQ(pool->idle(), 1u) << "returned buffers past the pool's size are freed";
  // The chaining values combine to the file's root, as b3sum computes it.
  std::vector<crypto::Blake3Hash> cvs;
  CompressGate none;
  for (uint64_t i = 0; i < 4; ++i) cvs.push_back(read_lane_chunk(*src, i, true, 0, none, level, *p)->value);
  EXPECT_EQ(vorna::to_hex(core::root_from_cvs(cvs)), testsupport::b3sum(path));
  EXPECT_EQ(p->stage.read_bytes.load(), 5 * bytes.size() + 100);
  EXPECT_EQ(p->stage.cpu_bytes.load(), 4 * bytes.size()) << "codec 0 offers nothing to the compressor";

  // A chunk past a shortened file is a read error.
  fs::resize_file(path, kChunk);
  CompressGate g;
  EXPECT_FALSE(read_lane_chunk(*src, 2, false, 1, g, level, *p).has_value());
  // A zip signature in the first chunk stops the attempts after the first one.
  auto zip = text_bytes(4 * kChunk);
  zip[0] = 0x50, zip[1] = 0x4B, zip[2] = 0x03, zip[3] = 0x04;
  auto zpath = testsupport::write_bytes(dir / "noext", zip);
  auto zsrc = core::open_file_shared(zpath, zip.size(), kChunk, 4);
  CompressGate zg = is_compressed_extension("noext", true);
  auto first = read_lane_chunk(*zsrc, 0, false, 2, zg, level, *p);
  EXPECT_TRUE(first->compressed.has_value()) << "the first decision is always offered";
  EXPECT_FALSE(zg.looks_compressed.load()) << "and its gain clears the guess";
}

// Chunks above the read piece size are read and hashed piece by piece; their values must be
// those of the whole chunk, and the chaining values must still make the file's root.
TEST(ReadLaneChunk, LargeChunksKeepTheirValues) {
  struct Case {
    const char* what;
    uint64_t chunk, size;
    bool cv;
  };
  constexpr uint64_t kMiB = 1 << 20;
  const Case cases[] = {
      {"chaining values, short last chunk of two pieces", kMiB, 3 * kMiB + 300 * 1024, true},
      {"chaining values, last chunk one byte past a piece", kMiB, 2 * kMiB + 256 * 1024 + 1, true},
      {"chaining values, five pieces per chunk", 2 * kMiB, 2 * kMiB + 1280 * 1024, true},
      {"chunk hashes", kMiB, 3 * kMiB + 300 * 1024, false},
      {"chunk hashes, chunk size not a power of two", 768 * 1024, 2 * kMiB + 5, false},
  };
  TempDir dir;
  auto pool = ChunkPool::create(2 * kMiB, 2);
  auto p = TransferProgress::create();
  std::atomic<uint8_t> level{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = testsupport::pattern_bytes(c.size, 5);
    auto path = testsupport::write_bytes(dir / "big.bin", bytes);
    const uint64_t count = core::chunk_count_of(c.size, c.chunk);
    auto src = core::open_file_shared(path, c.size, c.chunk, count);
    ASSERT_TRUE(src.has_value());
    std::vector<crypto::Blake3Hash> cvs;
    for (uint64_t i = 0; i < count; ++i) {
      CompressGate none;
      auto got = read_lane_chunk(*src, i, c.cv, 0, none, level, *p, pool.get());
      ASSERT_TRUE(got.has_value()) << got.error().text;
      std::span<const uint8_t> want(bytes.data() + i * c.chunk, std::min<size_t>(c.chunk, c.size - i * c.chunk));
      EXPECT_TRUE(std::equal(got->bytes.begin(), got->bytes.end(), want.begin(), want.end())) << i;
      EXPECT_EQ(got->value, c.cv ? *crypto::chunk_cv(want, i, c.chunk) : crypto::chunk_hash(want)) << i;
      cvs.push_back(got->value);
    }
    if (c.cv) EXPECT_EQ(vorna::to_hex(core::root_from_cvs(cvs)), testsupport::b3sum(path));
  }
}

}  // namespace
}  // namespace vorna::transfer
