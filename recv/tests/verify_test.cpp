// Reusing chunks of an older copy, and the roots of a received file, checked against b3sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sink_util.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/recv/verify.hpp"
#include "vorna/testsupport/b3sum.hpp"

namespace vorna::recv {
namespace {
namespace fs = std::filesystem;
using testsupport::b3sum;
using testsupport::pattern_bytes;
using testsupport::write_bytes;

// BLAKE3 works on 1024-byte leaves, so a 4096-byte chunk is a whole subtree of four leaves. That
// is why chunks can be hashed apart and their chaining values merged into the root of the whole
// file.
constexpr int64_t kChunk = 4096;
using Bytes = std::vector<uint8_t>;

// The root is taken from the content passed in. A test that then puts other bytes on the disk
// still has the intended root to compare with.
core::FileManifest manifest_for(const std::string& rel, const Bytes& content, int64_t chunk = kChunk) {
  core::FileManifest m;
  m.rel_path = rel;
  m.name = fs::path(rel).filename().string();
  m.size = static_cast<int64_t>(content.size());
  m.chunk_size = chunk;
  m.chunk_count = static_cast<int64_t>(core::chunk_count_of(content.size(), static_cast<uint64_t>(chunk)));
  m.root_hash = crypto::blake3(content);
  return m;
}

// The chunk index goes into each value, because a BLAKE3 chaining value depends on the position as
// well as the bytes: the same 4096 bytes at another index give another value. Empty content gives
// an empty list.
std::vector<core::Hash32> cvs_of(const Bytes& content, int64_t chunk = kChunk) {
  std::vector<core::Hash32> out;
  for (size_t off = 0; off < content.size(); off += static_cast<size_t>(chunk)) {
    // The last chunk may be short. With 17384 bytes and off at 16384, min(4096, 1000) leaves 1000
    // bytes.
    size_t len = std::min(static_cast<size_t>(chunk), content.size() - off);
    auto cv = core::chunk_cv(std::span<const uint8_t>(content.data() + off, len), off / static_cast<size_t>(chunk),
                             static_cast<uint64_t>(chunk));
    if (!cv) throw std::runtime_error(cv.error().text);
    out.push_back(*cv);
  }
  return out;
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The chunk must start inside b: past the end, the unsigned subtraction would wrap and the
// iterators would leave the buffer. The last chunk comes back at its short length.
Bytes slice(const Bytes& b, size_t chunk_index) {
  size_t off = chunk_index * kChunk;
  size_t len = std::min<size_t>(kChunk, b.size() - off);
  return Bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + len));
}

// Five chunks, the last 1000 bytes; the expected chaining values rebuild the root b3sum gives.
class Reuse : public ::testing::Test {
 protected:
  // Runs before each test, and CopiesOnlyChunksThatMatch also calls it by hand for each case. The
  // directory and flags_ carry over between such calls; the partial handle and the journal are
  // opened anew.
  void SetUp() override {
    fresh_ = pattern_bytes(4 * kChunk + 1000, 7);
    manifest_ = manifest_for("f.bin", fresh_);
    cvs_ = cvs_of(fresh_);
    auto fresh_path = write_bytes(dir_ / "fresh.bin", fresh_);
    // Ties the expected values to b3sum before any test relies on them. A mistake in cvs_of would
    // otherwise show up later as chunks that fail to match.
    ASSERT_EQ(core::hash_hex(core::root_from_cvs(cvs_)), b3sum(fresh_path));
    auto p = platform::FdFile::open_rw(dir_ / "f.bin.vorna");
    ASSERT_TRUE(p) << p.error().text;
    partial_ = std::move(*p);
    // The journal is opened by the final name, f.bin, while the bytes go to f.bin.vorna. Its own
    // file on the disk is f.bin.vorna-resume, which the tests below look for and remove.
    auto j = catalog::open_resume_journal_at(dir_ / "f.bin", manifest_);
    ASSERT_TRUE(j) << j.error().text;
    journal_ = *j;
  }
  // Runs the reuse on the fixture's state and checks that its three results agree: the count
  // returned, the flags and the journal. The check goes one way only, since a chunk marked before
  // the call is in the journal without being flagged.
  uint64_t reuse(const fs::path& source) {
    const uint64_t n = reuse_local_chunks(source, manifest_, cvs_, partial_, *journal_, &flags_);
    // Every chunk copied is flagged as read back, and marked.
    EXPECT_EQ(flags_.size(), static_cast<size_t>(manifest_.chunk_count));
    uint64_t flagged = 0;
    for (size_t i = 0; i < flags_.size(); ++i)
      if (flags_[i]) {
        ++flagged;
        EXPECT_TRUE(catalog::journal_has_chunk(*journal_, static_cast<int64_t>(i))) << i;
      }
    EXPECT_EQ(flagged, n);
    return n;
  }
  // Lists the chunks in ascending order, including those marked before the reuse ran.
  std::vector<int64_t> marked() const {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < manifest_.chunk_count; ++i)
      if (catalog::journal_has_chunk(*journal_, i)) out.push_back(i);
    return out;
  }
  // Fills the chunks the journal lacks from the fresh content, as the sender would.
  void fetch_missing() {
    // Only the bytes are written; the journal is not marked, so marked() still tells which chunks
    // were there before the fetch.
    for (int64_t i = 0; i < manifest_.chunk_count; ++i)
      if (!catalog::journal_has_chunk(*journal_, i))
        ASSERT_TRUE(partial_.write_at(static_cast<uint64_t>(i) * kChunk, slice(fresh_, static_cast<size_t>(i))));
  }

