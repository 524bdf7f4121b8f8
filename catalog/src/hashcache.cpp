/*
 * Remembers the hashes of files already read, keyed by path, size, modification time and chunk
 * size, so that an unchanged file need not be hashed again. Lookups and inserts work on an
 * in-memory table under one mutex. When persistence is on, the table is filled from a checksummed
 * file in the profile folder, and a background thread writes it back some time after a change. A
 * switch of account drops the table and starts afresh. Saving takes save_mu before mu and does its
 * file work with mu released, so lookups can go on meanwhile.
 */
#include "vorna/catalog/hashcache.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Mode

HashCacheMode parse_hash_cache_mode(std::optional<std::string_view> value) {
  // An unset or unrecognised value means Disk; only the listed words turn the file or the whole
  // cache off. " OFF " is trimmed and lowered to "off" and gives Off.
  if (!value) return HashCacheMode::Disk;
  std::string v(utf8::trim_space(*value));  // environment values are read trimmed
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (v == "0" || v == "off" || v == "false") return HashCacheMode::Off;
  if (v == "mem" || v == "memory") return HashCacheMode::Memory;
  return HashCacheMode::Disk;
}

HashCacheMode hash_cache_mode() {
  // Evaluated once per process, so later changes to the environment variable have no effect.
  static const HashCacheMode mode = [] {
    auto v = env_get("VORNA_HASH_CACHE");
    return v ? parse_hash_cache_mode(*v) : parse_hash_cache_mode(std::nullopt);
  }();
  return mode;
}

// ---------------------------------------------------------------------------------------------
// File format

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  store_le32(out.data() + out.size() - 4, v);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  out.resize(out.size() + 8);
  store_le64(out.data() + out.size() - 8, v);
}

uint64_t entry_size(const HashCacheKey& k, const ChunkHashes& c) {
  return kHashCacheEntryFixedSize + k.path.size() + (c ? 32 * uint64_t(c->size()) : 0);
}

// Layout: path length, path, four 64-bit numbers, root, hash count, hashes, with integers in
// little-endian order. A 10-byte path with two chunk hashes takes 4 + 10 + 32 + 32 + 4 + 64 = 146
// bytes. decode_hash_cache reads the same order, and entry_size must agree with it because the
// save limit is computed from it.
void encode_entry(std::vector<uint8_t>& out, const HashCacheEntry& e) {
  put_u32(out, static_cast<uint32_t>(e.key.path.size()));
  out.insert(out.end(), e.key.path.begin(), e.key.path.end());
  put_u64(out, e.key.size);
  put_u64(out, static_cast<uint64_t>(e.key.mtime_ms));
  put_u64(out, e.key.chunk_size);
  put_u64(out, e.last_used);
  out.insert(out.end(), e.root.begin(), e.root.end());
  size_t n = e.chunk_hashes ? e.chunk_hashes->size() : 0;
  put_u32(out, static_cast<uint32_t>(n));
  if (n)
    for (const auto& h : *e.chunk_hashes) out.insert(out.end(), h.begin(), h.end());
}

