/*
 * Keeps the files asked for but not yet settled under keys that do not depend on catalog
 * positions, so they can be found again when the catalog changes or a new connection takes over.
 * PendingRequests pairs a list in request order with a hash map into it; mu_ guards both, and they
 * change together. After a reconnect, requeue_pending_after_reconnect matches the held keys
 * against the new catalog and fills the queue. The rest feeds the screens with saved paths and
 * catalog rows.
 */
#include "vorna/recv/session_keys.hpp"

#include "vorna/recv/batch.hpp"
#include "vorna/recv/catalog_pages.hpp"

#include <algorithm>
#include <functional>
#include <tuple>
#include <unordered_map>

namespace vorna::recv {
namespace {

std::string shown_name(const std::string& rel_path, const std::string& name) { return rel_path.empty() ? name : rel_path; }

}  // namespace

PendingKey pending_key(const core::FileManifest& m) {
  return PendingKey{m.rel_path, m.name, static_cast<uint64_t>(m.size)};
}

size_t PendingKeyHash::operator()(const PendingKey& k) const {
  size_t h = std::hash<std::string_view>{}(k.rel_path);
  h ^= std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

bool PendingRequests::insert(CatalogEntry file) {
  std::lock_guard lk(mu_);
  if (at_.count(pending_key(*file)) != 0) return false;
  order_.push_back(Held{std::move(file)});
  auto it = std::prev(order_.end());
  // The key is built from the entry now held in the list, not from the argument, which was moved
  // from: the map key views that entry's texts.
  at_.emplace(pending_key(*it->file), it);
  return true;
}

bool PendingRequests::remove(const PendingKey& k) {
  std::lock_guard lk(mu_);
  auto it = at_.find(k);
  if (it == at_.end()) return false;
  auto held = it->second;
  // The map node goes before the list node, because its key views texts that the list node holds.
  at_.erase(it);
  order_.erase(held);
  return true;
}

bool PendingRequests::contains(const PendingKey& k) const {
  std::lock_guard lk(mu_);
  return at_.count(k) != 0;
}

size_t PendingRequests::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

std::vector<std::string> PendingRequests::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& h : order_) out.push_back(shown_name(h.file->rel_path, h.file->name));
  return out;
}

void PendingRequests::retain(const std::function<bool(const PendingKey&)>& keep) {
  std::lock_guard lk(mu_);
  for (auto it = order_.begin(); it != order_.end();) {
    const PendingKey k = pending_key(*it->file);
    if (keep(k)) {
      ++it;
      continue;
    }
    at_.erase(k);
    it = order_.erase(it);
  }
}

// Needs mu_ held by the caller. found holds the position plus one, so that 0 can mean "not
// listed": a file at position 0 gets 1. If two listed files share a key, the first position is
// kept.
void PendingRequests::find_in(const EntryList& files) const {
  for (auto& h : order_) h.found = 0;
  for (uint64_t i = 0; i < files.size(); ++i)
    if (auto it = at_.find(pending_key(files[i])); it != at_.end() && it->second->found == 0) it->second->found = i + 1;
}

void PendingRequests::retain_listed(const EntryList& files,
                                    const std::function<bool(const PendingKey&, std::optional<uint64_t>)>& keep) {
  // keep runs with mu_ held, so it must not call back into this object.
  std::lock_guard lk(mu_);
  find_in(files);
  for (auto it = order_.begin(); it != order_.end();) {
    const std::optional<uint64_t> at = it->found ? std::optional<uint64_t>(it->found - 1) : std::nullopt;
    const PendingKey k = pending_key(*it->file);
    if (!keep(k, at)) {
      at_.erase(k);
      it = order_.erase(it);
      continue;
    }
    if (at && files.entry(*at) != it->file) {
      // The map's key views the entry's texts: it moves to the new entry with it.
      at_.erase(k);
      it->file = files.entry(*at);
      at_.emplace(pending_key(*it->file), it);
    }
    ++it;
  }
}

