/*
 * Checks the hash cache from the outside in: the switch values, the byte layout of the cache file,
 * the in-memory table with its limits, and the cache that a whole process shares. The later tests
 * need a fresh process for each step, because the mode and the loaded file belong to a process.
 * They start this same test binary again through Child, with a role name in the environment;
 * HashCacheChild.Run picks the role, works on the cache and writes key=value lines through Out.
 * The parent waits for the exit, reads those lines into a ChildResult and compares them. Steps of
 * one test share a config folder, so what one child saves is what the next one loads.
 */
#include "vorna/catalog/hashcache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/tempdir.hpp"

// POSIX leaves the declaration of environ to the program. Child walks it to build the environment
// of the process it starts.
extern char** environ;

namespace vorna::catalog {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;

// A hash of 32 equal bytes, so one small number stands for a whole root and the first byte is
// enough to recognise it again.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// Builds n distinguishable chunk hashes: hashes(3, 1) gives lists of 0x01, 0x02 and 0x03 bytes.
// The cast wraps after 255, so long lists repeat, which does no harm where just their length
// counts.
ChunkHashes hashes(size_t n, uint8_t seed) {
  auto v = std::make_shared<std::vector<Hash32>>();
  for (size_t i = 0; i < n; ++i) v->push_back(filled(static_cast<uint8_t>(seed + i)));
  return v;
}

// Takes last_used in Unix seconds but mtime in milliseconds. A null chunk list means an entry that
// has a root and no chunk hashes.
HashCacheEntry entry(std::string path, uint64_t size, int64_t mtime, uint64_t chunk, uint8_t root,
                     ChunkHashes c, uint64_t last_used) {
  return HashCacheEntry{HashCacheKey{std::move(path), size, mtime, chunk}, filled(root), std::move(c), last_used};
}

// The encoder takes pointers, which borrow from es and are used up before this returns. A fixed
// key byte makes the output repeatable, so tests can edit bytes at known offsets.
Bytes encode(const std::vector<HashCacheEntry>& es, uint8_t key_byte = 0x42) {
  std::vector<const HashCacheEntry*> ptrs;
  for (const auto& e : es) ptrs.push_back(&e);
  std::array<uint8_t, 32> key;
  key.fill(key_byte);
  return encode_hash_cache(ptrs, key);
}

// Recomputes the trailer after an edit, as a writer of a well-formed but odd file would.
void reseal(Bytes& f) {
  // The key comes from the file itself, at bytes 8 to 40. With a matching trailer, an edited file
  // gets past the integrity check, so the decoder has to reject it for the edit. The file must
  // still hold its header and trailer.
  std::span<const uint8_t, 32> key(f.data() + 8, 32);
  auto t = crypto::blake3_keyed(key, std::span<const uint8_t>(f).first(f.size() - 32));
  std::memcpy(f.data() + f.size() - 32, t.data(), 32);
}

// Reads n bytes as a little-endian number, starting with the highest byte: 02 00 00 00 at offset
// 40 gives 2. Negative times come back through a cast to int64_t.
uint64_t le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

void write_file(const fs::path& p, const Bytes& b) { testsupport::write_bytes(p, b); }
// A file that can't be opened reads as empty, without an error.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int64_t unix_now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------

TEST(HashCacheMode, ValuesOfTheSwitch) {
  // Case is ignored, but the whole word must match: "memo", "00" and " o ff" are no known values.
  // Whatever isn't recognised, the empty value and an unset variable included, leaves the disk
  // cache on.
  struct Case {
    std::optional<std::string_view> value;
    HashCacheMode want;
  } cases[] = {
      {std::nullopt, HashCacheMode::Disk}, {"0", HashCacheMode::Off},      {"off", HashCacheMode::Off},
      {"OFF", HashCacheMode::Off},         {"False", HashCacheMode::Off},  {"no", HashCacheMode::Disk},
      {"disabled", HashCacheMode::Disk},   {"1", HashCacheMode::Disk},     {"x", HashCacheMode::Disk},
      {"", HashCacheMode::Disk},           {"Memory", HashCacheMode::Memory}, {"MEM", HashCacheMode::Memory},
      {"memo", HashCacheMode::Disk},       {"00", HashCacheMode::Disk},
      // White space around the value is trimmed, as for every environment value.
      {" off ", HashCacheMode::Off},       {" off\t", HashCacheMode::Off}, {"0 ", HashCacheMode::Off},
      {"\nfalse", HashCacheMode::Off},     {" mem", HashCacheMode::Memory}, {"memory\n", HashCacheMode::Memory},
      {" o ff", HashCacheMode::Disk},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_hash_cache_mode(c.value), c.want) << (c.value ? std::string(*c.value) : "<unset>");
}

TEST(HashCacheFormat, LayoutOfOneFile) {
  // The values are picked to expose mistakes: eight different size bytes show the byte order, a
  // negative time shows the sign, and the ä takes two bytes in UTF-8, so the path length is 9 and
  // not 8. The second entry has no chunk hashes.
  std::vector<HashCacheEntry> es = {
      entry("/d/ä.bin", 0x0102030405060708ull, -5, 4194304, 0xAA, hashes(2, 1), 77),
      entry("x", 9, 1700000000123, 65536, 0xBB, nullptr, 1),
  };
  // The fixed 76 bytes are magic 8, key 32, entry count 4 and trailer 32. The 72 per entry are
  // path length 4, four 8-byte numbers, root 32 and hash count 4. Here that gives 76 + 145 + 73 =
  // 294.
  Bytes f = encode(es, 0x42);
  // 76 bytes plus 72 + path + 32 n per entry.
  ASSERT_EQ(f.size(), 76u + (72 + 9 + 64) + (72 + 1));
  EXPECT_EQ(text_of(Bytes(f.begin(), f.begin() + 8)), "VRNHASH1");
  EXPECT_EQ(Bytes(f.begin() + 8, f.begin() + 40), Bytes(32, 0x42));
  EXPECT_EQ(le(f, 40, 4), 2u);
  size_t p = 44;
  EXPECT_EQ(le(f, p, 4), 9u);
  EXPECT_EQ(std::string(f.begin() + 48, f.begin() + 57), "/d/ä.bin");
  // The fields follow the path directly, without padding: size at 57, time at 65, chunk size at
  // 73, last use at 81, root at 89, hash count at 121, and the two hashes at 125 and 157.
  p = 57;
  EXPECT_EQ(le(f, p, 8), 0x0102030405060708ull);
  EXPECT_EQ(static_cast<int64_t>(le(f, p + 8, 8)), -5);
  EXPECT_EQ(le(f, p + 16, 8), 4194304u);
  EXPECT_EQ(le(f, p + 24, 8), 77u);
  EXPECT_EQ(Bytes(f.begin() + p + 32, f.begin() + p + 64), Bytes(32, 0xAA));
  EXPECT_EQ(le(f, p + 64, 4), 2u);
  EXPECT_EQ(f[p + 68], 1);
  EXPECT_EQ(f[p + 100], 2);

  // The trailer is keyed BLAKE3 under the header key over everything before it (b3sum agrees).
  TempDir tmp("vorna-hc");
  write_file(tmp / "body", Bytes(f.begin(), f.end() - 32));
  write_file(tmp / "key", Bytes(32, 0x42));
  std::string want = testsupport::b3sum(tmp / "body", "--keyed < " + testsupport::shell_quote((tmp / "key").string()));
  EXPECT_EQ(to_hex(std::span<const uint8_t>(f).last(32)), want);

  // The way back must keep the order of the entries, and a hash count of zero must return as a
  // null list rather than an empty one.
  auto back = decode_hash_cache(f);
  ASSERT_TRUE(back) << back.error().reason;
  ASSERT_EQ(back->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*back)[i].key, es[i].key);
    EXPECT_EQ((*back)[i].root, es[i].root);
    EXPECT_EQ((*back)[i].last_used, es[i].last_used);
  }
  ASSERT_TRUE((*back)[0].chunk_hashes);
  EXPECT_EQ(*(*back)[0].chunk_hashes, *es[0].chunk_hashes);
  EXPECT_FALSE((*back)[1].chunk_hashes);
}

