/*
 * Holds the ordered list of offered files, where an entry is either pending (known by name and
 * size) or hashed (with a full manifest), plus a separate list of empty folders. Each list has a
 * mutex of its own. Replacing, removing or resetting a file entry works under the entries lock and
 * bumps the change counter once the lock is released. Adding files or touching single folders does
 * not bump it, so such a caller announces the result through catalog_changed. An index stays with
 * its file for life while its position may shift, which is why lookups go through
 * catalog_position_of. The remaining functions turn entries into rows, manifests, stamps and delta
 * ops for the messages.
 */
#include "vorna/catalog/catalog.hpp"

#include <algorithm>
#include <unordered_set>

#include "vorna/base/text.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::catalog {

namespace {

constexpr uint64_t kTiB = uint64_t{1} << 40;

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The text after the last "/" or "\\".
std::string last_component(std::string_view path) {
  // Both separators count on every platform, so "a\\b/c" gives "c"; a text ending in a separator
  // gives an empty name.
  auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The source of a file as added: a component below the added folder for each "/" of the
// relative path (never more than the path has), and the key of the regular file there, a link
// at it not followed (links on the way are refused when the file is opened).
uint32_t components_below_root(const std::filesystem::path& path, std::string_view rel_path) {
  // For rel_path "photos/2024/a.jpg" this is 2: the file lies two components below the added
  // folder "photos". The cap below matters when rel_path is deeper than the path itself.
  const auto below = static_cast<uint32_t>(std::count(rel_path.begin(), rel_path.end(), '/'));
  uint32_t components = 0;
  for (const auto& part : path.relative_path()) components += part.empty() ? 0 : 1;
  return std::min(below, components);
}

// Records what the file is at this moment, so a later open can tell whether the same file is still
// there. The key stays empty when nothing can be examined or it is not a regular file. A file
// added on its own (below_root 0) may be a link and is followed; it needs no root.
SourceId source_below_root(const std::filesystem::path& path, std::string_view rel_path) {
  SourceId s;
  s.below_root = components_below_root(path, rel_path);
  const auto follow = s.below_root == 0 ? platform::FollowLinks::Yes : platform::FollowLinks::No;
  if (auto st = platform::file_info(path, follow); st && st->is_regular()) s.key = FileKey{st->device, st->inode};
  if (s.below_root == 0) return s;
  const auto root = added_root_of(path, s.below_root);
  // Examined first without following, so that a folder added through a link is remembered as a
  // link, while the key stored is that of the folder it leads to. A valid st implies a valid at,
  // so reading at below is fine.
  auto at = platform::file_info(root, platform::FollowLinks::No);
  auto st = at && at->is_symlink() ? platform::file_info(root, platform::FollowLinks::Yes) : at;
  if (st && st->is_dir()) s.root = AddedRoot{FileKey{st->device, st->inode}, at->is_symlink()};
  return s;
}

}  // namespace

// Drops the last below_root components: "/home/u/photos/2024/a.jpg" with 2 gives "/home/u/photos".
std::filesystem::path added_root_of(const std::filesystem::path& path, uint32_t below_root) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path)
    if (!part.empty()) parts.push_back(part);
  std::filesystem::path root;
  // Written as a sum because parts.size() - below_root would wrap around if below_root were the
  // larger. When nothing is left, as for "a/b" with 2, the answer is the current directory.
  for (size_t i = 0; i + below_root < parts.size(); ++i) root /= parts[i];
  return root.empty() ? "." : root;
}

uint64_t entry_index(const CatalogEntry& e) {
  return std::visit([](const auto& v) { return v.index; }, e);
}

bool entry_pending(const CatalogEntry& e) { return std::holds_alternative<PendingEntry>(e); }

uint64_t entry_size(const CatalogEntry& e) {
  return std::visit(Overload{[](const PendingEntry& p) { return p.size; },
                             [](const HashedEntry& h) { return static_cast<uint64_t>(h.manifest.size); }},
                    e);
}

// A pending entry reports 0, which CatalogPager treats as no time known.
int64_t entry_mtime_ms(const CatalogEntry& e) {
  const auto* h = std::get_if<HashedEntry>(&e);
  return h ? h->mtime_ms : 0;
}

// Grows with the file so that up to 64 TiB it has at most 4,194,304 chunks: 16 TiB in 4 MiB chunks
// and 32 TiB in 8 MiB chunks both come to exactly that. Beyond 64 TiB the count rises again.
uint64_t chunk_size_for(uint64_t size) {
  if (size <= 16 * kTiB) return uint64_t{4} << 20;
  if (size <= 32 * kTiB) return uint64_t{8} << 20;
  return uint64_t{16} << 20;
}