  // Declared first, so it is destroyed last, after partial_ and journal_, whose files lie in it.
  testsupport::TempDir dir_{"vorna-reuse"};
  Bytes fresh_;
  core::FileManifest manifest_;
  std::vector<core::Hash32> cvs_;
  platform::FdFile partial_;
  catalog::ResumeJournalPtr journal_;
  // One entry per chunk, describing the latest reuse only. The same vector is passed in again and
  // again, and the count in reuse() holds only because each call clears what the one before had
  // flagged.
  ReusedChunks flags_;
};

TEST_F(Reuse, CopiesOnlyChunksThatMatch) {
  // Chunks are compared at their own offset and at the length the manifest gives them. The shorter
  // copy has 2 * 4096 + 2000 = 10192 bytes, so chunk 2 is cut off and only 0 and 1 match. In the
  // longer copy the last chunk is still judged on its 1000 bytes, and the 77 after them do not
  // count. A shift by one byte changes what lies at each offset, so nothing matches.
  struct Case {
    std::string what;
    // Takes the bytes by value, so a case edits its own copy and fresh_ stays intact.
    std::function<Bytes(Bytes)> old_copy;
    std::vector<int64_t> copied;
  } cases[] = {
      {"one chunk changed", [](Bytes b) { b[kChunk + 5] ^= 0xff; return b; }, {0, 2, 3, 4}},
      {"identical", [](Bytes b) { return b; }, {0, 1, 2, 3, 4}},
      {"shorter: two and a half chunks", [](Bytes b) { b.resize(2 * kChunk + 2000); return b; }, {0, 1}},
      {"longer: the short last chunk still matches", [](Bytes b) { b.resize(b.size() + 77, 1); return b; },
       {0, 1, 2, 3, 4}},
      {"last chunk changed", [](Bytes b) { b.back() ^= 1; return b; }, {0, 1, 2, 3}},
      {"shifted by one byte", [](Bytes b) { b.insert(b.begin(), 0); return b; }, {}},
      {"empty", [](Bytes) { return Bytes{}; }, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    // Opens a new journal. The previous case removed the journal file at its end, so no case
    // starts with chunks marked by another.
    SetUp();
    auto old_path = write_bytes(dir_ / "old.bin", c.old_copy(fresh_));
    EXPECT_EQ(reuse(old_path), c.copied.size());
    EXPECT_EQ(marked(), c.copied);
    // The journal on the disk already holds them: a reopened journal agrees.
    if (!c.copied.empty()) {
      auto again = catalog::open_resume_journal_at(dir_ / "f.bin", manifest_);
      ASSERT_TRUE(again);
      EXPECT_EQ(catalog::journal_chunks_present(**again), static_cast<int64_t>(c.copied.size()));
    }
    fetch_missing();
    // b3sum reads the whole partial, so this checks its length too: the 77 extra bytes of the
    // longer copy must not have come along.
    EXPECT_EQ(b3sum(dir_ / "f.bin.vorna"), core::hash_hex(manifest_.root_hash));
    // When nothing was copied there may be no such file; fs::remove then returns false and does
    // not throw.
    fs::remove(dir_ / "f.bin.vorna-resume");
  }
}

// An older copy on another file system (the kernel may refuse to copy across): the chunks come
// over by reads and writes, with the same result.
TEST_F(Reuse, OlderCopyOnAnotherFileSystem) {
  // /dev/shm is normally a memory file system on Linux, apart from the one that holds the
  // temporary directory.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  testsupport::TempDir other{"vorna-reuse-shm", "/dev/shm"};
  Bytes old = fresh_;
  // Byte 3 * 4096 + 17 = 12305 lies in chunk 3, so 3 is the one index missing from the marks and
  // the one zero among the flags below.
  old[3 * kChunk + 17] ^= 0x10;
  EXPECT_EQ(reuse(write_bytes(other.path() / "old.bin", old)), 4u);
  EXPECT_EQ(marked(), (std::vector<int64_t>{0, 1, 2, 4}));
  EXPECT_EQ(flags_, (ReusedChunks{1, 1, 1, 0, 1}));
  fetch_missing();
  EXPECT_EQ(b3sum(dir_ / "f.bin.vorna"), core::hash_hex(manifest_.root_hash));
}

TEST_F(Reuse, NothingFromLinksFoldersOrMissingFiles) {
  auto real = write_bytes(dir_ / "real.bin", fresh_);
  // The link points to a file whose five chunks all match, as the last call of this test shows.
  // Zero for the link therefore comes from its being a link and not from its content.
  fs::create_symlink(real, dir_ / "link.bin");
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(reuse(dir_ / "link.bin"), 0u);
  EXPECT_EQ(reuse(dir_ / "folder"), 0u);
  EXPECT_EQ(reuse(dir_ / "missing.bin"), 0u);
  EXPECT_TRUE(marked().empty());
  EXPECT_FALSE(fs::exists(dir_ / "f.bin.vorna-resume"));  // nothing copied, nothing written
  // The real file itself is used.
  EXPECT_EQ(reuse(real), 5u);
}

TEST_F(Reuse, ChunksInTheJournalAreNotTouched) {
  // Bytes that differ from chunk 2 of the fresh content, so an overwrite by the reuse would show.
  const Bytes sentinel(kChunk, 0xab);
  ASSERT_TRUE(partial_.write_at(2 * kChunk, sentinel));
  // Marked before the reuse: the journal's word is enough to skip the chunk, even though its bytes
  // do not match the expected value. Four of the five chunks are left to copy.
  ASSERT_TRUE(catalog::mark_chunk_received(*journal_, 2));
  auto old_path = write_bytes(dir_ / "old.bin", fresh_);
  EXPECT_EQ(reuse(old_path), 4u);
  Bytes got = read_all(dir_ / "f.bin.vorna");
  EXPECT_EQ(Bytes(got.begin() + 2 * kChunk, got.begin() + 3 * kChunk), sentinel);
  EXPECT_EQ(marked(), (std::vector<int64_t>{0, 1, 2, 3, 4}));
}

// A sink with one reserved file whose partial holds the given bytes.
class Verify : public ::testing::Test {
 protected:
  // The manifest describes content, while the partial gets on_disk; a test makes the two differ to
  // stand for damage. The file has to be reserved before its partial is opened. Tests that call
  // this in a loop pass a new name each time, so each pass has its own reservation and partial.
  void start(const Bytes& content, const Bytes& on_disk, const std::string& rel = "v/file.bin") {
    manifest_ = manifest_for(rel, content);
    comps_ = test::comps_of(rel);
    ASSERT_TRUE(sink_.reserve(comps_, manifest_));
    auto f = sink_.open_partial(comps_);
    ASSERT_TRUE(f) << f.error().text;
    partial_ = std::move(*f);
    ASSERT_TRUE(partial_.write_at(0, on_disk));
    partial_path_ = sink_.partial_path(comps_)->first;
  }

  testsupport::TempDir dir_{"vorna-verify"};
  // Built from dir_, which must therefore be declared above it.
  FolderSink sink_{dir_.path()};
  transfer::ProgressHandle progress_ = transfer::TransferProgress::create();
  core::FileManifest manifest_;
  Components comps_;
  platform::FdFile partial_;
  fs::path partial_path_;
};

TEST_F(Verify, RootsOfAnIntactFile) {
  const Bytes content = pattern_bytes(3 * kChunk + 10, 3);
  start(content, content);
  const auto cvs = cvs_of(content);
  ArrivalCvs arrival(cvs.size());
  for (size_t i = 0; i < cvs.size(); ++i) ASSERT_TRUE(arrival.set(i, cvs[i]));
  const std::string want = b3sum(partial_path_);
  for (bool with_reader : {true, false}) {
    SCOPED_TRACE(with_reader ? "through the open handle" : "read back by the sink");
    // A value the verification cannot end on. Without it, the second pass could succeed on the
    // total left behind by the first.
    progress_->aux_done = -1;
    // With a reader the partial is hashed through the handle that is already open; with a null
    // pointer the sink reads it back itself. Both ways must give the same roots and the same
    // progress.
    auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), &arrival,
                                    with_reader ? &partial_ : nullptr);
    ASSERT_TRUE(out.read_back) << out.read_back.error().text;
    EXPECT_EQ(core::hash_hex(*out.read_back), want);
    ASSERT_TRUE(out.arrival_root);
    EXPECT_EQ(core::hash_hex(*out.arrival_root), want);
    EXPECT_EQ(progress_->aux_done.load(), manifest_.size);
  }
}

