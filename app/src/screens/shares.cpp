// Share links: the limits and texts of the two forms, the requests they become, the table's
// texts, and the actions and results of the share, edit and revoke dialogs.
#include "vorna/app/screens/shares.hpp"

#include <algorithm>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::app {

namespace {

// Blank text becomes no value, so a request leaves the field unset instead of sending spaces.
std::optional<std::string> nonblank(std::string_view s) {
  std::string t = trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The task is detached and nobody waits for it; its answer comes back through the results channel.
// The runtime must exist by now.
void start(AppState& app, rt::Task<void> task) { rt::spawn(app.runtime->executor(), std::move(task)).detach(); }

// The only way back from a task to the page. The result is queued before the repaint is requested,
// so the frame that follows can find it.
void deliver(const rt::Sender<ShareResult>& tx, const RepaintHandle& rp, ShareResult r) {
  (void)tx.try_send(std::move(r));
  if (rp) rp->request();
}

// These tasks take their arguments by value because they outlive the call that starts them; a
// reference parameter could dangle after the first co_await.
rt::Task<void> list_task(cloud::CloudClient c, rt::Sender<ShareResult> tx, RepaintHandle rp) {
  auto r = co_await cloud::list_shares(c);
  deliver(tx, rp, shr::Listed{std::move(r)});
}
rt::Task<void> create_task(cloud::CloudClient c, uint64_t id, cloud::NewShare s, rt::Sender<ShareResult> tx,
                           RepaintHandle rp) {
  auto r = co_await cloud::create_share(c, std::move(s));
  // The id goes along unchanged, so the result can be matched to the dialog that asked for it.
  deliver(tx, rp, shr::Created{id, std::move(r)});
}
rt::Task<void> edit_task(cloud::CloudClient c, std::string token, cloud::ShareChanges ch, rt::Sender<ShareResult> tx,
                         RepaintHandle rp) {
  auto r = co_await cloud::edit_share(c, std::move(token), std::move(ch));
  deliver(tx, rp, shr::Updated{std::move(r)});
}
rt::Task<void> revoke_task(cloud::CloudClient c, std::string token, rt::Sender<ShareResult> tx, RepaintHandle rp) {
  auto r = co_await cloud::revoke_share(c, std::move(token));
  deliver(tx, rp, shr::Revoked{std::move(r)});
}

cloud::CloudClient share_client(SharesState& st, const std::string& server) {
  // One client is kept and reused until the server address changes. Callers get a copy, so a
  // running task keeps its own client when the cached one is replaced.
  if (!st.cached_client || st.client_url != server) {
    st.cached_client = st.client_factory ? st.client_factory(server) : cloud::cloud_client_new(server);
    st.client_url = server;
  }
  return *st.cached_client;
}

std::optional<uint64_t> digits(std::string_view t) { return plus_decimal_value(t); }

}  // namespace

// An empty secs means that no expiry is sent. For a new share that is "never"; for an edit it is
// "keep current", so "never" has to be sent as 0. The extra first row shifts the indexes by one:
// row 1 is "never" when editing and one hour when creating. A form's expiry index must therefore
// be read with the same editing value.
std::vector<ShareExpiryRow> share_expiry_rows(bool editing) {
  std::vector<ShareExpiryRow> rows;
  if (editing) rows.push_back({"cloud.keep_current", "(keep current)", std::nullopt});
  rows.push_back({"cloud.expiry_never", "never", editing ? std::optional<uint64_t>(0) : std::nullopt});
  rows.push_back({"cloud.expiry_1h", "in 1 hour", 3600});
  rows.push_back({"cloud.expiry_24h", "in 24 hours", 86400});
  rows.push_back({"cloud.expiry_7d", "in 7 days", 604800});
  rows.push_back({"cloud.expiry_30d", "in 30 days", 2592000});
  return rows;
}

std::string share_limit_error() {
  return tr_or("cloud.share_limit_error", "Enter a whole number greater than zero, or leave this blank.");
}
std::string edit_limit_help() { return tr_or("cloud.edit_limit_help", "Blank keeps the current limit; 0 means unlimited."); }

// The outer optional tells whether the text is valid, the inner one whether there is a limit.
// Blank gives a valid "no limit", "5" gives 5, and "0" or "abc" gives an empty outer value.
std::optional<std::optional<uint64_t>> parse_share_limit(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::optional<uint64_t>();
  auto v = digits(t);
  if (!v || *v == 0) return std::nullopt;
  return std::optional<uint64_t>(*v);
}

// Works like parse_share_limit but accepts 0, which means unlimited here, while blank keeps the
// current limit.
std::optional<std::optional<uint64_t>> parse_edit_limit(std::string_view text) {
  const std::string t = trimmed(text);
  if (t.empty()) return std::optional<uint64_t>();
  auto v = digits(t);
  if (!v) return std::nullopt;
  return std::optional<uint64_t>(*v);
}

// Returns the error text, or nothing if both fit. Lengths are counted in characters after
// trimming, and a text exactly at the limit passes.
std::optional<std::string> validate_share_texts(std::string_view name, std::string_view message) {
  if (char_count(trimmed(name)) > kShareNameMax)
    return tr_fill("cloud.name_too_long", "Package name is too long (max {max} characters).",
                   {{"max", std::to_string(kShareNameMax)}});
  if (char_count(trimmed(message)) > kShareMessageMax)
    return tr_fill("cloud.message_too_long", "Message is too long (max {max} characters).",
                   {{"max", std::to_string(kShareMessageMax)}});
  return std::nullopt;
}

bool share_form_valid(const ShareForm& f) {
  // An error still standing keeps the form invalid even if the fields themselves are fine.
  return !f.error && !validate_share_texts(f.name, f.message) && parse_share_limit(f.limit).has_value();
}

bool edit_form_valid(const EditShareForm& f) {
  return !f.error && !validate_share_texts(f.name, f.message) && parse_edit_limit(f.limit).has_value();
}

cloud::NewShare share_create_request(const ShareForm& f) {
  cloud::NewShare s;
  s.path = f.path;
  s.dir = f.is_dir;
  s.name = nonblank(f.name);
  s.message = nonblank(f.message);
  s.password = nonblank(f.password);
  const auto rows = share_expiry_rows(false);
  // An index past the end is held to the last row: with five rows, 9 becomes 4, which is 30 days.
  s.expires_secs = rows[std::min<size_t>(f.expiry, rows.size() - 1)].secs;
  if (auto l = parse_share_limit(f.limit)) s.max_downloads = *l;
  return s;
}

// Sends only what differs from the share as it was when the dialog opened; a field left unset
// means no change.
cloud::ShareChanges share_edit_request(const EditShareForm& f) {
  cloud::ShareChanges c;
  const std::string name = trimmed(f.name), message = trimmed(f.message);
  // A name that was cleared differs from the old one and is sent as an empty string, while a share
  // that never had a name compares equal to blank and sends nothing.
  if (name != f.share.name.value_or("")) c.name = name;
  if (message != f.share.message.value_or("")) c.message = message;
  // Removal wins over a typed password and is sent as an empty string. A blank password field
  // alone changes nothing.
  if (f.remove_password) c.password = std::string();
  else if (auto pw = nonblank(f.password)) c.password = *pw;
  const auto rows = share_expiry_rows(true);
  c.expires_secs = rows[std::min<size_t>(f.expiry, rows.size() - 1)].secs;
  // Both levels are checked: invalid text and blank leave the limit unset, while 0 is passed on.
  if (auto l = parse_edit_limit(f.limit); l && *l) c.max_downloads = **l;
  return c;
}

// Subject and body are encoded separately, so a "&" or line break in a name or message can't break
// up the link. The name falls back to the item's own.
std::string share_mail_link(const ShareForm& f) {
  const std::string name = nonblank(f.name).value_or(f.item_name);
  const std::string url = f.created ? f.created->url : std::string();
  const std::string subject = tr_fill("cloud.mail_subject", "Files shared with you via vorna: {name}", {{"name", name}});
  std::string body = name;
  if (auto m = nonblank(f.message)) body += "\n\n" + *m;
  body += "\n\n" + tr_fill("cloud.mail_body", "Download here: {url}", {{"url", url}});
  return "mailto:?subject=" + percent_encode(subject) + "&body=" + percent_encode(body);
}

std::string share_item_label(const ShareInfo& s) {
  std::string name;
  // A name made only of spaces counts as none, and the last part of the path is used:
  // "/docs/reports/" gives "reports".
  if (s.name && !trimmed(*s.name).empty()) {
    name = trimmed(*s.name);
  } else {
    std::string_view p = s.path;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    // Without a slash the whole path is the name.
    name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  std::string out = std::string(s.is_dir ? "\u25A3" : "\u25A4") + " " + clean_outside_text(name);
  if (s.revoked) out += " \u00B7 " + tr_or("cloud.revoked", "revoked");
  return out;
}

std::string share_access_text(const ShareInfo& s) {
  return s.has_password ? tr_or("cloud.access_password", "Password") : tr_or("cloud.access_anyone", "Anyone with link");
}

std::string share_downloads_text(const ShareInfo& s) {
  if (s.max_downloads)
    return tr_fill("cloud.share_downloads_max", "{n} / {max} downloads",
                   {{"n", std::to_string(s.downloads)}, {"max", std::to_string(*s.max_downloads)}});
  return tr_fill("cloud.share_downloads", "{n} download(s)", {{"n", std::to_string(s.downloads)}});
}

std::string share_expiry_text(const ShareInfo& s, int64_t now) {
  if (!s.expires_at) return tr_or("cloud.expiry_never", "never");
  const int64_t d = *s.expires_at - now;
  // A share whose time is exactly now already counts as expired.
  if (d < 1) return tr_or("cloud.share_expired", "expired");
  return tr_fill("cloud.share_expires_in", "expires in {d}", {{"d", format_remaining(d)}});
}

SharesState::SharesState() {
  auto [tx, rx] = rt::unbounded_channel<ShareResult>();
  results_tx = std::move(tx);
  results_rx = std::move(rx);
}

void open_share_dialog(AppState& app, std::string path, bool is_dir) {
  SharesState& st = app.shares;
  ShareForm f;
  // p looks into path, so item_name must be copied out before path is moved below.
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  f.item_name = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  f.path = std::move(path);
  f.is_dir = is_dir;
  st.form = std::move(f);
  // A new number for each dialog lets a late answer to an earlier one be told apart.
  ++st.form_id;
  st.focus_request = 0;
}

bool share_dialog_open(const SharesState& st) { return st.form || st.edit || st.pending_revoke; }

// There is a single slot: an action posted before the last one was applied replaces it.
void post_share_action(SharesState& st, ShareAction a) { st.action = std::move(a); }

void shares_apply_result(AppState& app, ShareResult r) {
  SharesState& st = app.shares;
  CloudPageState& page = app.cloud_tab;
  auto failed = [&](const cloud::CloudError& e) { page.error_line = cloud::cloud_error_text(e); };
  // Clears the old error and asks for a fresh list. Without a notice, the earlier notice line
  // stays.
  auto succeeded = [&](std::optional<std::string> notice) {
    page.error_line.reset();
    if (notice) page.notice_line = std::move(notice);
    st.reload = true;
  };
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, shr::Listed>) {
          // Cleared on success and failure alike, or spawn_list_shares would refuse every later
          // listing.
          st.busy = false;
          if (m.r) {
            st.shares = std::move(*m.r);
            st.loaded = true;
            st.list_error.reset();
            page.error_line.reset();
          } else {
            // The shares already loaded stay in place when a listing fails.
            st.list_error = cloud::cloud_error_text(m.r.error());
            failed(m.r.error());
          }
        } else if constexpr (std::is_same_v<T, shr::Created>) {
          // The number also catches a dialog that was closed and opened again: an answer for form
          // 3 must not land in form 4.
          if (!st.form || m.form_id != st.form_id) return;  // a dialog closed since
          st.form->busy = false;
          // A refusal keeps the form for another try; its text goes to the page's error line.
          if (m.r) {
            // The form stays open and now holds the link, which the mail action needs.
            st.form->created = *m.r;
            succeeded(std::nullopt);
          } else {
            failed(m.r.error());
          }
        } else if constexpr (std::is_same_v<T, shr::Updated>) {
          st.edit.reset();
          if (m.r) succeeded(tr_or("cloud.share_updated", "Link updated."));
          else failed(m.r.error());
        } else if constexpr (std::is_same_v<T, shr::Revoked>) {
          if (m.r) succeeded(tr_or("cloud.share_revoked", "Share revoked."));
          else failed(m.r.error());
        }
      },
      r);
}

