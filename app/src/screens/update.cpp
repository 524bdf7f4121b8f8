/*
 * Moves the app's update through its stages by reading and replacing one shared status variant,
 * from check to offer, download, staged file and install. The work for checking and downloading
 * runs as detached tasks on the app's runtime, and those tasks get the same status handle that the
 * screen reads. The notices and the settings section are derived from that status on each call. A
 * notice is held back from repeating by its own flag in the app state.
 */
#include "vorna/app/screens/update.hpp"

#include <cctype>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::app {

namespace {

void spawn_on(AppState& app, rt::Task<void> task) { app.runtime->spawn(std::move(task)).detach(); }

}  // namespace

// The environment is read on the first call and the result kept in the app state, so later
// environment changes have no effect. The returned reference points into `app`.
const UpdateConfig& update_config(AppState& app) {
  if (!app.update_config) app.update_config = update_config_from_env(platform::process_env());
  return *app.update_config;
}

void start_update_check(AppState& app) {
  // The status turns to Checking before the task is spawned, so an `ensure_update_check` that
  // follows at once sees a check under way. Whatever state was there is replaced, an offer or a
  // staged file included; callers that must keep those go through `ensure_update_check`.
  app.update_status->with([](UpdateStatus& s) { s = update::Checking{}; });
  spawn_on(app, check_for_update(app.update_status, update_config(app)));
}

void ensure_update_check(AppState& app) {
  const bool idle = app.update_status->with([](UpdateStatus& s) {
    return std::holds_alternative<update::Idle>(s) || std::holds_alternative<update::UpToDate>(s) ||
           std::holds_alternative<update::Failed>(s);
  });
  if (idle) start_update_check(app);
}

void start_update_download(AppState& app) {
  // Taking the offer and switching to Downloading happen in one `with` call, so a second call
  // finds no offer and spawns nothing. The offer is copied first because assigning `s` destroys
  // the alternative that `a` points into.
  std::optional<update::Available> offer = app.update_status->with([](UpdateStatus& s) -> std::optional<update::Available> {
    auto* a = std::get_if<update::Available>(&s);
    if (!a) return std::nullopt;
    update::Available copy = *a;
    s = update::Downloading{};
    return copy;
  });
  if (offer) spawn_on(app, download_update(app.update_status, offer->version, offer->asset, update_config(app)));
}

void install_update(AppState& app) {
  // Copied out so the install runs outside `with`. The status stays Ready meanwhile, and a failed
  // install turns it to Failed, from which `ensure_update_check` may start again.
  const auto ready = app.update_status->with([](UpdateStatus& s) -> std::optional<update::Ready> {
    if (auto* r = std::get_if<update::Ready>(&s)) return *r;
    return std::nullopt;
  });
  if (!ready) return;
  Result<void> r = install_staged_update(ready->path, app.update_starter ? app.update_starter : ProcessStarter(start_detached));
  if (!r) {
    app.update_status->with([&](UpdateStatus& s) { s = update::Failed{r.error().text}; });
    return;
  }
  // Reached only when the install call succeeded; a failure leaves the app open.
  app.close_requested = true;
}

std::optional<std::string> grace_sentence(std::string_view hard_after, int64_t now_unix) {
  while (!hard_after.empty() && std::isspace(static_cast<unsigned char>(hard_after.front()))) hard_after.remove_prefix(1);
  while (!hard_after.empty() && std::isspace(static_cast<unsigned char>(hard_after.back()))) hard_after.remove_suffix(1);
  const auto date = signal::hard_after_date(hard_after);
  // A negative time is refused here because integer division rounds toward zero: -1 / 86400 is 0
  // and would pass for a real day.
  if (!date || now_unix < 0) return std::nullopt;
  // Counts whole UTC days, not hours. With a date of 2 January 1970 and `now_unix` 86399 the
  // result is 1 - 0 = 1 day; one second later it is 1 - 1 = 0, which gives the "today" text, as a
  // date already past does.
  const int64_t n = days_from_civil(date->year, date->month, date->day) - now_unix / 86400;
  if (n <= 0) return tr("update.grace_today");
  return fill_placeholders(tr("update.grace_days"), {{"n", std::to_string(n)}});
}

