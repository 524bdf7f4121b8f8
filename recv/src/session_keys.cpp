#include "vorna/recv/session_keys.hpp"

#include <functional>
#include <map>
#include <unordered_map>

namespace vorna::recv {
namespace {

std::string shown_name(const std::string& rel_path, const std::string& name) { return rel_path.empty() ? name : rel_path; }

}  // namespace

PendingKey pending_key(const core::FileManifest& m) {
  return PendingKey{m.rel_path, m.name, static_cast<uint64_t>(m.size)};
}

size_t PendingKeyHash::operator()(const PendingKey& k) const {
  size_t h = std::hash<std::string>{}(k.rel_path);
  h ^= std::hash<std::string>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

bool PendingRequests::insert(PendingKey k) {
  std::lock_guard lk(mu_);
  if (!set_.insert(k).second) return false;
  order_.push_back(std::move(k));
  return true;
}

bool PendingRequests::remove(const PendingKey& k) {
  std::lock_guard lk(mu_);
  if (set_.erase(k) == 0) return false;
  for (auto it = order_.begin(); it != order_.end(); ++it)
    if (*it == k) {
      order_.erase(it);
      break;
    }
  return true;
}

bool PendingRequests::contains(const PendingKey& k) const {
  std::lock_guard lk(mu_);
  return set_.count(k) != 0;
}

size_t PendingRequests::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

std::vector<PendingKey> PendingRequests::keys() const {
  std::lock_guard lk(mu_);
  return {order_.begin(), order_.end()};
}

std::vector<std::string> PendingRequests::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& k : order_) out.push_back(shown_name(k.rel_path, k.name));
  return out;
}

void PendingRequests::retain(const std::function<bool(const PendingKey&)>& keep) {
  std::lock_guard lk(mu_);
  std::deque<PendingKey> kept;
  for (auto& k : order_) {
    if (keep(k)) kept.push_back(std::move(k));
    else set_.erase(k);
  }
  order_ = std::move(kept);
}

void record_saved_path(ReceivedFiles& r, std::string path, uint64_t size) {
  std::lock_guard lk(r.mu);
  r.paths.push_back(std::move(path));
  r.bytes += size;
}

void publish_catalog_to_screens(CatalogView& view, ReceiveRows& rows, const core::Catalog& catalog) {
  {
    std::lock_guard lk(view.mu);
    view.files = catalog.files;
  }
  std::function<void()> repaint;
  {
    std::lock_guard lk(rows.mu);
    std::lock_guard lk2(rows.list->mu);
    std::unordered_map<std::string, uint8_t> marks;
    for (const auto& r : rows.list->rows) marks.emplace(shown_name(r.rel_path, r.name), r.mark);
    std::vector<ReceiveRow> fresh;
    fresh.reserve(catalog.files.size());
    for (const auto& m : catalog.files) {
      ReceiveRow r;
      r.name = m.name;
      r.rel_path = m.rel_path;
      r.size = static_cast<uint64_t>(m.size);
      r.hash_estimate_ms = m.hash_eta_ms > 0 ? static_cast<uint64_t>(m.hash_eta_ms) : 0;
      r.pending = m.pending;
      if (auto it = marks.find(shown_name(m.rel_path, m.name)); it != marks.end()) r.mark = it->second;
      fresh.push_back(std::move(r));
    }
    rows.list->rows = std::move(fresh);
    repaint = rows.repaint;
  }
  if (repaint) repaint();
}

size_t requeue_pending_after_reconnect(PendingRequests& pending, const core::Catalog& catalog,
                                       std::deque<uint64_t>& queue, transfer::TransferProgress& progress) {
  std::unordered_map<PendingKey, uint64_t, PendingKeyHash> where;
  for (uint64_t i = 0; i < catalog.files.size(); ++i) where.emplace(pending_key(catalog.files[i]), i);
  std::vector<std::string> notices;
  size_t queued = 0;
  pending.retain([&](const PendingKey& k) {
    if (auto it = where.find(k); it != where.end()) {
      queue.push_back(it->second);
      ++queued;
      return true;
    }
    progress.batch_remove_file(static_cast<int64_t>(k.size));
    notices.push_back(shown_name(k.rel_path, k.name) + ": no longer offered by the sender — removed from the queue");
    return false;
  });
  if (!notices.empty()) progress.add_names(notices);
  return queued;
}

}  // namespace vorna::recv
