/*
 * Checks the journal that lets a receiver resume a partly received file: its JSON text, when marks
 * reach the disk, and what is left after failures and kills. A journal is opened for a destination
 * and a manifest, chunks are marked or cleared in memory, and writes put the bitmap and its keyed
 * MAC beside the partial file. Stored marks are taken over only if the partial file exists and the
 * text, MAC and manifest agree. Tests of the stored state therefore parse the file from the disk
 * instead of asking the open journal. The last tests cover the fsync setting and two small output
 * helpers.
 */
#include "vorna/catalog/resume.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/core/control.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::catalog {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using core::FileManifest;
using core::Hash32;
using testsupport::TempDir;

constexpr int64_t MiB = 1 << 20;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The chunk count is the size divided by the chunk size, rounded up: 10 MiB in 4 MiB chunks gives
// 3, the last holding 2 MiB. A chunk size of 0 or less gives 0 chunks instead of a division by
// zero.
FileManifest manifest(int64_t size, int64_t chunk_size, uint8_t root = 0x5A, std::string name = "file.bin") {
  FileManifest m;
  m.name = std::move(name);
  m.size = size;
  m.chunk_size = chunk_size;
  m.chunk_count = chunk_size > 0 ? (size + chunk_size - 1) / chunk_size : 0;
  m.root_hash = filled(root);
  return m;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Unreadable text fails the test but still returns an empty Sidecar, so the caller runs on. Code
// that then indexes the bitmap relies on the parse having worked.
Sidecar stored_sidecar(const fs::path& journal) {
  auto s = parse_sidecar(read_text(journal));
  EXPECT_TRUE(s) << (s ? "" : s.error().text);
  return s ? *s : Sidecar{};
}

// Builds a journal that fits the manifest, with a MAC to match the bitmap. The MAC is computed
// only for a 32-byte key, because bitmap_mac takes exactly that length; with another length it
// stays at its initial value.
Sidecar sidecar_for(const FileManifest& m, Bytes bitmap, Bytes key = Bytes(32, 0x33)) {
  Sidecar s{m.name, uint64_t(m.size), uint64_t(m.chunk_size), uint64_t(m.chunk_count), m.root_hash,
            std::move(bitmap), std::move(key), {}};
  if (s.mac_key.size() == 32) s.mac = bitmap_mac(std::span<const uint8_t, 32>(s.mac_key.data(), 32), s.have_bitmap);
  return s;
}

// A destination in a fresh folder, with or without its partial file.
class JournalDir : public ::testing::Test {
 protected:
  fs::path dest() const { return tmp_ / "file.bin"; }
  fs::path journal() const { return tmp_ / "file.bin.vorna-resume"; }
  fs::path temp() const { return tmp_ / "file.bin.vorna-resume.tmp"; }
  // An empty file is enough, since opening looks for the partial file's presence. Without it a
  // stored journal is dropped.
  void make_partial() { write_text(tmp_ / "file.bin.vorna", ""); }
  // A failure is recorded here and comes back as null, so callers check the pointer before using
  // it.
  ResumeJournalPtr open(const FileManifest& m, JournalClock clock = {}) {
    auto j = open_resume_journal_at(dest(), m, std::move(clock));
    EXPECT_TRUE(j) << (j ? "" : j.error().text);
    return j ? *j : nullptr;
  }
  TempDir tmp_{"vorna-resume"};
};

// ---------------------------------------------------------------------------------------------
// The stored form

TEST(Sidecar, ExactTextAndMacAgainstB3sum) {
  Bytes key(32);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  // 0xA0 is 1010 0000: chunks 0 and 2 of three are present, the highest bit standing for chunk 0.
  const Bytes bitmap = {0xA0};
  Sidecar s{"a \"b\".bin", 10 * MiB, 4 * MiB, 3, filled(0x11), bitmap, key, {}};
  s.mac = bitmap_mac(std::span<const uint8_t, 32>(key.data(), 32), bitmap);

  TempDir tmp("vorna-sidecar");
  testsupport::write_bytes(tmp / "bitmap", bitmap);
  testsupport::write_bytes(tmp / "key", key);
  // With --keyed, b3sum reads the 32 raw key bytes from its standard input, so the MAC is checked
  // against a separate program.
  const std::string mac = testsupport::b3sum(tmp / "bitmap", "--keyed < " + testsupport::shell_quote((tmp / "key").string()));
  EXPECT_EQ(core::hash_hex(s.mac), mac);

  // The text is compared byte for byte, which fixes the key order, the escaping of quotes and the
  // absence of spaces. "oA==" is the single bitmap byte 0xA0.
  const std::string want = R"({"name":"a \"b\".bin","size":10485760,"chunkSize":4194304,"chunkCount":3,"rootHash":")" +
                           std::string(64, '1') + R"(","haveBitmap":"oA==","macKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","mac":")" +
                           mac + R"("})";
  EXPECT_EQ(sidecar_to_json(s), want);
  // White space around the object is accepted; the strict reader test below shows that other bytes
  // after it are not.
  auto back = parse_sidecar(" \n" + want + "\r\n\t");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, s);
}