// More chunks than read-back threads, the last one short: each damaged byte, wherever it
// lies, changes the root, and the intact partial reads back as b3sum reads it.
TEST_F(Verify, ReadBackOverThreadsSeesEveryByte) {
  const size_t chunk = static_cast<size_t>(kChunk);
  const Bytes content = pattern_bytes(20 * chunk + 100, 13);
  // The content is 20 * 4096 + 100 = 82020 bytes, or 21 chunks. The flips hit the very first byte,
  // byte 53255 in the middle of chunk 13, and byte 82019, the last one of the short chunk.
  const std::optional<size_t> flips[] = {std::nullopt, 0, 13 * chunk + 7, content.size() - 1};
  for (size_t n = 0; n < std::size(flips); ++n) {
    SCOPED_TRACE(flips[n] ? std::to_string(*flips[n]) : "intact");
    Bytes on_disk = content;
    if (flips[n]) on_disk[*flips[n]] ^= 4;
    start(content, on_disk, "t/" + std::to_string(n) + ".bin");
    auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), nullptr, nullptr);
    ASSERT_TRUE(out.read_back) << out.read_back.error().text;
    EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
    // Compares two truth values: the root must match when nothing was flipped and must differ when
    // something was.
    EXPECT_EQ(*out.read_back == manifest_.root_hash, !flips[n]);
    EXPECT_EQ(progress_->aux_done.load(), manifest_.size);
  }
}

