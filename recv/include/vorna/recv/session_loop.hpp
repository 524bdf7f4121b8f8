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
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

// Settings fixed in use that tests shorten.
struct SessionLoopTuning {
  std::chrono::milliseconds hello_deadline{std::chrono::seconds(50)};
  std::chrono::milliseconds peer_info_tick{400};   // the address-exchange timer
  std::chrono::milliseconds pause_discard{std::chrono::seconds(60)};
  std::chrono::milliseconds bye_linger{std::chrono::seconds(2)};  // after the goodbye, for the sender to close
  CatalogWaits catalog{};  // for the control stream and each catalog page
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

}  // namespace vorna::recv
