// The positional chunk reader, the partial-file hash, the partial file's name and the symlink
// guard, on real files; hashes are checked against b3sum.
#include <gtest/gtest.h>
#include <unistd.h>

#include "b3sum_util.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/partial_hash.hpp"
#include "vorna/core/paths_guard.hpp"
#include "vorna/core/reserved_destination.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::core {
namespace {

using namespace testutil;

// Chunk size in bytes, 65536.
constexpr uint64_t kC = 64 * 1024;

class ChunkReader : public ScratchDir {};

TEST_F(ChunkReader, ReadsEveryChunkAndNothingOutsideTheFile) {
  // 131172 bytes: two full chunks and a third of 100 bytes.
  const uint64_t size = 2 * kC + 100;
  Bytes data = pattern(size, 1);
  fs::path f = write("src.bin", data);
  auto src = open_file_shared(f, size, kC, chunk_count_of(size, kC));
  ASSERT_TRUE(src.has_value()) << src.error().text;
  ASSERT_EQ(src->chunk_count(), 3u);

  // An index outside the file, negative or past the last chunk, is a success with no bytes, not an
  // error. The extreme values would overflow if the index were multiplied by the chunk size before
  // its range is checked.
  struct Case {
    int64_t index;
    uint64_t offset, len;
  } cases[] = {{-1, 0, 0}, {INT64_MIN, 0, 0}, {0, 0, kC}, {1, kC, kC}, {2, 2 * kC, 100}, {3, 0, 0}, {INT64_MAX, 0, 0}};
  for (const auto& c : cases) {
    auto r = read_chunk_at(*src, c.index);
    ASSERT_TRUE(r.has_value()) << c.index << ": " << r.error().text;
    EXPECT_EQ(*r, Bytes(data.begin() + c.offset, data.begin() + c.offset + c.len)) << "index " << c.index;
  }
}

TEST_F(ChunkReader, KeepsNoPositionAndSurvivesRenameAndDelete) {
  const uint64_t size = 5 * kC + 7;
  Bytes data = pattern(size, 2);
  fs::path f = write("src.bin", data);
  auto src = open_file_shared(f, size, kC, chunk_count_of(size, kC));
  ASSERT_TRUE(src.has_value());
  // The chunks are read after the name is gone, so the reader must work through the file it opened
  // and can't reopen it by path. An open descriptor keeps the data alive.
  fs::rename(f, dir_ / "moved.bin");
  fs::remove(dir_ / "moved.bin");
  for (int64_t i = 5; i >= 0; --i) {  // backwards: a shared read position would break this
    auto r = read_chunk_at(*src, i);
    ASSERT_TRUE(r.has_value());
    uint64_t off = static_cast<uint64_t>(i) * kC;
    // The last chunk ends at the file size: chunk 5 starts at 327680 and holds 7 bytes.
    EXPECT_EQ(*r, Bytes(data.begin() + off, data.begin() + std::min(size, off + kC))) << "chunk " << i;
  }
}

TEST_F(ChunkReader, FileThatShrankAfterItWasDescribedFailsWithShortChunkRead) {
  const uint64_t size = 2 * kC + 100;
  fs::path f = write("src.bin", pattern(size, 3));
  auto src = open_file_shared(f, size, kC, 3);
  ASSERT_TRUE(src.has_value());
  // The first size leaves 10 bytes of chunk 1, the second none at all. Both must be errors,
  // because the index is valid for the size given at opening; an empty result is kept for indexes
  // out of range.
  for (uint64_t new_size : {kC + 10, kC}) {
    fs::resize_file(f, new_size);
    auto r = read_chunk_at(*src, 1);
    ASSERT_FALSE(r.has_value()) << "truncated to " << new_size;
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().text, "short chunk read");
    // Chunk 0 is still complete, and a failed read doesn't spoil the source for later ones.
    EXPECT_TRUE(read_chunk_at(*src, 0).has_value());
  }
}

