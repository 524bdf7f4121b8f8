// The Nubra page's state, its client, the results of its tasks and the actions of its widgets.
// Only the window thread runs this; tasks reach the state through the result channel.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/storage_names.hpp"
#include "vorna/app/state.hpp"
#include "vorna/storage/presets.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
using cloud::join_path;
using cloud::parent_path;

// A paste's own counter is preferred over the plain one, and a row with neither reports 0 of 0.
// The lock covers the reading of both numbers, so done and total belong to the same moment.
std::pair<uint64_t, uint64_t> CloudTransferRow::counts() const {
  if (paste_progress) {
    std::lock_guard lk(paste_progress->m);
    return {paste_progress->done, paste_progress->total};
  }
  if (!progress) return {0, 0};
  std::lock_guard lk(progress->m);
  return {progress->done, progress->total};
}

// Each state makes its own channel: tasks send into results_tx, and apply_cloud_results drains
// results_rx on the window thread. A replaced state therefore stops hearing from the old one's
// tasks.
CloudPageState::CloudPageState() {
  auto [tx, rx] = rt::unbounded_channel<CloudTaskResult>();
  results_tx = std::move(tx);
  results_rx = std::move(rx);
}

CloudPageState new_cloud_tab(std::string download_dir) {
  CloudPageState st;
  st.download_dir = std::move(download_dir);
  return st;
}

// ---------------------------------------------------------------- helpers

