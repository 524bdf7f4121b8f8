/*
 * Connects the receive driver to the code that does the work of a session. run_receive_session
 * starts a run: it makes sure a progress record exists, wraps the session loop in a runner, and
 * gives the driver that runner plus a set of hooks for connecting, confirming, usage reports, time
 * and random numbers. Driver and runner hold the same progress record. The pending requests, the
 * catalog view and the file records sit behind shared pointers, so what one session loop leaves in
 * them is there for the next run of the same runner.
 */
#include <random>

#include "vorna/diag/usage_report.hpp"
#include "vorna/recv/receive_driver.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/reconnect.hpp"
#include "vorna/session/sas_gate.hpp"

namespace vorna::recv {

namespace {

// What the usage report reads of the transfer's progress.
class ProgressUsage final : public diag::UsageSource {
 public:
  explicit ProgressUsage(transfer::ProgressHandle p) : p_(std::move(p)) {}
  // The counter is signed, so a negative value is raised to 0 before the cast; without that, -5
  // would be reported as 18446744073709551611 bytes.
  uint64_t transferred_bytes() const override { return uint64_t(std::max<int64_t>(p_->bytes_moved.load(), 0)); }
  // Raised by either side's in-session speed test once it has reset the record for its figures.
  bool speedtest_running() const override { return p_->batch_hidden.load() != 0; }

 private:
  transfer::ProgressHandle p_;
};

}  // namespace

std::optional<diag::UsageReportHandle> link_usage_handle(const boost::asio::any_io_executor& ex,
                                                         std::string signal_url, signal::SignalRole role,
                                                         const session::SessionLink& link,
                                                         const transfer::ProgressHandle& progress,
                                                         diag::UsageSharing sharing, diag::UsageTiming timing) {
  std::vector<diag::UsageRung> rungs;
  // A rung without an error is passed on with an empty error text, so the report cannot tell a
  // missing error from an empty one.
  for (const auto& r : link.rungs) rungs.push_back({r.rung, r.err.value_or(""), r.ms});
  return diag::spawn_usage_report(ex, std::move(signal_url), role, route_label(link),
                                  std::make_shared<ProgressUsage>(progress), std::move(rungs), timing, sharing);
}

std::shared_ptr<void> link_usage_report(const boost::asio::any_io_executor& ex, std::string signal_url,
                                        signal::SignalRole role, const session::SessionLink& link,
                                        const transfer::ProgressHandle& progress, diag::UsageSharing sharing) {
  auto handle = link_usage_handle(ex, std::move(signal_url), role, link, progress, sharing);
  // No handle means no report was started, and the caller gets null.
  if (!handle) return nullptr;
  // The shared_ptr<void> hides the handle's type but keeps its deleter, so the UsageReportHandle
  // is still destroyed properly when the last holder drops it.
  return std::make_shared<diag::UsageReportHandle>(std::move(*handle));
}

namespace {

// Each thread seeds its own generator on first use, so calls from several threads need no lock.
uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

class LoopRunner final : public ReceiveSessionRunner {
 public:
  LoopRunner(std::shared_ptr<FolderSink> destination, transfer::ProgressHandle progress, ReceiveRecords records)
      : destination_(std::move(destination)), progress_(std::move(progress)), records_(std::move(records)) {}

  rt::Task<ConnectionOutcome> run(session::SessionLink& link, rt::Receiver<RequestList> requests,
                                  rt::Receiver<ScreenSignal> signals) override {
    // The inputs are built anew for each run. The records are copied as shared pointers and stay
    // with the runner, while the two receivers are moved into the loop, so each run has to be
    // given its own.
    SessionLoopInputs in;
    in.conn = link.conn;
    in.destination = destination_;
    in.progress = progress_;
    in.pending = records_.pending;
    in.catalog_view = records_.catalog_view;
    in.receive_rows = records_.receive_rows;
    in.received_files = records_.received_files;
    in.requests = std::move(requests);
    in.signals = std::move(signals);
    auto loop = receive_session_loop(std::move(in));
    SessionOutcome out = co_await std::move(loop);
    // Failed is the one kind that is told apart and keeps its text; every other outcome of the
    // loop counts as finished.
    if (out.kind == SessionOutcome::Kind::Failed) co_return ConnectionOutcome::failed(out.text);
    co_return ConnectionOutcome::finished();
  }

  size_t pending_count() const override { return records_.pending->size(); }

