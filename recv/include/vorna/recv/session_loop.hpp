#pragma once
// The receiving side of one connected peer session: the sender's control stream is accepted,
// its catalog read, the features agreed and the catalog shown to the screens; then requests
// from the screens become selections (one file, a flight of small files, or the whole queue
// for a sender that serves one selection), each file is received and booked, and catalog
// changes, Skips, Hello deadlines and speed tests are served until the session ends.
//
// Everything that outlives one connection (destination, progress, pending requests, the
// screens' records) belongs to the caller, which calls the loop once per connection.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vorna/core/manifest.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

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
};
void record_saved_path(ReceivedFiles& r, std::string path);

// Settings fixed in use that tests shorten.
struct SessionLoopTuning {
  std::chrono::milliseconds hello_deadline{std::chrono::seconds(50)};
  std::chrono::milliseconds publish_gap{250};      // between showings of a large catalog
  std::chrono::milliseconds peer_info_tick{400};   // the address-exchange timer
  std::chrono::milliseconds pause_discard{std::chrono::seconds(60)};
  std::chrono::milliseconds bye_linger{std::chrono::seconds(2)};  // after the goodbye, for the sender to close
  ReceiveFileTuning receive_file{};
  LaneOptions lane{};  // the small-file lane of pipelined flights
  // The account's plan limit; nullopt: signal::limits_plan() when the Hello arrives.
  std::optional<std::optional<signal::PlanLimit>> plan;
};

struct SessionLoopInputs {
  transport::SharedPeerConn conn;
  std::shared_ptr<FolderSink> destination;
  transfer::ProgressHandle progress;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<CatalogView> catalog_view;
  std::shared_ptr<ReceiveRows> receive_rows;
  std::shared_ptr<ReceivedFiles> received_files;
  // Lists of catalog indices from the screens (capacity 16); a lone 2^64-1 asks for a speed
  // test. Closing it ends the session with "bye".
  rt::Receiver<std::vector<uint64_t>> requests;
  // Bare signals from the screens: a message pauses the file being received.
  rt::Receiver<std::monostate> signals;
  SessionLoopTuning tuning{};
};

// The end of one connection's session: ended (the control stream closed, a later request could
// not be written, or the screens ended it), or failed with a text.
struct SessionOutcome {
  enum class Kind { Ended, Failed } kind = Kind::Ended;
  std::string text;  // Failed only
  static SessionOutcome ended() { return {}; }
  static SessionOutcome failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  bool operator==(const SessionOutcome&) const = default;
};

// Serves one connection as the receiver, from accepting the control stream to its end.
rt::Task<SessionOutcome> receive_session_loop(SessionLoopInputs in);

// Shows the catalog to the screens: the view gets a copy of the files, the rows are rebuilt
// (carrying each mark over by relPath, or name when relPath is empty) and a repaint is asked.
void publish_catalog_to_screens(CatalogView& view, ReceiveRows& rows, const core::Catalog& catalog);

// Puts the pending keys found in the catalog at the back of the queue, in their order; drops
// the others with the "no longer offered" notice and takes their sizes off the batch. Returns
// how many were queued.
size_t requeue_pending_after_reconnect(PendingRequests& pending, const core::Catalog& catalog,
                                       std::deque<uint64_t>& queue, transfer::TransferProgress& progress);

}  // namespace vorna::recv
