#include "vorna/sync/driver.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "vorna/recv/receive_driver.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/reconnect.hpp"
#include "vorna/session/roads.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/transfer/abort_text.hpp"
#include "vorna/transport/trust/cert.hpp"

namespace vorna::sync {

namespace {

constexpr int64_t kProgressResetsAttempts = 1'048'576;

uint64_t system_random() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(m);
  return gen();
}

std::string transport_setting(const session::SessionLink& link) {
  return link.transport == session::kLinkLanes ? "https" : "quic";
}

Result<session::TlsIdentity> fresh_identity() {
  auto cert = transport::generate_self_signed_cert();
  if (!cert) return fail(std::move(cert).error());
  return session::TlsIdentity(std::make_shared<const transport::SessionCert>(std::move(*cert)));
}

std::string with_error(std::string text, const std::string& error) {
  constexpr std::string_view slot = "{error}";
  if (auto at = text.find(slot); at != std::string::npos) text.replace(at, slot.size(), error);
  return text;
}

}  // namespace

std::string old_versions_stamp(const std::tm& t, uint16_t random) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d%02d%02d_%04x", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, unsigned(random));
  return buf;
}

rt::Task<SyncOutcome> run_sync_session(SyncRunInputs in, SyncDriverEnv env, SyncJobHandle* job_out) {
  // One certificate for every attempt, so the peer sees one fingerprint.
  auto identity = env.identity ? env.identity() : fresh_identity();
  if (!identity) co_return fail(ErrorKind::Other, with_error(in.identity_error, identity.error().text));
  auto random = env.random ? env.random : system_random;
  std::tm local{};
  if (in.local_time) {
    local = *in.local_time;
  } else {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
  }
  const std::string stamp = old_versions_stamp(local, static_cast<uint16_t>(random()));
  auto progress = in.progress ? in.progress : transfer::TransferProgress::create();

  auto job = std::make_shared<SyncJobState>();
  job->destination = in.destination;
  job->sink = std::make_shared<recv::FolderSink>(in.destination, stamp, nullptr, recv::SinkOptions{}, progress);
  job->progress = progress;
  job->quick.store(in.quick);
  job->cache = in.cache;
  if (job_out) *job_out = job;

  const session::ReconnectPolicy policy = in.policy;
  session::ReconnectPolicy active = policy;
  std::optional<std::chrono::milliseconds> peer_wait = in.peer_wait ? in.peer_wait : session::kDefaultPeerWait;
  auto plan = std::make_shared<SyncPlan>();
  auto settled = std::make_shared<SettledFiles>();
  session::PqHold pq_hold = session::PqHold::acquire(env.policy ? *env.policy : session::SecurityPolicy::process());
  uint32_t attempt = 0;
  std::optional<std::chrono::steady_clock::time_point> first_failure;
  std::optional<std::string> expected;
  std::optional<session::LastPathHint> last_path;
  auto report = [&](SyncRunEvent e) {
    if (in.on_event) in.on_event(e);
  };

  for (;;) {
    ++attempt;
    report(SyncConnecting{attempt});
    auto hint = std::exchange(last_path, std::nullopt);
    auto linked = co_await env.connect(*identity, hint, expected, peer_wait);
    std::string error;
    if (!linked) {
      error = std::move(linked).error().text;
    } else {
      session::SessionLink link = std::move(*linked);
      first_failure.reset();
      active = session::live_policy(policy, link.peer_mobile);
      peer_wait = session::live_peer_wait(peer_wait, active, link.peer_mobile);
      const bool ipv6 = link.native_ipv6 == session::kNativeIpv6Yes;
      report(SyncConnected{link.sas, link.conn, link.conn->kx_group(), link.relayed, expected.has_value(),
                           link.transport, ipv6, link.turn, link.shared_counter});
      if (!expected) {
        auto prompt = session::sas_prompt_for(link, in.code, session::kRoleReceiver);
        rt::Task<bool> asking = env.confirm ? env.confirm(std::move(prompt)) : session::confirm_sas(std::move(prompt));
        const bool ok = co_await session::confirm_unless_closed(std::move(asking), link.conn);
        if (!ok) {
          link.conn->close(0, session::kSasNotConfirmedReason);
          co_return fail(ErrorKind::Other, transfer::aborted_text(true, session::SasGate::process().has_handler()));
        }
      } else {
        progress->reconnects.fetch_add(1);
      }
      expected = link.peer_fingerprint;
      last_path = session::next_path_hint(hint, session::last_path_of(link));
      progress->reset();
      const int64_t noted = progress->bytes_moved.load();

      std::optional<diag::UsageReportHandle> usage;
      if (env.usage_report) {
        usage = env.usage_report(link, progress);
      } else {
        auto ex = co_await boost::asio::this_coro::executor;
        usage = recv::link_usage_handle(ex, in.signal_url, signal::SignalRole::Receiver, link, progress,
                                        in.sharing ? in.sharing() : diag::UsageSharing{});
      }

      SyncSessionInputs si;
      si.link.conn = link.conn;
      si.link.transport = transport_setting(link);
      si.link.relayed = link.relayed;
      si.link.bonded = link.bonded;
      si.link.sas = link.sas;
      si.link.peer_fingerprint = link.peer_fingerprint;
      si.link.ledger = session::ledger_facts(link, "receiver");
      si.job = job;
      si.events = in.events;
      si.plan = plan;
      si.settled = settled;
      si.receivers = env.receivers ? env.receivers : real_file_receivers();
      si.plan_limit = signal::limits_plan();
      si.pipeline = env.pipeline;
      si.bench_figures = in.bench_figures;
      auto result = co_await receive_session(std::move(si));
      if (result) {
        SyncSuccess ok;
        ok.files = settled_file_texts(*settled, *plan);
        if (usage) co_await usage->finish();
        ok.kept_old_versions = job->sink->kept_versions();
        if (!ok.kept_old_versions.empty()) ok.old_versions_folder = job->sink->old_version_path();
        co_return ok;
      }
      error = std::move(result).error().text;
      link.conn->close(0, "transfer failed");
      usage.reset();  // raises its finish signal; the report ends on its own
      if (progress->bytes_moved.load() - noted >= kProgressResetsAttempts) attempt = 1;
    }

    if (!first_failure) first_failure = std::chrono::steady_clock::now();
    if (!session::retryable_failure(error)) co_return fail(ErrorKind::Other, error);
    if (!session::may_retry(active, attempt, std::chrono::steady_clock::now() - *first_failure))
      co_return fail(ErrorKind::Other, error);
    const auto delay = session::backoff_pause(active, attempt, random());
    report(SyncRetrying{error, delay, attempt});
    if (env.sleep)
      co_await env.sleep(delay);
    else
      co_await rt::sleep_for(delay);
  }
}

SyncDriverEnv::ConnectFn session_connect(session::EstablishEnv env, session::SessionParams params) {
  return [env, params](session::TlsIdentity identity, std::optional<session::LastPathHint> hint,
                       std::optional<std::string> expected,
                       std::optional<std::chrono::milliseconds> wait) -> rt::Task<Result<session::SessionLink>> {
    session::SessionParams p = params;
    p.identity = std::move(identity);
    p.role = session::kRoleReceiver;
    if (wait) p.options.peer_wait = wait;
    co_return co_await session::reconnect_session(env, std::move(p), hint, std::move(expected));
  };
}

}  // namespace vorna::sync
