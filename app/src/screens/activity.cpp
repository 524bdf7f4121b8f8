#include "vorna/app/screens/activity.hpp"

#include <algorithm>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/chat.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/app/screens/transfer.hpp"

namespace vorna::app {

namespace {

std::shared_ptr<const ReceiveActivity> receiving(const AppState& app) {
  if (!app.runners) return nullptr;
  auto r = app.runners->receive();
  if (!r || !r->records.receive_rows) return nullptr;
  return r;
}

std::vector<ActivityFileRow> sender_rows(const AppState& app, size_t first, size_t count) {
  std::vector<ActivityFileRow> out;
  for (SendRowState& r : send_row_states(app, first, count)) {
    using K = SendRowState::Kind;
    std::string status = r.kind == K::Delivered ? tr("host.delivered")
                         : r.kind == K::Plain   ? format_bytes_u(r.row.size)
                                                : std::move(r.text);
    out.push_back({std::move(r.row.name), std::move(status)});
  }
  return out;
}

std::vector<ActivityFileRow> receiver_rows(const AppState& app, size_t first, size_t count) {
  std::vector<ActivityFileRow> out;
  auto r = receiving(app);
  if (!r) return out;
  const uint8_t phase = app.session->with([](SessionShared& s) { return s.phase; });
  std::optional<uint64_t> current;
  transfer::ProgressSnapshot snap;
  if (r->progress) {
    current = r->progress->awaited_index();
    snap = r->progress->snapshot();
  }
  std::lock_guard outer(r->records.receive_rows->mu);
  auto list = r->records.receive_rows->list;
  std::lock_guard lk(list->mu);
  const size_t n = list->rows.size();
  if (first >= n) return out;
  const size_t last = std::min(n, first + count);
  // Queue positions past the rows are left out by the flag vector's size.
  std::vector<uint8_t> queued(n, 0);
  if (r->progress) r->progress->mark_selected(queued);
  out.reserve(last - first);
  for (size_t k = first; k < last; ++k) {
    const auto& row = list->rows[k];
    ActivityFileRow v{row.name(), {}};
    const bool is_current = current && *current == k;
    if (row.pending) v.status = tr("host.hashing");
    else if (row.saved) v.status = tr("client.saved");
    else if (phase == 2 && is_current) v.status = snap.waiting ? tr("xfer.verifying_short") : current_file_percent(snap);
    else if (queued[k] || is_current) v.status = tr(phase == 2 ? "client.queued" : "client.waiting_link");
    else if (row.mark == 1) v.status = tr("client.queued");
    else if (row.mark == 2) v.status = tr("client.paused");
    else v.status = format_bytes_u(row.size);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

ActivityRole activity_role(const AppState& app) {
  switch (session_side(app)) {
    case Page::Send: return ActivityRole::Send;
    case Page::Receive: return ActivityRole::Receive;
    default: return ActivityRole::Other;
  }
}

ActivityView activity_view(const AppState& app) {
  ActivityView v;
  const SessionShared s = app.session->with([](SessionShared& r) {
    SessionShared c;
    c.phase = r.phase;
    c.status_text = r.status_text;
    c.connected_at = r.connected_at;
    return c;
  });
  const bool active = s.phase == 1 || s.phase == 2;
  const ActivityRole role = activity_role(app);

  if (const auto& offer = app.tags.outgoing_offer; offer && !app.tags.outgoing_accepted) {
    v.cards.push_back(ActivityCard::Offer);
    v.offer_text = fill_placeholders(tr("offer.waiting_for"), {{"tag", "@" + offer->to}});
  }
  if (active) {
    v.cards.push_back(ActivityCard::Running);
    RunningCardView& c = v.running;
    c.role = role;
    c.heading = tr(role == ActivityRole::Send ? "activity.sending"
                                              : role == ActivityRole::Receive ? "activity.receiving" : "nav.activity");
    c.stop_label = tr(role == ActivityRole::Send ? "host.stop" : "client.disconnect");
    const std::optional<std::string> tag = app.session_pending->with([](SessionPending& p) { return p.tag; });
    if (tag && !tag->empty())
      c.who = fill_placeholders(tr(role == ActivityRole::Receive ? "status.receiving_from" : "status.sending_to"),
                                {{"tag", "@" + *tag}});
    else if (!app.code.empty())
      c.code = app.code;
    c.route = tr(app.session_on_lan ? "nav.route_lan" : "nav.route_internet");
    if (s.phase == 2 && s.connected_at) {
      const double secs = std::chrono::duration<double>(app.time->now() - *s.connected_at).count();
      c.started_ago = fill_placeholders(tr("activity.started_ago"), {{"ago", elapsed_clock(secs)}});
    }
    if (!s.status_text.empty() && s.phase != 4) c.status = s.status_text;
    if (app.progress) c.current_file = app.progress->current_file();
  }
  for (const cloud::Package& p : app.request_page.packages) {
    if (v.packages.size() == kActivityPackages) break;
    if (p.status != cloud::PackageStatus::Complete) continue;
    const std::string name = blank(p.package_name) ? tr_or("request.untitled", "(untitled)") : clean_outside_text(*p.package_name);
    std::optional<std::string> path;
    if (p.path && !p.path->empty()) path = p.path;
    v.packages.push_back({package_sender_text(p) + " \u2014 " + name, package_notification_body(p),
                          format_date_time(p.completed_at.value_or(p.created_at)), std::move(path)});
  }
  if (!v.packages.empty()) v.cards.push_back(ActivityCard::Packages);
  if (app.cloud_ui.running_transfers > 0) {
    v.cards.push_back(ActivityCard::Cloud);
    v.cloud_transfers = app.cloud_ui.running_transfers;
  }
  if (!app.storages.transfers.empty()) {
    v.cards.push_back(ActivityCard::Storages);
    v.storage_transfers = app.storages.transfers.size();
  }
  if (app.last_kind != kKindNone && (s.phase == 3 || s.phase == 4)) {
    v.cards.push_back(ActivityCard::Finished);
    v.finished_heading = tr(app.last_kind == kKindSend      ? "activity.sending"
                            : app.last_kind == kKindReceive ? "activity.receiving"
                                                            : "nav.activity");
  }
  if (v.cards.empty()) v.cards.push_back(ActivityCard::Empty);
  v.repaint_soon = active || v.cloud_transfers > 0 || v.storage_transfers > 0;
  return v;
}

size_t activity_file_count(const AppState& app) {
  switch (activity_role(app)) {
    case ActivityRole::Send: return send_file_count(app);
    case ActivityRole::Receive: {
      auto r = receiving(app);
      if (!r) return 0;
      std::lock_guard outer(r->records.receive_rows->mu);
      auto list = r->records.receive_rows->list;
      std::lock_guard lk(list->mu);
      return list->rows.size();
    }
    case ActivityRole::Other: break;
  }
  return 0;
}

std::vector<ActivityFileRow> activity_file_rows(const AppState& app, size_t first, size_t count) {
  switch (activity_role(app)) {
    case ActivityRole::Send: return sender_rows(app, first, count);
    case ActivityRole::Receive: return receiver_rows(app, first, count);
    case ActivityRole::Other: break;
  }
  return {};
}

void dismiss_finished_transfer(AppState& app) {
  app.last_kind = kKindNone;
  app.session_pending->with([](SessionPending& p) { p = {}; });
  app.session->with([](SessionShared& s) {
    s.phase = 0;
    s.status_text.clear();
  });
}

void cancel_outgoing_offer(AppState& app) {
  if (app.tags.outgoing_offer) cancel_offer(app, app.tags.outgoing_offer->offer_id);
}

}  // namespace vorna::app