namespace {

// Looks at the name itself and not at a link's target, so a dangling link still counts as taken.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

namespace {

// Splits at the last dot: "a.tar.gz" gives "a.tar" and "gz". Folders, names without a dot and
// names whose only dot is the first character, like ".profile", keep everything in the stem.
std::pair<std::string, std::string> split_ext(std::string_view name, bool is_folder) {
  const size_t dot = name.rfind('.');
  if (is_folder || name == ".." || dot == std::string_view::npos || dot == 0) return {std::string(name), {}};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

}  // namespace

// Gives target back when it is free, otherwise the first free numbered name beside it. With 1 to
// 9999 all taken it ends on the "(copy)" form, so "notes.txt" becomes "notes (copy).txt".
fs::path keep_both_path(const fs::path& target, bool is_folder) {
  if (!exists_no_follow(target)) return target;
  const fs::path parent = target.parent_path();
  std::string name = target.filename().string();
  if (name.empty()) name = "download";
  for (unsigned n = 1; n <= 9999; ++n) {
    const fs::path p = parent / numbered_name(name, is_folder, n);
    if (!exists_no_follow(p)) return p;
  }
  const auto [stem, ext] = split_ext(name, is_folder);
  return parent / (stem + " (copy)" + (ext.empty() ? "" : "." + ext));
}

// Names a work file in the target's own folder: "out/a.txt" with id 7 gives
// "out/.a.txt.vorna-7.partial", and if that exists "out/.a.txt.vorna-7-1.partial", then -2 and so
// on. A leftover with the same id is thus passed over, not reused.
fs::path staging_path(const fs::path& target, uint64_t id) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = target.filename().string();
  if (name.empty()) name = "download";
  const std::string base = "." + name + ".vorna-" + std::to_string(id);
  fs::path p = dir / (base + ".partial");
  if (!exists_no_follow(p)) return p;
  for (unsigned i = 1; i <= 9999; ++i) {
    p = dir / (base + "-" + std::to_string(i) + ".partial");
    if (!exists_no_follow(p)) return p;
  }
  return dir / (base + "-new.partial");
}

// Turns row indexes into items with full paths. Indexes past the end of the listing are dropped,
// so the result can be shorter than asked or empty, and callers check for that.
std::vector<ClipItem> listing_items(const std::vector<cloud::Entry>& listing, const std::string& folder,
                                    const std::vector<size_t>& indexes) {
  std::vector<ClipItem> out;
  for (size_t i : indexes)
    if (i < listing.size()) out.push_back(ClipItem{join_path(folder, listing[i].name), listing[i].name, listing[i].is_dir});
  return out;
}

// Refuses an empty list, a folder put into itself or below, and a move in which every item already
// sits in the destination. Copying into the same folder passes, and so does a move with at least
// one item from elsewhere.
bool destination_valid(const std::vector<ClipItem>& items, const std::string& destination, bool move) {
  if (items.empty()) return false;
  bool all_there = true;
  for (const auto& it : items) {
    // The added slash keeps siblings apart: folder "a/b" blocks "a/b/c" but not "a/bc".
    if (it.is_dir && (destination == it.path || destination.starts_with(it.path + "/"))) return false;
    if (parent_path(it.path) != destination) all_there = false;
  }
  return !(move && all_there);
}

std::string cloud_path(std::string_view folder, std::string_view name) { return join_path(folder, name); }

std::string items_label(size_t n) { return tr_fill("cloud.items_n", "{n} items", {{"n", std::to_string(n)}}); }

// From 10 up whole numbers, below that one decimal with a trailing .0 removed: 1 of 3 gives "33%",
// 1 of 40 "2.5%", 1 of 20 "5%". A part above zero does not read as 0%: 1 of 2000 gives "<0.1%".
std::string format_percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0%";
  const double x = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
  if (part > 0 && x < 0.1) return "<0.1%";
  char buf[32];
  if (x >= 10) {
    std::snprintf(buf, sizeof buf, "%.0f%%", x);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%.1f", x);
  std::string s = buf;
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s + "%";
}

// ---------------------------------------------------------------- state and client

bool cloud_signed_in(const AppState& app) { return app.account->copy().user.has_value(); }

bool cloud_busy(const CloudPageState& st) {
  return st.status_busy || st.listing_busy || st.mutation_busy;
}

bool cloud_dialog_open(const AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  return st.pending_delete || st.picker || st.paste_conflict || st.upload_conflict || st.download_conflict ||
         share_dialog_open(app.shares);
}

// A refused token outranks a loaded status. A failed status request clears status_loaded, which
// brings the page back from Connected to Connecting.
CloudView cloud_view(const AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  if (!cloud_signed_in(app) || st.sign_in_needed || st.token_rejected) return CloudView::SignIn;
  return st.status_loaded ? CloudView::Connected : CloudView::Connecting;
}

std::string cloud_server_url(const AppState& app) { return app.settings.signal; }

// Hands out the page's one client and rebuilds it when the server URL changes. The reference is to
// the client held by st, so it is good until the next rebuild or cloud_tab_reset; the callers here
// take a copy.
cloud::CloudClient cloud_tab_client(CloudPageState& st, const std::string& url) {
  if (!st.client || st.client_url != url) {
    st.client = cloud::cloud_client_new(url, st.client_options);
    st.client_url = url;
    st.reload_stored_record = true;
  }
  // Set on every call, so a change of either switch reaches the client the next time it is asked
  // for.
  st.client->quic_enabled = st.quic_uploads;
  // 255 lies outside the modes 0 to 2 that the page accepts, so it is turned into Http1 before the
  // cast.
  const auto mode = st.http_mode == 255 ? cloud::CloudHttpMode::Http1 : static_cast<cloud::CloudHttpMode>(st.http_mode);
  cloud::set_http_mode(*st.client, mode);
  return *st.client;
}

// Brings the page back to its starting state. Work is stopped while the old rows can still be
// reached, then the state is replaced whole, and the settings are read in last because they write
// into the new tab.
void cloud_tab_reset(AppState& app) {
  // The old account's transfers and speed test stop; their late results go to dropped channels.
  for (CloudTransferRow& row : app.cloud_tab.transfers) {
    if (row.stop) row.stop->store(true);
    row.task.abort();
    // The staging is handed to a task of its own, detached because the row that names it is gone a
    // few lines later.
    if (row.staging) rt::spawn(app.runtime->executor(), zip_staging_task(*row.staging)).detach();
  }
  app.cloud_speedtest.task.abort();
  CloudPageState fresh = new_cloud_tab(default_download_folder(app));
  fresh.client_options = app.cloud_tab.client_options;
  app.cloud_tab = std::move(fresh);
  app.cloud_ui = CloudUi{};
  app.cloud_speedtest = CloudSpeedtestState{};
  ShareClientFactory factory = std::move(app.shares.client_factory);
  app.shares = SharesState{};
  app.shares.client_factory = std::move(factory);
  cloud_settings_in(app);
}

void cloud_settings_in(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  st.quic_uploads = app.settings.cloud_quic;
  if (app.settings.cloud_http_mode) st.http_mode = static_cast<uint8_t>(*app.settings.cloud_http_mode);
  if (!app.settings.cloud_dest_dir.empty()) st.download_dir = app.settings.cloud_dest_dir;
}

void cloud_settings_back(AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  app.settings.cloud_quic = st.quic_uploads;
  // A mode above 2, such as 255, is not a setting, so the stored one stays untouched.
  if (st.http_mode <= 2) app.settings.cloud_http_mode = static_cast<settings::CloudHttpMode>(st.http_mode);
  app.settings.cloud_dest_dir = st.download_dir;
}

std::optional<std::string> protocol_line(const AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  if (!st.client) return std::nullopt;
  auto label = cloud::last_transport_label(*st.client);
  if (!label || label->empty()) return std::nullopt;
  std::string text = fill_placeholders(tr("cloud.protocol_line"), {{"proto", *label}});
  if (st.quic_uploads) text += "  " + tr("cloud.uploads_quic");
  return text;
}

// Writes the page's state as JSON without changing it. Absent texts become empty strings, so every
// key is present in each answer.
nlohmann::json cloud_probe(const AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  nlohmann::json j;
  const CloudView v = cloud_view(app);
  j["view"] = v == CloudView::SignIn ? "signin" : v == CloudView::Connecting ? "connecting" : "connected";
  j["tab"] = st.view == 1 ? "shares" : "files";
  j["folder"] = st.current_folder;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& e : st.listing) rows.push_back(e.name);
  j["rows"] = rows;
  j["first_row"] = st.first_row;
  j["selection"] = std::vector<size_t>(st.selection.begin(), st.selection.end());
  j["notice"] = st.notice_line.value_or("");
  j["error"] = st.error_line.value_or("");
  j["busy"] = cloud_busy(st) || app.shares.busy || app.cloud_speedtest.running;
  j["transfers"] = st.transfers.size();
  j["quic"] = st.quic_uploads;
  j["http_mode"] = st.http_mode;
  std::string dialog;
  if (st.picker) dialog = "picker";
  else if (st.pending_delete) dialog = "delete";
  else if (st.paste_conflict) dialog = "conflict";
  else if (st.upload_conflict) dialog = "overwrite";
  else if (st.download_conflict) dialog = "download";
  j["dialog"] = dialog;
  j["protocol"] = protocol_line(app).value_or("");
  const CloudSpeedtestState& sp = app.cloud_speedtest;
  j["speedtest"] = !sp.open ? "" : sp.result ? "done" : sp.error ? "failed" : "running";
  j["stored_speedtest"] = st.stored_record ? st.stored_record->parallel : 0;
  return j;
}

// Copies into cloud_ui what the status bar and other parts of the window read from this page.
// cloud_frame_end calls it last, so the copy includes the effect of the frame's action.
void cloud_publish(AppState& app) {
  const CloudPageState& st = app.cloud_tab;
  CloudUi& ui = app.cloud_ui;
  ui.current_folder = st.drop_row ? join_path(st.current_folder, *st.drop_row) : st.current_folder;
  ui.dialog_open = cloud_dialog_open(app);
  // While a listing or change runs the overwrite question would read a listing being replaced.
  ui.drop_ready = cloud_view(app) == CloudView::Connected && st.view == 0 && !ui.dialog_open && !cloud_busy(st);
  ui.running_transfers = st.transfers.size();
  ui.protocol = st.client ? cloud::last_transport_label(*st.client) : std::nullopt;
  if (st.status) {
    const auto& s = *st.status;
    ui.status = CloudAccountStatus{s.plan,           s.usage.bytes,          s.limits.storage_bytes,
                                   s.traffic.ingress, s.limits.ingress_bytes, s.traffic.egress,
                                   s.limits.egress_bytes, s.traffic.month};
  } else {
    ui.status.reset();
  }
}

