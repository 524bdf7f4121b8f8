#include "vorna/app/screens/send.hpp"

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/core/code.hpp"

namespace vorna::app {

size_t send_file_count(const AppState& app) { return app.catalog->size(); }

std::vector<SendRow> send_rows(const AppState& app, size_t first, size_t count) {
  return catalog::catalog_snapshot(*app.catalog, first, count);
}

std::vector<SendRowState> send_row_states(const AppState& app, size_t first, size_t count) {
  std::vector<SendRowState> out;
  std::vector<SendRow> rows = send_rows(app, first, count);
  if (rows.empty()) return out;
  transfer::ProgressSnapshot snap;
  std::string current;
  if (app.progress) {
    snap = app.progress->snapshot();
    current = app.progress->current_file();
  }
  out.reserve(rows.size());
  for (SendRow& r : rows) {
    SendRowState st{std::move(r)};
    st.key = st.row.rel_path.empty() ? st.row.name : st.row.rel_path;
    using K = SendRowState::Kind;
    if (st.row.pending) {
      st.kind = K::Hashing;
      st.text = tr("host.hashing") + format_eta_clock(static_cast<int64_t>(st.row.eta_ms));
    } else if (auto d = app.stats.delivered.find(st.key); d != app.stats.delivered.end()) {
      st.kind = K::Delivered;
      const FinishedFileRecord rec = stats_record(d->second, true);
      st.text = fill_placeholders(tr("host.delivered_stats"), {{"stats", transfer_stats_line_short(rec)}});
      st.tooltip = transfer_stats_line(rec);
    } else if (snap.has_total && !current.empty() && st.key == current) {
      st.kind = K::Current;
      st.verifying = snap.waiting;
      st.text = snap.waiting ? tr("xfer.verifying_peer") : current_file_percent(snap);
    }
    out.push_back(std::move(st));
  }
  return out;
}

void clear_send_list(AppState& app) {
  app.send_list.clear();
  app.catalog->clear();
}

bool remove_send_row(AppState& app, uint64_t index) { return app.catalog->remove(index); }

std::optional<std::string> max_file_size_line(const AppState& app) {
  std::string limit;
  if (const auto plan = signal::limits_plan()) {
    if (plan->max_bytes == 0) return std::nullopt;
    limit = format_bytes_u(plan->max_bytes);
  } else {
    const std::optional<std::string> code = app.account->copy().plan;
    if (!code || (plan_display_name(*code) != PlanKind::Free)) return std::nullopt;
    limit = "500 MB";
  }
  return fill_placeholders(tr("host.max_file_size"), {{"limit", limit}});
}

void copy_send_code(AppState& app, WindowHost& host) {
  host.set_clipboard(app.code);
  set_flash(app, tr("common.copied"));
}

// The code of the running session, whichever page started it; none once it has ended.
bool send_code_shown(const AppState& app) { return session_active(app.session); }

bool can_start_send(const AppState& app) {
  if (!app.runners || send_file_count(app) == 0 || session_active(app.session)) return false;
  if (!contact_mode(app) || ready_own_offer(app.tags)) return true;
  // One offer at a time: a new one waits until the last is answered or cancelled.
  const TagFrame& f = app.tags;
  return f.offer_target && !f.offer_creating && !(f.outgoing_offer && !f.outgoing_accepted);
}

bool start_send(AppState& app) {
  if (app.runners && session_active(app.session)) {
    push_notice(app, tr("conflict.already_running"));
    return false;
  }
  if (!can_start_send(app)) return false;
  if (contact_mode(app)) {
    // The recipient of the own offer accepted already: into the offer's room.
    if (ready_own_offer(app.tags)) return start_ready_offer(app);
    create_offer(app);
    return false;
  }
  // With a code the ready offer is left as it is, for a later send to its @tag.
  // A plain code: no @tag peer from an earlier session.
  app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  // Every start shows a code of its own.
  const std::string code = app.settings.gen_words ? core::random_code_words() : core::random_base32_code();
  auto started = app.runners->start_send(code, app.catalog);
  if (!started) {
    push_notice(app, started.error().message());
    return false;
  }
  app.code = (*started)->code;
  app.session_on_lan = (*started)->lan;
  begin_transfer(app, Page::Send, (*started)->progress);
  return true;
}

}  // namespace vorna::app