TEST_F(ChunkReader, OpenFailuresAreTheSystemsErrors) {
  auto missing = open_file_shared(dir_ / "nope", 1, kC, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().text, "No such file or directory");

  FileManifest m;
  m.size = -1;
  m.chunk_size = int64_t(kC);
  // The file exists, so the refusal comes from the negative size in the manifest. The one-byte
  // file written here is opened again below with a valid manifest.
  auto neg = open_file_shared(write("x", {1}), m);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().kind, ErrorKind::InvalidInput);

  m.size = 1;
  m.chunk_count = 1;
  auto ok = open_file_shared(dir_ / "x", m);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*read_chunk_at(*ok, 0), Bytes{1});
}

// ---- the partial-file hash ----

class PartialHash : public ScratchDir {
 protected:
  fs::path partial() const { return dir_ / "report.pdf.vorna"; }
  FileManifest manifest(int64_t size) const {
    FileManifest m;
    m.name = "report.pdf";
    m.rel_path = "docs/report.pdf";
    m.size = size;
    m.chunk_size = 4 << 20;
    // Rounds up: 10 bytes give one chunk, 0 bytes give none, and 70 MiB in chunks of 4 MiB give
    // 18.
    m.chunk_count = (size + m.chunk_size - 1) / m.chunk_size;
    return m;
  }
  // The partial file hashed as the receiver does: through its positional reads, at its size.
  Result<Blake3Hash> hash(const FileManifest& m, const HashProgress& progress) {
    auto f = platform::File::open_read(partial(), platform::FollowLinks::No);
    if (!f) return fail(f.error());
    // Taken from the disk and not from the manifest, so that a test can make the two disagree.
    const uint64_t size = fs::file_size(partial());
    return hash_partial_file(
        partial(), [&](uint64_t at, std::span<uint8_t> out) { return f->read_at(at, out); }, size, m, progress);
  }
};

TEST_F(PartialHash, EqualsB3sumAndProgressFollowsTheBufferSize) {
  constexpr uint64_t MiB = 1 << 20;
  struct Case {
    uint64_t size;
    // Each entry is the total hashed so far, not the size of one step. An empty file reports
    // nothing, and 70 MiB needs two reads because the buffer stops at 64 MiB.
    std::vector<uint64_t> progress;  // one read per buffer: the buffer is the size, 64 KiB ..= 64 MiB
  } cases[] = {
      {0, {}},
      {10, {10}},
      {16383, {16383}},
      {16384, {16384}},
      {65536 + 1, {65537}},
      {MiB + 7, {MiB + 7}},
      {70 * MiB, {64 * MiB, 70 * MiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    write("report.pdf.vorna", pattern(c.size, c.size));
    std::vector<uint64_t> seen;
    auto h = hash(manifest(int64_t(c.size)), [&](uint64_t n) { seen.push_back(n); });
    ASSERT_TRUE(h.has_value()) << h.error().text;
    EXPECT_EQ(to_hex(*h), b3sum(partial()));
    EXPECT_EQ(seen, c.progress);
  }
}

// The mapped hash gives b3sum's hash on both sides of the size from which it maps the file.
TEST_F(PartialHash, MappedEqualsB3sumBelowAndAboveTheMapSize) {
  // Covers the last size below the threshold, the threshold itself, and sizes that leave a short
  // rest after one or several whole pieces, where a mistake at a piece boundary would show.
  for (uint64_t size : {uint64_t{0}, uint64_t{10}, kMappedHashMin - 1, kMappedHashMin, kMappedHashPiece + 1,
                        3 * kMappedHashPiece + 5, uint64_t{5} << 20}) {
    SCOPED_TRACE("size " + std::to_string(size));
    write("report.pdf.vorna", pattern(size, size + 1));
    auto f = platform::FdFile::open_read(partial());
    ASSERT_TRUE(f.has_value()) << f.error().text;
    auto h = hash_partial_file_mapped(*f);
    ASSERT_TRUE(h.has_value()) << h.error().text;
    EXPECT_EQ(to_hex(*h), b3sum(partial()));
  }
}

TEST_F(PartialHash, WrongSizeIsReportedAndHashingGoesOn) {
  Bytes full = pattern(300000, 9);
  std::string root = b3sum(write("whole.bin", full));
  // One byte short, 299999 instead of 300000.
  write("report.pdf.vorna", Bytes(full.begin(), full.end() - 1));
  testsupport::DiagCapture diag;
  auto h = hash(manifest(300000), {});
  std::string err = diag.text();
  // A wrong size is only a warning. The hash covers the bytes that are there, and the mismatch
  // with the expected root is left for verification to find.
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(err, "[recv] " + partial().string() +
                     " is 299999 bytes long, the file should be 300000 \xe2\x80\x94 it will fail verification\n");
  EXPECT_NE(to_hex(*h), root);
  EXPECT_EQ(to_hex(*h), b3sum(partial()));

  // The earlier message has to go first, or the check for silence below would see it.
  diag.clear();
  ASSERT_TRUE(hash(manifest(299999), {}).has_value());
  EXPECT_EQ(diag.text(), "");
}

// A read that fails part-way, a broken pipe (a file on a network share) as much as any other
// error, ends the hash with that error: it is not taken as the end of the file, which would
// give a hash of the bytes read so far and a mismatch.
TEST(PartialHashReads, ReadErrorsEndTheHash) {
  for (ErrorKind kind : {ErrorKind::BrokenPipe, ErrorKind::Other}) {
    SCOPED_TRACE(int(kind));
    int reads = 0;
    ReadAt read = [&](uint64_t at, std::span<uint8_t> out) -> Result<size_t> {
      // The first call delivers 100 of 1000 bytes and the second fails. The short first read must
      // not pass for the end of the file, so the reader has to ask again and meet the error.
      if (++reads > 1) return fail(kind, "read failed");
      EXPECT_EQ(at, 0u);
      std::fill(out.begin(), out.begin() + 100, uint8_t(7));
      return size_t{100};
    };
    FileManifest m;
    m.size = 1000;
    auto h = hash_partial_file("p.vorna", read, std::nullopt, m, {});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), Error(kind, "read failed"));
  }
  // The buffer follows the file size within 64 KiB and 64 MiB: 10 bytes get the lower bound, 5 MiB
  // get exactly 5 MiB, 1 TiB gets the upper bound. An unknown size also gets the upper bound.
  EXPECT_EQ(whole_file_hash_buffer(std::nullopt), 64u << 20);
  EXPECT_EQ(whole_file_hash_buffer(10), 64u << 10);
  EXPECT_EQ(whole_file_hash_buffer(5u << 20), 5u << 20);
  EXPECT_EQ(whole_file_hash_buffer(1ull << 40), 64u << 20);
}