TEST(Sidecar, StrictReader) {
  Sidecar s = sidecar_for(manifest(10 * MiB, 4 * MiB), {0xE0});
  const std::string good = sidecar_to_json(s);
  ASSERT_TRUE(parse_sidecar(good));
  // Edits a copy of the good text and reports a pattern that is not found, so a case whose pattern
  // no longer occurs is named as such.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  const std::string hex = core::hash_hex(s.root_hash);
  // The bitmap byte 0xE0 is "4A==" in base64. "4B==" would give a lenient decoder the same byte,
  // as it differs just in bits that are thrown away; the reader takes one spelling per value.
  // Likewise a hash must be 64 lower-case digits and a count a plain whole number.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"missing key", replace(R"("chunkSize":4194304,)", "")},
      {"key twice", replace(R"("size":10485760,)", R"("size":10485760,"size":10485760,)")},
      {"negative number", replace(R"("chunkCount":3)", R"("chunkCount":-3)")},
      {"fraction", replace(R"("chunkCount":3)", R"("chunkCount":3.0)")},
      {"number as text", replace(R"("chunkCount":3)", R"("chunkCount":"3")")},
      {"upper-case hash", replace(hex, std::string(64, 'A'))},
      {"short hash", replace(hex, hex.substr(1))},
      {"non-canonical base64", replace(R"("haveBitmap":"4A==")", R"("haveBitmap":"4B==")")},
      {"unpadded base64", replace(R"("haveBitmap":"4A==")", R"("haveBitmap":"4A")")},
      {"url-safe base64", replace(R"("haveBitmap":"4A==")", R"("haveBitmap":"-A==")")},
      {"bytes after the object", good + "x"},
      {"second object", good + good},
      {"torn", good.substr(0, good.size() / 2)},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_sidecar(c.text)) << c.what << ": " << c.text;
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST_F(JournalDir, StoredJournalIsCheckedAgainstTheManifest) {
  const FileManifest m = manifest(10 * MiB, 4 * MiB);  // 3 chunks, one bitmap byte
  const Bytes key(32, 0x33);
  struct Case {
    const char* what;
    std::string text;
    // Otherwise the number of chunks still marked after opening.
    int64_t marked;  // -1: discarded
    bool stale_line = false;
  };
  // Starts from a valid journal with chunks 0 and 1 marked (0xC0), applies one edit and returns
  // the text. The edit leaves the MAC as it was unless it calls remac.
  auto with = [&](auto edit) {
    Sidecar s = sidecar_for(m, {0xC0});
    edit(s);
    return sidecar_to_json(s);
  };
  // Makes the MAC fit the edited bitmap again. Without it a wrong bitmap would be refused for its
  // MAC, and the length and stray-bit checks would go untested.
  auto remac = [](Sidecar& s) { s.mac = bitmap_mac(std::span<const uint8_t, 32>(s.mac_key.data(), 32), s.have_bitmap); };
  // The stray-bit case uses 0xD0, 1101 0000: bit 3 is set although the three chunks use bits 0 to
  // 2. A wrong chunk count is the one refusal here that also prints a line; the others are silent.
  Case cases[] = {
      {"matching", with([](Sidecar&) {}), 2},
      {"other name and chunk size are not compared", with([](Sidecar& s) { s.name = "x"; s.chunk_size = 1; }), 2},
      {"empty bitmap with its MAC", with([&](Sidecar& s) { s.have_bitmap.clear(); remac(s); }), 0},
      {"different size", with([](Sidecar& s) { s.size += 1; }), -1},
      {"different root", with([](Sidecar& s) { s.root_hash[31] ^= 1; }), -1},
      {"different chunk count", with([](Sidecar& s) { s.chunk_count = 5; }), -1, true},
      {"bitmap one byte too long", with([&](Sidecar& s) { s.have_bitmap.push_back(0); remac(s); }), -1},
      {"bit past the last chunk", with([&](Sidecar& s) { s.have_bitmap = {0xD0}; remac(s); }), -1},
      {"MAC key of 31 bytes", with([&](Sidecar& s) { s.mac_key.pop_back(); }), -1},
      {"MAC does not match", with([](Sidecar& s) { s.have_bitmap = {0xE0}; }), -1},
      {"not JSON", "garbage", -1},
  };
  for (const auto& c : cases) {
    make_partial();
    write_text(journal(), c.text);
    testsupport::DiagCapture diag;
    auto j = open(m);
    std::string err = diag.text();
    ASSERT_TRUE(j) << c.what;
    if (c.marked >= 0) {
      // A journal taken over keeps its stored key. A discarded one starts with no marks and a
      // different 32-byte key, while the old text stays on the disk until the first write.
      EXPECT_EQ(journal_chunks_present(*j), c.marked) << c.what;
      EXPECT_EQ(Bytes(j->mac_key().begin(), j->mac_key().end()), key) << c.what;
      EXPECT_EQ(journal_has_chunk(*j, 0), c.marked > 0) << c.what;
      EXPECT_EQ(journal_has_chunk(*j, 2), false) << c.what;
    } else {
      EXPECT_EQ(journal_chunks_present(*j), 0) << c.what;
      EXPECT_EQ(j->mac_key().size(), 32u) << c.what;
      EXPECT_NE(Bytes(j->mac_key().begin(), j->mac_key().end()), key) << c.what;
      EXPECT_EQ(read_text(journal()), c.text) << c.what << ": nothing is written on opening";
    }
    if (c.stale_line)
      EXPECT_EQ(err,
                "[receiver] stale resume journal for file.bin: journaled at 5 chunks, this attempt's manifest has 3 "
                "(4194304-byte chunks) — restarting the file from zero\n");
    else
      EXPECT_EQ(err, "") << c.what;
  }
}