// ---------------------------------------------------------------- results

namespace {

// User and generation together: "ann#1" and "ann#2" are different accounts here, so a refusal does
// not stick to the same user once the generation moves on.
std::optional<std::string> account_key(const AppState& app) {
  const AccountState a = app.account->copy();
  if (!a.user) return std::nullopt;
  return *a.user + "#" + std::to_string(a.generation);
}

// The server refused the token: the sign-in prompt, until the account changes.
void token_refused(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  st.sign_in_needed = true;
  st.status_loaded = false;
  // The refusal is tied to an account key, which exists while someone is signed in; signed out,
  // sign_in_needed alone marks the need for the prompt.
  if (cloud_signed_in(app)) {
    st.token_rejected = true;
    st.rejected_account = account_key(app);
  }
}

// One overload for each result type, picked by std::visit, so a new type does not compile until it
// is handled here. The overloads also clear the busy marks and may move data out of the message.
struct ApplyMsg {
  AppState& app;
  CloudPageState& st;

  void operator()(cloud_msg::Status& m) {
    st.status_busy = false;
    if (m.result) {
      // Shares are fetched when the status goes from missing to loaded, not on each later refresh.
      const bool was_loaded = st.status_loaded;
      st.status = std::move(*m.result);
      st.status_loaded = true;
      st.sign_in_needed = false;
      st.error_line.reset();
      if (!was_loaded) refresh_shares(app);
    } else if (m.result.error().kind == cloud::CloudError::Kind::NotSignedIn) {
      token_refused(app);
    } else {
      // With the status unloaded, cloud_frame_begin asks again once five seconds have passed since
      // its last attempt.
      st.status_loaded = false;
      st.error_line = cloud::cloud_error_text(m.result.error());
    }
  }

  void operator()(cloud_msg::Listed& m) {
    // Only the answer to the latest request for the folder shown now applies.
    if (m.folder != st.current_folder || m.seq != st.listing_seq) return;
    // An outdated answer has returned above with this mark still set, because the newer request is
    // still running.
    st.listing_busy = false;
    if (!m.result) {
      if (m.result.error().kind == cloud::CloudError::Kind::NotSignedIn) token_refused(app);
      else st.error_line = cloud::cloud_error_text(m.result.error());
      return;
    }
    // Rows are remembered by name, as their indexes shift with the new listing: "b.txt" selected
    // at 1 stays selected at 2 when a file appears before it. A name that is gone drops out.
    std::set<std::string> names;
    for (size_t i : st.selection)
      if (i < st.listing.size()) names.insert(st.listing[i].name);
    std::optional<std::string> anchor_name;
    if (st.anchor && *st.anchor < st.listing.size()) anchor_name = st.listing[*st.anchor].name;
    st.listing = std::move(*m.result);
    st.selection.clear();
    st.anchor.reset();
    for (size_t i = 0; i < st.listing.size(); ++i) {
      if (names.contains(st.listing[i].name)) st.selection.insert(i);
      if (anchor_name && !st.anchor && st.listing[i].name == *anchor_name) st.anchor = i;
    }
    if (st.renaming && st.rename_index >= st.listing.size()) {
      st.renaming = false;
      st.rename_text.clear();
    }
    st.error_line.reset();
  }

  void operator()(cloud_msg::TransferDone& m) {
    // The speed has to be worked out before the row is erased, since the row holds the start time
    // and the counters.
    std::optional<std::string> speed;
    for (const auto& row : st.transfers) {
      if (row.id != m.id) continue;
      const auto [done, total] = row.counts();
      const uint64_t bytes = std::max(done, total);
      const double secs = std::chrono::duration<double>(app.now() - row.started).count();
      // 10000000 bytes in 2 s give a rate of 5000000 per second. Runs of 0.05 s or less, or
      // without bytes, show no speed.
      if (secs > 0.05 && bytes > 0) speed = format_rate(static_cast<double>(bytes) / secs);
      break;
    }
    std::erase_if(st.transfers, [&](const CloudTransferRow& r) { return r.id == m.id; });
    if (m.failed) {
      st.error_line = m.text;
      return;
    }
    st.notice_line = speed ? tr_fill("cloud.done_speed2", "{msg} \u00B7 {speed}", {{"msg", m.text}, {"speed", *speed}})
                           : m.text;
    refresh_cloud_listing(app);
    refresh_cloud_status(app);
  }

  void operator()(cloud_msg::MutationDone& m) {
    // Set free on failure too, otherwise cloud_busy would go on holding back paste, delete and
    // rename.
    st.mutation_busy = false;
    if (m.failed) {
      st.error_line = m.text;
      return;
    }
    st.notice_line = m.text;
    st.error_line.reset();
    refresh_cloud_listing(app);
    refresh_cloud_status(app);
  }

  void operator()(cloud_msg::PasteDone& m) {
    std::erase_if(st.transfers, [&](const CloudTransferRow& r) { return r.id == m.id; });
    apply_paste_outcome(app, std::move(m.outcome));
  }

  void operator()(cloud_msg::PickerListed& m) {
    // The id tells pickers apart: an answer meant for an earlier, closed picker must not fill the
    // one open now.
    if (!st.picker || st.picker->id != m.picker) return;
    FolderPicker& p = *st.picker;
    if (!m.result) {
      // Taking the folder out of expanded makes the next click on it expand and list again; left
      // in, that click would merely collapse it.
      p.children.erase(m.folder);
      p.expanded.erase(m.folder);
      p.error = m.result.error().message();
      return;
    }
    std::vector<std::string> names;
    for (const auto& e : *m.result)
      if (e.is_dir) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    p.children[m.folder] = std::move(names);
  }

  void operator()(cloud_msg::DropListed& m) {
    if (!m.result) {
      if (m.result.error().kind == cloud::CloudError::Kind::NotSignedIn) token_refused(app);
      else st.error_line = cloud::cloud_error_text(m.result.error());
      return;
    }
    // The names are checked against the listing just fetched for m.folder, as st.listing belongs
    // to the folder on show.
    classify_uploads(app, std::move(m.items), m.folder, *m.result);
  }