// ---- the partial file's name ----

TEST(DestinationPartial, IsTheDestinationFollowedByTheSuffix) {
  // The suffix is added after the existing extension and doesn't replace it, so c.txt and c.pdf in
  // one directory keep separate partial files.
  EXPECT_EQ(destination_partial_path("/dl/c.txt"), fs::path("/dl/c.txt.vorna"));
  EXPECT_EQ(destination_partial_path("/dl/c (1).txt"), fs::path("/dl/c (1).txt.vorna"));
}

// ---- the symlink guard ----

class SymlinkGuard : public ScratchDir {};

TEST_F(SymlinkGuard, RefusesLinksOnlyAndFollowsNothing) {
  fs::path file = write("file", {1, 2});
  fs::create_directory(dir_ / "dir");
  fs::create_symlink(file, dir_ / "to-file");
  // The target never exists. A check that follows links would report this path as missing and let
  // it through, so the guard has to look at the link itself.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  fs::create_directory_symlink(dir_ / "dir", dir_ / "to-dir");
  // Paths that don't exist are accepted, also below a missing directory or below a regular file;
  // the guard objects to links and leaves other problems to whoever opens the path.
  struct Case {
    fs::path path;
    bool refused;
  } cases[] = {
      {dir_ / "missing", false},     {dir_ / "missing" / "deeper", false}, {file / "under-a-file", false},
      {file, false},                 {dir_ / "dir", false},                {dir_ / "to-file", true},
      {dir_ / "dangling", true},     {dir_ / "to-dir", true},
  };
  for (const auto& c : cases) {
    auto r = refuse_symlink(c.path);
    EXPECT_EQ(!r.has_value(), c.refused) << c.path;
    if (c.refused && !r) {
      EXPECT_EQ(r.error(),
                Error(ErrorKind::InvalidInput, "refusing to follow a symlink in the destination: " + c.path.string()));
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));  // inspected, not changed
  // Shows that nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

}  // namespace
}  // namespace vorna::core