TEST_F(JournalDir, JournalWithoutPartialFileIsDropped) {
  const FileManifest m = manifest(10 * MiB, 4 * MiB);
  // All three chunks are marked, but the data they speak for is gone. Trusting the marks would
  // leave holes in the finished file.
  write_text(journal(), sidecar_to_json(sidecar_for(m, {0xE0})));
  testsupport::DiagCapture diag;
  auto j = open(m);
  EXPECT_EQ(diag.text(),
            "[recv] dropped a resume journal that had no partial file: " + journal().string() + "\n");
  ASSERT_TRUE(j);
  EXPECT_EQ(journal_chunks_present(*j), 0);
  EXPECT_FALSE(fs::exists(journal()));

  // Neither file there: quiet.
  diag.clear();
  EXPECT_TRUE(open(m));
  EXPECT_EQ(diag.text(), "");
}

TEST_F(JournalDir, SmallFilesNeverGetAJournalFile) {
  // The sizes give no chunk or one chunk, so there is never a part of the file to resume. Such a
  // journal lives in memory only, and one left on the disk is removed on opening.
  for (int64_t size : {int64_t(0), int64_t(1), 4 * MiB}) {
    const FileManifest m = manifest(size, 4 * MiB);
    make_partial();
    write_text(journal(), "left from before");
    auto j = open(m);
    ASSERT_TRUE(j) << size;
    EXPECT_FALSE(fs::exists(journal())) << size;
    EXPECT_TRUE(j->memory_only());
    // The highest threshold, not the 16 that 4 MiB chunks would otherwise give.
    EXPECT_EQ(j->flush_threshold(), 8192);
    EXPECT_TRUE(j->mac_key().empty());
    if (m.chunk_count == 1) {
      EXPECT_FALSE(journal_is_complete(*j));
      ASSERT_TRUE(mark_chunk_received(*j, 0));
      EXPECT_TRUE(journal_is_complete(*j));
      EXPECT_EQ(journal_bitmap(*j), Bytes{0x80});
      EXPECT_EQ(journal_bytes_present(*j), size);
    } else {
      // With zero chunks every index is out of range, including 0.
      EXPECT_TRUE(journal_is_complete(*j));  // nothing to receive
      EXPECT_FALSE(mark_chunk_received(*j, 0));
    }
    // Writing and clearing succeed as operations but create no file, so callers need no special
    // case for small files.
    EXPECT_TRUE(journal_flush(*j));
    EXPECT_TRUE(journal_clear_chunks(*j, std::vector<int64_t>{0}));
    EXPECT_FALSE(fs::exists(journal())) << size;
    EXPECT_FALSE(fs::exists(temp())) << size;
  }
}

// ---------------------------------------------------------------------------------------------
// Marks and writes

TEST(ResumeThreshold, PerChunkSize) {
  // The wanted values are 64 MiB divided by the chunk size, held between 1 and 8192. 4 MiB gives
  // 16; 4096 would give 16384 and is cut to 8192; 64 MiB + 1 would give 0 and is raised to 1.
  // Sizes of 0 or less get 8192.
  struct Case {
    int64_t chunk_size, want;
  } cases[] = {{4 * MiB, 16}, {8 * MiB, 8},   {16 * MiB, 4},   {64 * 1024, 1024}, {64 * MiB, 1},
               {64 * MiB + 1, 1}, {1 << 30, 1}, {4096, 8192},   {1, 8192},         {0, 8192}, {-5, 8192}};
  for (const auto& c : cases) EXPECT_EQ(resume_flush_threshold(c.chunk_size), c.want) << c.chunk_size;
}