// Can be called repeatedly: a flag is set only once its notice has been pushed, so a condition
// that is not met yet is tested again next time.
void post_update_notices(AppState& app) {
  if (!app.update_notice_shown) {
    const auto version = app.update_status->with([](UpdateStatus& s) -> std::optional<std::string> {
      if (auto* a = std::get_if<update::Available>(&s)) return a->version;
      return std::nullopt;
    });
    if (version) {
      push_notice(app, fill_placeholders(tr("update.notice"), {{"version", *version}}));
      app.update_notice_shown = true;
    }
  }
  if (!app.required_notice_shown) {
    if (const auto refusal = signal::upgrade_notice()) {
      const std::string min = !refusal->min_app.empty() ? refusal->min_app : tr("update.required_latest");
      push_notice(app, fill_placeholders(tr("update.required"), {{"min", min}}));
      app.required_notice_shown = true;
      ensure_update_check(app);
    }
  }
  // The required notice outranks the advised one. Its flag may have been set just above, so this
  // order keeps both from being pushed in the same call.
  if (!app.advised_notice_shown && !app.required_notice_shown) {
    const auto limits = signal::last_server_limits();
    if (limits && !limits->min_app.empty() && compare_with_app_version(limits->min_app)) {
      std::string text = !limits->notice.empty()
                             ? limits->notice
                             : fill_placeholders(tr("update.advised"), {{"min", limits->min_app}});
      const int64_t wall = app.time->wall_ms();
      // Milliseconds from -999 to -1 would divide to 0 and look valid, so a negative clock is
      // passed on as -1 and the grace sentence is left out.
      if (auto grace = grace_sentence(limits->hard_after, wall < 0 ? -1 : wall / 1000)) text += " " + *grace;
      push_notice(app, std::move(text));
      app.advised_notice_shown = true;
      ensure_update_check(app);
    }
  }
}

UpdateSectionView update_section_view(AppState& app, bool session_active) {
  UpdateSectionView v;
  v.auto_update = app.settings.auto_update;
  // One copy serves the whole view, so a task that changes the status meanwhile cannot mix lines
  // of two states.
  const UpdateStatus s = app.update_status->copy();
  v.check_enabled = !std::holds_alternative<update::Checking>(s) && !std::holds_alternative<update::Downloading>(s);
  v.version_line = fill_placeholders(tr("settings.about_version"), {{"version", std::string(kAppVersion)}});
  v.action_enabled = !session_active;
  if (std::holds_alternative<update::Checking>(s)) v.small_line = tr("update.checking");
  if (std::holds_alternative<update::UpToDate>(s)) v.small_line = tr("update.up_to_date");
  if (std::holds_alternative<update::Downloading>(s)) v.small_line = tr("update.downloading");
  if (const auto* a = std::get_if<update::Available>(&s)) {
    v.headline = fill_placeholders(tr("update.available"), {{"version", a->version}});
    v.file_line = a->asset.file;
    v.download = tr("update.install");
    if (!a->notes_url.empty()) v.notes_url = a->notes_url;
    if (session_active) v.busy_line = tr("update.busy");
  }
  if (const auto* r = std::get_if<update::Ready>(&s)) {
    v.headline = fill_placeholders(tr("update.ready"), {{"version", r->version}});
    v.install = tr("update.install_now");
    if (session_active) v.busy_line = tr("update.busy");
  }
  if (const auto* f = std::get_if<update::Failed>(&s))
    v.failed_line = fill_placeholders(tr("update.failed"), {{"error", f->error}});
  return v;
}

}  // namespace vorna::app
