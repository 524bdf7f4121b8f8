#pragma once
// One folder-sync run from the first connection attempt to its outcome: one certificate and
// one destination sink (with this run's old-versions folder) for the whole run, a post-quantum
// hold for its connection loop, the security code confirmed once, the sync receive session
// once per connection, and on a transient failure a randomised pause and a reconnect to the
// same peer.
//
// States: starting (certificate, sink) -> connecting (attempt n) -> confirming the code (first
// connection only) -> syncing -> finished, or retrying (sleeping) -> connecting (attempt n + 1).
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/diag/ledger_rows.hpp"
#include "vorna/diag/usage_report.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/session/establish.hpp"
#include "vorna/session/records.hpp"
#include "vorna/session/retry.hpp"
#include "vorna/session/sas_gate.hpp"
#include "vorna/session/security.hpp"
#include "vorna/sync/session.hpp"

namespace vorna::sync {

// "2024-03-07_091502_0a3f": local date and time, then 16 random bits in hex.
std::string old_versions_stamp(const std::tm& local, uint16_t random);

// What the run reports while it runs.
struct SyncConnecting {
  uint32_t attempt = 0;
};
struct SyncConnected {
  std::string sas;
  transport::SharedPeerConn conn;
  std::optional<uint16_t> key_exchange;
  bool relayed = false;
  bool reconnected = false;  // an earlier connection of this run succeeded
  uint8_t transport = session::kLinkQuic;
  bool ipv6 = false;
  bool turn = false;  // relayed through a TURN server
  std::shared_ptr<const std::atomic<uint64_t>> relay_limited = {};  // set while the relay throttles
};
struct SyncRetrying {
  std::string reason;
  std::chrono::milliseconds delay{0};
  uint32_t attempt = 0;
};
using SyncRunEvent = std::variant<SyncConnecting, SyncConnected, SyncRetrying>;

// The end of a run.
struct SyncSuccess {
  std::vector<std::string> files;  // the saved paths, in plan order
  std::vector<std::pair<std::string, std::filesystem::path>> kept_old_versions;
  std::optional<std::filesystem::path> old_versions_folder;  // only when something was kept
};
using SyncOutcome = Result<SyncSuccess>;

// The seams of a run; each empty one means the real thing.
struct SyncDriverEnv {
  // One connection attempt with the run's certificate, the hint of the last path, the pinned
  // fingerprint and the wait for the peer.
  using ConnectFn = std::function<rt::Task<Result<session::SessionLink>>(
      session::TlsIdentity, std::optional<session::LastPathHint>, std::optional<std::string>,
      std::optional<std::chrono::milliseconds>)>;
  ConnectFn connect;
  // The run's certificate, made once before the first attempt; empty: a fresh self-signed one.
  std::function<Result<session::TlsIdentity>()> identity;
  // Where the loop's post-quantum hold is taken; null: the process's policy.
  session::SecurityPolicy* policy = nullptr;
  // The security-code gate; empty: the process's gate.
  std::function<rt::Task<bool>(session::SasPrompt)> confirm;
  // The pause between attempts; empty: a real sleep.
  std::function<rt::Task<void>(std::chrono::milliseconds)> sleep;
  // Random bits for the pause and the stamp; empty: the system's random source.
  std::function<uint64_t()> random;
  // The usage report of one connection; empty: the receiver's report to the signaling server.
  std::function<std::optional<diag::UsageReportHandle>(const session::SessionLink&, transfer::ProgressHandle)>
      usage_report;
  MakeFileReceivers receivers;  // the per-file receive
  std::optional<bool> pipeline;  // small files on the lane and in runs; none: pipeline_enabled()
};

struct SyncRunInputs {
  std::filesystem::path destination;
  std::string code;  // the transfer code
  std::string signal_url;
  std::optional<std::chrono::milliseconds> peer_wait;  // none: 30 s
  session::ReconnectPolicy policy = session::kDefaultReconnectPolicy;
  transfer::ProgressHandle progress;
  SyncEventHook* events = nullptr;  // where reviews go
  bool quick = false;               // the quick comparison
  std::function<void(const SyncRunEvent&)> on_event;  // may be empty
  std::optional<std::tm> local_time;                  // for the stamp; none: now
  catalog::HashCacheContext* cache = nullptr;  // the comparison's; null: the process's
  // The last hardware benchmark's figures, read when the ledger row is made; empty: none.
  std::function<std::optional<diag::HwCeilings>()> bench_figures;
  // The share switches as they stand at each connection; empty: both on.
  std::function<diag::UsageSharing()> sharing;
  // The outcome when the certificate cannot be made, "{error}" standing for the cause.
  std::string identity_error = "identity: {error}";
};

// Runs the sync until it finishes or gives up. The job (sink, plan, settled files) is made
// here and kept across reconnects; `job_out`, when given, receives it before the first attempt.
rt::Task<SyncOutcome> run_sync_session(SyncRunInputs in, SyncDriverEnv env, SyncJobHandle* job_out = nullptr);

// The real connect step: reconnect_session with the run's parameters and its certificate.
SyncDriverEnv::ConnectFn session_connect(session::EstablishEnv env, session::SessionParams params);

}  // namespace vorna::sync