TEST_F(JournalDir, BitmapLayoutIsMostSignificantBitFirst) {
  make_partial();
  const FileManifest m = manifest(11 * 4 * MiB - 7, 4 * MiB);  // 11 chunks
  auto j = open(m);
  ASSERT_TRUE(j);
  // Without marks there is no bitmap at all, which differs from a bitmap of zero bytes.
  EXPECT_EQ(journal_bitmap(*j), std::nullopt);
  for (int64_t i : {0, 7, 8, 10}) ASSERT_TRUE(mark_chunk_received(*j, i));
  // Chunks 0 and 7 give 1000 0001 = 0x81; chunks 8 and 10 are bits 0 and 2 of the second byte,
  // 1010 0000 = 0xA0.
  EXPECT_EQ(journal_bitmap(*j), (Bytes{0x81, 0xA0}));
  for (int64_t i = 0; i < 11; ++i)
    EXPECT_EQ(journal_has_chunk(*j, i), i == 0 || i == 7 || i == 8 || i == 10) << i;
  EXPECT_FALSE(journal_has_chunk(*j, 11));
  EXPECT_FALSE(journal_has_chunk(*j, -1));
  // The first mark was written at once and the other three are below the threshold of 16, so they
  // need this flush to reach the disk.
  ASSERT_TRUE(journal_flush(*j));
  Sidecar s = stored_sidecar(journal());
  EXPECT_EQ(s.have_bitmap, (Bytes{0x81, 0xA0}));
  EXPECT_EQ(s.chunk_count, 11u);
  EXPECT_EQ(s.size, uint64_t(m.size));
  EXPECT_EQ(s.root_hash, m.root_hash);
  EXPECT_EQ(base64_encode(s.mac_key), base64_encode(Bytes(j->mac_key().begin(), j->mac_key().end())));
  EXPECT_EQ(s.mac, bitmap_mac(std::span<const uint8_t, 32>(s.mac_key.data(), 32), s.have_bitmap));
  // A finished write leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(temp()));

  // Reopened, the same chunks are present.
  auto again = open(m);
  ASSERT_TRUE(again);
  EXPECT_EQ(journal_chunks_present(*again), 4);
  EXPECT_EQ(journal_bitmap(*again), (Bytes{0x81, 0xA0}));
}

TEST_F(JournalDir, FirstMarkThenEverySixteenthNewMarkWritesWithFourMebibyteChunks) {
  make_partial();
  auto j = open(manifest(100 * 4 * MiB, 4 * MiB));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->flush_threshold(), 16);
  EXPECT_FALSE(fs::exists(journal())) << "nothing is written on opening";
  // The first chunk is on the disk at once: a crash right after it still resumes.
  ASSERT_TRUE(mark_chunk_received(*j, 50));
  ASSERT_TRUE(fs::exists(journal()));
  // Chunk 50 is bit 2 of byte 6 (50 = 6 × 8 + 2), and 0x80 >> 2 is 0x20.
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[6], 0x20);
  const std::string first = read_text(journal());
  // Thirty calls but only 15 new marks since the write, one short of the threshold, so the file
  // must not change.
  for (int64_t i = 0; i < 15; ++i) {
    ASSERT_TRUE(mark_chunk_received(*j, i));
    ASSERT_TRUE(mark_chunk_received(*j, i));  // a repeated mark does not count
  }
  EXPECT_EQ(read_text(journal()), first);
  // The sixteenth new mark writes everything gathered so far, so byte 0 now has all of chunks 0 to
  // 7.
  ASSERT_TRUE(mark_chunk_received(*j, 40));
  EXPECT_EQ(std::popcount(stored_sidecar(journal()).have_bitmap[0]), 8);
  const std::string written = read_text(journal());
  for (int64_t i = 0; i < 15; ++i) ASSERT_TRUE(mark_chunk_received(*j, i));
  EXPECT_EQ(read_text(journal()), written);
  // Chunk 50, chunks 0 to 14 and chunk 40: 1 + 15 + 1 = 17.
  EXPECT_EQ(journal_chunks_present(*j), 17);

  // Reopened with marks stored, the first new mark writes again.
  auto again = open(manifest(100 * 4 * MiB, 4 * MiB));
  ASSERT_TRUE(again);
  EXPECT_EQ(journal_chunks_present(*again), 17);
  ASSERT_TRUE(mark_chunk_received(*again, 99));
  // Chunk 99 is bit 3 of byte 12 (99 = 12 × 8 + 3), and 0x80 >> 3 is 0x10.
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[12], 0x10);
}

