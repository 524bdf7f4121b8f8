// The Request page's driver: results applied, automatic loads, the one action of the frame,
// the background polls and the package announcements.
#include <algorithm>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::app {

namespace {

// This kind of error is kept apart from the rest: the loads set session_rejected for it, while
// other failures become error text on the page.
bool not_signed_in(const cloud::CloudError& e) { return e.kind == cloud::CloudError::Kind::NotSignedIn; }

// Whole seconds, cut down: 1.9 s gives 1. A start later than now gives -1, which request_auto_load
// takes as not yet due even for a wait of 0, and plan_background_poll takes as a full interval
// still to go.
int64_t whole_secs_since(Instant now, Instant then) {
  if (now < then) return -1;
  return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// The pointer leads into st.portals, so it must not be kept once a new listing replaces that
// vector. Null means the token is no longer in the list, and the actions then do nothing.
const cloud::Portal* find_portal(const RequestTabState& st, const std::string& token) {
  for (const auto& p : st.portals)
    if (p.token == token) return &p;
  return nullptr;
}

// Shared end of creating, duplicating, changing and deleting a portal. Success closes the form and
// its folder picker and shows the text. Failure leaves an open form as the user filled it and puts
// the message there; with no form open the message goes to the page.
template <class Done>
void apply_made(RequestTabState& st, const cloud::CloudResult<Done>& r, const std::function<std::string(const Done&)>& text) {
  st.action_busy = false;
  if (st.form) st.form->busy = false;
  if (r) {
    st.form.reset();
    st.picker.reset();
    st.notice = text(*r);
    st.error.reset();
    // Makes request_auto_load fetch the list again. The old rows stay in st.portals until the
    // answer comes.
    st.portals_loaded = false;
  } else if (st.form) {
    st.form->error = cloud::cloud_error_text(r.error());
  } else {
    st.error = cloud::cloud_error_text(r.error());
  }
}

}  // namespace

// Both ends of the result channel live in the state, and background tasks hold copies of the
// sender. A fresh state therefore has a fresh channel, which tasks started under an earlier state
// cannot reach.
RequestTabState request_tab_state_new() {
  RequestTabState st;
  auto [tx, rx] = rt::unbounded_channel<RequestResult>();
  st.results_tx = std::move(tx);
  st.results_rx = std::move(rx);
  return st;
}

// A background poll is left out on purpose of this sum: request_auto_load asks for a frame every
// 120 ms while this is true, and st.polling should not cause that.
bool request_busy(const RequestTabState& st) {
  return st.status_loading || st.portals_loading || st.packages_loading || st.action_busy;
}

bool request_dialog_open(const RequestTabState& st) {
  return st.form || st.picker || st.portal_to_delete || st.package_to_delete;
}

// Milliseconds cut down to seconds, so 1999 gives 1; a clock before the epoch gives 0.
int64_t unix_now(const AppState& app) { return std::max<int64_t>(0, app.time->wall_ms() / 1000); }

std::string request_server_address(const AppState& app) { return app.settings.signal; }

// Either source is enough: a subject in the shared account state, or an active account known to
// core. The second is asked when the first has nothing.
bool request_signed_in(const AppState& app) {
  if (app.account->with([](const AccountState& a) { return a.subject.has_value(); })) return true;
  return core::active_account().has_value();
}

// There is one slot, not a queue: a second action posted before apply_request_action runs replaces
// the first.
void post_request_action(RequestTabState& st, RequestAction a) { st.action = std::move(a); }

// ---------------------------------------------------------------- packages

void sort_packages(std::vector<cloud::Package>& packages) {
  // Newest first, by completion time or, while that is missing, by creation time. A package
  // created at 50 and completed at 200 comes before an unfinished one created at 120. Equal times
  // keep their order, so rows don't swap places between refreshes.
  std::stable_sort(packages.begin(), packages.end(), [](const cloud::Package& a, const cloud::Package& b) {
    return a.completed_at.value_or(a.created_at) > b.completed_at.value_or(b.created_at);
  });
}

// Takes a full listing, which replaces the rows. The first one also fixes newest_seen, the line
// below which completed packages count as already known; later listings leave it alone, and
// nothing is announced from here.
void apply_package_list(RequestTabState& st, cloud::PackagesSince answer) {
  if (!st.newest_seen) {
    if (answer.packages.empty()) {
      // With no package to measure by, the answer's own time becomes the line.
      st.newest_seen = answer.now;
    } else {
      // The latest time of either kind wins: packages with created 100, completed 150 and created
      // 180, unfinished give 180. The list isn't empty here, so the starting minimum doesn't
      // survive the loop.
      int64_t m = std::numeric_limits<int64_t>::min();
      for (const auto& p : answer.packages) m = std::max({m, p.created_at, p.completed_at.value_or(0)});
      st.newest_seen = m;
    }
  }
  // An existing poll position is kept. If a reload moved it forward, the next poll would start
  // after packages that this listing showed but that merge_polled_packages has not yet announced.
  if (!st.since) st.since = answer.now;
  st.packages = std::move(answer.packages);
  sort_packages(st.packages);
}

// Takes a partial answer: packages in it are updated or added, and rows it doesn't mention stay.
// This is also the place where new packages are picked out for announcing.
void merge_polled_packages(RequestTabState& st, cloud::PackagesSince answer) {
  st.session_rejected = false;
  st.since = answer.now;
  for (auto& p : answer.packages) {
    // The insert stands last so that an id is recorded just when the package really is announced;
    // one still unfinished now can be announced by a later poll. With newest_seen at 180, a
    // package completed at 200 is fresh once. If a later poll returns it again, the insert fails,
    // which matters because newest_seen isn't moved here.
    const bool fresh = p.status == cloud::PackageStatus::Complete && st.newest_seen && p.completed_at &&
                       *p.completed_at > *st.newest_seen && st.notified_ids.insert(p.id).second;
    if (fresh) {
      st.new_package_ids.push_back(p.id);
      // Copied into the queue before the merge below moves p away.
      st.notify_queue.push_back(p);
    }
    auto it = std::find_if(st.packages.begin(), st.packages.end(), [&](const cloud::Package& q) { return q.id == p.id; });
    if (it != st.packages.end()) *it = std::move(p);
    else st.packages.push_back(std::move(p));
  }
  // Needed after replacing rows in place too, since a completion time changes a package's place.
  sort_packages(st.packages);
}

// ---------------------------------------------------------------- results

void request_apply_result(RequestTabState& st, RequestResult r) {
  // Runs on the state alone, so a result can also be applied directly, as spawn_delete_package
  // does with a refusal. Each loading or busy flag set by a starter is cleared here whether the
  // call worked or failed; a flag left set would block the next start.
  std::visit(
      [&st](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, rr::StatusLoaded>) {
          st.status_loading = false;
          if (m.r) {
            st.status = *m.r;
            st.session_rejected = false;
          } else if (not_signed_in(m.r.error())) {
            // No error text is set: the flag alone gives the shorter retry wait of 2 seconds in
            // request_auto_load. The status loaded earlier stays.
            st.session_rejected = true;
          } else {
            st.error = cloud::cloud_error_text(m.r.error());
          }
        } else if constexpr (std::is_same_v<T, rr::PortalsListed>) {
          st.portals_loading = false;
          if (m.r) {
            st.portals = std::move(*m.r);
            st.portals_loaded = true;
            st.session_rejected = false;
          } else if (not_signed_in(m.r.error())) {
            st.session_rejected = true;
          } else {
            st.error = cloud::cloud_error_text(m.r.error());
          }
        } else if constexpr (std::is_same_v<T, rr::PortalMade>) {
          // The type is written out because it can't be deduced from a lambda passed where a
          // std::function is expected.
          apply_made<cloud::PortalCreated>(st, m.r, [](const cloud::PortalCreated& c) {
            return tr_fill("request.created", "Portal created: {url}", {{"url", c.url}});
          });
        } else if constexpr (std::is_same_v<T, rr::ActionDone>) {
          apply_made<std::string>(st, m.r, [](const std::string& s) { return s; });
        } else if constexpr (std::is_same_v<T, rr::PackagesLoaded>) {
          st.packages_loading = false;
          if (m.r) {
            st.packages_loaded = true;
            st.session_rejected = false;
            apply_package_list(st, std::move(*m.r));
          } else if (not_signed_in(m.r.error())) {
            st.session_rejected = true;
          } else {
            st.error = cloud::cloud_error_text(m.r.error());
          }
        } else if constexpr (std::is_same_v<T, rr::PackagesPolled>) {
          // Cleared on failure as well, or plan_background_poll would not plan another package
          // poll.
          st.polling = false;
          if (m.r) {
            // A full answer came from a poll sent without a position, so it is treated as a
            // listing: it may set the first newest_seen and must not announce old packages as new.
            if (m.full) {
              st.packages_loaded = true;
              st.session_rejected = false;
              apply_package_list(st, std::move(*m.r));
            } else {
              merge_polled_packages(st, std::move(*m.r));
            }
          } else if (not_signed_in(m.r.error())) {
            // Other poll failures are dropped without a message; the user didn't ask for this
            // request, and a later poll tries again.
            st.session_rejected = true;
          }
        } else if constexpr (std::is_same_v<T, rr::PackageDeleted>) {
          st.action_busy = false;
          using O = rr::PackageDeleted::Outcome;
          switch (m.outcome) {
            case O::Deleted:
              st.notice = tr_or("request.pkg_deleted", "Package deleted.");
              st.error.reset();
              st.warning.reset();
              break;
            case O::Kept: {
              st.notice.reset();
              st.error.reset();
              std::string w = tr_fill("request.pkg_delete_kept",
                                      "Nothing was found in \u201C{path}\u201D, so the package was kept and its files "
                                      "were not orphaned. They may be under the portal's previous folder \u2014 delete "
                                      "them from the Nubra page first.",
                                      {{"path", m.path}});
              // A translation may lack the {path} placeholder. The folder is then added at the
              // end, as in "... (Clients/A)", so the user still learns which one was meant.
              if (w.find(m.path) == std::string::npos) w += " (" + m.path + ")";
              st.warning = std::move(w);
              break;
            }
            case O::Refused:
              st.notice.reset();
              st.error.reset();
              // For this outcome the path field holds the finished sentence from
              // package_folder_refusal, not a folder.
              st.warning = m.path;
              break;
            case O::Failed:
              st.error = m.error ? cloud::cloud_error_text(*m.error) : std::string("?");
              break;
          }
          // Done for every outcome, so the packages tab lists again even after a refusal or
          // failure. The old rows stay visible until then.
          st.packages_loaded = false;
        } else if constexpr (std::is_same_v<T, rr::FolderListed>) {
          // Answers can arrive after the user has moved on. If folder A was asked for and the
          // picker now shows B, A's answer is dropped, and the loading mark is left for B's own
          // answer to clear. A closed picker drops the answer too.
          if (!st.picker || st.picker->path != m.path) return;
          st.picker->loading = false;
          if (m.r) {
            st.picker->folders.clear();
            for (const auto& e : *m.r)
              if (e.is_dir) st.picker->folders.push_back(e.name);
            st.picker->error.reset();
          } else {
            st.picker->error = cloud::cloud_error_text(m.r.error());
          }
        }
      },
      r);
}