void apply_share_results(AppState& app) {
  while (auto r = app.shares.results_rx.try_recv()) shares_apply_result(app, std::move(*r));
}

void spawn_list_shares(AppState& app, const std::string& server) {
  SharesState& st = app.shares;
  // One listing at a time; busy is cleared when its Listed result is applied.
  if (st.busy) return;
  st.busy = true;
  start(app, list_task(share_client(st, server), st.results_tx, app.repaint));
}

void apply_share_action(AppState& app, WindowHost* host, const std::string& server) {
  SharesState& st = app.shares;
  if (!st.action) return;
  // Taken out and cleared before it is handled, so an action runs once even when its handler
  // returns early.
  ShareAction action = std::move(*st.action);
  st.action.reset();
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, sha::ShowShares>) {
          spawn_list_shares(app, server);
        } else if constexpr (std::is_same_v<T, sha::EditShare>) {
          auto it = std::find_if(st.shares.begin(), st.shares.end(), [&](const ShareInfo& s) { return s.token == a.token; });
          // The share may have left the list since the action was posted; then no dialog opens.
          if (it == st.shares.end()) return;
          EditShareForm f;
          f.share = *it;
          f.name = it->name.value_or("");
          f.message = it->message.value_or("");
          st.edit = std::move(f);
          st.focus_request = 1;
        } else if constexpr (std::is_same_v<T, sha::AskRevoke>) {
          st.pending_revoke = a.token;
          st.focus_request = 5;
        } else if constexpr (std::is_same_v<T, sha::CreateShare>) {
          // A second click while the request runs, or after the link exists, must not create
          // another share.
          if (!st.form || st.form->busy || st.form->created) return;
          ShareForm& f = *st.form;
          // A failed check leaves its text in the form and starts no request, so busy stays false
          // and the user can correct it.
          if (!parse_share_limit(f.limit)) {
            f.error = share_limit_error();
            return;
          }
          if (auto e = validate_share_texts(f.name, f.message)) {
            f.error = *e;
            return;
          }
          f.error.reset();
          // Set before the task starts and cleared when its Created result reaches this form.
          f.busy = true;
          start(app, create_task(share_client(st, server), st.form_id, share_create_request(f), st.results_tx, app.repaint));
        } else if constexpr (std::is_same_v<T, sha::CloseShareDialog>) {
          // A request already running is not stopped; its answer finds no matching form and is
          // dropped.
          st.form.reset();
        } else if constexpr (std::is_same_v<T, sha::SaveShareEdit>) {
          if (!st.edit || st.edit->busy) return;
          EditShareForm& f = *st.edit;
          if (!parse_edit_limit(f.limit)) {
            f.error = edit_limit_help();
            return;
          }
          if (auto e = validate_share_texts(f.name, f.message)) {
            f.error = *e;
            return;
          }
          // Not cleared by hand: the Updated result removes the whole form.
          f.busy = true;
          start(app, edit_task(share_client(st, server), f.share.token, share_edit_request(f), st.results_tx, app.repaint));
        } else if constexpr (std::is_same_v<T, sha::CancelShareEdit>) {
          st.edit.reset();
        } else if constexpr (std::is_same_v<T, sha::ConfirmRevoke>) {
          // Taking the token closes the question at once, so confirming twice sends one request.
          if (auto token = std::exchange(st.pending_revoke, std::nullopt))
            start(app, revoke_task(share_client(st, server), *token, st.results_tx, app.repaint));
        } else if constexpr (std::is_same_v<T, sha::CancelRevoke>) {
          st.pending_revoke.reset();
        } else if constexpr (std::is_same_v<T, sha::CopyUrl>) {
          // host may be null, and the copy is then skipped.
          if (host) host->set_clipboard(a.url);
        } else if constexpr (std::is_same_v<T, sha::OpenUrl>) {
          open_link(app, a.url);
        } else if constexpr (std::is_same_v<T, sha::MailLink>) {
          // Needs a created link, since the mail text would otherwise carry an empty address.
          if (st.form && st.form->created) open_link(app, share_mail_link(*st.form));
        }
      },
      action);
}

}  // namespace vorna::app