  void operator()(cloud_msg::PickerFolderCreated& m) {
    // The picker that asked is gone: its busy mark went with it; the listing still shows the folder.
    if (!st.picker || st.picker->id != m.picker) {
      if (!m.error && m.parent == st.current_folder) refresh_cloud_listing(app);
      return;
    }
    FolderPicker& p = *st.picker;
    p.picker_mkdir_busy = false;
    if (m.error) {
      p.error = *m.error;
      return;
    }
    p.new_folder.reset();
    p.error.reset();
    const std::string path = join_path(m.parent, m.name);
    auto it = p.children.find(m.parent);
    if (it != p.children.end() && it->second) {
      auto& list = *it->second;
      // A listing that came in meanwhile may already hold the new name, and it must not appear
      // twice.
      if (std::find(list.begin(), list.end(), m.name) == list.end()) list.push_back(m.name);
      std::sort(list.begin(), list.end());
    }
    // A folder just made is taken as empty, so it gets an empty list without a request.
    p.children[path] = std::vector<std::string>{};
    p.expanded.insert(m.parent);
    p.destination = path;
    if (m.parent == st.current_folder) refresh_cloud_listing(app);
  }
};

}  // namespace

void apply_cloud_msg(AppState& app, CloudTaskResult msg) { std::visit(ApplyMsg{app, app.cloud_tab}, msg); }

void apply_cloud_results(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  // Handled ahead of the results and cleared last, because cloud_tab_client itself sets the mark
  // when it builds a client.
  if (st.reload_stored_record) {
    const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
    st.stored_record = cloud::speedtest_record_for(c.base_url);
    st.reload_stored_record = false;
  }
  while (auto m = st.results_rx.try_recv()) apply_cloud_msg(app, std::move(*m));
}

// ---------------------------------------------------------------- the driver

void cloud_frame_begin(AppState& app) {
  // Start of a frame: results first, so the checks below and the widgets see current state, then
  // the sign-in marks, then a retry of the status if one is due.
  CloudPageState& st = app.cloud_tab;
  apply_cloud_results(app);
  if (cloud_signed_in(app)) {
    // A refusal holds for the account it was given to; another sign-in starts afresh.
    if (st.token_rejected && st.rejected_account != account_key(app)) {
      st.token_rejected = false;
      st.rejected_account.reset();
      st.last_status_attempt.reset();
    }
    if (!st.token_rejected) st.sign_in_needed = false;
    // An attempt at 10 s that fails allows the next at 15 s; a reset last_status_attempt makes it
    // due at once. The stamp is written before the request goes out, so the frames in between do
    // not ask again.
    const bool due = !st.last_status_attempt || app.now() - *st.last_status_attempt >= std::chrono::seconds(5);
    if (!st.token_rejected && !st.status_loaded && !st.status_busy && due) {
      st.last_status_attempt = app.now();
      refresh_cloud_status(app);
      refresh_cloud_listing(app);
    }
  }
  if (st.paste_conflict && !st.paste_conflict->shown) {
    // Focus is asked for in the first frame with the question; shown then stops later frames from
    // pulling it back.
    st.focus_request = CloudFocus::ConflictFirst;
    st.paste_conflict->shown = true;
  }
  // While work runs, each frame books the next one 120 ms ahead, so progress moves without user
  // input; with nothing running the chain ends.
  if (app.repaint && (cloud_busy(st) || app.shares.busy || app.cloud_speedtest.running || !st.transfers.empty()))
    app.repaint->request_after(std::chrono::milliseconds(120));
  // An action left over from before is dropped here, so cloud_frame_end acts on what this frame's
  // widgets set.
  st.action.reset();
}

// End of a frame: queued drops, then the one action of the frame, then publishing. Returns whether
// that action asked for a sign-in, which has been started by then.
bool cloud_frame_end(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  // Files dropped from the desktop: onto the folder row under the pointer, else the shown folder.
  if (!app.cloud_ui.queued_uploads.empty()) {
    std::vector<UploadItem> items;
    for (auto& path : app.cloud_ui.queued_uploads) {
      std::error_code ec;
      items.push_back(UploadItem{fs::path(path), fs::is_directory(fs::symlink_status(fs::path(path), ec))});
    }
    // Emptied whether or not the page is connected: files dropped while it is not are let go, not
    // uploaded later.
    app.cloud_ui.queued_uploads.clear();
    if (cloud_view(app) == CloudView::Connected) {
      if (st.drop_row) upload_into_row(app, std::move(items), join_path(st.current_folder, *st.drop_row));
      else classify_dropped_paths(app, std::move(items));
    }
  }
  std::optional<CloudAction> a = std::move(st.action);
  // A moved-from optional still counts as set, so without this st.action would go on looking like
  // a waiting action.
  st.action.reset();
  const bool sign_in = a && apply_cloud_action(app, std::move(*a));
  if (sign_in) start_sign_in(app);
  cloud_publish(app);
  return sign_in;
}

// ---------------------------------------------------------------- actions

namespace {

// Order matters: open questions and selections refer to the old folder, so they go first; the rows
// are cleared so that none of them shows under the new path while its listing is on the way.
void navigate(AppState& app, std::string folder) {
  cancel_pending_action(app);
  app.cloud_tab.current_folder = std::move(folder);
  app.cloud_tab.listing.clear();
  refresh_cloud_listing(app);
}

// Copies the entries, so a delete question keeps its names even when a refresh replaces the
// listing under it.
std::vector<cloud::Entry> entries_of(const CloudPageState& st, const std::vector<size_t>& indexes) {
  std::vector<cloud::Entry> out;
  for (size_t i : indexes)
    if (i < st.listing.size()) out.push_back(st.listing[i]);
  return out;
}

cloud::PasteJob new_job(std::vector<ClipItem> items, std::string dest, bool move, bool clear_clipboard) {
  cloud::PasteJob job;
  // Counted before work begins; job.items can shrink as the job goes on, while total stays for the
  // "{done} of {total}" texts.
  job.total = items.size();
  job.items.assign(items.begin(), items.end());
  job.dest = std::move(dest);
  job.is_move = move;
  job.clear_clipboard = clear_clipboard;
  job.copy_suffix = tr_or("cloud.copy_suffix", "copy");
  return job;
}

// Carries out one widget action. The result is true for SignIn alone, and cloud_frame_end then
// starts the sign-in. Overloads that confirm a dialog move its content out and close it before
// acting, so a new question raised by the call is not wiped.
struct ApplyAction {
  AppState& app;
  CloudPageState& st;