// Takes all results waiting at this moment without blocking the frame.
void apply_request_results(AppState& app) {
  while (auto r = app.request_page.results_rx.try_recv()) request_apply_result(app.request_page, std::move(*r));
}

// ---------------------------------------------------------------- automatic loads

void request_auto_load(AppState& app, bool signed_in, const std::string& server) {
  // Runs per frame and fetches whatever is still missing. Other code need only clear a loaded flag
  // to have that part fetched again.
  RequestTabState& st = app.request_page;
  if (signed_in && (!st.status || !st.portals_loaded || (st.packages_tab && !st.packages_loaded))) {
    // Seconds between tries: 2 after a rejected session, 5 while an error is shown, otherwise
    // none. An error with the last try at second 10 allows the next at second 15. With 0 the test
    // passes on successive frames, and the loading flags checked in the spawn functions keep
    // requests from piling up.
    const int64_t wait = st.session_rejected ? 2 : st.error ? 5 : 0;
    if (!st.last_auto_load || whole_secs_since(app.now(), *st.last_auto_load) >= wait) {
      st.last_auto_load = app.now();
      if (!st.status) spawn_load_status(app, server);
      if (!st.portals_loaded) spawn_list_portals(app, server);
      if (st.packages_tab && !st.packages_loaded) spawn_load_packages(app, server);
    }
  }
  if (app.repaint) {
    // Frames are drawn on request, so waiting work has to ask for them: often while something is
    // loading, and after 2 seconds when a rejected session is due for its retry.
    if (request_busy(st)) app.repaint->request_after(milliseconds(120));
    else if (signed_in && st.session_rejected) app.repaint->request_after(milliseconds(2000));
  }
  // Having the packages tab open counts as seeing the new packages, which brings the unseen count
  // back to zero.
  if (st.packages_tab) st.new_package_ids.clear();
}