std::vector<uint8_t> finish_file(std::vector<uint8_t> out, uint32_t count,
                                 std::span<const uint8_t, 32> header_key) {
  // out holds the body after a 44-byte gap for the header.
  std::memcpy(out.data(), kHashCacheMagic.data(), 8);
  std::memcpy(out.data() + 8, header_key.data(), 32);
  store_le32(out.data() + 40, count);
  // Taken after the header is filled in, so the trailer covers the magic, key and count as well as
  // the entries.
  auto trailer = crypto::blake3_keyed(header_key, out);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace

std::vector<uint8_t> encode_hash_cache(std::span<const HashCacheEntry* const> entries,
                                       std::span<const uint8_t, 32> header_key) {
  std::vector<uint8_t> out(kHashCacheHeaderSize, 0);
  for (const HashCacheEntry* e : entries) encode_entry(out, *e);
  return finish_file(std::move(out), static_cast<uint32_t>(entries.size()), header_key);
}

tl::expected<std::vector<HashCacheEntry>, HashCacheDecodeError> decode_hash_cache(
    std::span<const uint8_t> content) {
  auto bad = [](std::string why) { return tl::unexpected(HashCacheDecodeError{std::move(why)}); };
  if (content.size() < kHashCacheMinFileSize) return bad("file too short");
  if (std::memcmp(content.data(), kHashCacheMagic.data(), 8) != 0) return bad("not a hash cache file");
  const size_t end = content.size() - kHashCacheTrailerSize;
  // The key comes from the file's own header, so any process can check the file without holding a
  // secret.
  std::span<const uint8_t, 32> key(content.data() + 8, 32);
  auto want = crypto::blake3_keyed(key, content.first(end));
  if (!crypto::ct_equal(want, content.subspan(end, 32))) return bad("damage check failed");

  // Read only after the checksum has passed, yet still not relied on for memory: the reservation
  // below is capped by how many minimal entries the file's bytes could hold.
  const uint32_t count = load_le32(content.data() + 40);
  std::vector<HashCacheEntry> entries;
  entries.reserve(std::min<size_t>(count, (content.size() - kHashCacheMinFileSize) / kHashCacheEntryFixedSize));
  size_t pos = kHashCacheHeaderSize;
  const uint8_t* d = content.data();
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes end, since each advance is preceded by a check of the remaining bytes.
    // Comparing end - pos therefore cannot wrap around, whereas pos + length might.
    if (end - pos < 4) return bad("truncated entry");
    uint32_t plen = load_le32(d + pos);
    pos += 4;
    if (plen > kHashCacheMaxPathBytes) return bad("path too long");
    if (end - pos < plen) return bad("truncated entry");
    auto path = content.subspan(pos, plen);
    if (!utf8::valid(path)) return bad("path is not UTF-8");
    pos += plen;
    // The fixed part after the path: four 8-byte numbers, the 32-byte root and the 4-byte hash
    // count make 68.
    if (end - pos < 68) return bad("truncated entry");
    HashCacheEntry e;
    e.key.path.assign(path.begin(), path.end());
    e.key.size = load_le64(d + pos);
    e.key.mtime_ms = static_cast<int64_t>(load_le64(d + pos + 8));
    e.key.chunk_size = load_le64(d + pos + 16);
    e.last_used = load_le64(d + pos + 24);
    std::memcpy(e.root.data(), d + pos + 32, 32);
    uint32_t n = load_le32(d + pos + 64);
    pos += 68;
    // Dividing the remaining bytes avoids multiplying a count taken from the file. With 100 bytes
    // left, 100 / 32 = 3, so a count of 4 is refused.
    if ((end - pos) / 32 < n) return bad("truncated entry");
    // A zero count leaves chunk_hashes null, so an entry saved with an empty list comes back with
    // none.
    if (n) {
      auto hashes = std::make_shared<std::vector<Hash32>>(n);
      std::memcpy(hashes->data(), d + pos, size_t(n) * 32);
      e.chunk_hashes = std::move(hashes);
      pos += size_t(n) * 32;
    }
    entries.push_back(std::move(e));
  }
  // The count and the body must agree exactly; leftover bytes reject the whole file instead of
  // yielding a partial list.
  if (pos != end) return bad("bytes after the last entry");
  return entries;
}

// ---------------------------------------------------------------------------------------------
// Table

namespace {

uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Both Hasher overloads go through here because a KeyView must hash exactly like the equal stored
// key; otherwise a lookup without building a key would miss entries. The seed is drawn at random
// for each table, so hash values are not stable between runs and must not be stored.
size_t hash_key(uint64_t seed, std::string_view path, uint64_t size, int64_t mtime, uint64_t chunk) {
  uint64_t h = seed ^ 0xCBF29CE484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
  h = mix64(h ^ size);
  h = mix64(h ^ static_cast<uint64_t>(mtime));
  h = mix64(h ^ chunk);
  return static_cast<size_t>(h);
}

uint64_t random_seed() {
  uint64_t s = 0;
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&s), sizeof s));
  return s;
}

}  // namespace