  bool operator()(const ca::ShowFiles&) {
    st.view = 0;
    return false;
  }
  bool operator()(const ca::ShowShares&) {
    st.view = 1;
    refresh_shares(app);
    return false;
  }
  bool operator()(const ca::Retry&) {
    st.error_line.reset();
    // Shares are retried when the page has its status; before that the status itself is what has
    // to be fetched.
    if (st.view == 1 && st.status_loaded) {
      refresh_shares(app);
    } else {
      refresh_cloud_listing(app);
      refresh_cloud_status(app);
    }
    return false;
  }
  bool operator()(const ca::Refresh&) {
    refresh_cloud_status(app);
    refresh_cloud_listing(app);
    return false;
  }
  bool operator()(const ca::GoUp&) {
    navigate(app, parent_path(st.current_folder));
    return false;
  }
  bool operator()(const ca::OpenFolder& a) {
    navigate(app, join_path(st.current_folder, a.name));
    return false;
  }
  bool operator()(const ca::GoTo& a) {
    navigate(app, a.path);
    return false;
  }
  bool operator()(const ca::UploadFiles&) {
    if (!app.desktop) return false;
    std::vector<UploadItem> items;
    for (auto& f : app.desktop->pick_files()) items.push_back(UploadItem{fs::path(f), false});
    if (!items.empty()) classify_dropped_paths(app, std::move(items));
    return false;
  }
  bool operator()(const ca::UploadFolder&) {
    if (!app.desktop) return false;
    if (auto f = app.desktop->pick_folder(st.download_dir)) classify_dropped_paths(app, {UploadItem{fs::path(*f), true}});
    return false;
  }
  bool operator()(const ca::UploadPaths& a) {
    classify_dropped_paths(app, a.items);
    return false;
  }
  bool operator()(const ca::DownloadFile& a) {
    download_cloud_entry(app, a.index, false);
    return false;
  }
  bool operator()(const ca::DownloadEach& a) {
    download_cloud_entry(app, a.index, false);
    return false;
  }
  bool operator()(const ca::DownloadZip& a) {
    download_cloud_entry(app, a.index, true);
    return false;
  }
  bool operator()(const ca::CancelTransfer& a) {
    if (cancel_cloud_task(app, a.id)) {
      refresh_cloud_listing(app);
      refresh_cloud_status(app);
    }
    return false;
  }
  bool operator()(const ca::AskDelete& a) {
    auto entries = entries_of(st, a.indexes);
    if (entries.empty()) return false;
    st.pending_delete = PendingDelete{std::move(entries)};
    st.focus_request = CloudFocus::Delete;
    return false;
  }
  bool operator()(const ca::ConfirmDelete&) {
    if (!st.pending_delete) return false;
    auto entries = std::move(st.pending_delete->entries);
    st.pending_delete.reset();
    delete_cloud_entries(app, std::move(entries));
    return false;
  }
  bool operator()(const ca::CancelDelete&) {
    st.pending_delete.reset();
    return false;
  }
  bool operator()(const ca::ClickRow& a) {
    if (a.index >= st.listing.size()) return false;
    if (a.shift) {
      // A shift click selects from the anchor to the row and leaves the anchor where it is: anchor
      // 2 and a click on 5 give 2 to 5, a further one on 1 gives 1 to 2. With ctrl held the range
      // is added to the selection.
      size_t from = st.anchor.value_or(a.index);
      from = std::min(from, st.listing.size() - 1);
      if (!a.ctrl) st.selection.clear();
      for (size_t i = std::min(from, a.index); i <= std::max(from, a.index); ++i) st.selection.insert(i);
    } else if (a.ctrl) {
      // erase returns 0 for a row that was not selected, and that is the case that adds it.
      if (!st.selection.erase(a.index)) st.selection.insert(a.index);
      st.anchor = a.index;
    } else {
      st.selection = {a.index};
      st.anchor = a.index;
    }
    return false;
  }
  bool operator()(const ca::SelectRow& a) {
    // A row inside the selection leaves a selection of several rows whole; another row replaces
    // it.
    if (a.index >= st.listing.size() || st.selection.contains(a.index)) return false;
    st.selection = {a.index};
    st.anchor = a.index;
    return false;
  }
  bool operator()(const ca::ClearSelection&) {
    st.selection.clear();
    st.anchor.reset();
    return false;
  }
  bool operator()(const ca::Copy& a) {
    set_clipboard(app, a.indexes, ClipMode::Copy);
    return false;
  }
  bool operator()(const ca::Cut& a) {
    set_clipboard(app, a.indexes, ClipMode::Move);
    return false;
  }
  bool operator()(const ca::Paste&) {
    if (st.clipboard.empty()) return false;
    const bool move = st.clip_mode == ClipMode::Move;
    // The clipboard is copied, not moved, so copied items can be pasted again; for a cut the last
    // argument has it emptied at the end.
    start_paste(app, new_job(st.clipboard, st.current_folder, move, move));
    return false;
  }
  bool operator()(const ca::MoveTo& a) {
    open_folder_picker(app, a.indexes, true);
    return false;
  }
  bool operator()(const ca::CopyTo& a) {
    open_folder_picker(app, a.indexes, false);
    return false;
  }
  bool operator()(const ca::Drop& a) {
    // Items that cannot go there (a folder into itself) are skipped by the job, the rest go.
    start_paste(app, new_job(a.items, a.target, !a.copy, false));
    return false;
  }
  bool operator()(const ca::ConflictOverwrite&) {
    if (!st.paste_conflict) return false;
    // The clashing item is still at the front of the job, so the next run takes it up again, now
    // with overwrite set.
    cloud::PasteJob job = std::move(st.paste_conflict->job);
    st.paste_conflict.reset();
    job.overwrite = true;
    start_paste(app, std::move(job));
    return false;
  }
  bool operator()(const ca::ConflictSkip&) {
    if (!st.paste_conflict) return false;
    cloud::PasteJob job = std::move(st.paste_conflict->job);
    st.paste_conflict.reset();
    // A skipped item counts as done but not as performed: with 3 items, 1 copied and the second
    // skipped, done is 2 and performed 1. The chosen target is reset, as it belonged to the
    // skipped item.
    if (!job.items.empty()) job.items.pop_front();
    ++job.done;
    job.conflict_target.reset();
    job.overwrite = false;
    if (!job.items.empty()) {
      start_paste(app, std::move(job));
    } else {
      // With the last item skipped there is nothing left to run, so the finish is reported from
      // here.
      apply_paste_outcome(app, cloud::PasteFinished{std::move(job.moved), job.done, job.total, job.performed, job.is_move,
                                                    false, job.clear_clipboard});
    }
    return false;
  }
  bool operator()(const ca::ConflictCancel&) {
    if (!st.paste_conflict) return false;
    cloud::PasteJob job = std::move(st.paste_conflict->job);
    st.paste_conflict.reset();
    // stopped is true, so the clipboard loses what has been moved and keeps the rest.
    apply_paste_outcome(app, cloud::PasteFinished{std::move(job.moved), job.done, job.total, job.performed, job.is_move,
                                                  true, job.clear_clipboard});
    return false;
  }
  bool operator()(const ca::ConflictKeepBoth&) {
    if (!st.paste_conflict || st.paste_conflict->job.items.empty()) return false;
    cloud::PasteJob job = std::move(st.paste_conflict->job);
    st.paste_conflict.reset();
    // The reference points into job.items, so it must not be used once job is moved into
    // start_paste.
    const ClipItem& item = job.items.front();
    // The first numbered name the shown folder does not hold; elsewhere the first one, and a
    // taken one asks again.
    std::string name;
    for (unsigned n = 1; n <= 9999; ++n) {
      name = numbered_name(item.name, item.is_dir, n);
      if (job.dest != st.current_folder) break;
      if (std::none_of(st.listing.begin(), st.listing.end(), [&](const cloud::Entry& e) { return e.name == name; })) break;
    }
    job.conflict_target = join_path(job.dest, name);
    job.overwrite = false;
    start_paste(app, std::move(job));
    return false;
  }
  bool operator()(const ca::PickerExpand& a) {
    if (!st.picker) return false;
    // erase doubles as the test: an open folder is closed and that is all, a closed one is opened
    // and listed.
    if (st.picker->expanded.erase(a.path)) return false;
    st.picker->expanded.insert(a.path);
    list_picker_folder(app, a.path);
    return false;
  }
  bool operator()(const ca::PickerSelect& a) {
    if (!st.picker) return false;
    st.picker->destination = a.path;
    st.picker->error.reset();
    st.picker->expanded.insert(a.path);
    list_picker_folder(app, a.path);
    return false;
  }
  bool operator()(const ca::PickerNewFolder&) {
    if (!st.picker) return false;
    // An empty string opens the name field; an unset new_folder means it is closed.
    st.picker->new_folder = std::string();
    st.focus_request = CloudFocus::PickerNewFolder;
    return false;
  }
  bool operator()(const ca::PickerCreateFolder&) {
    create_picker_folder(app);
    return false;
  }
  bool operator()(const ca::PickerCancelNewFolder&) {
    if (st.picker) st.picker->new_folder.reset();
    return false;
  }
  bool operator()(const ca::PickerConfirm&) {
    if (!st.picker) return false;
    // The picker closes in either case; an unfit destination, such as a move to where all items
    // already are, then starts nothing.
    FolderPicker p = std::move(*st.picker);
    st.picker.reset();
    if (destination_valid(p.items, p.destination, p.move))
      start_paste(app, new_job(std::move(p.items), p.destination, p.move, false));
    return false;
  }
  bool operator()(const ca::PickerCancel&) {
    st.picker.reset();
    return false;
  }
  bool operator()(const ca::StartRename& a) {
    if (a.index >= st.listing.size()) return false;  // the row is gone
    st.renaming = true;
    st.rename_index = a.index;
    st.rename_text = st.listing[a.index].name;
    st.focus_request = CloudFocus::Rename;
    return false;
  }
  bool operator()(const ca::ConfirmRename&) {
    if (!st.renaming) return false;
    st.renaming = false;
    const std::string text = std::exchange(st.rename_text, std::string());
    rename_cloud_entry(app, st.rename_index, text);
    return false;
  }
  bool operator()(const ca::CancelRename&) {
    st.renaming = false;
    st.rename_text.clear();
    return false;
  }
  bool operator()(const ca::OpenNewFolder&) {
    st.new_folder_open = true;
    st.new_folder_name.clear();
    return false;
  }
  bool operator()(const ca::ConfirmNewFolder&) {
    if (!st.new_folder_open) return false;
    st.new_folder_open = false;
    create_cloud_folder(app, std::exchange(st.new_folder_name, std::string()));
    return false;
  }
  bool operator()(const ca::CancelNewFolder&) {
    st.new_folder_open = false;
    st.new_folder_name.clear();
    return false;
  }
  bool operator()(const ca::Share& a) {
    auto items = listing_items(st.listing, st.current_folder, {a.index});
    if (items.empty()) return false;
    use_page_client_for_shares(app);
    open_share_dialog(app, items.front().path, items.front().is_dir);
    return false;
  }
  bool operator()(const ca::RunSpeedtest&) {
    start_cloud_speedtest(app);
    return false;
  }
  bool operator()(const ca::ToggleQuic&) {
    st.quic_uploads = !st.quic_uploads;
    return false;
  }
  bool operator()(const ca::SetHttpMode& a) {
    if (a.mode <= 2) st.http_mode = a.mode;
    return false;
  }
  bool operator()(const ca::ForgetSpeedtest&) {
    const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
    cloud::forget_speedtest_record(c.base_url);
    // st.stored_record still holds the forgotten record; the mark makes apply_cloud_results read
    // it anew.
    st.reload_stored_record = true;
    return false;
  }
  bool operator()(const ca::ConfirmOverwrite&) {
    if (!st.upload_conflict) return false;
    auto items = std::move(st.upload_conflict->items);
    // The folder comes from the question, which may be a row's folder and not the one on show.
    const std::string folder = std::move(st.upload_conflict->folder);
    st.upload_conflict.reset();
    start_uploads(app, std::move(items), folder);
    return false;
  }
  bool operator()(const ca::CancelOverwrite&) {
    // This gives up the clashing files alone; the others were started by classify_uploads.
    st.upload_conflict.reset();
    return false;
  }
  bool operator()(const ca::DownloadReplace&) {
    if (!st.download_conflict) return false;
    DownloadConflict d = std::move(*st.download_conflict);
    st.download_conflict.reset();
    start_download(app, d.entry, d.target, true, d.zip);
    return false;
  }
  bool operator()(const ca::DownloadKeepBoth&) {
    if (!st.download_conflict) return false;
    DownloadConflict d = std::move(*st.download_conflict);
    st.download_conflict.reset();
    // The free name is looked up now, not when the question was opened. A zipped folder is a file
    // on disk, so its name is handled as a file's.
    start_download(app, d.entry, keep_both_path(d.target, d.entry.is_dir && !d.zip), false, d.zip);
    return false;
  }
  bool operator()(const ca::CancelDownloadConflict&) {
    st.download_conflict.reset();
    return false;
  }
  bool operator()(const ca::Dismiss&) {
    st.error_line.reset();
    return false;
  }
  bool operator()(const ca::SignIn&) {
    // A new sign-in may bring a token the server takes: ask again once it is done.
    st.token_rejected = false;
    st.rejected_account.reset();
    st.last_status_attempt.reset();
    return true;
  }
};

}  // namespace