TEST(HashCacheFormat, UnusableFilesLoadNothing) {
  // Offsets used by the edits below: entry count at 40, path length of "/a" at 44, path at 48,
  // numbers from 50, root at 82, hash count at 114. The file is 256 bytes long, so 200 hashes of
  // 32 bytes reach far past its end.
  const Bytes good = encode({entry("/a", 1, 1000, 65536, 1, hashes(1, 9), 5), entry("/b", 2, 2000, 65536, 2, nullptr, 6)});
  ASSERT_TRUE(decode_hash_cache(good));
  // Each case edits its own copy, so no damage carries over to the next one.
  auto with = [&](auto edit) {
    Bytes f = good;
    edit(f);
    return f;
  };
  // The longest path that loads is 32,768 bytes. The encoder itself writes the longer one without
  // complaint, so it's the decoder that refuses it here.
  Bytes long_path = encode({entry(std::string(32769, 'p'), 1, 1000, 65536, 1, nullptr, 5)});
  Bytes longest_path = encode({entry(std::string(32768, 'p'), 1, 1000, 65536, 1, nullptr, 5)});
  ASSERT_TRUE(decode_hash_cache(longest_path));
  // Cases with reseal have a valid trailer and test the checks on the content; those without it
  // test the trailer or the length. Setting byte 45 to 0x10 turns the path length 2 into 4098. One
  // bad entry costs the whole file: nothing before it is kept.
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"count one more than the entries", with([](Bytes& f) { f[40] = 3; reseal(f); })},
      {"one extra byte before the trailer", with([](Bytes& f) { f.insert(f.end() - 32, 0); reseal(f); })},
      {"trailer does not match", with([](Bytes& f) { f[50] ^= 1; })},
      {"trailer itself damaged", with([](Bytes& f) { f.back() ^= 0x80; })},
      {"another program's magic", with([](Bytes& f) { f[7] = '2'; reseal(f); })},
      {"torn: last 10 bytes missing", with([](Bytes& f) { f.resize(f.size() - 10); })},
      {"chunk hash count past the end", with([](Bytes& f) { f[44 + 4 + 2 + 64] = 200; reseal(f); })},
      {"path not UTF-8", with([](Bytes& f) { f[49] = 0xFF; reseal(f); })},
      {"path length past the end", with([](Bytes& f) { f[45] = 0x10; reseal(f); })},
      {"a 32,769-byte path", long_path},
      {"75 bytes", Bytes(good.begin(), good.begin() + 75)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_hash_cache(c.file)) << c.what;

  // An empty cache is exactly 76 bytes and loads as no entries.
  Bytes empty = encode({});
  ASSERT_EQ(empty.size(), 76u);
  auto e = decode_hash_cache(empty);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
}

TEST(HashCacheFormat, LoaderIgnoresAbsentOversizedAndDamagedFilesWithANotice) {
  TempDir tmp("vorna-hc");
  // Points the profile lookups of this process at the temporary folder, with no account active, so
  // that the loader doesn't depend on the profile of whoever runs the tests. The variable is
  // removed at the end for the tests that follow.
  setenv("VORNA_CONFIG_ROOT", (tmp / "cfg").c_str(), 1);
  core::set_active_account(std::nullopt);
  // The counters belong to the process and other tests move them too, so only differences are
  // compared.
  const auto before = hash_cache_stats();

  testsupport::DiagCapture diag;
  // An absent file is the normal first start: no notice, and it doesn't count as ignored.
  EXPECT_FALSE(load_hash_cache_file(tmp / "absent.bin"));
  EXPECT_EQ(diag.text(), "");

  const fs::path big = tmp / "big.bin";
  { std::ofstream(big).put('x'); }
  // Grows the file to one byte over the limit without writing that many bytes.
  fs::resize_file(big, kHashCacheMaxFileBytes + 1);
  diag.clear();
  EXPECT_FALSE(load_hash_cache_file(big));
  EXPECT_NE(diag.text().find("[hash-cache] ignoring"), std::string::npos);

  Bytes good = encode({entry("/a", 1, 1000, 65536, 7, nullptr, 5)});
  // 60 bytes is less than the 76 of an empty cache, so this can't be a complete file whatever it
  // holds.
  write_file(tmp / "torn.bin", Bytes(good.begin(), good.begin() + 60));
  diag.clear();
  EXPECT_FALSE(load_hash_cache_file(tmp / "torn.bin"));
  std::string err = diag.text();
  EXPECT_NE(err.find("[hash-cache] ignoring"), std::string::npos) << err;
  EXPECT_NE(err.find("torn.bin"), std::string::npos) << err;

  write_file(tmp / "good.bin", good);
  auto loaded = load_hash_cache_file(tmp / "good.bin");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].root, filled(7));

  const auto after = hash_cache_stats();
  // Two ignored are the oversized and the torn file; the absent one isn't among them.
  EXPECT_EQ(after.files_ignored - before.files_ignored, 2u);
  EXPECT_EQ(after.files_loaded - before.files_loaded, 1u);
  unsetenv("VORNA_CONFIG_ROOT");
}

