#pragma once
// What the caller of the receive session loop keeps across connections: the requested files
// by key, and the screens' records (the catalog's files, the receive rows, the saved files),
// with the bookings the loop makes in them.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/held_catalog.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// A requested file's identity independent of catalog positions. It views the texts of the
// manifest it was made from.
struct PendingKey {
  std::string_view rel_path;
  std::string_view name;
  uint64_t size = 0;
  bool operator==(const PendingKey&) const = default;
};
PendingKey pending_key(const core::FileManifest& m);
struct PendingKeyHash {
  size_t operator()(const PendingKey& k) const;
};

// The files requested and not yet finished, in request order. Kept by the caller across
// reconnects so a new connection asks again for what the user still wants. Each key is the
// catalog entry it was asked for under, shared, not a copy. Thread-safe.
class PendingRequests final : public transfer::PendingNames {
 public:
  // False when the key was already there (the order is kept).
  bool insert(CatalogEntry file);
  // False when the key was not there.
  bool remove(const PendingKey& k);
  bool contains(const PendingKey& k) const;
  size_t size() const;
  // relPath, or the name when relPath is empty, of every key in order.
  std::vector<std::string> names() const override;
  // Keeps, in order, only the keys for which keep(key) is true; runs under the lock.
  void retain(const std::function<bool(const PendingKey&)>& keep);
  // Looks every key up in `files`: keep(key, its first position there or nothing) says, in
  // order, whether it stays. A key that stays and is listed holds that list's entry from then
  // on, so an old catalog's entry is not kept alive beside the new one. Runs under the lock.
  void retain_listed(const EntryList& files, const std::function<bool(const PendingKey&, std::optional<uint64_t>)>& keep);
  // The first position in `files` of every key, in order; keys not listed are left out.
  std::vector<uint64_t> positions_in(const EntryList& files) const;
  // What one key takes of the heap beside its entry: its place in the order and in the index.
  static uint64_t memory_per_key();

 private:
  struct Held {
    CatalogEntry file;
    uint64_t found = 0;  // scratch of the lookups: position in the list looked at, plus 1
  };
  using Order = std::list<Held>;
  // Marks each held key's first position in `files`.
  void find_in(const EntryList& files) const;
  mutable std::mutex mu_;
  mutable Order order_;
  std::unordered_map<PendingKey, Order::iterator, PendingKeyHash> at_;  // keys view their entries
};

// The screens' copy of the catalog's files: the session's entries, shared.
struct CatalogView {
  std::mutex mu;
  EntryList files;
};

// One row of the receive screen per catalog file.
struct ReceiveRow {
  CatalogEntry file;  // the catalog entry, for its name and relative path
  uint64_t size = 0;
  uint64_t hash_estimate_ms = 0;  // estimated hashing time of a file not hashed yet
  bool pending = false;           // the sender has not hashed it yet
  uint8_t mark = 0;               // the screen's own byte, carried over by key
  bool saved = false;             // the file was saved here; carried over by key
  const std::string& name() const { return file->name; }
  const std::string& rel_path() const { return file->rel_path; }
  bool operator==(const ReceiveRow& o) const {
    return name() == o.name() && rel_path() == o.rel_path() && size == o.size &&
           hash_estimate_ms == o.hash_estimate_ms && pending == o.pending && mark == o.mark && saved == o.saved;
  }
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

// The screens' list of saved files: how many and their sizes, with the paths of the newest
// (as many as the progress record keeps finished files), so a session of many files of long
// paths does not hold a copy of every path.
inline constexpr size_t kMaxSavedPaths = transfer::kMaxFinishedFiles;
struct ReceivedFiles {
  std::mutex mu;
  std::deque<std::string> paths;  // oldest first
  uint64_t files = 0;  // every file saved
  uint64_t bytes = 0;  // the sizes of those files
};
void record_saved_path(ReceivedFiles& r, std::string path, uint64_t size);

// Shows the catalog to the screens: the view shares the catalog's entries, the rows are
// rebuilt on them (carrying each mark and saved flag over by relPath, or name when relPath is
// empty) and a repaint is asked.
void publish_catalog_to_screens(CatalogView& view, ReceiveRows& rows, const HeldCatalog& catalog);

// Puts the pending keys found in the catalog at the back of the queue, in their order; drops
// the others with the "no longer offered" notice and takes their sizes off the batch. Returns
// how many were queued.
size_t requeue_pending_after_reconnect(PendingRequests& pending, const HeldCatalog& catalog,
                                       std::deque<uint64_t>& queue, transfer::TransferProgress& progress);

}  // namespace vorna::recv