TEST_F(Verify, ArrivalRootOnlyWhenEveryValueIsThere) {
  const Bytes content = pattern_bytes(3 * kChunk, 4);
  start(content, content);
  const auto cvs = cvs_of(content);
  ArrivalCvs partly(cvs.size());
  // Chunk 1 has no value. The arrival root is then left out and not built from the two that are
  // known, while the read-back, which needs none of them, still gives its root.
  ASSERT_TRUE(partly.set(0, cvs[0]) && partly.set(2, cvs[2]));
  auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), &partly, &partial_);
  ASSERT_TRUE(out.read_back);
  EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
  EXPECT_FALSE(out.arrival_root);
  EXPECT_FALSE(verify_received_file(sink_, comps_, manifest_, progress_.get(), nullptr, &partial_).arrival_root);
}

TEST_F(Verify, SingleChunkHasNoArrivalRoot) {
  const Bytes content = pattern_bytes(900, 5);
  start(content, content);
  ArrivalCvs one(1);
  // BLAKE3 marks the root node in its last step, so the hash of a one-chunk file is not a chaining
  // value to merge. Even with the only value set, no arrival root is reported and the read-back
  // alone decides.
  ASSERT_TRUE(one.set(0, crypto::blake3(content)));
  auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), &one, &partial_);
  ASSERT_TRUE(out.read_back);
  EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
  EXPECT_FALSE(out.arrival_root);
}

TEST_F(Verify, PartialOfAnotherSizeIsReadBackAsItIs) {
  // The handle's hash does not apply to a partial of another size; the sink's own read-back
  // hashes what is there, which cannot match the root.
  const Bytes content = pattern_bytes(2 * kChunk + 5, 6);
  Bytes longer = content;
  longer.resize(longer.size() + 100, 9);
  start(content, longer);
  // A wrong size is not an error here: the call succeeds and returns the root of all 8297 bytes,
  // and the mismatch shows only when that root is compared with the manifest.
  auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), nullptr, &partial_);
  ASSERT_TRUE(out.read_back) << out.read_back.error().text;
  EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
  EXPECT_NE(*out.read_back, manifest_.root_hash);
}

