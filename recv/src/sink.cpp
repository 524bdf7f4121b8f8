/*
 * Places received files in a destination folder so that a file gets its final name only once its
 * content stands in a working file. On the reservation road, reserve picks and claims a name, the
 * partial is written beside it, and publish renames it into place; in sync mode the file it
 * replaces first moves to the old-versions folder. On the direct road, prepare_file hands out a
 * PreparedFile that goes through create, write_all and publish through a cached folder handle.
 * Both roads share one ClaimedNames, whose mutex is held from looking for a free name until it is
 * claimed. Where locks nest, the claims lock is taken before the name-change lock.
 */
#include "vorna/recv/sink.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/partial_hash.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::recv {
namespace fs = std::filesystem;
using platform::FdFile;
using platform::FileInfo;
using platform::FolderFd;
using platform::FollowLinks;
using platform::Replace;

// ---- SinkRecords ----

void SinkRecords::add_name_change(NameChange c) {
  std::lock_guard lk(mu_);
  // The list is bounded: once it holds kMaxNameChanges entries, later changes are dropped without
  // an error, and the entries already there keep their positions.
  if (changes_.size() >= kMaxNameChanges) return;
  changes_.push_back(std::move(c));
}
std::vector<NameChange> SinkRecords::name_changes() const {
  std::lock_guard lk(mu_);
  return changes_;
}
// Lets a caller poll for news: it passes back the size it got last time. With 5 changes and seen =
// 3 it gets the entries at positions 3 and 4, and 5 as the next mark. A mark beyond the end is cut
// to the size and gives an empty list.
std::pair<std::vector<NameChange>, size_t> SinkRecords::name_changes_since(size_t seen) const {
  std::lock_guard lk(mu_);
  const size_t from = std::min(seen, changes_.size());
  return {{changes_.begin() + static_cast<std::ptrdiff_t>(from), changes_.end()}, changes_.size()};
}

// ---- PartialsInUse ----

namespace {
// The set is split by key hash, so writers of different files seldom meet on one lock.
struct InUseShard {
  std::mutex mu;
  // Shared by the waiters for every key in this shard, so a wake-up says nothing about which key
  // came free.
  std::condition_variable cv;
  // Every partial now held, by a writer or by a claim; claims is a subset of this set, and both
  // change together under mu.
  std::unordered_set<std::string> keys;
  std::unordered_set<std::string> claims;  // those of keys taken for deleting the files
};
constexpr size_t kInUseShards = 64;
// The array is made on first use and never deleted, so a Hold released late, during the shutdown
// of the program, still finds its shard. The same key gives the same shard throughout the process.
InUseShard& in_use_shard(const std::string& key) {
  static InUseShard* shards = new InUseShard[kInUseShards];
  return shards[std::hash<std::string>{}(key) % kInUseShards];
}
}  // namespace

PartialsInUse::Hold& PartialsInUse::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The hold already owned is given back before the new key overwrites key_; otherwise the old
    // key would stay in the set and its waiters would never wake.
    release();
    key_ = std::move(o.key_);
    // The flags of the source are cleared as they are taken, so its destructor or a later release
    // cannot give back a key that now belongs to this object.
    held_ = std::exchange(o.held_, false);
    claim_ = std::exchange(o.claim_, false);
  }
  return *this;
}

void PartialsInUse::Hold::release() {
  // Makes a second release harmless: without it, a key that another writer has taken since would
  // be erased from under that writer.
  if (!held_) return;
  held_ = false;
  auto& u = in_use_shard(key_);
  {
    std::lock_guard lk(u.mu);
    u.keys.erase(key_);
    if (std::exchange(claim_, false)) u.claims.erase(key_);
  }
  // All waiters are woken because they may wait for different keys; waking just one could pick a
  // thread whose key is still held and leave the right one asleep.
  u.cv.notify_all();
}

// Waits, with no time limit, until nobody holds the key. A thread that already holds it would wait
// for itself, which is why PreparedFile::create asks held() first.
PartialsInUse::Hold PartialsInUse::acquire(std::string key) {
  auto& u = in_use_shard(key);
  std::unique_lock lk(u.mu);
  u.cv.wait(lk, [&] { return !u.keys.contains(key); });
  u.keys.insert(key);
  return Hold(std::move(key), false);
}

// The form that never waits for a holder: insert reports whether the key was new, so the look and
// the taking are one step under the lock.
std::optional<PartialsInUse::Hold> PartialsInUse::try_acquire(std::string key) {
  auto& u = in_use_shard(key);
  std::lock_guard lk(u.mu);
  if (!u.keys.insert(key).second) return std::nullopt;
  return Hold(std::move(key), false);
}

std::variant<PartialsInUse::Hold, PartialsInUse::Holder> PartialsInUse::try_claim(std::string key) {
  auto& u = in_use_shard(key);
  std::lock_guard lk(u.mu);
  // Claims are looked at first because a claimed key is also in keys; the other order would report
  // every claim as a writer.
  if (u.claims.contains(key)) return Holder::Claim;
  if (!u.keys.insert(key).second) return Holder::Writer;
  u.claims.insert(key);
  return Hold(std::move(key), true);
}

// A snapshot only: the key can be taken or released as soon as the lock is gone, so code that must
// rely on the answer needs a Hold.
bool PartialsInUse::in_use(const std::string& key) {
  auto& u = in_use_shard(key);
  std::lock_guard lk(u.mu);
  return u.keys.contains(key);
}

// Purely textual: "d/./a" and "d/x/../a" both become "d/a", without a look at the disk. Two
// spellings of one partial therefore meet on one key, but links are not resolved.
std::string partial_key(const fs::path& partial) { return partial.lexically_normal().string(); }

// ---- ClaimedNames ----

namespace {
constexpr std::string_view kSuffixes[] = {kPartialSuffix, kJournalSuffix, kJournalTempSuffix};
}

// Each object draws its own random key, so digests from one session's set cannot be compared with
// those of another.
ClaimedNames::ClaimedNames() { crypto::random_bytes(key_); }