// ---------------------------------------------------------------- actions

void apply_request_action(AppState& app, WindowHost* host, const std::string& server) {
  // Carries out the posted action. Lookups by token or id can find nothing, because the list may
  // have changed since the button was drawn; the action then has no effect.
  RequestTabState& st = app.request_page;
  if (!st.action) return;
  // The slot is emptied before the action runs, so one post is carried out once.
  RequestAction action = std::move(*st.action);
  st.action.reset();
  std::visit(
      [&](auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ra::ShowPortals>) {
          st.packages_tab = false;
        } else if constexpr (std::is_same_v<T, ra::ShowPackages>) {
          st.packages_tab = true;
          st.new_package_ids.clear();
          // Loads again even when a list is already there; a load still running makes this a
          // no-op.
          spawn_load_packages(app, server);
        } else if constexpr (std::is_same_v<T, ra::Refresh>) {
          st.error.reset();
          spawn_load_status(app, server);
          spawn_list_portals(app, server);
          if (st.packages_tab) spawn_load_packages(app, server);
        } else if constexpr (std::is_same_v<T, ra::Retry>) {
          st.error.reset();
          st.warning.reset();
          st.session_rejected = false;
          // Forgetting the last try lifts the waiting time, so request_auto_load may act at once.
          // Unlike Refresh, Retry asks for the status just when there is none.
          st.last_auto_load.reset();
          if (!st.status) spawn_load_status(app, server);
          spawn_list_portals(app, server);
          if (st.packages_tab) spawn_load_packages(app, server);
        } else if constexpr (std::is_same_v<T, ra::Dismiss>) {
          st.error.reset();
          st.warning.reset();
        } else if constexpr (std::is_same_v<T, ra::ToggleShowDeleted>) {
          st.show_deleted = !st.show_deleted;
        } else if constexpr (std::is_same_v<T, ra::NewPortal>) {
          st.notice.reset();
          st.form = PortalForm{};
          st.pending_focus = 0;
        } else if constexpr (std::is_same_v<T, ra::EditPortal>) {
          if (const cloud::Portal* p = find_portal(st, a.token)) {
            st.notice.reset();
            // The form works on what it takes from the portal here, so p isn't needed after this
            // step.
            st.form = portal_form_for_edit(*p);
            st.pending_focus = 0;
          }
        } else if constexpr (std::is_same_v<T, ra::SavePortal>) {
          if (st.form) spawn_save_portal(app, server);
        } else if constexpr (std::is_same_v<T, ra::CloseEditor>) {
          // A form that is being saved stays open, because apply_made shows a failed save in it.
          if (st.form && !st.form->busy) {
            st.form.reset();
            st.picker.reset();
          }
        } else if constexpr (std::is_same_v<T, ra::SetEnabled>) {
          st.notice.reset();
          // Set before the task starts and cleared by apply_made when the result is applied.
          st.action_busy = true;
          cloud::CloudClient c = request_client(st, server);
          auto tx = st.results_tx;
          auto repaint = app.repaint;
          // The lambda captures nothing and takes its values as parameters. Parameters live in the
          // coroutine's own frame, whereas captures would be gone with the temporary lambda at the
          // first suspension.
          rt::spawn(app.runtime->executor(),
                    [](cloud::CloudClient c, std::string token, bool on, rt::Sender<RequestResult> tx,
                       RepaintHandle repaint) -> rt::Task<void> {
                      auto r = co_await cloud::set_portal_enabled(c, token, on);
                      // The result is turned into the finished notice here, so ActionDone needs no
                      // knowledge of which action it ends.
                      cloud::CloudResult<std::string> out =
                          r ? cloud::CloudResult<std::string>(on ? tr_or("request.enabled_msg", "Portal enabled.")
                                                                 : tr_or("request.disabled_msg", "Portal disabled."))
                            : cloud::cloud_fail(r.error());
                      (void)tx.try_send(rr::ActionDone{std::move(out)});
                      // Asked for after sending, so the frame it causes finds the result in the
                      // channel.
                      if (repaint) repaint->request();
                    }(std::move(c), a.token, a.enabled, std::move(tx), std::move(repaint)))
              .detach();
        } else if constexpr (std::is_same_v<T, ra::Duplicate>) {
          st.notice.reset();
          // Ends as PortalMade, the same as a creation, so the notice names the new portal's link.
          st.action_busy = true;
          cloud::CloudClient c = request_client(st, server);
          auto tx = st.results_tx;
          auto repaint = app.repaint;
          rt::spawn(app.runtime->executor(),
                    [](cloud::CloudClient c, std::string token, rt::Sender<RequestResult> tx,
                       RepaintHandle repaint) -> rt::Task<void> {
                      auto r = co_await cloud::duplicate_portal(c, token);
                      (void)tx.try_send(rr::PortalMade{std::move(r)});
                      if (repaint) repaint->request();
                    }(std::move(c), a.token, std::move(tx), std::move(repaint)))
              .detach();
        } else if constexpr (std::is_same_v<T, ra::CopyLink>) {
          if (host) host->set_clipboard(a.url);
          st.toast = tr_or("request.link_copied", "Link copied to clipboard");
        } else if constexpr (std::is_same_v<T, ra::OpenPage>) {
          open_link(app, a.url);
        } else if constexpr (std::is_same_v<T, ra::SendRequest>) {
          if (const cloud::Portal* p = find_portal(st, a.token)) {
            open_link(app, mail_request_link(*p));
            if (host) host->set_clipboard(p->url);
            st.toast = tr_or("request.link_copied", "Link copied to clipboard");
          }
        } else if constexpr (std::is_same_v<T, ra::DeletePortal>) {
          if (const cloud::Portal* p = find_portal(st, a.token)) {
            // The dialog keeps a copy, so a listing that arrives while it is open can't change or
            // remove what the user is asked about.
            st.portal_to_delete = *p;
            st.pending_focus = 1;
          }
        } else if constexpr (std::is_same_v<T, ra::ConfirmDeletePortal>) {
          // Taking the value out closes the dialog before the deletion starts, and a second
          // confirmation finds nothing to delete.
          if (auto p = std::exchange(st.portal_to_delete, std::nullopt)) {
            st.notice.reset();
            spawn_delete_portal(app, *p, server);
          }
        } else if constexpr (std::is_same_v<T, ra::CancelDeletePortal>) {
          st.portal_to_delete.reset();
        } else if constexpr (std::is_same_v<T, ra::DeletePackage>) {
          auto it = std::find_if(st.packages.begin(), st.packages.end(),
                                 [&](const cloud::Package& p) { return p.id == a.id; });
          if (it != st.packages.end()) {
            // A copy for the same reason as with portals: polls may move or replace rows while the
            // dialog is open.
            st.package_to_delete = *it;
            st.pending_focus = 2;
          }
        } else if constexpr (std::is_same_v<T, ra::ConfirmDeletePackage>) {
          if (auto p = std::exchange(st.package_to_delete, std::nullopt)) {
            st.notice.reset();
            spawn_delete_package(app, *p, server);
          }
        } else if constexpr (std::is_same_v<T, ra::CancelDeletePackage>) {
          st.package_to_delete.reset();
        } else if constexpr (std::is_same_v<T, ra::OpenPicker>) {
          const std::string start = st.form ? picker_start_path(st.form->dest) : std::string();
          // The picker must exist before the call below, which returns at once without one. The
          // starting folder is read from the form's current destination.
          st.picker = DestinationPicker{};
          spawn_picker_list(app, start, server);
        } else if constexpr (std::is_same_v<T, ra::PickerGo>) {
          spawn_picker_list(app, a.path, server);
        } else if constexpr (std::is_same_v<T, ra::PickThisFolder>) {
          // The picker closes in either case; its folder is taken over if the form is still open.
          if (auto p = std::exchange(st.picker, std::nullopt); p && st.form) st.form->dest = p->path;
        } else if constexpr (std::is_same_v<T, ra::ClosePicker>) {
          st.picker.reset();
        } else if constexpr (std::is_same_v<T, ra::OpenInCloud>) {
          // Queued here and carried out by apply_request_navigation. An entry with a path opens
          // that folder, and an empty one starts sign-in.
          st.navigation.emplace_back(a.path);
        } else if constexpr (std::is_same_v<T, ra::SignIn>) {
          st.navigation.emplace_back(std::nullopt);
        }
      },
      action);
}