TEST_F(JournalDir, FiveSecondsAfterTheLastWriteAMarkWrites) {
  make_partial();
  // The test moves the time by hand, in milliseconds. The value is shared with the clock function,
  // which the journal holds and calls.
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  JournalClock clock = [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load())); };
  auto j = open(manifest(100 * 4 * MiB, 4 * MiB), clock);
  ASSERT_TRUE(j);
  ASSERT_TRUE(mark_chunk_received(*j, 0));  // the first mark writes
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[0], 0x80);
  // One millisecond short of five seconds: the mark is kept in memory and the file still shows
  // chunk 0 alone.
  t->store(4999);
  ASSERT_TRUE(mark_chunk_received(*j, 1));
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[0], 0x80);
  t->store(5000);
  ASSERT_TRUE(mark_chunk_received(*j, 2));
  // Chunks 0, 1 and 2 are 1110 0000: the write caused by chunk 2 also carries chunk 1, which had
  // been waiting.
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[0], 0xE0);
  // The write restarted both counts: 15 further marks in under 5 s stay unwritten.
  t->store(9999);
  for (int64_t i = 3; i < 18; ++i) ASSERT_TRUE(mark_chunk_received(*j, i));
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap[0], 0xE0);
}

TEST_F(JournalDir, MarkOutOfRangeFailsAndChangesNothing) {
  make_partial();
  auto j = open(manifest(3 * 4 * MiB, 4 * MiB));
  ASSERT_TRUE(j);
  // Index 3 is one past the last chunk. The two extreme values would overflow if the range were
  // checked after computing with them.
  for (int64_t i : {int64_t(3), int64_t(-1), INT64_MIN, INT64_MAX}) {
    auto r = mark_chunk_received(*j, i);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.error().text, "resume: mark index out of range");
  }
  EXPECT_EQ(journal_chunks_present(*j), 0);
  EXPECT_EQ(journal_bitmap(*j), std::nullopt);
}

TEST_F(JournalDir, ClearChunksAlwaysWrites) {
  make_partial();
  auto j = open(manifest(20 * 4 * MiB, 4 * MiB));
  ASSERT_TRUE(j);
  for (int64_t i : {1, 2, 3}) ASSERT_TRUE(mark_chunk_received(*j, i));
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap, (Bytes{0x40, 0, 0})) << "only the first mark was written";
  // Index -1 and 20 are out of range and 5 was never marked; all three are ignored without an
  // error. The write still happens and brings the waiting marks 2 and 3 to the disk: 0x40 becomes
  // 0x70.
  ASSERT_TRUE(journal_clear_chunks(*j, std::vector<int64_t>{-1, 20, 5}));  // nothing to clear
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap, (Bytes{0x70, 0, 0}));
  // Naming chunk 2 twice does no harm: the present count falls by two, not three.
  ASSERT_TRUE(journal_clear_chunks(*j, std::vector<int64_t>{2, 2, 3}));
  EXPECT_EQ(journal_chunks_present(*j), 1);
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap, (Bytes{0x40, 0, 0}));
  EXPECT_FALSE(journal_has_chunk(*j, 2));
}

TEST_F(JournalDir, BytesPresent) {
  make_partial();
  const FileManifest m = manifest(10 * MiB, 4 * MiB);
  struct Case {
    std::vector<int64_t> marks;
    // The last chunk holds 10 - 2 × 4 = 2 MiB, so chunks 0 and 2 make 6 MiB and not 8.
    int64_t want;
  } cases[] = {{{}, 0}, {{0}, 4 * MiB}, {{2}, 2 * MiB}, {{0, 2}, 6 * MiB}, {{0, 1, 2}, 10 * MiB}};
  for (const auto& c : cases) {
    std::error_code ec;
    // Otherwise the marks stored by the case before would be taken over on opening.
    fs::remove(journal(), ec);
    auto j = open(m);
    ASSERT_TRUE(j);
    for (int64_t i : c.marks) ASSERT_TRUE(mark_chunk_received(*j, i));
    EXPECT_EQ(journal_bytes_present(*j), c.want) << c.marks.size();
    EXPECT_EQ(journal_is_complete(*j), c.marks.size() == 3);
  }
}

// A link, a folder or another name of a file at the temporary name: the journal is written
// through another temporary name and what is there is left as it is.
TEST_F(JournalDir, ATakenTemporaryNameIsLeftAsItIs) {
  make_partial();
  const fs::path target = tmp_ / "target";
  write_text(target, "keep");
  const fs::path kept = tmp_ / "kept";
  write_text(kept, "kept");
  // The kinds are a link, a folder and a second name of the file "kept". Writing through the link
  // or the second name would change the contents of "target" or "kept".
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    if (kind == 0) fs::create_symlink(target, temp());
    if (kind == 1) fs::create_directory(temp());
    if (kind == 2) fs::create_hard_link(kept, temp());
    auto j = open(manifest(10 * MiB, 4 * MiB));
    ASSERT_TRUE(j);
    ASSERT_TRUE(mark_chunk_received(*j, 0));
    ASSERT_TRUE(journal_flush(*j));
    EXPECT_EQ(stored_sidecar(journal()).have_bitmap, Bytes{0x80});
    ASSERT_TRUE(journal_clear_chunks(*j, std::vector<int64_t>{0}));
    // Clearing the last mark leaves a journal with a zero bitmap; it does not delete the file.
    EXPECT_EQ(stored_sidecar(journal()).have_bitmap, Bytes{0});
    EXPECT_EQ(read_text(target), "keep");
    EXPECT_EQ(read_text(kept), "kept");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
    // The exact set of names shows both that the taken name is still there and that no temporary
    // under another name was left over.
    EXPECT_EQ(names, (std::set<std::string>{"file.bin.vorna", "file.bin.vorna-resume", "file.bin.vorna-resume.tmp",
                                            "target", "kept"}));
    // The taken name and the journal go away, so the next kind starts with neither.
    fs::remove(temp());
    ASSERT_TRUE(remove_resume_journal(*j));
  }
}