// ---------------------------------------------------------------------------------------------
// The table

TEST(HashCacheTable, FullTableIsEmptiedBeforeTheInsert) {
  // Room for four entries and 1 MiB of chunk hashes. The fifth key finds the table full, and
  // everything goes at once instead of the oldest entry, so just the new one is left, with its 3 ×
  // 32 = 96 hash bytes.
  HashCacheTable t(HashCacheLimits{4, 1 << 20});
  for (int i = 0; i < 4; ++i) t.insert({"/f" + std::to_string(i), 1, 1000, 65536}, filled(1), nullptr, 100);
  ASSERT_EQ(t.size(), 4u);
  t.insert({"/new", 1, 1000, 65536}, filled(2), hashes(3, 0), 100);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.hash_bytes(), 96u);
  EXPECT_TRUE(t.lookup("/new", 1, 1000, 65536, 100));
  EXPECT_FALSE(t.lookup("/f0", 1, 1000, 65536, 100));
}

TEST(HashCacheTable, DefaultLimits) {
  EXPECT_EQ(HashCacheLimits{}.max_entries, 2'000'000u);
  EXPECT_EQ(HashCacheLimits{}.max_hash_bytes, 536'870'912u);
}

TEST(HashCacheTable, HashBudget) {
  // The budget is 100 bytes, and the sums run like this: 128 on the empty table is accepted; 128 +
  // 64 is over, so the table is emptied and holds 64; 64 + 32 = 96 fits, and both entries stay.
  HashCacheTable t(HashCacheLimits{100, 100});
  // An empty table takes an entry larger than the budget.
  t.insert({"/big", 1, 1000, 65536}, filled(1), hashes(4, 0), 1);
  EXPECT_EQ(t.hash_bytes(), 128u);
  // A non-empty table is emptied when the new hashes would lift it over the budget.
  t.insert({"/two", 1, 1000, 65536}, filled(1), hashes(2, 0), 1);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.hash_bytes(), 64u);
  t.insert({"/one", 1, 1000, 65536}, filled(1), hashes(1, 0), 1);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.hash_bytes(), 96u);
  // Replacing an entry gives back its old hash bytes.
  t.insert({"/two", 1, 1000, 65536}, filled(3), nullptr, 1);
  EXPECT_EQ(t.hash_bytes(), 32u);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.lookup("/two", 1, 1000, 65536, 1)->root, filled(3));
}

TEST(HashCacheTable, AllFourKeyFieldsMustMatch) {
  HashCacheTable t;
  // Each miss below changes one part of this key. Paths are compared as plain bytes, so neither
  // another case nor a trailing slash finds the entry.
  t.insert({"/p", 10, -3, 65536}, filled(9), hashes(1, 4), 50);
  auto hit = t.lookup("/p", 10, -3, 65536, 50);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->root, filled(9));
  ASSERT_TRUE(hit->chunk_hashes);
  EXPECT_EQ((*hit->chunk_hashes)[0], filled(4));
  EXPECT_FALSE(t.lookup("/P", 10, -3, 65536, 50));
  EXPECT_FALSE(t.lookup("/p", 11, -3, 65536, 50));
  EXPECT_FALSE(t.lookup("/p", 10, -2, 65536, 50));
  EXPECT_FALSE(t.lookup("/p", 10, -3, 131072, 50));
  EXPECT_FALSE(t.lookup("/p/", 10, -3, 65536, 50));
}

TEST(HashCacheTable, HitRefreshesOnlyAfterADay) {
  // The limit is 86,400 seconds, and an age of exactly that refreshes while one second less
  // doesn't. A last use in the future, as after the clock was set back, must count as recent: the
  // times are unsigned, and a bare now - last_used would wrap to a huge age.
  const uint64_t now = 10'000'000;
  struct Case {
    uint64_t last_used;
    bool refreshed;
  } cases[] = {{now - 86400, true}, {now - 86399, false}, {now + 5, false}, {0, true}};
  for (const auto& c : cases) {
    HashCacheTable t;
    // Entries come in through merge with the last use they had in the file, as after a load.
    t.merge({entry("/e", 1, 1000, 65536, 1, nullptr, c.last_used)});
    auto f = t.lookup("/e", 1, 1000, 65536, now);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->refreshed, c.refreshed) << c.last_used;
    // A refreshed entry is now recent, and a second hit does not refresh again.
    EXPECT_FALSE(t.lookup("/e", 1, 1000, 65536, now)->refreshed);
  }
}

TEST(HashCacheTable, MergeKeepsMemoryAndStopsAtTheLimits) {
  // "/same" is already there and takes no new place, so "/a" and "/b" fill the three places and
  // "/c" is left out. Unlike an insert, a merge that meets the limit doesn't empty the table:
  // entries in memory outrank those from the file.
  HashCacheTable t(HashCacheLimits{3, 1000});
  t.insert({"/same", 1, 1000, 65536}, filled(1), nullptr, 5);
  t.merge({entry("/same", 1, 1000, 65536, 2, nullptr, 9), entry("/a", 1, 1000, 65536, 3, nullptr, 9),
           entry("/b", 1, 1000, 65536, 4, nullptr, 9), entry("/c", 1, 1000, 65536, 5, nullptr, 9)});
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.lookup("/same", 1, 1000, 65536, 9)->root, filled(1));
  EXPECT_TRUE(t.lookup("/b", 1, 1000, 65536, 9));
  EXPECT_FALSE(t.lookup("/c", 1, 1000, 65536, 9));

  HashCacheTable u(HashCacheLimits{100, 64});
  u.merge({entry("/x", 1, 1000, 65536, 1, hashes(1, 0), 9), entry("/y", 1, 1000, 65536, 1, hashes(2, 0), 9),
           entry("/z", 1, 1000, 65536, 1, hashes(1, 0), 9)});
  // /y would lift the hash bytes to 96: the merge stops there and drops /z too.
  EXPECT_EQ(u.size(), 1u);
  EXPECT_EQ(u.hash_bytes(), 32u);
}