CatalogHandle catalog_new() { return std::make_shared<SharedCatalog>(); }

// ---- SharedCatalog ----

void SharedCatalog::changed() {
  // Carries no detail of what changed; a subscriber has to read the catalog again and compare.
  changes_.modify([](uint64_t& v) { ++v; });
}

// The index is drawn under the same lock as the append, which keeps entries_ in ascending index
// order for the binary search in catalog_position_of. Nothing is announced here, so a folder of
// many files can be added and announced once.
uint64_t SharedCatalog::add_pending(PendingEntry entry) {
  std::lock_guard lk(entries_mutex_);
  entry.index = next_index_++;
  entries_.emplace_back(std::move(entry));
  return std::get<PendingEntry>(entries_.back()).index;
}

size_t SharedCatalog::size() const {
  std::lock_guard lk(entries_mutex_);
  return entries_.size();
}

// Returns a copy, usable after the lock is gone. For a pending entry the copy still shares eta_ms
// with the list, so its estimate keeps moving.
std::optional<CatalogEntry> SharedCatalog::at(size_t position) const {
  std::lock_guard lk(entries_mutex_);
  if (position >= entries_.size()) return std::nullopt;
  return entries_[position];
}

std::optional<CatalogEntry> SharedCatalog::find(uint64_t index) const {
  std::lock_guard lk(entries_mutex_);
  auto pos = catalog_position_of(entries_, index);
  if (!pos) return std::nullopt;
  return entries_[*pos];
}

// Puts a finished hash in place of its pending entry, keeping position and index. False means the
// entry was removed or already hashed in the meantime, and the result is dropped without an
// announcement.
bool SharedCatalog::replace_pending(HashedEntry hashed) {
  {
    std::lock_guard lk(entries_mutex_);
    auto pos = catalog_position_of(entries_, hashed.index);
    if (!pos || !entry_pending(entries_[*pos])) return false;
    entries_[*pos] = std::move(hashed);
  }
  // Called after the scope above has released entries_mutex_, so subscribers are not notified
  // while it is held; the other mutators do the same.
  changed();
  return true;
}

// Leaves an entry alone once it is hashed, so a failure reported late cannot take out a good file.
bool SharedCatalog::remove_pending(uint64_t index) {
  {
    std::lock_guard lk(entries_mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const CatalogEntry& e) {
      return entry_pending(e) && entry_index(e) == index;
    });
    if (it == entries_.end()) return false;
    entries_.erase(it);
  }
  changed();
  return true;
}

// The reverse of replace_pending: a hashed entry goes back to waiting under the same index and
// position. The source is carried over unchanged, so hashing again still expects the file that was
// added.
bool SharedCatalog::make_pending(uint64_t index, uint64_t walked_size) {
  {
    std::lock_guard lk(entries_mutex_);
    auto pos = catalog_position_of(entries_, index);
    if (!pos) return false;
    const auto* h = std::get_if<HashedEntry>(&entries_[*pos]);
    if (!h) return false;
    PendingEntry p;
    p.name = h->manifest.name;
    p.rel_path = h->manifest.rel_path;
    // A negative value means no estimate yet; the readers below turn it into 0.
    p.eta_ms = std::make_shared<std::atomic<int64_t>>(-1);
    p.index = index;
    p.size = std::min(walked_size, kMaxWalkedSize);
    p.source = h->source;
    // This overwrites the slot h points into, so everything taken from h must be copied into p
    // before it.
    entries_[*pos] = std::move(p);
  }
  changed();
  return true;
}

// Removes the files larger than limit, pending or hashed, and returns their names and sizes; one
// of exactly limit bytes stays.
std::vector<std::pair<std::string, uint64_t>> SharedCatalog::drop_oversized(uint64_t limit) {
  std::vector<std::pair<std::string, uint64_t>> dropped;
  {
    std::lock_guard lk(entries_mutex_);
    std::vector<CatalogEntry> kept;
    kept.reserve(entries_.size());
    for (auto& e : entries_) {
      uint64_t size = entry_size(e);
      if (size > limit) {
        dropped.emplace_back(entry_manifest(e).name, size);
      } else {
        kept.push_back(std::move(e));
      }
    }
    // Needed even when nothing was dropped, because the kept entries have been moved out of
    // entries_ by now.
    entries_ = std::move(kept);
  }
  if (!dropped.empty()) changed();
  return dropped;
}

bool SharedCatalog::remove(uint64_t index) {
  {
    std::lock_guard lk(entries_mutex_);
    auto pos = catalog_position_of(entries_, index);
    if (!pos) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*pos));
  }
  changed();
  return true;
}