void apply_request_navigation(AppState& app) {
  // The list is taken out first, so entries added while it is being worked through wait for the
  // next call instead of disturbing the loop.
  for (auto& nav : std::exchange(app.request_page.navigation, {})) {
    if (nav) open_cloud_folder(app, *nav);
    else start_sign_in(app);
  }
}

// ---------------------------------------------------------------- background

namespace {

// Whether a poll or listing is due now, and how many seconds until the next one is.
struct PollPlan {
  // At most one of the two is set.
  bool listing = false, packages = false;
  int64_t wait = 0;
};

// Decides without changing anything; request_background_step starts the work and records the time.
PollPlan plan_background_poll(const RequestTabState& st, bool behind, Instant now) {
  PollPlan plan;
  // Seconds left of an interval: with 30, a poll 12 seconds ago gives 18 and one 45 seconds ago
  // gives 0. No poll yet gives 0, and a time that lies ahead of now gives the whole interval.
  auto due_after = [&](int64_t interval) {
    if (!st.last_background_poll) return int64_t{0};
    const int64_t e = whole_secs_since(now, *st.last_background_poll);
    return e < 0 ? interval : std::max<int64_t>(0, interval - e);
  };
  // A listing under way counts like a loaded one, so the rows at hand, perhaps none, decide the
  // pace.
  if (st.portals_loaded || st.portals_loading) {
    const bool live = std::any_of(st.portals.begin(), st.portals.end(), [](const cloud::Portal& p) { return !p.revoked; });
    // Without a portal that isn't revoked, nothing calls for package polls, so the pace drops to
    // 600 seconds. Otherwise it is 30 seconds with the page in front and 120 with it behind.
    const int64_t interval = !live ? 600 : behind ? 120 : 30;
    plan.wait = due_after(interval);
    if (plan.wait > 0) return plan;
    // From here the wait means the time until the poll after this one. If the previous package
    // poll is still running, nothing is started and the next look comes one interval later.
    plan.wait = interval;
    // The portal list is asked for instead of packages; a usable portal turning up in it brings
    // the shorter intervals back.
    if (!live) plan.listing = true;
    else plan.packages = !st.polling;
    return plan;
  }
  plan.wait = due_after(600);
  if (plan.wait > 0) return plan;
  plan.wait = 600;
  // Behind another page, a standing error stops background listings. In front, the listing goes
  // ahead once it is due.
  plan.listing = !(behind && st.error);
  return plan;
}

}  // namespace