TEST(HashCacheTable, SaveChoosesRecentEntriesNewestFirst) {
  // An entry is dropped at an age of 5,184,000 seconds, which is 60 days, and kept one second
  // before that. The long path and the name that isn't UTF-8 have to be left out at save time,
  // since the decoder would reject the whole file because of either.
  const uint64_t now = 100'000'000;
  HashCacheTable t;
  t.merge({
      entry("/old", 1, 1000, 65536, 1, nullptr, now - 5'184'000),
      entry("/almost-old", 1, 1000, 65536, 2, nullptr, now - 5'183'999),
      entry("/future", 1, 1000, 65536, 3, nullptr, now + 1000),
      entry("/mid", 1, 1000, 65536, 4, hashes(2, 0), now - 10),
      entry(std::string(32769, 'l'), 1, 1000, 65536, 5, nullptr, now),
      entry("/bad\xff.bin", 1, 1000, 65536, 6, nullptr, now),  // a native name, not UTF-8
  });
  std::array<uint8_t, 32> key{};
  auto f = t.encode_for_save(now, key);
  auto back = decode_hash_cache(f);
  ASSERT_TRUE(back) << back.error().reason;
  // Newest first by last use: now + 1000, now - 10, now - 5,183,999. The order they were merged in
  // plays no part.
  std::vector<std::string> paths;
  for (const auto& e : *back) paths.push_back(e.key.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/future", "/mid", "/almost-old"}));
}

TEST(HashCacheTable, SaveEndsAtTheFirstEntryOverTheBodyCap) {
  // 100 MiB and 30 MiB of chunk hashes: the second does not fit, and the small third entry,
  // which would, is left out with it.
  const uint64_t now = 100'000'000;
  // The default hash budget of 512 MiB takes all 130 MiB, so the table holds the three entries and
  // it is the save that cuts. In 32-byte hashes the lists are 3,276,800 and 983,040 long.
  HashCacheTable t;
  t.merge({entry("/a", 1, 1000, 65536, 1, hashes((100u << 20) / 32, 0), now),
           entry("/b", 1, 1000, 65536, 2, hashes((30u << 20) / 32, 0), now - 1),
           entry("/c", 1, 1000, 65536, 3, nullptr, now - 2)});
  std::array<uint8_t, 32> key{};
  auto back = decode_hash_cache(t.encode_for_save(now, key));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].key.path, "/a");
}

// ---------------------------------------------------------------------------------------------
// The process-wide cache in this process (the persistence switch stays off here)

class HashCacheMemory : public ::testing::Test {
 protected:
  // A fresh account name for every test gives it an empty cache, since a switch of account drops
  // what was in memory. The process id keeps the name apart from those of other runs.
  void SetUp() override {
    if (hash_cache_mode() == HashCacheMode::Off) GTEST_SKIP() << "VORNA_HASH_CACHE turns the cache off";
    static int n = 0;
    core::set_active_account("hc-mem-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
  }
  void TearDown() override { core::set_active_account(std::nullopt); }
};

// The time between the file's last write and the start of the hashing decides: 2999 ms is too
// short and 3000 is enough. Otherwise a second write within the same time stamp could leave an old
// hash under a key that still matches.
TEST_F(HashCacheMemory, InsertsWaitThreeSecondsAfterTheLastWrite) {
  const int64_t mtime = 1'700'000'000'000;
  // A time of 0 is refused although the gap is large, while a negative one is an ordinary time:
  // -2000 - (-5000) = 3000, so it's stored. A start before the write gives a negative gap and is
  // refused too.
  struct Case {
    const char* path;
    int64_t mtime_ms, started_ms;
    bool stored;
  } cases[] = {
      {"/settled-2.9", mtime, mtime + 2999, false}, {"/settled-3.0", mtime, mtime + 3000, true},
      {"/before-write", mtime, mtime - 10, false},  {"/zero-time", 0, mtime, false},
      {"/before-1970", -5000, -2000, true},
  };
  for (const auto& c : cases) {
    const auto before = hash_cache_stats();
    hash_cache_insert(c.path, 4, c.mtime_ms, 65536, c.started_ms, filled(3), nullptr);
    auto r = hash_cache_lookup(c.path, 4, c.mtime_ms, 65536);
    EXPECT_EQ(r.hit, c.stored) << c.path;
    const auto after = hash_cache_stats();
    // A refused insert isn't an error. It shows as one skipped insert, and the lookup after it as
    // one miss.
    EXPECT_EQ(after.hits - before.hits, c.stored ? 1u : 0u) << c.path;
    EXPECT_EQ(after.misses - before.misses, c.stored ? 0u : 1u) << c.path;
    EXPECT_EQ(after.skipped_inserts - before.skipped_inserts, c.stored ? 0u : 1u) << c.path;
  }
}

TEST_F(HashCacheMemory, SharedChunkHashesAndAccountSwitch) {
  auto c = hashes(3, 1);
  hash_cache_insert("/f", 9, 5000, 65536, 9000, filled(4), c);
  auto r = hash_cache_lookup("/f", 9, 5000, 65536);
  ASSERT_TRUE(r.hit);
  EXPECT_EQ(r.root, filled(4));
  EXPECT_EQ(r.chunk_hashes.get(), c.get());  // the same list, not a copy
  // A time of 0 never gets into the table, so a lookup with it misses.
  EXPECT_FALSE(hash_cache_lookup("/f", 9, 0, 65536).hit);
  EXPECT_TRUE(hash_cache_stats().dirty);
  EXPECT_FALSE(hash_cache_stats().loaded);  // the switch is off: nothing was read

  // Entries belong to the active account. The next lookup notices the switch and starts from an
  // empty table.
  core::set_active_account("hc-other-" + std::to_string(::getpid()));
  EXPECT_FALSE(hash_cache_lookup("/f", 9, 5000, 65536).hit);
  EXPECT_EQ(hash_cache_stats().entries, 0u);
}

// Two contexts of their own act as two processes on one profile folder: what one saves the
// other loads, and the process's cache sees neither.
TEST(HashCacheContexts, OwnContextsShareOnlyTheFile) {
  if (hash_cache_mode() != HashCacheMode::Disk) GTEST_SKIP() << "VORNA_HASH_CACHE keeps the cache off the disk";
  TempDir root("vorna-hc-ctx");
  // Has to be set before the contexts work out their file path, which here is users/<account>/
  // under this root.
  setenv("VORNA_CONFIG_ROOT", root.path().c_str(), 1);
  const std::string account = "hc-ctx-" + std::to_string(::getpid());
  core::set_active_account(account);
  const auto before = hash_cache_stats();
  {
    // The inner scope ends this context, with its writer, before the second one reads the file.
    // The saved state is checked first: one save, and nothing left to write.
    HashCacheContext a;
    a.set_persistence(true);
    a.insert("/f", 9, 5000, 65536, 9000, filled(4), hashes(2, 1));
    EXPECT_TRUE(a.lookup("/f", 9, 5000, 65536).hit);
    a.save_now();
    EXPECT_EQ(a.stats().saves, 1u);
    EXPECT_FALSE(a.stats().dirty);
  }  // the writer that the insert started stops here
  EXPECT_TRUE(fs::exists(root / "users" / account / kHashCacheFileName));

  HashCacheContext b;
  EXPECT_FALSE(b.lookup("/f", 9, 5000, 65536).hit);  // its switch is off: the file is not read
  // Switching persistence on after a miss is enough: the next lookup reads the file.
  b.set_persistence(true);
  auto r = b.lookup("/f", 9, 5000, 65536);
  ASSERT_TRUE(r.hit);
  EXPECT_EQ(r.root, filled(4));
  ASSERT_TRUE(r.chunk_hashes);
  EXPECT_EQ(r.chunk_hashes->size(), 2u);
  EXPECT_EQ(b.stats().files_loaded, 1u);

  // Activity in a context of its own must leave the counters of the process's cache as they were,
  // and its entries must not turn up there.
  const auto after = hash_cache_stats();
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.inserts, before.inserts);
  EXPECT_EQ(after.saves, before.saves);
  EXPECT_EQ(after.files_loaded, before.files_loaded);
  EXPECT_FALSE(hash_cache_lookup("/f", 9, 5000, 65536).hit);
  core::set_active_account(std::nullopt);
  unsetenv("VORNA_CONFIG_ROOT");
}