// The two locks are taken one after the other, never together, so a reader in between can see no
// files but still the folders. One announcement covers both, and an already empty catalog makes
// none.
void SharedCatalog::clear() {
  bool any = false;
  {
    std::lock_guard lk(entries_mutex_);
    any = !entries_.empty();
    entries_.clear();
  }
  {
    std::lock_guard lk(dirs_mutex_);
    any = any || !empty_dirs_.empty();
    empty_dirs_.clear();
  }
  if (any) changed();
}

// The set starts with the folders already listed and grows with each addition, so repeats within
// rel_paths are skipped too and first-seen order is kept.
void SharedCatalog::add_empty_dirs(const std::vector<std::string>& rel_paths) {
  std::lock_guard lk(dirs_mutex_);
  std::unordered_set<std::string> have(empty_dirs_.begin(), empty_dirs_.end());
  for (auto& p : rel_paths)
    if (have.insert(p).second) empty_dirs_.push_back(p);
}

bool SharedCatalog::remove_empty_dir(std::string_view rel_path) {
  std::lock_guard lk(dirs_mutex_);
  auto it = std::find(empty_dirs_.begin(), empty_dirs_.end(), rel_path);
  if (it == empty_dirs_.end()) return false;
  empty_dirs_.erase(it);
  return true;
}

std::vector<std::string> SharedCatalog::empty_dirs() const {
  std::lock_guard lk(dirs_mutex_);
  return empty_dirs_;
}

// ---- the free functions ----

rt::WatchReceiver<uint64_t> catalog_subscribe(const SharedCatalog& c) { return c.subscribe(); }

void catalog_changed(SharedCatalog& c) { c.changed(); }

// The file is examined before the entry goes in, so no disk access happens under the entries lock.
uint64_t catalog_add_pending(SharedCatalog& c, const std::filesystem::path& source, std::string rel_path,
                             uint64_t walked_size) {
  PendingEntry p;
  p.name = last_component(utf8::lossy(source.native()));
  p.rel_path = std::move(rel_path);
  p.eta_ms = std::make_shared<std::atomic<int64_t>>(-1);
  p.size = std::min(walked_size, kMaxWalkedSize);
  // Reads p.rel_path because the rel_path parameter has been moved from.
  p.source = source_below_root(source, p.rel_path);
  return c.add_pending(std::move(p));
}

// Uses the key and root the walk recorded instead of examining the path again. A file swapped in
// between walk and add therefore does not get taken for the one that was found.
uint64_t catalog_add_walked(SharedCatalog& c, const WalkedFile& file, const std::optional<AddedRoot>& root) {
  // Not found by a walk (a file added on its own): taken as it is now.
  if (!file.key) return catalog_add_pending(c, file.path, file.rel_path, file.size);
  PendingEntry p;
  p.name = last_component(utf8::lossy(file.path.native()));
  p.rel_path = file.rel_path;
  p.eta_ms = std::make_shared<std::atomic<int64_t>>(-1);
  p.size = std::min(file.size, kMaxWalkedSize);
  p.source.below_root = components_below_root(file.path, p.rel_path);
  p.source.key = file.key;
  // Without a folder known from the walk, nothing below one can be opened as walked.
  if (p.source.below_root > 0) p.source.root = root ? *root : AddedRoot{};
  return c.add_pending(std::move(p));
}

void catalog_add_empty_dirs(SharedCatalog& c, const std::vector<std::string>& rel_paths) {
  c.add_empty_dirs(rel_paths);
}

std::vector<CatalogRow> catalog_snapshot(SharedCatalog& c) { return catalog_snapshot(c, 0, SIZE_MAX); }

std::vector<CatalogRow> catalog_snapshot(SharedCatalog& c, size_t first, size_t count) {
  return c.visit([&](const std::vector<CatalogEntry>& entries) {
    std::vector<CatalogRow> rows;
    if (first >= entries.size()) return rows;
    // Clamps count before adding, since first + SIZE_MAX would overflow: with 25 entries, first 10
    // and count SIZE_MAX give end 25. The check above keeps the subtraction from wrapping.
    const size_t end = first + std::min(count, entries.size() - first);
    rows.reserve(end - first);
    for (size_t i = first; i < end; ++i) {
      std::visit(Overload{[&](const PendingEntry& p) {
                            int64_t eta = p.eta_ms->load();
                            rows.push_back({p.name, p.rel_path, p.index, p.size, eta < 0 ? 0 : uint64_t(eta), true});
                          },
                          [&](const HashedEntry& h) {
                            rows.push_back({h.manifest.name, h.manifest.rel_path, h.index,
                                            static_cast<uint64_t>(h.manifest.size), 0, false});
                          }},
                 entries[i]);
    }
    return rows;
  });
}