bool apply_cloud_action(AppState& app, CloudAction action) { return std::visit(ApplyAction{app, app.cloud_tab}, action); }

// Maps keys to an action without changing anything. The order is the rank when several keys come
// in together. Copy, cut and escape work while the page is busy; paste, open, delete and rename
// wait.
std::optional<CloudAction> browser_key_action(const CloudPageState& st, const BrowserKeys& k) {
  // During a rename no key but escape gives an action, so delete, for one, does not ask about the
  // selected rows while a name is being typed.
  if (st.renaming) {
    if (k.escape) return ca::CancelRename{};
    return std::nullopt;
  }
  const std::vector<size_t> sel(st.selection.begin(), st.selection.end());
  if (k.copy && !sel.empty()) return ca::Copy{sel};
  if (k.cut && !sel.empty()) return ca::Cut{sel};
  const bool busy = cloud_busy(st);
  if (k.paste && !busy && !st.clipboard.empty()) return ca::Paste{};
  if (k.escape && !sel.empty()) return ca::ClearSelection{};
  if (k.enter && !busy && sel.size() == 1 && sel[0] < st.listing.size() && st.listing[sel[0]].is_dir)
    return ca::OpenFolder{st.listing[sel[0]].name};
  if (k.enter && !busy) return std::nullopt;
  if (k.del && !busy && !sel.empty()) return ca::AskDelete{sel};
  // F2 applies to one selected file; a folder gives no action.
  if (k.f2 && !busy && sel.size() == 1 && sel[0] < st.listing.size() && !st.listing[sel[0]].is_dir)
    return ca::StartRename{sel[0]};
  return std::nullopt;
}