TEST_F(Verify, DamagedChunksAreFound) {
  const Bytes content = pattern_bytes(10 * kChunk, 8);
  Bytes damaged = content;
  damaged[3 * kChunk + 1] ^= 1;
  // The last byte of chunk 7, at offset 32767. A check that is off by one at a chunk's end would
  // miss it or blame chunk 8.
  damaged[7 * kChunk + kChunk - 1] ^= 0x80;
  start(content, damaged);
  const auto cvs = cvs_of(content);
  auto list = find_damaged_chunks(sink_, comps_, manifest_, cvs);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<int64_t>{3, 7}));
  // Two damaged chunks out of ten are neither none nor all, so the filter passes the list on
  // unchanged.
  EXPECT_EQ(filter_damaged_list(list, 10), list);
  // A cut-off partial: the missing chunks count as damaged.
  ASSERT_TRUE(partial_.set_len(8 * kChunk + 3));
  EXPECT_EQ(*find_damaged_chunks(sink_, comps_, manifest_, cvs), (std::vector<int64_t>{3, 7, 8, 9}));
  // No check without a full CV list or with a bad geometry.
  EXPECT_FALSE(find_damaged_chunks(sink_, comps_, manifest_, std::span(cvs).first(9)));
  auto zero = manifest_;
  zero.chunk_size = 0;
  EXPECT_FALSE(find_damaged_chunks(sink_, comps_, zero, cvs));
  auto overlong = manifest_;
  // The size now calls for eleven chunks while chunk_count still says ten. Such a contradiction
  // gives no list at all.
  overlong.size = 11 * kChunk;
  EXPECT_FALSE(find_damaged_chunks(sink_, comps_, overlong, cvs));
}

// Six chunks, the last 700 bytes; the older copy differs in chunks 3 and 5. The reused chunks
// were read back when they were copied: the final read-back reads the others, and whatever did
// not end up as the sender's bytes fails.
TEST_F(Verify, ReadBackAfterReuse) {
  const Bytes content = pattern_bytes(5 * kChunk + 700, 11);
  Bytes old = content;
  old[3 * kChunk + 9] ^= 1;
  old[5 * kChunk + 1] ^= 0x40;
  const auto cvs = cvs_of(content);
  const auto old_path = write_bytes(dir_.path() / "old.bin", old);
  // What happens between the reuse and the verification.
  struct Case {
    std::string what;
    std::vector<size_t> sent;  // chunks the sender's bytes are written to, values recorded
    // Runs after the sender's chunks are written and before the verification; may be empty.
    std::function<void(platform::FdFile&)> after;
    // Whether the root equals the manifest's. In each case it must also equal what b3sum reads
    // from the partial.
    bool matches;
  } cases[] = {
      {"the changed chunks arrive", {3, 5}, nullptr, true},
      {"a changed chunk never arrives", {5}, nullptr, false},
      {"a reused chunk is written again and damaged",
       {1, 3, 5},
       [&](platform::FdFile& f) {
         Bytes bad = slice(content, 1);
         bad[100] ^= 4;
         ASSERT_TRUE(f.write_at(kChunk, bad));
       },
       false},
      {"an arrived chunk is damaged on the disk",
       {3, 5},
       [&](platform::FdFile& f) {
         ASSERT_TRUE(f.write_at(5 * kChunk + 699, Bytes{static_cast<uint8_t>(content[5 * kChunk + 699] ^ 1)}));
       },
       false},
      {"the partial grew", {3, 5}, [&](platform::FdFile& f) { ASSERT_TRUE(f.write_at(content.size(), Bytes{1})); },
       false},
  };
  int run = 0;
  for (const auto& c : cases) {
    for (bool with_reader : {true, false}) {
      SCOPED_TRACE(c.what + (with_reader ? ", through the open handle" : ", read back by the sink"));
      const std::string name = "file" + std::to_string(++run) + ".bin";
      // The partial starts empty, so its content comes only from the reuse, the chunks sent and
      // the step after them.
      start(content, Bytes{}, "v/" + name);
      auto journal = catalog::open_resume_journal_at(dir_.path() / name, manifest_);
      ASSERT_TRUE(journal) << journal.error().text;
      ReusedChunks flags;
      // A new name means an empty journal, so each pass copies the same four chunks: 0, 1, 2 and
      // 4.
      ASSERT_EQ(reuse_local_chunks(old_path, manifest_, cvs, partial_, **journal, &flags), 4u);
      EXPECT_EQ(flags, (ReusedChunks{1, 1, 1, 0, 1, 0}));
      ArrivalCvs arrival(cvs.size());
      // Recording a value also matters for a chunk that was reused. In the third case chunk 1 is
      // flagged, then sent again and damaged; the result can equal b3sum's only if the arrival
      // value overrides the flag and the chunk is read again.
      for (size_t i : c.sent) {
        ASSERT_TRUE(partial_.write_at(i * kChunk, slice(content, i)));
        ASSERT_TRUE(arrival.set(i, cvs[i]));
      }
      if (c.after) c.after(partial_);
      progress_->aux_done = -1;
      auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), &arrival,
                                      with_reader ? &partial_ : nullptr, ReadBackChunks{&flags, cvs});
      ASSERT_TRUE(out.read_back) << out.read_back.error().text;
      // The root of what the partial holds, however it was put together.
      EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
      EXPECT_EQ(*out.read_back == manifest_.root_hash, c.matches);
      if (c.matches) EXPECT_EQ(progress_->aux_done.load(), manifest_.size);
    }
  }
}