size_t HashCacheTable::Hasher::operator()(const HashCacheKey& k) const {
  return hash_key(seed, k.path, k.size, k.mtime_ms, k.chunk_size);
}
size_t HashCacheTable::Hasher::operator()(const KeyView& k) const {
  return hash_key(seed, k.path, k.size, k.mtime_ms, k.chunk_size);
}
bool HashCacheTable::Eq::operator()(const KeyView& a, const HashCacheKey& b) const {
  return a.size == b.size && a.mtime_ms == b.mtime_ms && a.chunk_size == b.chunk_size && a.path == b.path;
}

HashCacheTable::HashCacheTable(HashCacheLimits limits)
    : limits_(limits), map_(0, Hasher{random_seed()}, Eq{}) {}

void HashCacheTable::clear() {
  map_.clear();
  hash_bytes_ = 0;
}

std::optional<HashCacheTable::Found> HashCacheTable::lookup(std::string_view path, uint64_t size,
                                                            int64_t mtime_ms, uint64_t chunk_size,
                                                            uint64_t now) {
  auto it = map_.find(KeyView{path, size, mtime_ms, chunk_size});
  if (it == map_.end()) return std::nullopt;
  Found f{it->second.root, it->second.chunk_hashes, false};
  // A clock set back gives age 0 instead of an unsigned wrap: last_used 1000 with now 900 must not
  // look ancient and trigger a refresh.
  uint64_t age = now > it->second.last_used ? now - it->second.last_used : 0;
  // last_used moves only once it is old enough, so repeated hits do not each mark the cache dirty
  // and cause a write. The caller learns of the move through refreshed.
  if (age >= kHashCacheRefreshAfterS) {
    it->second.last_used = now;
    f.refreshed = true;
  }
  return f;
}

void HashCacheTable::insert(HashCacheKey key, const Hash32& root, ChunkHashes chunk_hashes, uint64_t now) {
  // At a limit the whole table is emptied rather than single entries evicted: with max_entries 3,
  // a fourth insert leaves just the new entry. The entry limit is tested before the key is looked
  // up, so replacing a key in a full table empties it too. One entry larger than the hash limit is
  // still accepted into an empty table.
  const uint64_t h = bytes_of(chunk_hashes);
  if (map_.size() >= limits_.max_entries || (hash_bytes_ + h > limits_.max_hash_bytes && !map_.empty()))
    clear();
  hash_bytes_ += h;
  auto [it, fresh] = map_.try_emplace(std::move(key));
  // The new size was already added, so the replaced value's size comes off here. With 320 bytes
  // held, replacing 64 by 96 gives 320 + 96 - 64 = 352.
  if (!fresh) {
    uint64_t old = bytes_of(it->second.chunk_hashes);
    hash_bytes_ = hash_bytes_ > old ? hash_bytes_ - old : 0;
  }
  it->second = Value{root, std::move(chunk_hashes), now};
}

void HashCacheTable::merge(std::vector<HashCacheEntry> loaded) {
  for (auto& e : loaded) {
    const uint64_t h = bytes_of(e.chunk_hashes);
    // Unlike insert, loading never empties the table: it stops at the first entry that would
    // exceed a limit. Files are written most recently used first, so the older entries are the
    // ones left out.
    if (map_.size() >= limits_.max_entries || hash_bytes_ + h > limits_.max_hash_bytes) return;
    auto [it, fresh] = map_.try_emplace(std::move(e.key));
    // An entry already in memory wins over the loaded one with the same key.
    if (!fresh) continue;
    it->second = Value{e.root, std::move(e.chunk_hashes), e.last_used};
    hash_bytes_ += h;
  }
}