// Brings the page to a folder from elsewhere in the app. Pending questions are cancelled before
// current_folder changes, as they belong to the old one.
void open_cloud_folder(AppState& app, std::string_view folder) {
  set_page(app, Page::Cloud);
  CloudPageState& st = app.cloud_tab;
  st.view = 0;
  cancel_pending_action(app);
  st.current_folder = picker_start_path(folder);
  st.listing.clear();
  // Signed out, the folder is listed once the page connects.
  if (cloud_signed_in(app)) refresh_cloud_listing(app);
}

// Drops what refers to the rows of the folder being left. The picker and a parked paste stay,
// since they hold full paths of their own. A notice appears when a question was open; losing a
// selection is silent.
void cancel_pending_action(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  st.selection.clear();
  st.anchor.reset();
  st.renaming = false;
  st.rename_text.clear();
  const bool any = st.pending_delete || st.download_conflict || st.upload_conflict;
  st.pending_delete.reset();
  st.download_conflict.reset();
  st.upload_conflict.reset();
  if (!any) return;
  // Focus aimed at a closed dialog is withdrawn; a request for another widget is kept.
  if (st.focus_request == CloudFocus::KeepBoth || st.focus_request == CloudFocus::Overwrite ||
      st.focus_request == CloudFocus::Delete)
    st.focus_request = CloudFocus::None;
  st.notice_line = tr_or("cloud.pending_cancelled", "Pending action cancelled \u2014 the folder changed.");
}

// Keeps full paths, so the clipboard outlives a change of folder. Stale or empty indexes leave the
// earlier clipboard as it was. system_clipboard gets the same paths as text, one per line.
void set_clipboard(AppState& app, const std::vector<size_t>& indexes, ClipMode mode) {
  CloudPageState& st = app.cloud_tab;
  auto items = listing_items(st.listing, st.current_folder, indexes);
  if (items.empty()) return;
  std::string text;
  for (const auto& it : items) text += (text.empty() ? "" : "\n") + it.path;
  st.system_clipboard = std::move(text);
  const std::string n = std::to_string(items.size());
  st.notice_line = mode == ClipMode::Move ? tr_fill("cloud.clip_cut", "{n} item(s) cut \u2014 paste to move", {{"n", n}})
                                          : tr_fill("cloud.clip_copied", "{n} item(s) ready to paste", {{"n", n}});
  st.clipboard = std::move(items);
  st.clip_mode = mode;
}

// Moved items are no longer at their old paths, so another paste must not look for them there. Of
// "a", "b" and "c" with "a" moved, "b" and "c" stay as a cut; an emptied clipboard goes back to
// Copy.
void drop_moved_from_clipboard(CloudPageState& st, const std::vector<std::string>& moved) {
  if (moved.empty() || st.clipboard.empty()) return;
  std::erase_if(st.clipboard, [&](const ClipItem& c) { return std::find(moved.begin(), moved.end(), c.path) != moved.end(); });
  if (st.clipboard.empty()) st.clip_mode = ClipMode::Copy;
}

