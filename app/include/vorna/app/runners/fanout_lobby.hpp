#pragma once
// A one-to-many send: the sender holds its place in the room as a lobby, and every receiver the
// signaling server assigns to a sub-room gets a send session of its own. The connected
// receivers are rows of the session record, each with its rate sampled every 400 ms. The lobby
// joins again a second after its room is lost, until the send is stopped.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/send/fanout.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"

namespace vorna::app {

inline constexpr std::string_view kLobbyLostText = "signal closed: fanout lobby connection lost";

// Every receiver session a send has started, whichever lobby started it, so that stopping the
// send ends them all. Once closed, a session added is aborted at once (and handed out by the
// next close).
class ReceiverTasks {
 public:
  void add(rt::JoinHandle<void> task);
  // Drops the handles of the sessions that have ended.
  void prune();
  // Aborts every session, also every one added later; gives their handles to wait on.
  std::vector<rt::JoinHandle<void>> close();
  size_t running() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<rt::JoinHandle<void>> tasks_;
};

struct FanoutJob {
  std::string signal_url, code;
  // Reaches the receiver assigned to this sub-room.
  std::function<std::function<rt::Task<Result<send::ReceiverConnection>>()>(const std::string& sub_room)> connect;
  // Keeps the sub-room's security-code prompts going to the window while the token lives.
  std::function<std::shared_ptr<void>(const std::string& sub_room)> route_prompts;
  // Given to each receiver's task (see send::ReceiverTask).
  std::function<std::shared_ptr<void>(const send::ReceiverConnection&, const transfer::ProgressHandle&)> on_connected;
  catalog::CatalogHandle catalog;
  send::SendSessionOptions options;  // every receiver's
  send::SelectionConfig selection;
  uint64_t rate_limit = 0;  // each receiver's, bytes per second
  Shared<SessionShared> shared;
  RepaintHandle repaint;
  std::shared_ptr<const std::atomic<bool>> live;  // null: every change is reported
  std::shared_ptr<ReceiverTasks> receivers = std::make_shared<ReceiverTasks>();
  // Shown instead of "waiting for receivers…" by the first lobby (a web-seed failure).
  std::string first_status;
  std::chrono::milliseconds rejoin_pause{1000};
  std::chrono::milliseconds rate_period{400};
};

// The rates of the rows over their samples of the last window (a count that went down starts
// again at 0); a sample at the time of the last one only updates it.
inline constexpr std::chrono::milliseconds kReceiverRateWindow{2000};
void sample_receiver_rates(std::vector<ReceiverRow>& rows, std::chrono::steady_clock::time_point now);

// One lobby: joins the room with fan-out allowed and serves its assignments until the room is
// lost; gives the reason. When the signaling connection closes, the sessions this lobby started
// are aborted; after an error event they go on (they stay in job.receivers).
rt::Task<std::string> fanout_lobby(const FanoutJob& job);

// The runner's road for a one-to-many send: "waiting for receivers…", the lobby, and after it
// ends "reconnecting… ({reason})" with no rows and a new lobby after the pause. Never ends by
// itself.
rt::Task<void> fanout_runner(FanoutJob job);

}  // namespace vorna::app