std::vector<uint8_t> HashCacheTable::encode_for_save(uint64_t now, std::span<const uint8_t, 32> header_key) const {
  using Item = std::pair<const HashCacheKey*, const Value*>;
  // Holds pointers into map_, so the table must not change until encoding ends;
  // HashCacheContext::save calls this with mu held.
  std::vector<Item> chosen;
  chosen.reserve(map_.size());
  for (const auto& [k, v] : map_) {
    uint64_t age = now > v.last_used ? now - v.last_used : 0;
    // A native name that is not UTF-8 stays in memory: the file holds UTF-8 paths only.
    if (age < kHashCacheMaxAgeS && k.path.size() <= kHashCacheMaxPathBytes &&
        utf8::valid(k.path))
      chosen.emplace_back(&k, &v);
  }
  // Newest first, so that the limits below cut off the least recently used entries and a later
  // merge sees the useful ones first.
  std::sort(chosen.begin(), chosen.end(),
            [](const Item& a, const Item& b) { return a.second->last_used > b.second->last_used; });
  std::vector<uint8_t> out(kHashCacheHeaderSize, 0);
  uint64_t body = 0;
  uint32_t count = 0;
  for (const auto& [k, v] : chosen) {
    if (count >= kHashCacheMaxSavedEntries) break;
    uint64_t sz = entry_size(*k, v->chunk_hashes);
    // Stops at the first entry that does not fit, even if a smaller one follows, so the file holds
    // an unbroken run of the most recent entries.
    if (body + sz > kHashCacheMaxSavedBody) break;
    body += sz;
    HashCacheEntry e{*k, v->root, v->chunk_hashes, v->last_used};
    encode_entry(out, e);
    ++count;
  }
  return finish_file(std::move(out), count, header_key);
}

// ---------------------------------------------------------------------------------------------
// The process-wide cache

namespace {

// Identifies one state of the cache file. save compares it with the stamp noted earlier to notice
// that the file on disk has been replaced or changed since.
struct FileStamp {
  bool exists = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileStamp&) const = default;
};

// What stat says about the file; absent when it cannot be examined.
FileStamp examine(const fs::path& p) {
  auto st = platform::file_info(p, platform::FollowLinks::Yes);
  if (!st) return {};
  return FileStamp{true, st->size, st->modified.sec * 1'000'000'000 + st->modified.nsec, st->device, st->inode};
}

uint64_t unix_now_s() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

struct Counters {
  std::atomic<uint64_t> hits{0}, misses{0}, inserts{0}, skipped{0}, loaded{0}, ignored{0}, saves{0},
      failed_saves{0};
};

// Everything that belongs to one account, guarded by the cache mutex. dirty_since is the time of
// the first unsaved change and last_change that of the latest; the writer needs both to choose
// when to save.
struct CacheState {
  std::optional<std::string> account;
  HashCacheTable table;
  bool loaded = false;
  std::optional<Clock::time_point> last_load_attempt;
  std::optional<FileStamp> stamp;
  std::optional<Clock::time_point> dirty_since;
  Clock::time_point last_change{};
};

}  // namespace

struct detail::HashCacheState {
  HashCacheContext* owner = nullptr;
  std::mutex mu;  // the cache mutex
  std::condition_variable wake;
  CacheState st;
  std::mutex save_mu;  // the save lock, taken before mu
  bool writer_started = false;
  bool stopping = false;  // the context ends: the writer returns
  std::thread writer;
  std::atomic<bool> persistence{false};
  Counters counters;
};