// Ends or parks a paste, whether the run came back from a task or was ended by skip or cancel.
// Finished and failed runs refresh listing and status, as part of the items may be through; a
// conflict refreshes nothing, since the job waits for an answer.
void apply_paste_outcome(AppState& app, cloud::PasteOutcome outcome) {
  CloudPageState& st = app.cloud_tab;
  if (auto* f = std::get_if<cloud::PasteFinished>(&outcome)) {
    st.error_line.reset();
    if (f->stopped) {
      st.notice_line = tr_fill("cloud.paste_stopped", "Stopped after {done} of {total} item(s)",
                               {{"done", std::to_string(f->done)}, {"total", std::to_string(f->total)}});
    } else if (f->performed > 0) {
      const std::string n = std::to_string(f->performed);
      st.notice_line = f->is_move ? tr_fill("cloud.moved_n", "Moved {n} item(s)", {{"n", n}})
                                  : tr_fill("cloud.copied_n", "Copied {n} item(s)", {{"n", n}});
    } else {
      st.notice_line = tr_or("cloud.paste_nothing", "Nothing to paste here.");
    }
    // A stopped move leaves on the clipboard what it never moved.
    if (f->clear_clipboard && !f->stopped) {
      st.clipboard.clear();
      st.clip_mode = ClipMode::Copy;
    } else {
      // A drop or picker move can also take away items that are on the clipboard, so their paths
      // go too.
      drop_moved_from_clipboard(st, f->moved);
    }
    refresh_cloud_listing(app);
    refresh_cloud_status(app);
  } else if (auto* c = std::get_if<cloud::PasteConflict>(&outcome)) {
    // false marks the question as not shown yet, which lets cloud_frame_begin give it focus once.
    st.paste_conflict = ParkedConflict{std::move(c->job), false};
  } else if (auto* e = std::get_if<cloud::PasteFailed>(&outcome)) {
    st.error_line = tr_fill("cloud.paste_failed", "{err} \u2014 {done} of {total} item(s) done",
                            {{"err", e->text}, {"done", std::to_string(e->done)}, {"total", std::to_string(e->total)}});
    // What moved before the failure is gone from its old place; the rest can be pasted again.
    drop_moved_from_clipboard(st, e->moved);
    refresh_cloud_listing(app);
    refresh_cloud_status(app);
  }
}

// Opens the picker at the current folder with the whole path down to it expanded. For a move that
// start is not yet a valid destination, as all items are already there; the user has to choose
// another.
void open_folder_picker(AppState& app, const std::vector<size_t>& indexes, bool move) {
  CloudPageState& st = app.cloud_tab;
  auto items = listing_items(st.listing, st.current_folder, indexes);
  if (items.empty()) return;
  // The empty string is the root. "a/b/c" gives "", "a", "a/b" and "a/b/c"; empty pieces from
  // doubled slashes are skipped.
  std::vector<std::string> ancestors{""};
  std::string prefix;
  for (size_t start = 0; start <= st.current_folder.size();) {
    const size_t slash = st.current_folder.find('/', start);
    const std::string piece = st.current_folder.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!piece.empty()) {
      prefix = prefix.empty() ? piece : prefix + "/" + piece;
      ancestors.push_back(prefix);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  FolderPicker p;
  // A new id for each picker lets late answers to an earlier one be recognised and dropped.
  p.id = ++st.pickers_opened;
  p.items = std::move(items);
  p.move = move;
  p.destination = st.current_folder;
  p.expanded.insert(ancestors.begin(), ancestors.end());
  st.picker = std::move(p);
  st.focus_request = CloudFocus::PickerConfirm;
  for (const auto& a : ancestors) list_picker_folder(app, a);
}

void classify_dropped_paths(AppState& app, std::vector<UploadItem> items) {
  const CloudPageState& st = app.cloud_tab;
  classify_uploads(app, std::move(items), st.current_folder, st.listing);
}

// Splits uploads by whether the folder already holds the name. Dropping "a.txt" and "b.txt" where
// "b.txt" exists starts "a.txt" at once and asks about "b.txt".
void classify_uploads(AppState& app, std::vector<UploadItem> items, const std::string& folder,
                      const std::vector<cloud::Entry>& existing) {
  CloudPageState& st = app.cloud_tab;
  std::vector<UploadItem> go;
  UploadConflict conflict;
  conflict.folder = folder;
  for (auto& it : items) {
    const std::string name = it.local.filename().string();
    auto hit = std::find_if(existing.begin(), existing.end(), [&](const cloud::Entry& e) { return e.name == name; });
    if (hit != existing.end()) {
      // items and existing grow in step, so the same index names the local file and the cloud
      // entry it clashes with.
      conflict.items.push_back(std::move(it));
      conflict.existing.push_back(*hit);
    } else {
      go.push_back(std::move(it));
    }
  }
  if (!go.empty()) start_uploads(app, std::move(go), folder);
  if (!conflict.items.empty()) {
    st.upload_conflict = std::move(conflict);
    st.focus_request = CloudFocus::Overwrite;
  }
}

// Starts the download when the local name is free, otherwise parks it as a question; nothing is
// started before the answer.
void download_cloud_entry(AppState& app, size_t index, bool zip) {
  CloudPageState& st = app.cloud_tab;
  if (index >= st.listing.size()) return;
  const cloud::Entry entry = st.listing[index];
  // zip has a meaning for folders alone; a file is fetched as it is.
  const bool as_zip = zip && entry.is_dir;
  std::string name = storage::local_file_name(entry.name);
  if (as_zip) name += ".zip";
  const fs::path target = fs::path(st.download_dir) / name;
  if (!exists_no_follow(target)) {
    start_download(app, entry, target, false, as_zip);
    return;
  }
  st.download_conflict = DownloadConflict{entry, target, as_zip};
  st.focus_request = CloudFocus::KeepBoth;
}

}  // namespace vorna::app
