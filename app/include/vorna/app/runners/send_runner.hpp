#pragma once
// The task that drives a send started from the window for a single receiver: the web-seed
// mirror step once, then connect, serve the send session, and connect again after it ends,
// until the room is refused. Everything it reports goes into the shared session record,
// followed by a repaint request.
#include <atomic>
#include <chrono>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/seed_mirror.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/send/fanout.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::app {

// How long the window waits for its peer in the room: at first (a receiver too), and after a
// send session has ended.
inline constexpr std::chrono::milliseconds kFirstPeerWait{600'000};
inline constexpr std::chrono::milliseconds kLaterPeerWait{45'000};

struct SendRunnerJob {
  // The `web_seed_s3` setting; empty: no web seeds.
  std::string web_seed_integration;
  catalog::CatalogHandle catalog;
  transfer::ProgressHandle progress;
  Shared<SessionShared> shared;
  RepaintHandle repaint;  // null: repaints dropped
  // Null: every change is reported; once false, none is (the send was stopped).
  std::shared_ptr<const std::atomic<bool>> live;
  // Reaches the receiver, once per round (the session establishment in the window), waiting at
  // most `peer_wait` for it to come.
  std::function<rt::Task<Result<send::ReceiverConnection>>(std::chrono::milliseconds peer_wait)> connect;
  // Called once per connection when its security code is confirmed (the record shows it
  // connected from then on); what it returns is held until that connection's send session has
  // ended (the usage report, say).
  std::function<std::shared_ptr<void>(const send::ReceiverConnection&)> on_connected;
  // How long a connect waits for the receiver: at first, and once a send session has ended.
  std::chrono::milliseconds first_peer_wait = kFirstPeerWait;
  std::chrono::milliseconds later_peer_wait = kLaterPeerWait;
  // Handed to every send session; the runner sets the web-seed mirror and, when the options
  // bring none, the connection's security-code gate.
  send::SendSessionOptions options;
  // Serves each connection's Selects (with its connection and route facts) when the options
  // bring no handler.
  std::optional<send::SelectionConfig> selection;
  std::chrono::milliseconds retry_pause{1000};  // after a failed connect
  // Called after each send session that ended with work done (a finished file so far).
  std::function<void()> on_delivered;
};

// The web-seed step at the start of a send: the session's mirror of the files offered now
// (null when the setting is empty, nothing is offered or mirroring failed; a failure's
// "web-seed mirror failed: {}" goes into the status text). The process-wide mirror is cleared
// either way, so no earlier send's URLs are offered.
rt::Task<catalog::SessionSeedMirrorPtr> runner_seed_mirror(const SendRunnerJob& job);

// Each link's byte count and when it was taken, by link name.
using LinkSamples = std::unordered_map<std::string, std::pair<uint64_t, std::chrono::steady_clock::time_point>>;
// The links' rates since their last samples (0 for a link seen first or whose count went down),
// in the connection's order; the samples move on to now.
std::vector<LinkRate> sample_link_rates(LinkSamples& samples, const std::vector<transport::LinkStat>& stats,
                                        std::chrono::steady_clock::time_point now);

// Runs until the room is refused ("not authorized" or "unauthorized" in a connect failure):
// phase 3 with an empty text after work was done, else 4 with the failure; or until a connect
// fails on the security code (a commitment mismatch, a refused code): 4 with its text. Other connect
// failures show "reconnecting… ({reason})" and are retried after retry_pause; a send session
// that ends shows "reconnecting…", tells on_delivered when work was done, and the runner
// connects again.
rt::Task<void> send_session_runner(SendRunnerJob job);

}  // namespace vorna::app