// A write cut short by a crash while the usual temporary name was taken left its temporary
// under a random name: the journal's removal once the file is done takes it too, and leaves
// alone what is not this user's own plain file of that journal's pattern.
TEST_F(JournalDir, RemovalTakesTheTemporariesAnEarlierWriteLeftUnderRandomNames) {
  make_partial();
  const fs::path target = tmp_ / "target";
  write_text(target, "keep");
  // The names that must go consist of the destination's name, a dot, six letters or digits and the
  // fixed ending.
  const std::vector<std::string> gone{"file.bin.Ab3dE9.vorna-resume.tmp", "file.bin.zz0000.vorna-resume.tmp"};
  // Each of these misses one condition: five characters instead of six, another destination's
  // name, a link, or a folder.
  std::set<std::string> kept{"file.bin.vorna", "target", "file.bin.Ab3dE.vorna-resume.tmp",
                             "other.bin.Ab3dE9.vorna-resume.tmp", "file.bin.Link00.vorna-resume.tmp",
                             "file.bin.Fold00.vorna-resume.tmp"};
  for (const auto& n : gone) write_text(tmp_ / n, "torn");
  write_text(tmp_ / "file.bin.Ab3dE.vorna-resume.tmp", "five letters");
  write_text(tmp_ / "other.bin.Ab3dE9.vorna-resume.tmp", "another file's");
  fs::create_symlink(target, tmp_ / "file.bin.Link00.vorna-resume.tmp");
  fs::create_directory(tmp_ / "file.bin.Fold00.vorna-resume.tmp");
  // Random names are taken only while the plain temporary name is held (here by a link).
  fs::create_symlink(target, tmp_ / "file.bin.vorna-resume.tmp");
  kept.insert("file.bin.vorna-resume.tmp");
  // Giving a file to another user needs root, so the check on foreign files is made only then.
  if (::geteuid() == 0) {
    const fs::path foreign = tmp_ / "file.bin.Other0.vorna-resume.tmp";
    write_text(foreign, "another user's");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.insert(foreign.filename().string());
  }
  auto j = open(manifest(10 * MiB, 4 * MiB));
  ASSERT_TRUE(j);
  ASSERT_TRUE(mark_chunk_received(*j, 0));
  ASSERT_TRUE(journal_flush(*j));
  ASSERT_TRUE(remove_resume_journal(*j));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp_.path())) names.insert(e.path().filename().string());
  // The set is compared whole: the journal itself, the two old leftovers and the temporaries of
  // this test's own writes are all gone, and nothing else is.
  EXPECT_EQ(names, kept);
  EXPECT_EQ(read_text(target), "keep");
}

TEST_F(JournalDir, AFolderSwappedForALinkLeadsNoWriteOrRemovalOutOfIt) {
  // The destination's folder is moved aside and a link to another folder, holding a journal of
  // the same name, put in its place after the journal was opened.
  const fs::path folder = tmp_ / "in", aside = tmp_ / "aside", elsewhere = tmp_ / "elsewhere";
  fs::create_directories(folder);
  fs::create_directories(elsewhere);
  write_text(folder / "file.bin.vorna", "");
  write_text(elsewhere / "file.bin.vorna-resume", "theirs");
  // Opened before the swap on purpose. From here on the journal has to keep to the folder it found
  // then, not look the path up again.
  auto j = open_resume_journal_at(folder / "file.bin", manifest(20 * 4 * MiB, 4 * MiB));
  ASSERT_TRUE(j) << j.error().text;
  fs::rename(folder, aside);
  fs::create_directory_symlink(elsewhere, folder);

  ASSERT_TRUE(mark_chunk_received(**j, 0));
  ASSERT_TRUE(journal_flush(**j));
  ASSERT_TRUE(journal_clear_chunks(**j, std::vector<int64_t>{0}));
  // The real folder now goes by the name "aside", and the cleared bitmap is found there: 20 chunks
  // take 3 bytes.
  EXPECT_EQ(stored_sidecar(aside / "file.bin.vorna-resume").have_bitmap, (Bytes{0, 0, 0})) << "written where it was opened";
  ASSERT_TRUE(remove_resume_journal(**j));
  EXPECT_FALSE(fs::exists(aside / "file.bin.vorna-resume"));
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(elsewhere)) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"file.bin.vorna-resume"});
  // The file of the same name behind the link was neither overwritten nor removed, although the
  // original path now leads to it.
  EXPECT_EQ(read_text(elsewhere / "file.bin.vorna-resume"), "theirs");
}