// ---------------------------------------------------------------------------------------------
// Separate processes: the mode and the file are per process.

std::map<std::string, std::string> read_kv(const fs::path& p) {
  std::map<std::string, std::string> m;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

struct ChildResult {
  // Stays -1 unless the child exited by itself, so a failed start or a death by signal also fails
  // a check for 0.
  int exit_code = -1;
  std::map<std::string, std::string> kv;
  std::string err;
  // A key the child didn't write comes back as a visible text, so the failed comparison names it.
  std::string get(const std::string& k) const {
    auto it = kv.find(k);
    return it == kv.end() ? "<missing " + k + ">" : it->second;
  }
};

// This test binary run again with only the child test selected and the role in its environment.
class Child {
 public:
  // Starts the child at once and doesn't wait for it. The counter gives each child its own output
  // files, even when several have the same role in one folder.
  Child(const fs::path& work, std::string role, std::vector<std::string> env) {
    static int seq = 0;
    std::string tag = role + "-" + std::to_string(++seq);
    out_ = work / (tag + ".out");
    err_ = work / (tag + ".err");
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view s(*e);
      // Inherited values of these names must go: a second copy of a variable could hide the one
      // added below, and GTEST_ settings meant for the parent, such as sharding or a report file,
      // would act on the child as well.
      if (s.starts_with("VORNA_HC_") || s.starts_with("VORNA_HASH_CACHE=") || s.starts_with("VORNA_CONFIG_ROOT=") ||
          s.starts_with("GTEST_"))
        continue;
      envs.emplace_back(s);
    }
    envs.push_back("VORNA_HC_CHILD=" + role);
    envs.push_back("VORNA_HC_OUT=" + out_.string());
    for (auto& e : env) envs.push_back(std::move(e));
    // The pointers lead into the strings of envs, so they are taken after its last push_back; a
    // later one could move the strings. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=HashCacheChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard error goes to a file, where the tests look for the notices. The ordinary test
    // output is dropped, and failed expectations in the child reach the parent through its exit
    // code.
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
  }
  // Blocks until the child ends, and reads its files after that, when they are complete. Clearing
  // pid_ tells the destructor that there's nothing left to stop.
  ChildResult wait() {
    ChildResult r;
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    pid_ = -1;
    r.kv = read_kv(out_);
    std::ifstream in(err_);
    r.err.assign(std::istreambuf_iterator<char>(in), {});
    return r;
  }
  // Covers a test that leaves early, for example when an ASSERT fails while the child still waits
  // for its go file. The second call collects the ended process.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
};

ChildResult run_child(const fs::path& work, const std::string& role, std::vector<std::string> env) {
  return Child(work, role, std::move(env)).wait();
}

bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  // Uses the steady clock, so a change of the system time doesn't alter the limit. The mere
  // existence of the file is the signal, whatever it contains.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A file whose last write lies `ago_s` seconds back, so that its hash may be cached.
void write_aged(const fs::path& p, const Bytes& b, int64_t ago_s) {
  write_file(p, b);
  // Sets access and write time alike. The 123 ms give the time a part below the second, so a key
  // that lost its milliseconds would not match.
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = unix_now_s() - ago_s;
  ts[0].tv_nsec = ts[1].tv_nsec = 123'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class HashCacheProcess : public ::testing::Test {
 protected:
  fs::path cfg() const { return tmp_ / "cfg"; }
  // The children of hash_dir set no account, so the file lies directly in the config root and not
  // under users/.
  fs::path cache_file() const { return cfg() / "hash-cache.bin"; }
  std::string root_env() const { return "VORNA_CONFIG_ROOT=" + cfg().string(); }
  ChildResult hash_dir() {
    return run_child(tmp_.path(), "hash", {root_env(), "VORNA_HC_DIR=" + (tmp_ / "files").string()});
  }
  TempDir tmp_{"vorna-hcp"};
};

// Goes through three starts on one folder. In the first all four files are read; in the second a,
// b and c come from the cache; in the third the new time stamp of b, 1800 instead of 3600 seconds
// old, changes its key, which leaves two hits.
TEST_F(HashCacheProcess, SecondRunReadsOnlyTheTouchedFile) {
  const fs::path files = tmp_ / "files";
  write_aged(files / "a", testsupport::pattern_bytes(10000, 1), 3600);
  write_aged(files / "b", testsupport::pattern_bytes(1, 2), 3600);
  write_aged(files / "c", testsupport::pattern_bytes(200000, 3), 3600);
  write_aged(files / "fresh", testsupport::pattern_bytes(50, 4), 0);  // too new to be cached

  // Every run is compared with b3sum on the files as they are now, so a stale hash from the cache
  // would show up as a wrong root.
  auto check_roots = [&](const ChildResult& r) {
    for (const char* n : {"a", "b", "c", "fresh"})
      EXPECT_EQ(r.get(std::string("root.") + n), testsupport::b3sum(files / n)) << n;
  };

  auto first = hash_dir();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.get("reads"), "4");
  EXPECT_EQ(first.get("hits"), "0");
  check_roots(first);
  ASSERT_TRUE(fs::exists(cache_file()));

  auto second = hash_dir();  // a restart: everything comes from the file
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.get("files_loaded"), "1");
  EXPECT_EQ(second.get("hits"), "3");
  EXPECT_EQ(second.get("reads"), "1");  // "fresh" only
  EXPECT_EQ(second.get("read.fresh"), "1");
  check_roots(second);

  write_aged(files / "b", testsupport::pattern_bytes(1, 99), 1800);  // same size, new content
  auto third = hash_dir();
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(third.get("hits"), "2");
  EXPECT_EQ(third.get("read.b"), "1");
  EXPECT_EQ(third.get("read.a"), "0");
  check_roots(third);
}