  // The catalog view and the pending requests are locked together, in that order.
  std::vector<uint64_t> pending_indices() const override {
    // The lock is held for the whole lookup, so the file list cannot change under another holder
    // of this mutex while positions are worked out from it. Code that needs both locks must take
    // this one first, or two threads could deadlock.
    std::lock_guard lk(records_.catalog_view->mu);
    return records_.pending->positions_in(records_.catalog_view->files);
  }

 private:
  std::shared_ptr<FolderSink> destination_;
  transfer::ProgressHandle progress_;
  ReceiveRecords records_;
};

}  // namespace

// Fills only the null records, so those the caller supplied stay shared with it. LoopRunner
// dereferences pending and catalog_view without a check and relies on this having run.
void make_missing_records(ReceiveRecords& records) {
  if (!records.pending) records.pending = std::make_shared<PendingRequests>();
  if (!records.catalog_view) records.catalog_view = std::make_shared<CatalogView>();
  if (!records.receive_rows) records.receive_rows = std::make_shared<ReceiveRows>();
  if (!records.received_files) records.received_files = std::make_shared<ReceivedFiles>();
}

// Takes the records by reference so that the caller also sees the ones created here; the runner's
// copy then points to the same objects.
std::shared_ptr<ReceiveSessionRunner> loop_session_runner(std::shared_ptr<FolderSink> destination,
                                                          transfer::ProgressHandle progress, ReceiveRecords& records) {
  make_missing_records(records);
  return std::make_shared<LoopRunner>(std::move(destination), std::move(progress), records);
}

rt::Task<Result<void>> run_receive_session(ReceiveSessionSetup setup) {
  // Must come before the record is handed out below, because the driver and the runner each copy
  // this pointer and would otherwise both get null.
  if (!setup.progress) setup.progress = transfer::TransferProgress::create();
  ReceiveDriverInputs in;
  in.policy = setup.policy;
  in.peer_wait = setup.peer_wait;
  in.status = std::move(setup.status);
  in.progress = setup.progress;
  in.session = loop_session_runner(setup.destination, setup.progress, setup.records);
  in.requests = std::move(setup.requests);
  in.signals = std::move(setup.signals);
  auto hooks = product_receive_hooks(std::move(setup.env), std::move(setup.params), std::move(setup.sharing));
  auto drive = drive_receive_session(std::move(in), std::move(hooks));
  co_return co_await std::move(drive);
}

ReceiveDriverHooks product_receive_hooks(session::EstablishEnv env, session::SessionParams params,
                                         std::function<diag::UsageSharing()> sharing) {
  ReceiveDriverHooks h;
  // Set before the lambda below copies params, so each connection attempt carries the receiver
  // role whatever the caller passed in.
  params.role = session::kRoleReceiver;
  h.connect = [env, params](std::optional<std::chrono::milliseconds> wait, std::optional<std::string> pinned,
                            std::optional<session::LastPathHint> hint) {
    // Works on a fresh copy for each attempt, so one attempt's peer wait does not carry over to
    // the next. An empty wait also replaces whatever the setup's options held.
    session::SessionParams p = params;
    p.options.peer_wait = wait;
    return session::reconnect_session(env, std::move(p), hint, std::move(pinned));
  };
  const std::string code = params.room_code;
  h.confirm_sas = [code](const session::SessionLink& link) {
    return session::confirm_unless_closed(session::confirm_sas(session::sas_prompt_for(link, code, session::kRoleReceiver)),
                                          link.conn);
  };
  // Read once, while the hooks are built; a handler registered later does not change this value.
  h.sas_handler_registered = session::SasGate::process().has_handler();
  const std::string url = params.signal_url;
  h.usage_report = [url, sharing = std::move(sharing)](const boost::asio::any_io_executor& ex,
                                                        const session::SessionLink& link, const std::string&,
                                                        const transfer::ProgressHandle& progress) {
    // The sharing choice is asked for at each report rather than fixed at setup; with no function
    // given, a default UsageSharing is used.
    return link_usage_report(ex, url, signal::SignalRole::Receiver, link, progress,
                             sharing ? sharing() : diag::UsageSharing{});
  };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { return rt::sleep_for(d); };
  h.random = thread_random;
  h.pq_acquire = [] { return session::pq_mode_acquire(); };
  h.pq_release = [](uint8_t mode) { session::pq_mode_release(mode); };
  return h;
}

}  // namespace vorna::recv