TEST_F(JournalDir, FailedWriteKeepsThePreviousJournal) {
  make_partial();
  auto j = open(manifest(10 * MiB, 4 * MiB));
  ASSERT_TRUE(j);
  ASSERT_TRUE(mark_chunk_received(*j, 1));
  ASSERT_TRUE(journal_flush(*j));
  const std::string before = read_text(journal());
  bool broken = true;
  // The hook runs as part of a write, and its failure stops the write. This keeps the journal from
  // claiming chunks whose data may not be on the disk yet.
  j->set_durability_hook([&]() -> Result<void> {
    if (broken) return fail(ErrorKind::Other, "the partial file could not be flushed");
    return {};
  });
  // The mark itself succeeds: it is the first since the last write, below the threshold, so it
  // does not reach the hook. The flush after it does.
  ASSERT_TRUE(mark_chunk_received(*j, 0));
  EXPECT_FALSE(journal_flush(*j));
  EXPECT_EQ(read_text(journal()), before);
  // The failed write does not take the mark back. It stays in memory, and the next good flush
  // stores chunks 0 and 1 together as 0xC0.
  EXPECT_TRUE(journal_has_chunk(*j, 0));
  broken = false;
  ASSERT_TRUE(journal_flush(*j));
  EXPECT_EQ(stored_sidecar(journal()).have_bitmap, Bytes{0xC0});
}

TEST_F(JournalDir, ConcurrentMarksEndWithEveryMarkOnDisk) {
  // Every mark writes (64 MiB chunks); eight writers race on the state and the write lock.
  make_partial();
  // 8 × 12 = 96 chunks, which fill 12 bitmap bytes exactly.
  const int threads = 8, per = 12;
  auto j = open(manifest(int64_t(threads) * per * 64 * MiB, 64 * MiB));
  ASSERT_TRUE(j);
  ASSERT_EQ(j->flush_threshold(), 1);
  std::vector<std::thread> ts;
  // Workers count failures instead of asserting, since a failing ASSERT would only leave the
  // lambda and not the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      // Thread t marks chunks t, t + 8, t + 16 and so on, so each bitmap byte gets one bit from
      // every thread. A lost update, or an older state written over a newer one, would leave a bit
      // missing.
      for (int i = 0; i < per; ++i)
        if (!mark_chunk_received(*j, int64_t(i) * threads + t)) ++failures;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  Sidecar s = stored_sidecar(journal());
  EXPECT_EQ(s.have_bitmap, Bytes(threads * per / 8, 0xFF));
}

// ---------------------------------------------------------------------------------------------
// Crash consistency: a child marks and clears chunks, each step rewriting the journal, and is
// killed with SIGKILL at a random moment. The journal left behind must be the state after the
// last step the child reported as done, or after the one it was in the middle of.

struct Step {
  bool clear;
  // A mark step has one chunk, a clear step two.
  std::vector<int64_t> chunks;
};

// Builds a repeatable list of steps from the seed. Each chunk is marked once in shuffled order,
// and about one time in nine the two latest marks still standing are cleared again. Cleared chunks
// are not marked a second time, so every step changes the bitmap and neighbouring states can be
// told apart.
std::vector<Step> steps_for(uint32_t seed, int64_t chunks) {
  std::mt19937 rng(seed);
  std::vector<int64_t> order(static_cast<size_t>(chunks));
  for (int64_t i = 0; i < chunks; ++i) order[static_cast<size_t>(i)] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<Step> steps;
  std::vector<int64_t> marked;
  for (int64_t c : order) {
    steps.push_back({false, {c}});
    marked.push_back(c);
    if (rng() % 9 == 0 && marked.size() >= 2) {
      steps.push_back({true, {marked[marked.size() - 1], marked[marked.size() - 2]}});
      marked.resize(marked.size() - 2);
    }
  }
  return steps;
}