// The name that isn't UTF-8 is hashed and used, but can't be stored in the file. The save has to
// leave it out and keep the rest; otherwise the next start would ignore the whole file and read
// good.bin again too.
TEST_F(HashCacheProcess, ANameThatIsNotUtf8CostsNoOtherEntry) {
  const fs::path files = tmp_ / "files";
  write_aged(files / "good.bin", testsupport::pattern_bytes(4000, 7), 3600);
  write_aged(files / "bad\xff.bin", testsupport::pattern_bytes(5000, 8), 3600);

  auto first = hash_dir();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.get("reads"), "2");
  ASSERT_TRUE(fs::exists(cache_file()));

  auto second = hash_dir();  // a restart: the file loads, with the good name in it
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err.find("[hash-cache]"), std::string::npos) << second.err;
  EXPECT_EQ(second.get("files_loaded"), "1");
  EXPECT_EQ(second.get("files_ignored"), "0");
  EXPECT_EQ(second.get("read.good.bin"), "0");
  EXPECT_EQ(second.get("read.bad\xff.bin"), "1");  // kept in memory only
  EXPECT_EQ(second.get("root.bad\xff.bin"), testsupport::b3sum(files / "bad\xff.bin"));
  EXPECT_EQ(second.get("root.good.bin"), testsupport::b3sum(files / "good.bin"));
}

TEST_F(HashCacheProcess, TornOrForeignFileIsIgnoredWithANoticeAndReplaced) {
  const fs::path files = tmp_ / "files";
  write_aged(files / "a", testsupport::pattern_bytes(3000, 5), 3600);
  write_aged(files / "b", testsupport::pattern_bytes(7000, 6), 3600);
  auto made = hash_dir();
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // A real file made by a child serves as the base, so the damaged versions have the size and
  // content of genuine ones.
  const Bytes good = read_file(cache_file());
  ASSERT_GT(good.size(), 76u);

  struct Case {
    const char* what;
    Bytes content;
  } cases[] = {
      {"torn in the middle", Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))},
      {"another program's file", testsupport::pattern_bytes(good.size(), 77)},
      {"one byte flipped", [&] { Bytes b = good; b[60] ^= 4; return b; }()},
      {"magic only", Bytes{'V', 'R', 'N', 'H', 'A', 'S', 'H', '1'}},
  };
  // Each round runs twice: the first child gives the notice, finds no hits, reads both files and
  // saves over the damaged file; the second gets both hits without any notice. Every round writes
  // its damage anew, so they don't depend on each other.
  for (const auto& c : cases) {
    write_file(cache_file(), c.content);
    auto r = hash_dir();
    ASSERT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_NE(r.err.find("[hash-cache] ignoring"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.get("files_ignored"), "1") << c.what;
    EXPECT_EQ(r.get("hits"), "0") << c.what;
    EXPECT_EQ(r.get("reads"), "2") << c.what;
    auto again = hash_dir();  // the damaged file was replaced by the save
    ASSERT_EQ(again.exit_code, 0) << c.what << again.err;
    EXPECT_EQ(again.get("hits"), "2") << c.what;
    EXPECT_EQ(again.err.find("[hash-cache]"), std::string::npos) << c.what << ": " << again.err;
  }
}

TEST_F(HashCacheProcess, TwoProcessesMergeAndMemoryWins) {
  // B reads the (absent) file first and saves after A did: its save merges A's entries.
  const fs::path ready = tmp_ / "b-ready", go = tmp_ / "b-go";
  // B stops between its first lookup and its inserts until the go file appears. That fixes the
  // order: B looks and finds no file, A saves 11 for "/shared", then B inserts 22 and saves.
  Child b(tmp_.path(), "insert",
          {root_env(), "VORNA_HC_KEYS=/b:2,/shared:22", "VORNA_HC_READY=" + ready.string(), "VORNA_HC_GO=" + go.string()});
  ASSERT_TRUE(wait_for_file(ready, std::chrono::seconds(60)));
  auto a = run_child(tmp_.path(), "insert", {root_env(), "VORNA_HC_KEYS=/a:1,/shared:11"});
  ASSERT_EQ(a.exit_code, 0) << a.err;
  write_file(go, {});
  auto br = b.wait();
  ASSERT_EQ(br.exit_code, 0) << br.err;
  EXPECT_EQ(br.get("files_loaded"), "1");  // A's file, read during B's save

  auto c = run_child(tmp_.path(), "lookup", {root_env(), "VORNA_HC_KEYS=/a,/b,/shared,/none"});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.get("/a"), "1");
  EXPECT_EQ(c.get("/b"), "2");
  // B's own value, 22, wins over the 11 that the merge found in the file, while "/a" is taken over
  // because B had nothing for it.
  EXPECT_EQ(c.get("/shared"), "22");
  EXPECT_EQ(c.get("/none"), "miss");

  // A saving again keeps B's entries and its own value for the shared key.
  auto a2 = run_child(tmp_.path(), "insert", {root_env(), "VORNA_HC_KEYS=/shared:33"});
  ASSERT_EQ(a2.exit_code, 0) << a2.err;
  auto c2 = run_child(tmp_.path(), "lookup", {root_env(), "VORNA_HC_KEYS=/a,/b,/shared"});
  EXPECT_EQ(c2.get("/a"), "1");
  EXPECT_EQ(c2.get("/b"), "2");
  EXPECT_EQ(c2.get("/shared"), "33");
}

TEST_F(HashCacheProcess, ModeFromTheEnvironment) {
  struct Case {
    const char* value;
    const char* hit;
    bool file;
  } cases[] = {{"OFF", "0", false}, {"False", "0", false}, {"Memory", "1", false},
               {"no", "1", true},   {"disabled", "1", true}, {" off ", "0", false}};
  for (const auto& c : cases) {
    // The folder is removed before every case; otherwise the file saved for "disabled" would still
    // be there when " off " expects none.
    std::error_code ec;
    fs::remove_all(cfg(), ec);
    auto r = run_child(tmp_.path(), "mode", {root_env(), std::string("VORNA_HASH_CACHE=") + c.value});
    ASSERT_EQ(r.exit_code, 0) << c.value << r.err;
    EXPECT_EQ(r.get("hit"), c.hit) << c.value;
    EXPECT_EQ(fs::exists(cache_file()), c.file) << c.value;
  }
}