// The shortcut needs its flags, the arrival values and a partial of the right size; without
// them every byte is read back, and a damaged reused chunk shows.
TEST_F(Verify, WholeReadBackWithoutTheShortcut) {
  const Bytes content = pattern_bytes(4 * kChunk, 12);
  Bytes on_disk = content;
  on_disk[kChunk + 3] ^= 2;  // in a chunk flagged as read back
  start(content, on_disk);
  const auto cvs = cvs_of(content);
  // Chunk 1 is flagged although its bytes on the disk are damaged. This shows which way was taken:
  // the shortcut gives the manifest's root, and a whole read-back gives the root b3sum sees.
  const ReusedChunks flags{1, 1, 0, 0};
  ArrivalCvs arrival(cvs.size());
  // The values cover just the chunks that are not flagged, so flags and arrivals together account
  // for all four.
  ASSERT_TRUE(arrival.set(2, cvs[2]) && arrival.set(3, cvs[3]));
  const ReusedChunks short_flags{1, 1, 0};
  const ReusedChunks none{0, 0, 0, 0};
  // Each case takes away or misfits one input of the shortcut and leaves the others usable.
  struct Case {
    std::string what;
    const ArrivalCvs* arrival;
    ReadBackChunks done;
  } cases[] = {
      {"no flags", &arrival, {}},
      {"flags of another length", &arrival, {&short_flags, cvs}},
      {"no chunk flagged", &arrival, {&none, cvs}},
      {"values of another length", &arrival, {&flags, std::span(cvs).first(3)}},
      {"no arrival values", nullptr, {&flags, cvs}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), c.arrival, &partial_, c.done);
    ASSERT_TRUE(out.read_back);
    EXPECT_EQ(core::hash_hex(*out.read_back), b3sum(partial_path_));
    EXPECT_NE(*out.read_back, manifest_.root_hash);
  }
  // With all three, the flagged chunks keep the values they read back with when copied.
  auto out = verify_received_file(sink_, comps_, manifest_, progress_.get(), &arrival, &partial_, {&flags, cvs});
  ASSERT_TRUE(out.read_back);
  // The damage in chunk 1 stays unseen here, because its bytes are not read a second time. The
  // shortcut vouches for a flagged chunk as it was when copied, not for later changes to it.
  EXPECT_EQ(*out.read_back, manifest_.root_hash);
}

// An absent list, an empty one and one naming all four of four chunks give no result; three of
// four are kept as they are.
TEST(DamagedList, KeptOnlyWhenSomeButNotAll) {
  using L = std::optional<std::vector<int64_t>>;
  EXPECT_EQ(filter_damaged_list(std::nullopt, 4), std::nullopt);
  EXPECT_EQ(filter_damaged_list(L{std::vector<int64_t>{}}, 4), std::nullopt);
  EXPECT_EQ(filter_damaged_list(L{{0, 1, 2, 3}}, 4), std::nullopt);
  EXPECT_EQ(filter_damaged_list(L{{0, 1, 2}}, 4), (L{{0, 1, 2}}));
}

}  // namespace
}  // namespace vorna::recv