TEST_F(JournalDir, SurvivesKillBetweenAndDuringWrites) {
  // A multiple of 8, so the bitmap is exactly kChunks / 8 = 5 bytes.
  constexpr int64_t kChunks = 40;
  const int rounds = 25;
  std::mt19937 rng(12345);
  for (int round = 0; round < rounds; ++round) {
    std::error_code ec;
    fs::remove(journal(), ec);
    fs::remove(temp(), ec);
    make_partial();
    // 64 MiB chunks give a threshold of 1, so every mark rewrites the journal. Taking 3 bytes off
    // the size still leaves 40 chunks.
    const FileManifest m = manifest(kChunks * 64 * MiB - 3, 64 * MiB, static_cast<uint8_t>(round));
    const auto steps = steps_for(static_cast<uint32_t>(round), kChunks);

    // The bitmap after each step.
    std::vector<Bytes> states;
    Bytes b(kChunks / 8, 0);
    for (const auto& s : steps) {
      for (int64_t c : s.chunks) {
        // Chunk 10, for example, is bit 2 of byte 1, the mask being 0x80 >> 2 = 0x20.
        uint8_t bit = static_cast<uint8_t>(0x80u >> (c % 8));
        if (s.clear) b[c / 8] &= static_cast<uint8_t>(~bit);
        else b[c / 8] |= bit;
      }
      states.push_back(b);
    }

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The child calls the function directly and leaves through _exit. A normal exit could run
      // the parent's cleanup in the child and remove the shared folder. The codes 3, 4 and 5 tell
      // which operation failed.
      auto j = open_resume_journal_at(dest(), m);
      if (!j) ::_exit(3);
      for (int32_t i = 0; i < static_cast<int32_t>(steps.size()); ++i) {
        const auto& s = steps[static_cast<size_t>(i)];
        Result<void> r = s.clear ? journal_clear_chunks(**j, s.chunks) : mark_chunk_received(**j, s.chunks[0]);
        if (!r) ::_exit(4);
        // A step is reported only after its call has returned, so a number read by the parent
        // means that step's journal was already in place.
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // Wait for a random number of finished steps, then a random part of one more.
    const int32_t wait_steps = static_cast<int32_t>(rng() % steps.size());
    // The parent has closed its own write end, so read returns 0 once the child is gone; with that
    // end open, these loops could wait forever. A draw of 0 waits for step 0 to be reported.
    int32_t last_done = -1, v;
    while (last_done < wait_steps && ::read(fds[0], &v, sizeof v) == sizeof v) last_done = v;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 12000));
    ::kill(pid, SIGKILL);
    // After the child has ended, the pipe may still hold reports made before the kill. They are
    // read too, since last_done must be the very last one.
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &v, sizeof v) == sizeof v) last_done = v;
    ::close(fds[0]);
    // The child may have finished all steps before the signal came, so a clean exit counts as
    // well. Exit codes 3 to 5 fail the test.
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

    SCOPED_TRACE("round " + std::to_string(round) + ", last step done " + std::to_string(last_done));
    if (!fs::exists(journal())) {
      // No journal is acceptable only if not even the first step was reported.
      EXPECT_EQ(last_done, -1);
      continue;
    }
    auto s = parse_sidecar(read_text(journal()));
    ASSERT_TRUE(s) << "torn journal: " << s.error().text;
    ASSERT_EQ(s->mac_key.size(), 32u);
    EXPECT_EQ(s->mac, bitmap_mac(std::span<const uint8_t, 32>(s->mac_key.data(), 32), s->have_bitmap));
    bool matches = false;
    // The child can be killed after a write but before its report, so the next state is allowed
    // too. With last_done = -1 only state 0 can match, and after the final step there is no next
    // one.
    for (int32_t k : {last_done, last_done + 1})
      if (k >= 0 && k < static_cast<int32_t>(states.size()) && s->have_bitmap == states[static_cast<size_t>(k)])
        matches = true;
    EXPECT_TRUE(matches) << "the journal is neither the last reported state nor the next one";

    // And the receiver resumes from it.
    auto j = open(m);
    ASSERT_TRUE(j);
    int64_t want = 0;
    for (uint8_t x : s->have_bitmap) want += std::popcount(x);
    EXPECT_EQ(journal_chunks_present(*j), want);
  }
}

// ---------------------------------------------------------------------------------------------
// Receiver switches

TEST(ReceiverSwitches, FsyncSetting) {
  struct Case {
    // No value stands for an unset variable and leaves syncing on, as does an empty text. The
    // cases "0x" and "never!" show that the whole value is compared, not its beginning.
    std::optional<std::string_view> value;
    bool on;
  } cases[] = {{std::nullopt, true}, {"0", false},  {"no", false},  {"OFF", false}, {"Never", false},
               {"nEvEr", false},     {"false", false}, {"0x", true},   {"yes", true},  {"1", true},
               {"", true},           {"never!", true},
               // Only the case is folded: padding makes another value.
               {" 0 ", true},        {" no\n", true},  {"off\t", true}, {" Never", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_fsync_setting(c.value), c.on) << (c.value ? *c.value : "<unset>");
}

TEST(ReceiverSwitches, FlushFailedErrorAndHashField) {
  auto e = flush_failed_error(Error(ErrorKind::Other, "No space left on device"));
  EXPECT_EQ(e.code, "io_error");
  EXPECT_EQ(e.message, "the receiver could not flush the file (No space left on device)");

  core::json::Writer w;
  w.begin_object();
  // A member is written first so that the hash field has to fit in after it, comma included.
  w.key("a").u64(1);
  write_hash_field(w, "rootHash", filled(0xAB));
  w.end_object();
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(w.str(), R"({"a":1,"rootHash":")" + ab + "\"}");
}

}  // namespace
}  // namespace vorna::catalog