// Called from request_window_step, whichever page is shown, which is how packages are announced
// while the user works elsewhere.
void request_background_step(AppState& app, bool signed_in, bool behind, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (!signed_in) {
    // Being signed out ends the old session's rejection and retry wait, so loading after the next
    // sign-in starts without delay.
    st.session_rejected = false;
    st.last_auto_load.reset();
    return;
  }
  const Instant now = app.now();
  const PollPlan plan = plan_background_poll(st, behind, now);
  if (plan.listing) {
    // Listings and package polls share this one time, so either pushes the other back.
    st.last_background_poll = now;
    spawn_list_portals(app, server);
  } else if (plan.packages) {
    st.last_background_poll = now;
    spawn_poll_packages(app, server);
  }
  // The window draws only when asked: a frame when the next poll is due.
  if (app.repaint) app.repaint->request_after(std::chrono::seconds(std::max<int64_t>(1, plan.wait)));
}

void request_window_step(AppState& app, WindowHost& host) {
  // Results come first: the plan below then sees the newest portals, and packages merged in this
  // frame are announced and counted in the same frame.
  apply_request_results(app);
  // An overlay on top counts as being behind, even on the Request page.
  const bool behind = app.page != Page::Request || any_overlay(app);
  const bool signed_in = request_signed_in(app);
  request_background_step(app, signed_in, behind, request_server_address(app));
  if (auto t = std::exchange(app.request_page.toast, std::nullopt)) set_flash(app, std::move(*t));
  // Taken out of the state before notifying, so a package is handed to notify once.
  std::vector<cloud::Package> queue = std::exchange(app.request_page.notify_queue, {});
  for (const auto& p : queue)
    notify(app, host, package_notification_title(p), package_notification_body(p), ShowRequest{});
  app.request_ui.unseen_notices = app.request_page.new_package_ids.size();
  app.request_ui.dialog_open = request_dialog_open(app.request_page);
}

// Everything but the client factory starts anew, including the cached client and the announced
// ids. Tasks still running hold senders of the old channel, so their late results can't enter the
// new state.
void request_page_reset(AppState& app) {
  // Saved first, because the assignment below overwrites it.
  RequestClientFactory factory = app.request_page.client_factory;
  app.request_page = request_tab_state_new();
  app.request_page.client_factory = std::move(factory);
}

}  // namespace vorna::app
