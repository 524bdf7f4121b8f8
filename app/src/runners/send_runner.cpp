#include "vorna/app/runners/send_runner.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "report.hpp"
#include "vorna/app/seed_mirror.hpp"
#include "vorna/core/classify.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/session/retry.hpp"
#include "vorna/transfer/abort_text.hpp"

namespace vorna::app {

namespace {

template <class F>
void update(const SendRunnerJob& job, F&& f) {
  runners::report(job.shared, job.repaint, job.live, std::forward<F>(f));
}

bool room_refused(const std::string& text) {
  return text.find("not authorized") != std::string::npos || text.find("unauthorized") != std::string::npos;
}

// A connect that failed on the security code (a commitment that did not match, a refused or
// changed code): trying the room again would only meet the same peer and ask again.
bool security_failure(const std::string& text) {
  const auto kind = core::classify_error_text(text);
  return kind == core::FailureKind::SasRejected || kind == core::FailureKind::FingerprintChanged ||
         text.find("man-in-the-middle") != std::string::npos;
}

}  // namespace

std::vector<LinkRate> sample_link_rates(LinkSamples& samples, const std::vector<transport::LinkStat>& stats,
                                        std::chrono::steady_clock::time_point now) {
  std::vector<LinkRate> out;
  out.reserve(stats.size());
  for (const auto& st : stats) {
    double rate = 0;
    if (auto it = samples.find(st.label); it != samples.end()) {
      const uint64_t delta = st.bytes > it->second.first ? st.bytes - it->second.first : 0;
      const double secs = std::chrono::duration<double>(now - it->second.second).count();
      if (secs > 0) rate = static_cast<double>(delta) / secs;
    }
    samples[st.label] = {st.bytes, now};
    out.push_back({st.label, rate});
  }
  return out;
}

namespace {

// The connection's link rates into the record every 300 ms while its send session runs.
rt::Task<void> sample_links(transport::SharedPeerConn conn, SendRunnerJob job) {
  LinkSamples samples;
  for (;;) {
    auto rates = sample_link_rates(samples, conn->link_stats(), std::chrono::steady_clock::now());
    update(job, [&](SessionShared& s) { s.links = std::move(rates); });
    co_await rt::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

rt::Task<catalog::SessionSeedMirrorPtr> runner_seed_mirror(const SendRunnerJob& job) {
  // The process-wide mirror would otherwise serve this session's pages when it has none of
  // its own.
  catalog::install_web_seed_mirror(nullptr);
  auto show = [&job](std::string text) {
    update(job, [&](SessionShared& s) { s.status_text = std::move(text); });
  };
  co_return co_await send_session_seed_mirror(job.web_seed_integration, job.catalog, show);
}

rt::Task<void> send_session_runner(SendRunnerJob job) {
  job.options.web_seed_mirror = co_await runner_seed_mirror(job);
  std::chrono::milliseconds peer_wait = job.first_peer_wait;
  for (;;) {
    auto link = co_await job.connect(peer_wait);
    if (!link) {
      const std::string reason = link.error().message();
      if (room_refused(reason)) {
        const bool done = job.progress->delivered_any();
        update(job, [&](SessionShared& s) {
          s.phase = done ? 3 : 4;
          s.status_text = done ? std::string() : reason;
        });
        co_return;
      }
      if (security_failure(reason) || session::version_refused(reason)) {
        update(job, [&](SessionShared& s) {
          s.phase = 4;
          s.status_text = reason;
        });
        co_return;
      }
      update(job, [&](SessionShared& s) {
        s.phase = 1;
        if (core::classify_error_text(reason) == core::FailureKind::PqMismatch) s.refused_reason = reason;
        s.status_text = runners::reconnecting_text(reason);
      });
      co_await rt::sleep_for(job.retry_pause);
      continue;
    }
    send::SendSessionOptions options = job.options;
    if (!options.confirm_sas && link->confirm_sas) {
      options.confirm_sas = link->confirm_sas;
      options.sas_handler_registered = link->sas_handler_registered;
      options.role_receive = link->role_receive;
    }
    // Connected, and what a connection holds (the usage report, the room kept, the address
    // lookup), only once the codes are confirmed.
    std::shared_ptr<void> held;
    options.on_confirmed = [&job, &link, &held, before = std::move(options.on_confirmed)] {
      update(job, [&](SessionShared& s) {
        s.phase = 2;
        s.refused_reason.clear();
        s.relayed = link->relayed;
        s.connected_at = std::chrono::steady_clock::now();
      });
      if (job.on_connected) held = job.on_connected(*link);
      if (before) before();
    };
    if (!options.on_select && job.selection)
      options.on_select = send::connection_select_handler(*job.selection, job.catalog, job.progress, *link);
    const std::string refused = transfer::aborted_text(options.role_receive, options.sas_handler_registered);
    auto ex = co_await boost::asio::this_coro::executor;
    auto sampler = rt::spawn(ex, sample_links(link->conn, job));
    auto served = co_await send::run_send_session(link->conn, job.catalog, job.progress, std::move(options));
    sampler.abort();
    // A sample taken as the session ended must not put its links back after they are cleared.
    (void)co_await sampler.join();
    held.reset();
    if (!served && served.error().message() == refused) {
      // The codes were not confirmed here: the room is not tried again, so no fresh prompt follows.
      update(job, [&](SessionShared& s) {
        s.phase = 4;
        s.status_text = refused;
        s.connected_at.reset();
      });
      co_return;
    }
    update(job, [&](SessionShared& s) {
      s.sas_code.clear();
      s.links.clear();
      s.phase = 1;
      s.status_text = runners::reconnecting_text();
      s.connected_at.reset();
    });
    if (job.on_delivered && job.progress->delivered_any()) job.on_delivered();
    peer_wait = job.later_peer_wait;
  }
}

}  // namespace vorna::app