uint64_t PendingRequests::memory_per_key() {
  // A list node (two links and the held key); a map node (its link, the key, the place in the
  // order and the cached hash); and up to two bucket slots.
  return heap_block(2 * sizeof(void*) + sizeof(Held)) +
         heap_block(sizeof(void*) + sizeof(std::pair<const PendingKey, Order::iterator>) + sizeof(size_t)) +
         2 * sizeof(void*);
}

std::vector<uint64_t> PendingRequests::positions_in(const EntryList& files) const {
  std::lock_guard lk(mu_);
  find_in(files);
  std::vector<uint64_t> out;
  // The positions come out in the order of the requests, not of the catalog.
  for (const auto& h : order_)
    if (h.found) out.push_back(h.found - 1);
  return out;
}

void record_saved_path(ReceivedFiles& r, std::string path, uint64_t size) {
  std::lock_guard lk(r.mu);
  r.paths.push_back(std::move(path));
  while (r.paths.size() > kMaxSavedPaths) r.paths.pop_front();
  // The counters go on past the cap: once the oldest path has been dropped from the list, files
  // and bytes still include it.
  ++r.files;
  r.bytes += size;
}

void publish_catalog_to_screens(CatalogView& view, ReceiveRows& rows, const HeldCatalog& catalog) {
  {
    std::lock_guard lk(view.mu);
    view.files = catalog.files;
  }
  std::function<void()> repaint;
  {
    // The lock order is rows.mu, then the list's own mutex. view.mu was released above, so it is
    // not held together with them.
    std::lock_guard lk(rows.mu);
    std::lock_guard lk2(rows.list->mu);
    // Marks by the shown name (the first row of a name wins), viewing the old rows' entries,
    // which live until the rows are replaced; no map at all while nothing is marked.
    std::unordered_map<std::string_view, std::pair<uint8_t, bool>> marks;
    const auto& old = rows.list->rows;
    if (std::any_of(old.begin(), old.end(), [](const ReceiveRow& r) { return r.mark != 0 || r.saved; }))
      for (const auto& r : old)
        marks.emplace(r.rel_path().empty() ? std::string_view(r.name()) : r.rel_path(), std::make_pair(r.mark, r.saved));
    std::vector<ReceiveRow> fresh;
    fresh.reserve(catalog.files.size());
    for (size_t i = 0; i < catalog.files.size(); ++i) {
      const auto& m = catalog.files[i];
      ReceiveRow r;
      r.file = catalog.files.entry(i);
      r.size = static_cast<uint64_t>(m.size);
      r.hash_estimate_ms = m.hash_eta_ms > 0 ? static_cast<uint64_t>(m.hash_eta_ms) : 0;
      r.pending = m.pending;
      if (!marks.empty())
        if (auto it = marks.find(m.rel_path.empty() ? std::string_view(m.name) : m.rel_path); it != marks.end())
          std::tie(r.mark, r.saved) = it->second;
      fresh.push_back(std::move(r));
    }
    rows.list->rows = std::move(fresh);
    repaint = rows.repaint;
  }
  // Called on a copy after both locks are released, so the callback may take them itself.
  if (repaint) repaint();
}

// Fills the queue in the order of the requests. A pending file that the new catalog lacks leaves
// the pending list and the batch totals. Its notice is collected during the pass and added
// afterwards, when the pending lock is free again. Returns how many files were queued by this
// call, not the queue's length.
size_t requeue_pending_after_reconnect(PendingRequests& pending, const HeldCatalog& catalog,
                                       std::deque<uint64_t>& queue, transfer::TransferProgress& progress) {
  std::vector<std::string> notices;
  size_t queued = 0;
  pending.retain_listed(catalog.files, [&](const PendingKey& k, std::optional<uint64_t> at) {
    if (at) {
      queue.push_back(*at);
      ++queued;
      return true;
    }
    progress.batch_remove_file(static_cast<int64_t>(k.size));
    notices.push_back(no_longer_offered_notice(k.rel_path.empty() ? k.name : k.rel_path));
    return false;
  });
  if (!notices.empty()) progress.add_names(notices);
  return queued;
}

}  // namespace vorna::recv
