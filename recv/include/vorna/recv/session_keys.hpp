#pragma once
// What the caller of the receive session loop keeps across connections: the requested files
// by key, and the screens' records (the catalog's files, the receive rows, the saved files),
// with the bookings the loop makes in them.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// A requested file's identity independent of catalog positions.
struct PendingKey {
  std::string rel_path;
  std::string name;
  uint64_t size = 0;
  bool operator==(const PendingKey&) const = default;
};
PendingKey pending_key(const core::FileManifest& m);
struct PendingKeyHash {
  size_t operator()(const PendingKey& k) const;
};

// The files requested and not yet finished, in request order. Kept by the caller across
// reconnects so a new connection asks again for what the user still wants. Thread-safe.
class PendingRequests {
 public:
  // False when the key was already there (the order is kept).
  bool insert(PendingKey k);
  // False when the key was not there.
  bool remove(const PendingKey& k);
  bool contains(const PendingKey& k) const;
  size_t size() const;
  std::vector<PendingKey> keys() const;
  // relPath, or the name when relPath is empty, of every key in order.
  std::vector<std::string> names() const;
  // Keeps, in order, only the keys for which keep(key) is true; runs under the lock.
  void retain(const std::function<bool(const PendingKey&)>& keep);

 private:
  mutable std::mutex mu_;
  std::deque<PendingKey> order_;
  std::unordered_set<PendingKey, PendingKeyHash> set_;
};

// The screens' copy of the catalog's files.
struct CatalogView {
  std::mutex mu;
  std::vector<core::FileManifest> files;
};

// One row of the receive screen per catalog file.
struct ReceiveRow {
  std::string name;
  std::string rel_path;
  uint64_t size = 0;
  uint64_t hash_estimate_ms = 0;  // estimated hashing time of a file not hashed yet
  bool pending = false;           // the sender has not hashed it yet
  uint8_t mark = 0;               // the screen's own byte, carried over by key
  bool operator==(const ReceiveRow&) const = default;
};
struct ReceiveRowList {
  std::mutex mu;
  std::vector<ReceiveRow> rows;
};
// The receive screen's record: its rows (own lock, taken inside this one) and the repaint ask.
struct ReceiveRows {
  std::mutex mu;
  std::shared_ptr<ReceiveRowList> list = std::make_shared<ReceiveRowList>();
  std::function<void()> repaint;
};

// The screens' list of saved files.
struct ReceivedFiles {
  std::mutex mu;
  std::vector<std::string> paths;
  uint64_t bytes = 0;  // the sizes of those files
};
void record_saved_path(ReceivedFiles& r, std::string path, uint64_t size);

// Shows the catalog to the screens: the view gets a copy of the files, the rows are rebuilt
// (carrying each mark over by relPath, or name when relPath is empty) and a repaint is asked.
void publish_catalog_to_screens(CatalogView& view, ReceiveRows& rows, const core::Catalog& catalog);

// Puts the pending keys found in the catalog at the back of the queue, in their order; drops
// the others with the "no longer offered" notice and takes their sizes off the batch. Returns
// how many were queued.
size_t requeue_pending_after_reconnect(PendingRequests& pending, const core::Catalog& catalog,
                                       std::deque<uint64_t>& queue, transfer::TransferProgress& progress);

}  // namespace vorna::recv
