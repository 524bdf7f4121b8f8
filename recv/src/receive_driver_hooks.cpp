#include <random>

#include "vorna/diag/usage_report.hpp"
#include "vorna/recv/receive_driver.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/reconnect.hpp"
#include "vorna/session/sas_gate.hpp"

namespace vorna::recv {

namespace {

// What the usage report reads of the transfer's progress.
class ProgressUsage final : public diag::UsageSource {
 public:
  explicit ProgressUsage(transfer::ProgressHandle p) : p_(std::move(p)) {}
  uint64_t transferred_bytes() const override { return uint64_t(std::max<int64_t>(p_->bytes_moved.load(), 0)); }
  bool speedtest_running() const override { return p_->speedtest_request.load() != 0; }

 private:
  transfer::ProgressHandle p_;
};

uint64_t thread_random() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

ReceiveDriverHooks product_receive_hooks(session::EstablishEnv env, session::SessionParams params) {
  ReceiveDriverHooks h;
  params.role = session::kRoleReceiver;
  h.connect = [env, params](std::optional<std::chrono::milliseconds> wait, std::optional<std::string> pinned,
                            std::optional<session::LastPathHint> hint) {
    session::SessionParams p = params;
    p.options.peer_wait = wait;
    return session::reconnect_session(env, std::move(p), hint, std::move(pinned));
  };
  const std::string code = params.room_code;
  h.confirm_sas = [code](const session::SessionLink& link) {
    return session::confirm_sas(session::sas_prompt_for(link, code, session::kRoleReceiver));
  };
  h.sas_handler_registered = session::SasGate::process().has_handler();
  const std::string url = params.signal_url;
  h.usage_report = [url](const boost::asio::any_io_executor& ex, const session::SessionLink& link,
                         const std::string& label, const transfer::ProgressHandle& progress) -> std::shared_ptr<void> {
    std::vector<diag::UsageRung> rungs;
    for (const auto& r : link.rungs) rungs.push_back({r.rung, r.err.value_or(""), r.ms});
    auto handle = diag::spawn_usage_report(ex, url, signal::SignalRole::Receiver, label,
                                           std::make_shared<ProgressUsage>(progress), std::move(rungs));
    if (!handle) return nullptr;
    return std::make_shared<diag::UsageReportHandle>(std::move(*handle));
  };
  h.now = [] { return std::chrono::steady_clock::now(); };
  h.sleep = [](std::chrono::milliseconds d) { return rt::sleep_for(d); };
  h.random = thread_random;
  h.pq_acquire = [] { return session::pq_mode_acquire(); };
  h.pq_release = [](uint8_t mode) { session::pq_mode_release(mode); };
  return h;
}

}  // namespace vorna::recv