// A pending entry gets a provisional manifest worked out from its size alone: chunk size and count
// are filled in, the root hash is left at its default, and pending tells the receiver not to rely
// on it yet.
core::FileManifest entry_manifest(const CatalogEntry& e) {
  if (const auto* h = std::get_if<HashedEntry>(&e)) return h->manifest;
  const auto& p = std::get<PendingEntry>(e);
  core::FileManifest m;
  m.name = p.name;
  m.rel_path = p.rel_path;
  m.size = static_cast<int64_t>(p.size);
  uint64_t chunk = chunk_size_for(p.size);
  m.chunk_size = static_cast<int64_t>(chunk);
  m.chunk_count = static_cast<int64_t>(core::chunk_count_of(p.size, chunk));
  int64_t eta = p.eta_ms->load();
  m.hash_eta_ms = eta < 0 ? 0 : eta;
  m.pending = true;
  return m;
}

// The estimate is left out on purpose of comparison: progress in eta_ms alone does not alter a
// stamp, while going from pending to hashed does.
EntryStamp entry_stamp(const CatalogEntry& e) {
  if (const auto* h = std::get_if<HashedEntry>(&e))
    return EntryStamp{h->index, h->manifest.root_hash, static_cast<uint64_t>(h->manifest.size), h->mtime_ms, false};
  const auto& p = std::get<PendingEntry>(e);
  return EntryStamp{p.index, {}, p.size, 0, true};
}

// All three lists are filled in one pass over the same entries, so position i means the same file
// in each.
CatalogManifests catalog_file_manifests(SharedCatalog& c) {
  return c.visit([](const std::vector<CatalogEntry>& entries) {
    CatalogManifests out;
    out.manifests.reserve(entries.size());
    out.mtimes.reserve(entries.size());
    out.stamps.reserve(entries.size());
    for (auto& e : entries) {
      out.manifests.push_back(entry_manifest(e));
      out.mtimes.push_back(entry_mtime_ms(e));
      out.stamps.push_back(entry_stamp(e));
    }
    return out;
  });
}

std::vector<core::FileManifest> catalog_file_manifests_at(SharedCatalog& c) {
  return c.visit([](const std::vector<CatalogEntry>& entries) {
    std::vector<core::FileManifest> out;
    out.reserve(entries.size());
    for (auto& e : entries) out.push_back(entry_manifest(e));
    return out;
  });
}

std::vector<std::string> catalog_empty_dirs(SharedCatalog& c) { return c.empty_dirs(); }

std::vector<std::pair<std::string, uint64_t>> catalog_drop_oversized(SharedCatalog& c, uint64_t limit) {
  return c.drop_oversized(limit);
}

// Binary search first, as indexes normally ascend; the scan after it still finds an entry in a
// list that is out of order. With indexes 3, 7, 9, asking for 7 gives 1 at once, while asking for
// 8 lands on 9, scans everything and gives none.
std::optional<size_t> catalog_position_of(const std::vector<CatalogEntry>& entries, uint64_t index) {
  auto it = std::lower_bound(entries.begin(), entries.end(), index,
                             [](const CatalogEntry& e, uint64_t i) { return entry_index(e) < i; });
  if (it != entries.end() && entry_index(*it) == index) return static_cast<size_t>(it - entries.begin());
  for (size_t i = 0; i < entries.size(); ++i)
    if (entry_index(entries[i]) == index) return i;
  return std::nullopt;
}

// Adds one changed position to ops, extending the last op when position directly follows the files
// it inserts. Positions count in the list as earlier ops have left it. Replacing B in A B C D and
// then removing C calls this with position 1 and then 2; as 1 + 1 file = 2, both fold into one op:
// at 1, remove 2, one file.
void catalog_op_push(std::vector<core::CatalogOp>& ops, uint64_t position, bool removed, const CatalogEntry* entry) {
  if (ops.empty() || ops.back().at + ops.back().files.size() != position) {
    core::CatalogOp op;
    op.at = position;
    ops.push_back(std::move(op));
  }
  auto& op = ops.back();
  if (removed) ++op.remove;
  if (entry) {
    op.files.push_back(entry_manifest(*entry));
    op.mtimes.push_back(entry_mtime_ms(*entry));
  }
}

bool catalog_replace_pending(SharedCatalog& c, HashedEntry hashed) { return c.replace_pending(std::move(hashed)); }

bool catalog_remove_pending(SharedCatalog& c, uint64_t index) { return c.remove_pending(index); }

}  // namespace vorna::catalog