namespace {

using Cache = detail::HashCacheState;

void reset_state(CacheState& st, std::optional<std::string> account) {
  // Assigning a fresh state also clears the loaded flag, the stamp and the dirty mark, so nothing
  // of the previous account can reach the next one's file.
  st = CacheState{};
  st.account = std::move(account);
}

// Loaded entries into the table, in file order; `mu` held.
void merge_hash_cache_entries(CacheState& st, std::vector<HashCacheEntry> loaded) {
  st.table.merge(std::move(loaded));
}

// Brings the state up to date for the active account and loads the file once; `mu` held.
void hash_cache_open(Cache& c) {
  CacheState& st = c.st;
  auto active = core::active_account();
  // Checked on every lookup and insert, because the active account may change between calls.
  if (active != st.account) reset_state(st, std::move(active));
  if (st.loaded) return;
  if (!c.persistence.load() || hash_cache_mode() != HashCacheMode::Disk) return;
  const auto now = Clock::now();
  if (st.last_load_attempt && now - *st.last_load_attempt < std::chrono::seconds(2)) return;
  // The profile is sealed and no key is held, so reading would fail. loaded stays false and a
  // later call tries again, at most once every two seconds; until then the cache works from memory
  // alone.
  if (st.account && !core::held_profile_key() && core::profile_is_sealed()) {
    st.last_load_attempt = now;
    return;
  }
  // Set before the attempt, so a missing or damaged file is not read again on every lookup.
  st.loaded = true;
  st.last_load_attempt.reset();
  auto path = hash_cache_path();
  if (!path) return;
  st.stamp = examine(*path);
  if (auto entries = c.owner->load_file(*path)) merge_hash_cache_entries(st, std::move(*entries));
}

// Records a change; true when the cache was clean before.
bool record_change(CacheState& st) {
  const auto now = Clock::now();
  // The first change keeps its time until a save, which bounds how long the writer can be put off,
  // while last_change moves with every change.
  bool was_clean = !st.dirty_since.has_value();
  if (was_clean) st.dirty_since = now;
  st.last_change = now;
  return was_clean;
}

void hash_cache_writer(Cache& c);

// Wakes the writer thread, starting it first when needed; `mu` held.
void wake_writer(Cache& c) {
  if (!c.writer_started) {
    // Set before the attempt, so a failed thread start is not repeated on each change.
    c.writer_started = true;
    try {
      c.writer = std::thread(hash_cache_writer, std::ref(c));
    } catch (const std::system_error&) {
      return;  // nothing is saved in the background
    }
  }
  c.wake.notify_one();
}

bool persists(const Cache& c) { return c.persistence.load() && hash_cache_mode() == HashCacheMode::Disk; }

void hash_cache_writer(Cache& c) {
  // The kernel keeps at most 15 characters of a thread name.
  std::string name(kHashCacheThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(c.mu);
  for (;;) {
    // Tested before the dirty mark, so ending the context does not write pending changes; an owner
    // that wants them on disk calls save_now first.
    if (c.stopping) return;
    if (!c.st.dirty_since) {
      c.wake.wait(lock);
      continue;
    }
    const auto seen = *c.st.dirty_since;
    // Saves 1.5 s after the latest change, but no later than 20 s after the first. Dirty at 0 s
    // and last changed at 5 s gives 6.5 s; steady changes every second give 20 s. Changes during
    // the wait need no wake-up, since the deadline is worked out again when it expires.
    const auto deadline = std::min(seen + std::chrono::seconds(20),
                                   c.st.last_change + std::chrono::milliseconds(1500));
    if (Clock::now() < deadline) {
      c.wake.wait_until(lock, deadline);
      continue;
    }
    // save takes save_mu and then mu itself, so holding mu here would deadlock.
    lock.unlock();
    c.owner->save();
    lock.lock();
    // A save that stopped early (no profile folder, account switched) leaves the mark; drop it
    // so that the loop does not spin. The next change marks the cache again.
    if (c.st.dirty_since == seen) c.st.dirty_since.reset();
  }
}

void notice(const fs::path& path, std::string_view why) {
  diag::linef("[hash-cache] ignoring %s: %.*s", path.c_str(), int(why.size()), why.data());
}

}  // namespace

HashCacheContext::HashCacheContext() : c_(std::make_unique<Cache>()) { c_->owner = this; }

HashCacheContext::~HashCacheContext() {
  {
    // Setting the flag under mu keeps the writer from missing it between its check and its wait.
    // The join must come before c_ is destroyed, because the thread uses that state throughout.
    std::lock_guard lock(c_->mu);
    c_->stopping = true;
  }
  c_->wake.notify_all();
  if (c_->writer.joinable()) c_->writer.join();
}

// Never destroyed: the writer thread may still use it while the process exits.
HashCacheContext& HashCacheContext::process() {
  static HashCacheContext* c = new HashCacheContext;
  return *c;
}

void HashCacheContext::set_persistence(bool on) { c_->persistence.store(on); }
bool HashCacheContext::persistence() const { return c_->persistence.load(); }

void set_hash_cache_persistence(bool on) { HashCacheContext::process().set_persistence(on); }
bool hash_cache_persistence() { return HashCacheContext::process().persistence(); }
HashCacheLookup hash_cache_lookup(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size) {
  return HashCacheContext::process().lookup(path, size, mtime_ms, chunk_size);
}
void hash_cache_insert(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size,
                       int64_t hash_started_ms, const Hash32& root, ChunkHashes chunk_hashes) {
  HashCacheContext::process().insert(path, size, mtime_ms, chunk_size, hash_started_ms, root, std::move(chunk_hashes));
}
void hash_cache_save_now() { HashCacheContext::process().save_now(); }
void save_hash_cache() { HashCacheContext::process().save(); }
HashCacheStats hash_cache_stats() { return HashCacheContext::process().stats(); }
std::optional<std::vector<HashCacheEntry>> load_hash_cache_file(const fs::path& path) {
  return HashCacheContext::process().load_file(path);
}

Result<fs::path> hash_cache_path() {
  auto dir = core::profile_dir();
  if (!dir) return tl::unexpected(std::move(dir).error());
  return *dir / kHashCacheFileName;
}

std::optional<std::vector<HashCacheEntry>> HashCacheContext::load_file(const fs::path& path) {
  Counters& k = c_->counters;
  auto found = platform::file_info_if_present(path, platform::FollowLinks::Yes);
  if (!found) {
    ++k.ignored;
    notice(path, found.error().text);
    return std::nullopt;
  }
  // A file that is not there is the normal first run, so it is neither counted as ignored nor
  // reported.
  if (!*found) return std::nullopt;
  const platform::FileInfo& st = **found;
  if (!st.is_regular()) {
    ++k.ignored;
    notice(path, "not a regular file");
    return std::nullopt;
  }
  // Checked before reading, so an oversized file is not brought into memory.
  if (st.size > kHashCacheMaxFileBytes) {
    ++k.ignored;
    notice(path, "file too large");
    return std::nullopt;
  }
  auto read = core::read_profile_file(path);
  if (!read) {
    // A sealed file while the profile is locked is not damage: the load comes again later.
    if (!read.error().is_locked()) {
      ++k.ignored;
      notice(path, read.error().text());
    }
    return std::nullopt;
  }
  if (!*read) return std::nullopt;
  auto entries = decode_hash_cache(**read);
  if (!entries) {
    ++k.ignored;
    notice(path, entries.error().reason);
    return std::nullopt;
  }
  ++k.loaded;
  return std::move(*entries);
}

HashCacheLookup HashCacheContext::lookup(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size) {
  Cache& c = *c_;
  // A modification time of 0 counts as unknown: such files are never stored by insert, and a
  // lookup for them is a miss without touching the table.
  if (mtime_ms == 0 || hash_cache_mode() == HashCacheMode::Off) {
    ++c.counters.misses;
    return {};
  }
  HashCacheLookup out;
  {
    std::lock_guard lock(c.mu);
    hash_cache_open(c);
    auto found = c.st.table.lookup(path, size, mtime_ms, chunk_size, unix_now_s());
    if (found) {
      out = HashCacheLookup{true, found->root, std::move(found->chunk_hashes)};
      // A hit can dirty the cache through its refreshed last_used. The writer is woken only on the
      // step from clean to dirty; after that it already follows a deadline.
      if (found->refreshed && record_change(c.st) && persists(c)) wake_writer(c);
    }
  }
  ++(out.hit ? c.counters.hits : c.counters.misses);
  return out;
}

// Stores a result only when hashing began at least the settle time after the file's modification.
// A write shortly after another might leave the same timestamp, and the old hash would then pass
// for the new content. With an mtime of 10000 ms and a settle time of 3000, a start at 12999 is
// skipped and one at 13000 is kept.
void HashCacheContext::insert(std::string_view path, uint64_t size, int64_t mtime_ms, uint64_t chunk_size,
                              int64_t hash_started_ms, const Hash32& root, ChunkHashes chunk_hashes) {
  Cache& c = *c_;
  if (hash_cache_mode() == HashCacheMode::Off) return;
  // Earlier than mtime + 3 s, computed without overflow.
  if (mtime_ms == 0 || __int128(hash_started_ms) < __int128(mtime_ms) + kHashCacheSettleMs) {
    ++c.counters.skipped;
    return;
  }
  std::lock_guard lock(c.mu);
  hash_cache_open(c);
  c.st.table.insert(HashCacheKey{std::string(path), size, mtime_ms, chunk_size}, root,
                    std::move(chunk_hashes), unix_now_s());
  ++c.counters.inserts;
  if (record_change(c.st) && persists(c)) wake_writer(c);
}

void HashCacheContext::save() {
  Cache& c = *c_;
  if (!persists(c)) return;
  // One save at a time; without it two could read the same stamp and overwrite each other's file.
  std::lock_guard save_lock(c.save_mu);
  auto path = hash_cache_path();
  if (!path) return;

  std::optional<std::string> account;
  std::optional<FileStamp> stamp;
  {
    std::lock_guard lock(c.mu);
    account = c.st.account;
    stamp = c.st.stamp;
  }
  // The path was resolved for the active account, so a table belonging to another account must not
  // be written there.
  if (core::active_account() != account) return;

  std::optional<std::vector<HashCacheEntry>> theirs;
  FileStamp now_stamp = examine(*path);
  // The file differs from the one last seen, or was never examined, so something else may have
  // written it. Its entries are merged in below, so that this save does not throw them away.
  if (now_stamp.exists && stamp != now_stamp) theirs = load_file(*path);

  std::vector<uint8_t> bytes;
  {
    std::lock_guard lock(c.mu);
    // mu was released while the file was read, so the account is checked again before merging and
    // encoding.
    if (c.st.account != account) return;
    if (theirs) merge_hash_cache_entries(c.st, std::move(*theirs));
    // Cleared under the same lock as the encoding: a change arriving while the file is written is
    // not in these bytes, and it sets a new mark that leads to another save.
    c.st.dirty_since.reset();
    std::array<uint8_t, 32> header_key;
    crypto::random_bytes(header_key);
    bytes = c.st.table.encode_for_save(unix_now_s(), header_key);
  }

  // Encryption and disk work run on the private copy in bytes, without mu.
  auto written = core::seal_file(*path, bytes);
  if (!written) {
    ++c.counters.failed_saves;
    return;
  }
  ++c.counters.saves;
  // Remembering our own file's stamp keeps the next save from reading it back as a foreign one.
  FileStamp after = examine(*path);
  std::lock_guard lock(c.mu);
  if (c.st.account == account) c.st.stamp = after;
}

void HashCacheContext::save_now() {
  Cache& c = *c_;
  if (!persists(c)) return;
  bool dirty;
  {
    std::lock_guard lock(c.mu);
    // Brings the account up to date first, so the dirty mark read next is the active account's and
    // not a leftover.
    hash_cache_open(c);
    dirty = c.st.dirty_since.has_value();
  }
  // Called after mu is released, since save locks it again and the mutex is not recursive.
  if (dirty) save();
}

HashCacheStats HashCacheContext::stats() const {
  Cache& c = *c_;
  HashCacheStats s;
  // Each counter is read on its own, outside the mutex, so the figures may be slightly out of step
  // with one another while other threads work.
  s.hits = c.counters.hits.load();
  s.misses = c.counters.misses.load();
  s.inserts = c.counters.inserts.load();
  s.skipped_inserts = c.counters.skipped.load();
  s.files_loaded = c.counters.loaded.load();
  s.files_ignored = c.counters.ignored.load();
  s.saves = c.counters.saves.load();
  s.failed_saves = c.counters.failed_saves.load();
  std::lock_guard lock(c.mu);
  s.entries = c.st.table.size();
  s.hash_bytes = c.st.table.hash_bytes();
  s.loaded = c.st.loaded;
  s.dirty = c.st.dirty_since.has_value();
  return s;
}

}  // namespace vorna::catalog