// This role doesn't ask for a save, so the file can come from the background writer alone. The
// second child proves that what was written loads again.
TEST_F(HashCacheProcess, WriterThreadSavesAfterTheChanges) {
  auto r = run_child(tmp_.path(), "writer", {root_env()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.get("appeared"), "1");
  EXPECT_EQ(r.get("thread"), "1");
  auto c = run_child(tmp_.path(), "lookup", {root_env(), "VORNA_HC_KEYS=/w"});
  EXPECT_EQ(c.get("/w"), "7");
}

// "/a" survives the switch to the other account and back because it was saved; "/b" wasn't, so
// it's gone from memory and has no file either.
TEST_F(HashCacheProcess, AccountSwitchUsesEachAccountsFile) {
  auto r = run_child(tmp_.path(), "account", {root_env()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.get("b.sees_a"), "0");
  EXPECT_EQ(r.get("a.after_switch_back"), "1");
  EXPECT_EQ(r.get("a.sees_unsaved_b"), "0");
  EXPECT_EQ(r.get("b.file"), "0");
  EXPECT_EQ(r.get("a.file"), "1");
}

// The phases build on each other in one folder: the first leaves a seal marker and a sealed cache
// file, the second starts without the key and gets it later, and the third replaces the sealed
// file with a plain one. Their order matters.
TEST_F(HashCacheProcess, SealedProfilePostponesTheLoadAndRefusesAPlainFile) {
  auto one = run_child(tmp_.path(), "sealed", {root_env(), "VORNA_HC_PHASE=1"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.get("sealed_file"), "1");

  auto two = run_child(tmp_.path(), "sealed", {root_env(), "VORNA_HC_PHASE=2"});
  ASSERT_EQ(two.exit_code, 0) << two.err;
  EXPECT_EQ(two.get("locked.loaded"), "0");
  EXPECT_EQ(two.get("locked.hit"), "0");
  EXPECT_EQ(two.get("locked.memory_hit"), "1");
  EXPECT_EQ(two.get("key_at_once.hit"), "0");  // the next try waits two seconds
  EXPECT_EQ(two.get("key_later.hit"), "1");
  EXPECT_EQ(two.get("key_later.memory_hit"), "1");

  auto three = run_child(tmp_.path(), "sealed", {root_env(), "VORNA_HC_PHASE=3"});
  ASSERT_EQ(three.exit_code, 0) << three.err;
  EXPECT_NE(three.err.find("[hash-cache] ignoring"), std::string::npos) << three.err;
  EXPECT_EQ(three.get("stray.hit"), "0");
  EXPECT_EQ(three.get("resealed"), "1");
}

// ---------------------------------------------------------------------------------------------
// The child side.

class Out {
 public:
  explicit Out(const char* path) : out_(path) {}
  template <class T>
  void put(const std::string& k, const T& v) {
    // Flushes after each value, so what was reported before a crash can still be read by the
    // parent.
    out_ << k << "=" << v << "\n";
    out_.flush();
  }

 private:
  std::ofstream out_;
};

int64_t mtime_ms_of(const platform::FileInfo& st) {
  // Whole milliseconds, rounded down, as the cache keys use: 1,700,000,000 s and 123,456,789 ns
  // give 1,700,000,000,123.
  return st.modified.sec * 1000 + st.modified.nsec / 1'000'000;
}

// Splits "/b:2,/shared:22" into ("/b", "2") and ("/shared", "22"). Without a colon, as in the
// lookup lists, the second part is empty; without the variable the list is.
std::vector<std::pair<std::string, std::string>> keys_env() {
  std::vector<std::pair<std::string, std::string>> out;
  std::stringstream ss(std::getenv("VORNA_HC_KEYS") ? std::getenv("VORNA_HC_KEYS") : "");
  for (std::string item; std::getline(ss, item, ',');) {
    auto colon = item.find(':');
    out.emplace_back(item.substr(0, colon), colon == std::string::npos ? "" : item.substr(colon + 1));
  }
  return out;
}

// Fixed key fields for the named entries of the insert and lookup roles.
constexpr int64_t kChildMtime = 1'600'000'000'000;
// The fixed time lies years before the start given here, so the three-second rule lets the insert
// through. Size, time and chunk size must match those in child_lookup.
void child_insert(const std::string& path, uint8_t root) {
  hash_cache_insert(path, 1, kChildMtime, 65536, unix_now_ms(), filled(root), hashes(1, root));
}
// All bytes of a root made by child_insert are equal, so the first one, printed as a number,
// identifies the value: 22 comes back as "22".
std::string child_lookup(const std::string& path) {
  auto r = hash_cache_lookup(path, 1, kChildMtime, 65536);
  if (!r.hit) return "miss";
  return std::to_string(r.root[0]);
}

// Called after the save where a role has one, so that a file read during the save is counted as
// well.
void put_stats(Out& out) {
  auto s = hash_cache_stats();
  out.put("hits", s.hits);
  out.put("misses", s.misses);
  out.put("files_loaded", s.files_loaded);
  out.put("files_ignored", s.files_ignored);
  out.put("saves", s.saves);
}

void role_hash(Out& out) {
  const fs::path dir = std::getenv("VORNA_HC_DIR");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // The order of directory entries isn't fixed; sorting makes the runs comparable.
  std::sort(files.begin(), files.end());
  int reads = 0;
  for (const auto& p : files) {
    auto found = platform::file_info(p, platform::FollowLinks::Yes);
    ASSERT_TRUE(found) << found.error().text;
    const platform::FileInfo& st = *found;
    // 4 MiB, more than any file the parent creates, so each file is a single chunk and its one
    // chunk hash equals the root. The check on a hit relies on that.
    const uint64_t chunk = 4u << 20;
    auto r = hash_cache_lookup(p.string(), st.size, mtime_ms_of(st), chunk);
    Hash32 root = r.root;
    if (r.hit) {
      EXPECT_TRUE(r.chunk_hashes && r.chunk_hashes->size() == 1 && (*r.chunk_hashes)[0] == root);
    } else {
      // Taken before the content is read. If it were taken afterwards, a long read could make a
      // file look settled that was written just as the hashing began.
      const int64_t started = unix_now_ms();
      Bytes content = read_file(p);
      ++reads;
      root = crypto::blake3(content);
      auto list = std::make_shared<std::vector<Hash32>>(1, root);
      hash_cache_insert(p.string(), st.size, mtime_ms_of(st), chunk, started, root, list);
    }
    out.put("root." + p.filename().string(), to_hex(root));
    out.put("read." + p.filename().string(), r.hit ? 0 : 1);
  }
  out.put("reads", reads);
  hash_cache_save_now();
  put_stats(out);
}

void role_insert(Out& out) {
  // This first lookup matters for the order of events: the attempt to load happens before the
  // ready file tells the parent to go on.
  EXPECT_EQ(child_lookup("/probe"), "miss");  // the file is read here
  if (const char* ready = std::getenv("VORNA_HC_READY")) {
    std::ofstream(ready).put('1');
    ASSERT_TRUE(wait_for_file(std::getenv("VORNA_HC_GO"), std::chrono::seconds(60)));
  }
  // The insert role needs a number after each colon, from 0 to 255: stoi throws on an empty text,
  // and the cast keeps just the low byte.
  for (const auto& [path, root] : keys_env()) child_insert(path, static_cast<uint8_t>(std::stoi(root)));
  hash_cache_save_now();
  put_stats(out);
}

void role_lookup(Out& out) {
  for (const auto& [path, root] : keys_env()) out.put(path, child_lookup(path));
  put_stats(out);
}

void role_mode(Out& out) {
  child_insert("/m", 5);
  out.put("hit", child_lookup("/m") == "5" ? 1 : 0);
  // Tries both ways to save, so that a mode which must not touch the disk is checked against each
  // of them.
  hash_cache_save_now();
  save_hash_cache();
}

bool thread_named(std::string_view name) {
  // Every thread of the process has a folder here, with its name in comm. Linux keeps at most 15
  // characters of a name, which is the length of the one searched for.
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return true;
  }
  return false;
}

void role_writer(Out& out) {
  child_insert("/w", 7);
  const fs::path file = hash_cache_path().value();
  out.put("appeared", wait_for_file(file, std::chrono::seconds(30)) ? 1 : 0);
  out.put("thread", thread_named("vorna-hash-cach") ? 1 : 0);
}

void role_account(Out& out) {
  core::set_active_account("alice");
  child_insert("/a", 1);
  hash_cache_save_now();
  // The path follows the active account, so it's taken before each switch and kept for the checks
  // at the end.
  const fs::path a_file = hash_cache_path().value();
  core::set_active_account("bob");
  out.put("b.sees_a", child_lookup("/a") == "miss" ? 0 : 1);
  child_insert("/b", 2);  // never saved: the switch back drops it
  const fs::path b_file = hash_cache_path().value();
  core::set_active_account("alice");
  out.put("a.after_switch_back", child_lookup("/a") == "1" ? 1 : 0);
  out.put("a.sees_unsaved_b", child_lookup("/b") == "miss" ? 0 : 1);
  out.put("a.file", fs::exists(a_file) ? 1 : 0);
  out.put("b.file", fs::exists(b_file) ? 1 : 0);
}

// The same 32 bytes, 40 to 71, in every process. Phase 2 can open the file sealed in phase 1 just
// because both derive from equal key material.
crypto::SecretBytes child_material() {
  crypto::SecretBytes m(32);
  for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(40 + i);
  return m;
}
void install_key() { core::set_profile_key(core::ProfileKeyMaterial{"carol", child_material(), 1}); }

void role_sealed(Out& out) {
  const std::string phase = std::getenv("VORNA_HC_PHASE");
  core::set_active_account("carol");
  const fs::path file = hash_cache_path().value();
  if (phase == "1") {
    // The key and the seal marker must both be in place before the save, or the file wouldn't be
    // written sealed.
    install_key();
    ASSERT_TRUE(core::write_seal_marker(1, std::nullopt));
    child_insert("/sealed", 8);
    hash_cache_save_now();
    Bytes b = read_file(file);
    out.put("sealed_file", core::is_sealed_content(b) ? 1 : 0);
  } else if (phase == "2") {
    child_insert("/mem", 9);  // works in memory while the load waits for the key
    out.put("locked.loaded", hash_cache_stats().loaded ? 1 : 0);
    out.put("locked.hit", child_lookup("/sealed") == "8" ? 1 : 0);
    out.put("locked.memory_hit", child_lookup("/mem") == "9" ? 1 : 0);
    install_key();
    // The load was tried without the key a moment ago, and the next try has to wait two seconds.
    // The new key doesn't shorten that, so this lookup still misses.
    out.put("key_at_once.hit", child_lookup("/sealed") == "8" ? 1 : 0);
    // 2100 ms takes it just past the two seconds. The lookup after it loads the file and merges it
    // with "/mem", which was inserted meanwhile and must still be there.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    out.put("key_later.hit", child_lookup("/sealed") == "8" ? 1 : 0);
    out.put("key_later.memory_hit", child_lookup("/mem") == "9" ? 1 : 0);
  } else {
    // A plain cache file planted in the sealed profile is refused and sealed over by the save.
    HashCacheEntry e = entry("/stray", 1, kChildMtime, 65536, 5, nullptr, static_cast<uint64_t>(unix_now_s()));
    std::vector<HashCacheEntry> es{e};
    // The file is well-formed and its entry recent, so neither damage nor age explains a refusal,
    // just the fact that it isn't sealed. It's written before the key is set and before the first
    // lookup tries to load it.
    write_file(file, encode(es));
    install_key();
    out.put("stray.hit", child_lookup("/stray") == "miss" ? 0 : 1);
    child_insert("/after", 3);
    hash_cache_save_now();
    out.put("resealed", core::is_sealed_content(read_file(file)) ? 1 : 0);
  }
}

// In an ordinary run the variable isn't set and this test skips itself. Child selects it by its
// full name, so a new name has to be changed in the filter there too.
TEST(HashCacheChild, Run) {
  const char* role = std::getenv("VORNA_HC_CHILD");
  if (!role) GTEST_SKIP() << "runs only as a child process of the hash cache tests";
  Out out(std::getenv("VORNA_HC_OUT"));
  // Persistence is off at the start of a process. It has to be on before the role touches the
  // cache, or no file would be read or written.
  set_hash_cache_persistence(true);
  std::string r = role;
  if (r == "hash") role_hash(out);
  else if (r == "insert") role_insert(out);
  else if (r == "lookup") role_lookup(out);
  else if (r == "mode") role_mode(out);
  else if (r == "writer") role_writer(out);
  else if (r == "account") role_account(out);
  else if (r == "sealed") role_sealed(out);
  else FAIL() << "unknown role " << r;
}

}  // namespace
}  // namespace vorna::catalog