// The digest is already evenly spread, so its first bytes serve as the table hash without more
// mixing. Equality still compares the full digest.
size_t ClaimedNames::DigestHash::operator()(const Digest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

ClaimedNames::Digest ClaimedNames::digest(std::string_view t) const {
  Digest d;
  crypto::Blake3::keyed(key_).update(t).finalize(d);
  return d;
}

// True for a claimed name and also for the working names that go with it: with "a" claimed, "a"
// plus the partial suffix is taken too, since that file will be written there.
bool ClaimedNames::claimed(std::string_view t) const {
  if (holds(t)) return true;
  for (auto s : kSuffixes)
    if (t.ends_with(s) && holds(t.substr(0, t.size() - s.size()))) return true;
  return false;
}

bool ClaimedNames::conflicts(std::string_view t) const {
  if (claimed(t)) return true;
  // The names tried below all end in a working suffix, so they can match only a claim that has
  // one. While none is held, three digests per lookup are saved.
  if (suffixed == 0) return false;
  // The opposite direction to claimed(): if "a" plus a working suffix is itself a claimed file
  // name, then "a" is refused, because its own working file would land on that file.
  for (auto s : kSuffixes) {
    std::string w(t);
    w += s;
    if (holds(w)) return true;
  }
  return false;
}

// Returns false and changes nothing when the name is already held. It takes no lock itself: the
// caller must hold mu, and in the same stretch as its conflicts() check, or two files could both
// find the name free.
bool ClaimedNames::claim(const std::string& t) {
  if (!names.insert(digest(t)).second) return false;
  if (has_working_suffix(t)) ++suffixed;
  return true;
}

void ClaimedNames::release(const std::string& t) {
  // Releasing a name that is not held must leave suffixed alone; a count that falls too low would
  // make conflicts() skip the suffix check while such a claim still exists.
  if (names.erase(digest(t)) == 0) return;
  if (has_working_suffix(t) && suffixed > 0) --suffixed;
}

// ---- helpers ----

std::string collision_name(std::string_view name, uint32_t n) {
  // The number goes before the last extension: "a.tar.gz" with 2 gives "a.tar (2).gz", and
  // "README" with 1 gives "README (1)". A dot in first place starts no extension, so ".profile"
  // becomes ".profile (1)".
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

// On unless switched off: an unset value, and any text other than "0" after trimming, keeps
// modification times. " 0 " turns it off, "false" does not.
bool parse_keep_mtime(std::optional<std::string_view> value) { return !value || utf8::trim_space(*value) != "0"; }

bool keep_mtime_enabled() {
  // Read from the environment once, at the first call; a change made later in the same process has
  // no effect.
  static const bool on = [] {
    auto v = env_get("VORNA_KEEP_MTIME");
    return v ? parse_keep_mtime(*v) : parse_keep_mtime(std::nullopt);
  }();
  return on;
}

namespace {

// Turns {"a", "b.txt"} into "a/b.txt". This text is the key for reservations, remembered times and
// name changes alike, so all of them must build it here.
std::string join_key(std::span<const std::string> file) {
  std::string k;
  for (size_t i = 0; i < file.size(); ++i) {
    if (i) k += '/';
    k += file[i];
  }
  return k;
}

std::string add_suffix(const fs::path& p, std::string_view s) {
  std::string t = p.string();
  t += s;
  return t;
}

// Splits milliseconds into seconds and nanoseconds: 1500 gives 1 s and 500,000,000 ns. The callers
// pass positive values only, so the remainder is never negative.
platform::FileTime file_time_of_ms(int64_t ms) { return {ms / 1000, (ms % 1000) * 1'000'000}; }

bool exists_nofollow(const fs::path& p) { return platform::file_info(p, FollowLinks::No).has_value(); }

std::string partial_name_of(const fs::path& dest) { return dest.filename().string() + std::string(kPartialSuffix); }

// Whether a journal read beside a partial is this user's own for the file `m`: one planted
// or for another file leaves the name to whoever owns it.
bool journal_of(const std::optional<catalog::Sidecar>& s, const core::FileManifest& m) {
  // The sign of m.size is tested before the cast, as -1 would turn into a huge unsigned size. All
  // four values must agree, for the journal's record of chunks means nothing under another size,
  // chunk layout or root hash.
  return s && m.size >= 0 && s->size == static_cast<uint64_t>(m.size) &&
         s->chunk_count == static_cast<uint64_t>(m.chunk_count) &&
         s->chunk_size == static_cast<uint64_t>(m.chunk_size) && s->root_hash == m.root_hash;
}

// Something stands at the partial name of `p` that this user may not write into: a link, a
// folder, another user's file or a file with another name.
bool partial_planted(const fs::path& p) {
  auto st = platform::file_info(add_suffix(p, kPartialSuffix), FollowLinks::No);
  return st && !platform::own_single_file(*st);
}

// A journal beside the path that belongs to another file than `m` (or to any file when m is
// null) while its partial file is there: that unfinished download owns the name.
bool foreign_unfinished(const fs::path& p, const core::FileManifest* m) {
  auto part = platform::file_info(add_suffix(p, kPartialSuffix), FollowLinks::No);
  // A journal without its partial holds no data worth keeping, so it does not reserve the name.
  if (!part) return false;
  const fs::path jp = add_suffix(p, kJournalSuffix);
  if (!platform::file_info(jp, FollowLinks::No)) return false;
  if (!m) return true;
  // A journal that gives no readable sidecar also counts as foreign: ownership cannot be shown, so
  // the name is left alone.
  return !journal_of(catalog::read_own_sidecar(jp), *m);
}

// Repeats a failed rename with pauses of 50, 100, 200, 400 and 800 ms, then 1000 ms each time,
// until the budget would be passed. The first try is made even with a budget of zero.
Result<void> rename_with_retry(const FolderFd& from_dir, const std::string& from, const FolderFd& to_dir,
                               const std::string& to, Replace replace, std::chrono::milliseconds budget) {
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds pause{50};
  for (;;) {
    auto r = from_dir.rename(from, to_dir, to, replace);
    if (r) return r;
    if (replace == Replace::No && r.error().kind == ErrorKind::InvalidInput) {
      // A file system without no-replace renames: look first, then rename.
      auto there = to_dir.stat(to);
      if (there && *there) return fail(ErrorKind::AlreadyExists, "File exists");
      r = from_dir.rename(from, to_dir, to, Replace::Yes);
      if (r) return r;
    }
    const ErrorKind k = r.error().kind;
    // These answers will not change by waiting: the source is missing, or the target name is
    // taken. They go straight back so that the caller can pick another name at once.
    if (k == ErrorKind::NotFound || (replace == Replace::No && k == ErrorKind::AlreadyExists)) return r;
    // The coming pause is counted in, so the sleep does not overrun the budget. With 500 ms, the
    // pauses of 50, 100 and 200 fit (350 in all), but the next 400 would not, and the last error
    // is returned.
    if (std::chrono::steady_clock::now() - start + pause > budget) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

// Makes the new directory entry durable when flushing is on. A failure is only logged, because the
// file already stands under its final name by then.
void sync_folder_if_enabled(const FolderFd& dir, const fs::path& dest) {
  if (!catalog::fsync_enabled()) return;
  if (auto r = dir.sync(); !r)
    diag::linef("[recv] could not flush the folder of %s: %s", dest.string().c_str(), r.error().text.c_str());
}

Error not_reserved() { return Error(ErrorKind::Other, "destination was not reserved"); }

Error link_refusal(const fs::path& p) {
  return Error(ErrorKind::InvalidInput, "refusing to follow a symlink in the destination: " + p.string());
}

Error not_own_refusal(const std::string& partial) {
  return Error(ErrorKind::InvalidInput, partial + " is not this user's own file with a single name — not used");
}

// A new partial file beside D in its folder: whatever stands at its name is removed first (a
// link as itself), so nothing there is ever written into.
Result<FdFile> create_partial_in(const FolderFd& dir, const fs::path& dest) {
  const std::string name = partial_name_of(dest);
  auto f = dir.create_exclusive(name);
  if (!f && f.error().kind == ErrorKind::AlreadyExists) {
    // A name that vanished between the create and this unlink is as good as removed; any other
    // failure ends the attempt with the old entry still in place.
    if (auto r = dir.unlink(name); !r && r.error().kind != ErrorKind::NotFound) return tl::unexpected(r.error());
    // Still an exclusive create: if something new appears at the name after the unlink, the call
    // fails rather than opening it.
    f = dir.create_exclusive(name);
  }
  return f;
}

// The partial file beside D in its folder as it stands, never through a link, and only when
// it is this user's own file with no other name; with `create` a missing one is made.
Result<FdFile> open_partial_in(const FolderFd& dir, const fs::path& dest, bool create) {
  const std::string name = partial_name_of(dest);
  auto f = dir.open_file(name, false);
  if (!f && create && f.error().kind == ErrorKind::NotFound) f = dir.create_exclusive(name);
  if (!f && f.error().kind == ErrorKind::FilesystemLoop) return tl::unexpected(link_refusal(add_suffix(dest, kPartialSuffix)));
  if (!f) return f;
  // Ownership and link count are read from the opened handle, not from the path, so the file that
  // was judged is the same one that is returned.
  if (!platform::own_single_file(VORNA_TRY(f->info()))) return tl::unexpected(not_own_refusal(add_suffix(dest, kPartialSuffix)));
  return f;
}

// In sync mode the partial name is the destination's own: a planted file or link there is
// removed, unread, before the journal looks at it.
Result<void> remove_planted_partial(const fs::path& root, std::span<const std::string> file, const fs::path& dest) {
  // Nothing there, or this user's own single file, is left as it is: it may be a partial from
  // which the download can go on.
  if (!partial_planted(dest)) return {};
  auto dir = VORNA_TRY(open_parent_folder(root, file));
  if (auto r = dir.unlink(partial_name_of(dest)); !r && r.error().kind != ErrorKind::NotFound)
    return fail(join_key(file) + ": " + add_suffix(dest, kPartialSuffix) +
                " is not this user's own file and could not be removed (" + r.error().text + ")");
  return {};
}

}  // namespace

std::optional<fs::path> old_versions_dir(const fs::path& folder) {
  fs::path d = folder / kOldVersionsFolder;
  // Looked at without following links, so a link with this name does not count as the versions
  // folder and is not measured through.
  auto st = platform::file_info(d, FollowLinks::No);
  if (!st || !st->is_dir()) return std::nullopt;
  return d;
}

// Walks the tree with a work list instead of recursion, so depth costs no stack. Folders that
// cannot be opened or listed are skipped without an error, which makes the totals a lower bound;
// links are neither counted nor followed.
std::pair<uint64_t, uint64_t> measure_old_versions(const fs::path& folder) {
  auto top = old_versions_dir(folder);
  if (!top) return {0, 0};
  uint64_t files = 0, bytes = 0;
  std::vector<fs::path> work{*top};
  while (!work.empty()) {
    fs::path dir = std::move(work.back());
    work.pop_back();
    auto d = FolderFd::open(dir, FollowLinks::No);
    if (!d) continue;
    auto listed = platform::Dir::open(dir, FollowLinks::No);
    if (!listed) continue;
    auto names = listed->list();
    if (!names) continue;
    for (const auto& n : names->names) {
      auto st = d->stat(n);
      if (!st || !*st || (*st)->is_symlink()) continue;
      if ((*st)->is_dir()) {
        work.push_back(dir / n);
        continue;
      }
      ++files;
      bytes += (*st)->size;
    }
  }
  return {files, bytes};
}

// ---- FolderSink ----

FolderSink::FolderSink(fs::path root, std::optional<std::string> sync_label, std::shared_ptr<SinkRecords> records,
                       SinkOptions options, transfer::ProgressHandle progress)
    : root_(std::move(root)),
      sync_label_(std::move(sync_label)),
      records_(std::move(records)),
      progress_(std::move(progress)),
      options_(options),
      claims_(std::make_shared<ClaimedNames>()),
      cache_(std::make_shared<FolderHandleCache>()),
      flushes_(std::make_shared<FolderFlushes>()) {}

// A zero byte after each component keeps the borders apart: {"ab", "c"} and {"a", "bc"} give
// different ids. The root hash goes in too, so the same path offered with other content is a
// different reservation.
std::string FolderSink::reservation_id(std::span<const std::string> file, const Hash32& root_hash) {
  crypto::Blake3 h;
  const uint8_t zero = 0;
  for (const auto& c : file) {
    h.update(std::string_view(c));
    h.update(std::span<const uint8_t>(&zero, 1));
  }
  h.update(std::span<const uint8_t>(root_hash));
  return core::hash_hex(h.finalize());
}

void FolderSink::clear_reservations() {
  {
    std::lock_guard lk(claims_->mu);
    claims_->names.clear();
    claims_->suffixed = 0;
    // Marks all earlier claims as void. A file prepared in generation 4 that is dropped after this
    // step sees 5 and leaves the name alone, as another file may have claimed it since.
    ++claims_->generation;
  }
  std::lock_guard lk(res_mu_);
  reservations_.clear();
}

// Asks everything that can make a name unusable: this session's claims, an entry on disk, another
// file's unfinished download, and a partial name that may not be written. The claims lock must be
// held, and the claim must follow before it is let go.
bool FolderSink::occupied(const fs::path& p, const core::FileManifest* manifest) const {
  return claims_->conflicts(p.string()) || exists_nofollow(p) || foreign_unfinished(p, manifest) || partial_planted(p);
}

// Tries "name (1)", "name (2)" and so on up to kMaxCollisions, and claims the first free one
// before returning. The caller holds the claims lock, so no other file can get the same number.
Result<fs::path> FolderSink::pick_collision(const fs::path& candidate, const core::FileManifest* manifest) {
  const std::string name = candidate.filename().string();
  const fs::path parent = candidate.parent_path();
  for (uint32_t n = 1; n <= kMaxCollisions; ++n) {
    fs::path p = parent / collision_name(name, n);
    if (!occupied(p, manifest)) {
      claims_->claim(p.string());
      return p;
    }
  }
  return fail("too many name collisions in the destination folder");
}

Result<void> FolderSink::reserve(std::span<const std::string> file, const core::FileManifest& manifest) {
  const std::string key = join_key(file);
  const std::string id = reservation_id(file, manifest.root_hash);
  {
    std::lock_guard lk(res_mu_);
    // A repeated call for the same path and content keeps the earlier choice while its partial
    // exists, so a resumed download goes on in the same file. Outside sync mode the final name
    // must also still be free.
    auto it = reservations_.find(key);
    if (it != reservations_.end() && it->second.id == id &&
        platform::file_info(add_suffix(it->second.dest, kPartialSuffix), FollowLinks::No) &&
        (sync_mode() || !exists_nofollow(it->second.dest)))
      return {};
  }
  // The receiver's own working names are never taken from a sender, on any road.
  VORNA_TRY(refuse_working_names(file));
  fs::path chosen;
  uint64_t gen = 0;
  if (!sync_mode()) {
    std::lock_guard lk(claims_->mu);
    auto cand = VORNA_TRY(destination_path_for(root_, key));
    // Read before anything is claimed below; afterwards the candidate would always look taken, and
    // the cause of a collision could no longer be told.
    const bool was_claimed = claims_->claimed(cand.string());
    if (occupied(cand, &manifest)) {
      chosen = VORNA_TRY(pick_collision(cand, &manifest));
    } else {
      claims_->claim(cand.string());
      chosen = cand;
    }
    // Taken under the same lock as the claim, so the stored generation is the one in which the
    // name was claimed; delete_partial relies on that.
    gen = claims_->generation;
    std::lock_guard ck(changes_mu_);
    auto st = platform::file_info(cand, FollowLinks::No);
    // A name change is noted only when a regular file from outside this session holds the wanted
    // name. Two files of one session that clash are renamed without a note, and an older note for
    // this key is dropped.
    if (!was_claimed && chosen != cand && st && st->is_regular()) name_changes_[key] = cand.string();
    else name_changes_.erase(key);
  } else {
    std::lock_guard lk(claims_->mu);
    auto cand = VORNA_TRY(destination_path_for(root_, key));
    // Sync mode never falls back to a numbered name, so whatever stands at the exact path decides:
    // a regular file may be replaced later, a link or a folder ends the reservation here.
    if (auto st = platform::file_info(cand, FollowLinks::No); st) {
      if (st->is_symlink()) return fail(key + ": a link is at this path in the destination — not replaced");
      if (st->is_dir()) return fail(key + ": a folder is at this path in the destination — not replaced");
    }
    if (claims_->conflicts(cand.string()) || !claims_->claim(cand.string()))
      return fail(key + ": the sender offered two files for this path — only the first is taken");
    if (auto r = remove_planted_partial(root_, file, cand); !r) {
      // Without giving the claim back, a retry of this file would be turned away as a second offer
      // for the same path.
      claims_->release(cand.string());
      return r;
    }
    chosen = cand;
    gen = claims_->generation;
  }
  std::lock_guard lk(res_mu_);
  reservations_[key] = Held{chosen, id, gen};
  return {};
}

// Hands out a copy, so callers do their file work without res_mu_. The copy can go stale
// meanwhile, which is why later steps compare dest or generation before they erase anything.
Result<FolderSink::Held> FolderSink::held(std::span<const std::string> file) const {
  std::lock_guard lk(res_mu_);
  auto it = reservations_.find(join_key(file));
  if (it == reservations_.end()) return tl::unexpected(not_reserved());
  return it->second;
}

void FolderSink::set_dest(const std::string& key, const fs::path& dest) {
  std::lock_guard lk(res_mu_);
  auto it = reservations_.find(key);
  if (it != reservations_.end()) it->second.dest = dest;
}

// Starts from nothing: a partial already at the name is removed and a new empty one is made. Use
// reopen_partial to keep the bytes received so far.
Result<FdFile> FolderSink::open_partial(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  return create_partial_in(dir, h.dest);
}

// Keeps the bytes of an existing partial and makes an empty one if it is missing, as a resumed
// download needs.
Result<FdFile> FolderSink::reopen_partial(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  return open_partial_in(dir, h.dest, true);
}

// Unlike reopen_partial, a missing partial is an error here and nothing is created.
Result<FdFile> FolderSink::open_existing_partial(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  return open_partial_in(dir, h.dest, false);
}

Result<void> FolderSink::rename_retry(const FolderFd& from_dir, const std::string& from, const FolderFd& to_dir,
                                      const std::string& to, Replace replace) const {
  return rename_with_retry(from_dir, from, to_dir, to, replace, options_.rename_budget);
}

Result<fs::path> FolderSink::publish(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  return sync_mode() ? publish_sync(file, std::move(h)) : publish_plain(file, std::move(h));
}

// Renames the partial to the reserved name without ever replacing what is there. If the name was
// taken meanwhile, a new one is picked and the rename repeated, with nine tries in all.
Result<fs::path> FolderSink::publish_plain(std::span<const std::string> file, Held h) {
  const std::string key = join_key(file);
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  const std::string partial = h.dest.filename().string() + std::string(kPartialSuffix);
  for (int attempt = 0;; ++attempt) {
    auto r = rename_retry(dir, partial, dir, h.dest.filename().string(), Replace::No);
    if (r) break;
    if (r.error().kind != ErrorKind::AlreadyExists || attempt >= 8) return tl::unexpected(r.error());
    // Something appeared at the destination since it was reserved: it stays, this file takes
    // another name.
    fs::path next;
    {
      std::lock_guard lk(claims_->mu);
      // No manifest is passed, so any journal with a partial beside the new name counts as another
      // file's download.
      next = VORNA_TRY(pick_collision(h.dest, nullptr));
      std::lock_guard ck(changes_mu_);
      auto st = platform::file_info(h.dest, FollowLinks::No);
      // The first refused name is kept through several rounds, since the note should show what the
      // file would have been called at the start.
      if (!name_changes_.contains(key) && st && st->is_regular()) name_changes_[key] = h.dest.string();
    }
    h.dest = next;
    set_dest(key, next);
    // The partial keeps its first name; only the final name changes.
  }
  sync_folder_if_enabled(dir, h.dest);
  // Done after the rename and by the final name; this catches the times that apply_mtime did not
  // set on the open file.
  apply_remembered_mtime(key, dir, h.dest.filename().string(), h.dest);
  {
    std::lock_guard ck(changes_mu_);
    auto it = name_changes_.find(key);
    if (it != name_changes_.end()) {
      if (records_) records_->add_name_change({key, it->second, h.dest.string()});
      name_changes_.erase(it);
    }
  }
  // The published file holds its name now; its claim stays for the session's later files.
  {
    std::lock_guard lk(res_mu_);
    auto it = reservations_.find(key);
    // Erased only if it still points at the name just published; a reservation made anew for this
    // key in the meantime stays.
    if (it != reservations_.end() && it->second.dest == h.dest) reservations_.erase(it);
  }
  return h.dest;
}

// Replaces in two renames: the present file goes to the old-versions folder, then the partial
// takes its name. Between the two the path is empty for a moment, and if the second fails the old
// file is moved back.
Result<fs::path> FolderSink::publish_sync(std::span<const std::string> file, Held h) {
  const std::string key = join_key(file);
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  const std::string leaf = h.dest.filename().string();
  const std::string partial = leaf + std::string(kPartialSuffix);
  auto st = VORNA_TRY(dir.stat(leaf));
  std::optional<FolderFd> odir;
  std::string oleaf;
  fs::path opath;
  if (st) {
    if (!st->is_regular())
      return fail(ErrorKind::Other, h.dest.string() + ": no longer a plain file — not replaced");
    // The old file keeps its relative path below the versions folder and the label, so sync_label_
    // must be set here; publish comes this way in sync mode only.
    Components ocomps{std::string(kOldVersionsFolder), *sync_label_};
    ocomps.insert(ocomps.end(), file.begin(), file.end());
    auto walked = walk_destination(root_, ocomps, false);
    if (!walked) return fail(ErrorKind::Other, walked.error().text);
    auto od = VORNA_TRY(open_parent_folder(root_, ocomps));
    for (uint64_t n = 1;; ++n) {
      // The first kept version has the plain name, later ones a number from 2 on: "a.txt",
      // "a.txt.2", "a.txt.3".
      oleaf = n == 1 ? file.back() : file.back() + "." + std::to_string(n);
      auto there = VORNA_TRY(od.stat(oleaf));
      if (there) continue;
      auto moved = rename_retry(dir, leaf, od, oleaf, Replace::No);
      if (moved) break;
      // The name was free at the stat but taken by the time of the rename: the loop goes on to the
      // next number, so no kept version is overwritten.
      if (moved.error().kind != ErrorKind::AlreadyExists) return tl::unexpected(moved.error());
    }
    opath = walked->parent_path() / oleaf;
    odir = std::move(od);
  }
  auto placed = rename_retry(dir, partial, dir, leaf, Replace::Yes);
  if (!placed) {
    // Put back without replacing, in case something new has appeared at the path. Its own result
    // is ignored because the caller needs the error of the failed publish.
    if (odir) (void)odir->rename(oleaf, dir, leaf, Replace::No);
    return tl::unexpected(placed.error());
  }
  sync_folder_if_enabled(dir, h.dest);
  if (odir) {
    {
      // Recorded only after the new file is in place, so a publish that was rolled back leaves no
      // entry for a version that has been moved home again.
      std::lock_guard lk(kept_mu_);
      kept_.emplace_back(key, opath);
    }
    if (progress_) {
      if (auto folder = old_version_path()) progress_->note_old_version(folder->string());
    }
  }
  apply_remembered_mtime(key, dir, leaf, h.dest);
  return h.dest;
}

void FolderSink::apply_remembered_mtime(const std::string& key, const FolderFd& dir, const std::string& leaf,
                                        const fs::path& dest) {
  int64_t ms = 0;
  {
    std::lock_guard lk(mtime_mu_);
    auto it = mtimes_.find(key);
    if (it == mtimes_.end()) return;
    ms = it->second;
    // Taken out before the attempt, so the time is tried once here and cannot reach a later file
    // of the same path. The lock ends before the file is opened.
    mtimes_.erase(it);
  }
  if (ms <= 0) return;
  auto f = dir.open_file(leaf, false);
  Result<void> r = f ? f->set_mtime(file_time_of_ms(ms)) : Result<void>(tl::unexpected(f.error()));
  if (!r) diag::linef("[recv] could not set the modification time of %s: %s", dest.string().c_str(), r.error().text.c_str());
}

Result<void> FolderSink::delete_partial(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  auto r = dir.unlink(h.dest.filename().string() + std::string(kPartialSuffix));
  // A partial that is already gone counts as deleted, so the reservation and the claim below are
  // still released.
  if (!r && r.error().kind != ErrorKind::NotFound) return r;
  // The file is given up: its name is free again for a retry.
  const std::string key = join_key(file);
  {
    std::lock_guard lk(res_mu_);
    auto it = reservations_.find(key);
    if (it != reservations_.end() && it->second.dest == h.dest) reservations_.erase(it);
  }
  std::lock_guard lk(claims_->mu);
  // After clear_reservations the same text may be claimed by another file; the stored generation
  // shows whether this claim is still ours to release.
  if (claims_->generation == h.generation) claims_->release(h.dest.string());
  return {};
}

Result<catalog::ResumeJournalPtr> FolderSink::load_journal(std::span<const std::string> file,
                                                           const core::FileManifest& manifest) {
  auto h = VORNA_TRY(held(file));
  // The journal lives beside the partial file and, as it, is reached only through its folder
  // opened from DEST without following links.
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  return catalog::open_resume_journal_in(std::make_shared<const FolderFd>(std::move(dir)), h.dest, manifest);
}

// For a single question: the folder opened for it is dropped afterwards. A caller with many files
// should pass its own SavedLook.
std::optional<fs::path> FolderSink::already_saved(std::span<const std::string> file,
                                                  const core::FileManifest& manifest) const {
  SavedLook look;
  return already_saved(file, manifest, look);
}

// Tells whether the exact path already holds the offered content, so that it need not be received
// again. Any doubt, such as an unreadable folder, a read error or a file that changes meanwhile,
// gives an empty answer and not an error.
std::optional<fs::path> FolderSink::already_saved(std::span<const std::string> file, const core::FileManifest& manifest,
                                                  SavedLook& look) const {
  if (sync_mode() || file.empty() || manifest.pending || manifest.size < 0) return std::nullopt;
  if (!refuse_working_names(file)) return std::nullopt;
  const auto parent = file.first(file.size() - 1);
  // Neighbouring files mostly share a folder, so the last one opened is kept in look. A folder
  // that failed to open is remembered as well and is not tried again for each of its files.
  if (!look.parent || !std::ranges::equal(parent, *look.parent)) {
    look.parent.emplace(parent.begin(), parent.end());
    auto opened = open_parent_folder(root_, file);
    look.dir = opened ? std::optional<FolderFd>(std::move(*opened)) : std::nullopt;
  }
  if (!look.dir) return std::nullopt;
  const FolderFd* dir = &*look.dir;
  auto st = dir->stat(file.back());
  // The size is compared first because it costs one stat, while the hash has to read the whole
  // file.
  if (!st || !*st || !(*st)->is_regular() || (*st)->size != static_cast<uint64_t>(manifest.size)) return std::nullopt;
  auto f = dir->open_read(file.back());
  if (!f) return std::nullopt;
  crypto::Blake3 hasher;
  uint64_t done = 0;
  // At most 1 MiB, and at least one byte: for an empty file the read then has room to show that
  // content has been added since the stat.
  std::vector<uint8_t> buf(std::clamp<uint64_t>(static_cast<uint64_t>(manifest.size), 1, 1u << 20));
  for (;;) {
    auto n = f->read_at(done, buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    hasher.update(std::span<const uint8_t>(buf.data(), *n));
    done += *n;
    if (done > static_cast<uint64_t>(manifest.size)) return std::nullopt;  // grew meanwhile
  }
  if (done != static_cast<uint64_t>(manifest.size) || !crypto::ct_equal(hasher.finalize(), manifest.root_hash))
    return std::nullopt;
  fs::path p = root_;
  for (const auto& c : file) p /= c;
  return p;
}

std::optional<std::pair<fs::path, bool>> FolderSink::sync_destination(std::span<const std::string> file) const {
  if (!sync_mode()) return std::nullopt;
  auto h = held(file);
  if (!h) return std::nullopt;
  return std::make_pair(h->dest, true);
}

// Sync mode remembers the time whatever the environment says. A second call for the same path
// replaces the first value, and values of zero or less are stored but never applied.
void FolderSink::remember_mtime(std::span<const std::string> file, int64_t ms) {
  if (!sync_mode() && !keep_mtime_enabled()) return;
  std::lock_guard lk(mtime_mu_);
  mtimes_[join_key(file)] = ms;
}

void FolderSink::apply_mtime(std::span<const std::string> file, const FdFile& open) {
  const std::string key = join_key(file);
  int64_t ms = 0;
  {
    std::lock_guard lk(mtime_mu_);
    auto it = mtimes_.find(key);
    if (it == mtimes_.end() || it->second <= 0) return;
    ms = it->second;
  }
  if (open.set_mtime(file_time_of_ms(ms))) {
    std::lock_guard lk(mtime_mu_);
    // Forgotten only once it was set. After a failure the entry stays, and publish tries again by
    // the final name.
    mtimes_.erase(key);
  }
}

Result<std::pair<fs::path, fs::path>> FolderSink::partial_path(std::span<const std::string> file) const {
  auto h = VORNA_TRY(held(file));
  return std::make_pair(fs::path(add_suffix(h.dest, kPartialSuffix)), fs::path(add_suffix(h.dest, kJournalSuffix)));
}

// One bad path does not stop the others: each failure adds a line of text and the loop goes on. An
// empty result therefore means that nothing failed, or that the sink is frozen and nothing was
// tried.
std::vector<std::string> FolderSink::create_empty_dirs(std::span<const std::string> rel_paths) {
  std::vector<std::string> problems;
  if (frozen()) return problems;
  for (const auto& text : rel_paths) {
    auto comps = core::validate_rel_path(text);
    if (!comps) {
      problems.push_back(text + ": invalid path");
      continue;
    }
    if (auto r = refuse_working_names(*comps); !r) {
      problems.push_back(text + ": " + r.error().text);
      continue;
    }
    if (auto r = walk_destination(root_, *comps, true); !r) problems.push_back(text + ": " + r.error().text);
  }
  return problems;
}

Result<Hash32> FolderSink::hash_file(std::span<const std::string> file, const core::FileManifest& manifest,
                                     const std::function<void(uint64_t)>& progress) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  auto f = VORNA_TRY(open_partial_in(dir, h.dest, false));
  // The size comes from the open handle that is also read below, so both describe the same file
  // even if the name is changed meanwhile.
  auto info = VORNA_TRY(f.info());
  return core::hash_partial_file(
      add_suffix(h.dest, kPartialSuffix), [&f](uint64_t at, std::span<uint8_t> out) { return f.read_at(at, out); },
      info.size, manifest, progress);
}

Result<Hash32> FolderSink::hash_file_mapped(std::span<const std::string> file) {
  auto h = VORNA_TRY(held(file));
  auto dir = VORNA_TRY(open_parent_folder(root_, file));
  auto f = VORNA_TRY(open_partial_in(dir, h.dest, false));
  return core::hash_partial_file_mapped(f);
}


Result<std::optional<Hash32>> FolderSink::read_back_root(std::span<const std::string> file,
                                                         const core::FileManifest& manifest,
                                                         const PositionalReader& reader) {
  auto h = VORNA_TRY(held(file));
  const uint64_t size = manifest.size > 0 ? static_cast<uint64_t>(manifest.size) : 0;
  auto st = platform::file_info(add_suffix(h.dest, kPartialSuffix), FollowLinks::No);
  // An empty optional means that there is nothing to compare, as the partial is missing or has the
  // wrong length; errors are left for a failed reservation or read.
  if (!st || !st->is_regular() || st->size != size) return std::optional<Hash32>();
  std::vector<uint8_t> buf(std::min<uint64_t>(64u << 10, size + 1));
  crypto::Blake3 hasher;
  uint64_t done = 0;
  for (;;) {
    // Asks for one byte more than should remain, so extra content is read and changes the hash.
    // For 100,000 bytes the requests are 65,536, then 34,465 (which brings 34,464), then 1, which
    // brings none and ends the loop.
    const uint64_t ask = std::min<uint64_t>(buf.size(), size - std::min(size, done) + 1);
    auto n = VORNA_TRY(reader(done, std::span<uint8_t>(buf.data(), ask)));
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(buf.data(), n));
    done += n;
  }
  return std::optional<Hash32>(hasher.finalize());
}

std::optional<fs::path> FolderSink::old_version_path() const {
  if (!sync_label_) return std::nullopt;
  return root_ / kOldVersionsFolder / *sync_label_;
}

std::vector<std::pair<std::string, fs::path>> FolderSink::kept_versions() const {
  std::lock_guard lk(kept_mu_);
  return kept_;
}

// ---- the direct road ----

namespace {

std::shared_ptr<FolderHandle> wrap_folder(FolderFd fd, fs::path path) {
  auto h = std::make_shared<FolderHandle>();
  h->fd = std::move(fd);
  const fs::path probe = path / "x";
  if (auto r = refuse_own_folder(probe); !r) h->own_refusal = r.error().text;
  h->key_prefix = partial_key(probe);
  // Drops the "x" again: "/d/x" becomes "/d/". The prefix plus a partial name then equals
  // partial_key of the full path, so both roads meet on the same key in PartialsInUse.
  h->key_prefix.pop_back();
  h->path = std::move(path);
  return h;
}

// The text for a folder of the path that cannot be opened.
std::string subfolder_error_text(const FolderFd& parent, const std::string& name, const fs::path& so_far,
                                 const Error& e) {
  auto st = parent.stat(name);
  if (st && *st) {
    if ((*st)->is_symlink()) return "bad_manifest: refusing to follow a symlink in the destination: " + name;
    if (!(*st)->is_dir()) return "bad_manifest: destination component exists and is not a directory: " + name;
  }
  return "open dir " + so_far.string() + ": " + e.text;
}

}  // namespace

// Finds or opens the folder for a path and keeps recently used ones open, newest first. The cache
// lock is held for the whole walk, so two threads do not open or make the same folder side by
// side.
Result<std::shared_ptr<FolderHandle>> FolderSink::folder_for(std::span<const std::string> dirs, bool& not_applicable) {
  not_applicable = false;
  std::lock_guard lk(cache_->mu);
  if (!cache_->root) {
    // The root itself may be reached through a link, since it is the chosen destination; the
    // folders below it are opened one by one, each relative to its parent.
    auto fd = FolderFd::open(root_, FollowLinks::Yes);
    if (!fd) {
      std::error_code ec;
      fs::create_directories(root_, ec);
      fd = FolderFd::open(root_, FollowLinks::Yes);
      if (!fd) return fail(fd.error().kind, "create dest dir: " + fd.error().text);
    }
    cache_->root = wrap_folder(std::move(*fd), root_);
  }
  if (dirs.empty()) return cache_->root;
  for (auto it = cache_->entries.begin(); it != cache_->entries.end(); ++it) {
    if (std::equal(it->first.begin(), it->first.end(), dirs.begin(), dirs.end())) {
      cache_->entries.splice(cache_->entries.begin(), cache_->entries, it);
      return cache_->entries.front().second;
    }
  }
  fs::path so_far = root_;
  std::optional<FolderFd> cur;
  for (const auto& name : dirs) {
    const FolderFd& parent = cur ? *cur : cache_->root->fd;
    so_far /= name;
    auto sub = parent.open_sub(name);
    if (!sub && sub.error().kind == ErrorKind::NotFound) {
      auto made = parent.make_sub(name);
      // Someone else may have made the folder between the failed open and this call; that is fine,
      // and the open below decides whether it can be used.
      if (!made && made.error().kind != ErrorKind::AlreadyExists)
        return fail(made.error().kind, "create dir " + so_far.string() + ": " + made.error().text);
      sub = parent.open_sub(name);
    }
    if (!sub) return fail(sub.error().kind, subfolder_error_text(parent, name, so_far, sub.error()));
    cur = std::move(*sub);
  }
  auto h = wrap_folder(std::move(*cur), so_far);
  // Entries beyond kFolderCacheSize fall off the far end. The handles are shared, so a
  // PreparedFile that still uses a dropped folder keeps it open.
  cache_->entries.emplace_front(Components(dirs.begin(), dirs.end()), h);
  while (cache_->entries.size() > kFolderCacheSize) cache_->entries.pop_back();
  return h;
}

void FolderSink::release_cached_folders() {
  std::lock_guard lk(cache_->mu);
  cache_->clear();
}

Result<std::unique_ptr<PreparedFile>> FolderSink::prepare_file(std::span<const std::string> file,
                                                               const core::FileManifest& manifest, int64_t mtime_ms) {
  // A null pointer is not an error: it says that the direct road does not take this file, because
  // of sync mode, its size or its name. Refusals come back as errors instead.
  if (sync_mode() || manifest.size > kDirectMaxSize || file.empty()) return std::unique_ptr<PreparedFile>();
  VORNA_TRY(refuse_working_names(file));
  for (const auto& c : file)
    if (!is_plain_name(c)) return std::unique_ptr<PreparedFile>();
  bool na = false;
  auto folder = VORNA_TRY(folder_for(file.first(file.size() - 1), na));
  if (na) return std::unique_ptr<PreparedFile>();
  if (!folder->own_refusal.empty()) return fail(folder->own_refusal);

  const std::string key = join_key(file);
  const fs::path first = folder->path / file.back();
  std::unique_ptr<PreparedFile> p(new PreparedFile());
  {
    // What stands on disk at the name is answered later by the create and the rename, which
    // never replace anything; here only the names of this session count.
    std::lock_guard lk(claims_->mu);
    const std::string first_text = first.string();
    // Must be read before the claim below, or the file would take its own claim for that of an
    // earlier file and never report a name change.
    p->first_claimed_before_ = claims_->claimed(first_text);
    if (claims_->conflicts(first_text)) {
      p->final_path_ = VORNA_TRY(pick_collision(first, &manifest));
      p->final_name_ = p->final_path_.filename().string();
      if (!p->first_claimed_before_) {
        auto st = folder->fd.stat(file.back());
        if (st && *st && (*st)->is_regular()) p->first_choice_ = first.string();
      }
    } else {
      claims_->claim(first_text);
      p->final_path_ = first;
      p->final_name_ = file.back();
    }
    p->claim_generation_ = claims_->generation;
  }
  p->first_name_ = file.back();
  // The four values by which journal_of tells this file's journal from another's; they are kept
  // because the manifest is not at hand in create and next_free_name.
  p->shape_.size = manifest.size;
  p->shape_.chunk_size = manifest.chunk_size;
  p->shape_.chunk_count = manifest.chunk_count;
  p->shape_.root_hash = manifest.root_hash;
  p->partial_name_ = p->final_name_ + std::string(kPartialSuffix);
  p->folder_ = std::move(folder);
  p->rel_key_ = key;
  p->expected_size_ = manifest.size > 0 ? static_cast<uint64_t>(manifest.size) : 0;
  p->claims_ = claims_;
  p->cache_ = cache_;
  p->flushes_ = flushes_;
  p->records_ = records_;
  p->options_ = options_;
  // A time that is missing or not positive leaves pending_mtime_ empty, and the file keeps the
  // time of its writing.
  if (keep_mtime_enabled() && mtime_ms > 0) p->pending_mtime_ = file_time_of_ms(mtime_ms);
  return p;
}

PreparedFile::~PreparedFile() {
  if (!published_) {
    // Only a partial that this object made is removed. An unnamed file has no name to unlink and
    // is gone when the handle closes.
    if (file_.is_open() && created_ && !unnamed_) (void)folder_->fd.unlink(partial_name_);
    (void)file_.close();
    if (claims_) {
      std::lock_guard lk(claims_->mu);
      // A file that was not published gives its name back, but only within the generation of its
      // claim; a published one keeps the claim for the rest of the session.
      if (claims_->generation == claim_generation_) claims_->release(final_path_.string());
    }
  }
  // Released last, after the unlink: a writer waiting for this partial name could otherwise create
  // its file just before the unlink removes it.
  in_use_.release();
}

namespace {

// A journal beside the partial `partial` in `dir` that belongs to another file than `m`: that
// unfinished download owns the name. Looked at relative to the open folder.
bool foreign_journal_in(const FolderFd& dir, const std::string& partial, const core::FileManifest& m) {
  const std::string jn = partial + "-resume";
  auto jst = dir.stat(jn);
  if (!jst || !*jst) return false;
  return !journal_of(catalog::read_own_sidecar(dir, jn), m);
}

}  // namespace

Result<std::string> PreparedFile::next_free_name() {
  const fs::path parent = final_path_.parent_path();
  for (uint32_t n = 1; n <= kMaxCollisions; ++n) {
    // The number always goes on the first name, so a file that has to move twice becomes "a
    // (2).txt" and not "a (1) (1).txt". The caller holds the claims lock.
    std::string name = collision_name(first_name_, n);
    const fs::path p = parent / name;
    if (claims_->conflicts(p.string())) continue;
    if (folder_->fd.stat(name).value_or(std::nullopt)) continue;
    const std::string partial = name + std::string(kPartialSuffix);
    // A partial already beside the new name does not rule it out if it is this user's own and no
    // foreign journal claims it; create() clears such a leftover away.
    if (auto st = folder_->fd.stat(partial).value_or(std::nullopt);
        st && (!platform::own_single_file(*st) || foreign_journal_in(folder_->fd, partial, shape_)))
      continue;
    claims_->claim(p.string());
    return name;
  }
  return fail("too many name collisions in the destination folder");
}

// Under the claims lock: the file goes by `name` from now on. A plain file at the first choice
// makes it a name change.
void PreparedFile::take_name(const std::string& name) {
  // Set once at most: a later move keeps the name first wanted, and a name held by this session's
  // own files is not reported.
  if (!first_choice_ && !first_claimed_before_) {
    auto st = folder_->fd.stat(first_name_);
    if (st && *st && (*st)->is_regular()) first_choice_ = (final_path_.parent_path() / first_name_).string();
  }
  // The new name was claimed just before by next_free_name, so the old one can go. The claim now
  // held belongs to the current generation, which is why the number is renewed even when the old
  // claim was void.
  if (claims_->generation == claim_generation_) claims_->release(final_path_.string());
  claim_generation_ = claims_->generation;
  final_path_ = final_path_.parent_path() / name;
  final_name_ = name;
}

Result<void> PreparedFile::remove_stale() {
  // The journal goes first. If the work stops in between, what is left is a partial without a
  // journal, which nobody takes for an unfinished download, and not a journal without its data.
  for (const std::string& name : {partial_name_ + "-resume", partial_name_}) {
    auto r = folder_->fd.unlink(name);
    if (!r && r.error().kind != ErrorKind::NotFound) return r;
  }
  return {};
}

void PreparedFile::forget_folders_if_gone(const Error& e) {
  // The folder is gone: a later file makes it again.
  if (e.kind != ErrorKind::NotFound) return;
  std::lock_guard lk(cache_->mu);
  // The cached handles may point to deleted folders; once they are dropped, folder_for walks the
  // path again and makes what is missing.
  cache_->clear();
}

bool PreparedFile::unnamed_applies() {
  if (!folder_->unnamed) return false;
  // A partial of this name left here is dealt with on the named road. One look per file: a
  // listing of the folder per batch grows with the folder and holds up the batch's threads.
  auto st = folder_->fd.stat(partial_name_);
  // A stat that fails also answers false, which sends the file down the named road, where the
  // create reports the real error.
  return st && !*st;
}

Result<void> PreparedFile::create() {
  // One folder operation per file (the link that publishes it) instead of a create and a rename.
  if (unnamed_applies()) {
    auto f = folder_->fd.create_unnamed();
    if (f) {
      file_ = std::move(*f);
      created_ = true;
      unnamed_ = true;
      return {};
    }
    if (f.error().kind != ErrorKind::Unsupported) {
      forget_folders_if_gone(f.error());
      return tl::unexpected(f.error());
    }
    // Remembered on the shared folder handle, so later files in this folder skip an attempt that
    // the file system does not support.
    folder_->unnamed = false;
  }
  for (int attempt = 0;; ++attempt) {
    // Taken before the name is touched, so two writers never work on one partial. After a change
    // of name the old hold is gone, and the wait for the new one happens here, when the claims
    // lock is no longer held.
    if (!in_use_.held()) in_use_ = PartialsInUse::acquire(folder_->key_prefix + partial_name_);
    auto f = folder_->fd.create_exclusive(partial_name_);
    if (!f && f.error().kind == ErrorKind::AlreadyExists) {
      auto st = folder_->fd.stat(partial_name_);
      // A folder cannot be unlinked like a stale file, and an entry that cannot be examined is not
      // touched: the error of the create stands.
      if (!st || !*st || (*st)->is_dir()) return tl::unexpected(f.error());
      const bool planted = !platform::own_single_file(**st);
      if (attempt < 8 && (planted || foreign_journal_in(folder_->fd, partial_name_, shape_))) {
        // A planted file or link, or another file's unfinished download: it keeps its name,
        // this file takes another.
        std::lock_guard lk(claims_->mu);
        auto name = VORNA_TRY(next_free_name());
        take_name(name);
        partial_name_ = final_name_ + std::string(kPartialSuffix);
        in_use_.release();
        continue;
      }
      if ((*st)->is_symlink()) return tl::unexpected(link_refusal(add_suffix(final_path_, kPartialSuffix)));
      if (planted) return tl::unexpected(not_own_refusal(add_suffix(final_path_, kPartialSuffix)));
      // This file is written in one go, so the bytes of an own leftover partial are of no use: it
      // is removed with its journal and the create is repeated.
      VORNA_TRY(remove_stale());
      f = folder_->fd.create_exclusive(partial_name_);
    }
    if (!f) {
      forget_folders_if_gone(f.error());
      return tl::unexpected(f.error());
    }
    file_ = std::move(*f);
    created_ = true;
    return {};
  }
}

Result<void> PreparedFile::write_all(std::span<const uint8_t> bytes) {
  if (!file_.is_open()) return fail(ErrorKind::Other, "internal: the file is not open");
  return file_.write_at(0, bytes);
}

void PreparedFile::finish() {
  // Set before publishing where possible, so the file appears with its time already right. On
  // failure the value stays pending and publish tries again.
  if (pending_mtime_ && file_.is_open() && file_.set_mtime(*pending_mtime_)) pending_mtime_.reset();
}

Result<void> PreparedFile::flush() {
  if (!file_.is_open()) return fail(ErrorKind::Other, "internal: the file is not open");
  return file_.sync();
}

Result<Hash32> PreparedFile::read_back_root(std::span<const uint8_t> written, const Hash32& hash) {
  if (!file_.is_open()) return fail(ErrorKind::Other, "internal: the file is not open");
  // One buffer per thread that keeps its memory between files, so checking many small files does
  // not allocate each time.
  thread_local std::vector<uint8_t> buf;
  buf.resize(expected_size_ + 1);
  // One byte more than expected shows a longer file; a read that ends exactly at the expected
  // size is taken as the end of the file, without a further read to see nothing more.
  size_t n = 0;
  while (n < buf.size()) {
    const size_t got = VORNA_TRY(file_.read_some(n, std::span<uint8_t>(buf).subspan(n)));
    if (got == 0) break;
    n += got;
    if (n == expected_size_) break;
  }
  std::span<const uint8_t> data(buf.data(), n);
  // If the bytes read equal those written, the hash given for them holds and need not be computed
  // again; hash must therefore be the digest of written. Otherwise the digest of what was really
  // read is returned, so the caller sees the difference.
  if (std::equal(data.begin(), data.end(), written.begin(), written.end())) return hash;
  return crypto::blake3(data);
}

// Gives the file its final name, by a link for an unnamed file and by a rename for a partial, and
// never replaces an entry. Each taken name leads to another pick, with nine tries at most.
Result<fs::path> PreparedFile::publish(FolderFlush flush) {
  if (!file_.is_open()) return fail(ErrorKind::Other, "internal: the file is not open");
  for (int attempt = 0;; ++attempt) {
    auto r = unnamed_ ? folder_->fd.link_unnamed(file_, final_name_)
                      : rename_with_retry(folder_->fd, partial_name_, folder_->fd, final_name_, Replace::No,
                                          options_.rename_budget);
    if (r) break;
    if (unnamed_) forget_folders_if_gone(r.error());
    if (r.error().kind != ErrorKind::AlreadyExists || attempt >= 8) return tl::unexpected(r.error());
    // Something stands at the final name: it stays, the file takes another name.
    std::lock_guard lk(claims_->mu);
    auto name = VORNA_TRY(next_free_name());
    take_name(name);
  }
  // Set as soon as the name exists: from here on the destructor must neither unlink nor release
  // the claim, whatever happens in the steps below.
  published_ = true;
  if (flush == FolderFlush::Now) {
    sync_folder_if_enabled(folder_->fd, final_path_);
  } else if (catalog::fsync_enabled()) {
    std::lock_guard lk(flushes_->mu);
    // Each folder is listed once however many files went into it, so a batch pays for one flush
    // per folder in flush_published_folders.
    if (std::find(flushes_->folders.begin(), flushes_->folders.end(), folder_) == flushes_->folders.end())
      flushes_->folders.push_back(folder_);
  }
  if (pending_mtime_) {
    auto t = *pending_mtime_;
    pending_mtime_.reset();
    if (auto r = file_.set_mtime(t); !r)
      diag::linef("[recv] could not set the modification time of %s: %s", final_path_.c_str(), r.error().text.c_str());
  }
  (void)file_.close();
  if (first_choice_ && records_) records_->add_name_change({rel_key_, *first_choice_, final_path_.string()});
  in_use_.release();
  return final_path_;
}

void FolderSink::flush_published_folders() {
  // Held through all the flushes, so a second caller returns only after the folders taken by the
  // first are done. The other lock covers just the swap, and publishing threads can go on adding
  // folders meanwhile.
  std::lock_guard flushing(flushes_->flushing);
  std::vector<std::shared_ptr<FolderHandle>> folders;
  {
    std::lock_guard lk(flushes_->mu);
    folders.swap(flushes_->folders);
  }
  for (auto& f : folders) sync_folder_if_enabled(f->fd, f->path);
}

}  // namespace vorna::recv
