// The Request page's background work: each starter marks the state, copies the page's client
// and starts one detached task that sends exactly one result and asks for a repaint.
#include <algorithm>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::app {

namespace {

using Tx = rt::Sender<RequestResult>;

// A failed send is ignored: after a page reset nobody receives on the old channel. Sending comes
// before the repaint request, so the frame it causes finds the result.
void deliver(const Tx& tx, const RepaintHandle& repaint, RequestResult r) {
  (void)tx.try_send(std::move(r));
  if (repaint) repaint->request();
}

// Nobody waits for the task. The result channel is its one way back to the page.
void start(AppState& app, rt::Task<void> task) { rt::spawn(app.runtime->executor(), std::move(task)).detach(); }

// This and the tasks below take their arguments by value because they outlive the starter's call.
// They touch no page state; changes are made when the result is applied.
rt::Task<void> status_task(cloud::CloudClient c, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::cloud_status(c);
  deliver(tx, rp, rr::StatusLoaded{std::move(r)});
}
rt::Task<void> list_task(cloud::CloudClient c, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::list_portals(c);
  deliver(tx, rp, rr::PortalsListed{std::move(r)});
}
rt::Task<void> packages_task(cloud::CloudClient c, Tx tx, RepaintHandle rp) {
  // Asks from 0, since the answer replaces the page's rows and so has to be the whole list.
  auto r = co_await cloud::packages_since(c, 0);
  deliver(tx, rp, rr::PackagesLoaded{std::move(r)});
}
// The full mark travels with the request because st.since may be set by another listing before the
// answer arrives; looking at it then would misjudge a full answer as a partial one.
rt::Task<void> poll_task(cloud::CloudClient c, int64_t since, bool full, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::packages_since(c, since);
  deliver(tx, rp, rr::PackagesPolled{std::move(r), full});
}
rt::Task<void> create_task(cloud::CloudClient c, cloud::NewPortal p, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::create_portal(c, std::move(p));
  deliver(tx, rp, rr::PortalMade{std::move(r)});
}
rt::Task<void> update_task(cloud::CloudClient c, std::string token, cloud::PortalChanges ch, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::update_portal(c, std::move(token), std::move(ch));
  // Success becomes the notice text, failure keeps its error for the form or the page.
  cloud::CloudResult<std::string> out =
      r ? cloud::CloudResult<std::string>(tr_or("request.updated", "Portal updated.")) : cloud::cloud_fail(r.error());
  deliver(tx, rp, rr::ActionDone{std::move(out)});
}
rt::Task<void> delete_portal_task(cloud::CloudClient c, std::string token, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::delete_portal(c, std::move(token));
  cloud::CloudResult<std::string> out =
      r ? cloud::CloudResult<std::string>(tr_or("request.deleted_msg", "Portal deleted.")) : cloud::cloud_fail(r.error());
  deliver(tx, rp, rr::ActionDone{std::move(out)});
}
rt::Task<void> delete_package_task(cloud::CloudClient c, cloud::Package pkg, Tx tx, RepaintHandle rp) {
  // No refusal is passed, as spawn_delete_package has already asked for one and stopped there if
  // it got one.
  auto r = co_await delete_package_steps(std::move(c), std::move(pkg), std::nullopt);
  deliver(tx, rp, std::move(r));
}
rt::Task<void> picker_task(cloud::CloudClient c, std::string path, Tx tx, RepaintHandle rp) {
  auto r = co_await cloud::cloud_list(c, path);
  // The path goes back with the answer so that a listing for a folder the user has left can be
  // recognised. It is moved only now, after the call that used it.
  deliver(tx, rp, rr::FolderListed{std::move(path), std::move(r)});
}

// A folder path as segments: blanks and "/" at the ends and doubled "/" gone.
std::string normal_folder(std::string_view p) {
  // Rebuilt segment by segment: "/Clients//A/" gives "Clients/A", and "/" gives an empty string,
  // which callers treat as the root.
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    // Nothing follows a final slash, so no empty segment is added.
    if (j > i) {
      if (!out.empty()) out += '/';
      out.append(p.substr(i, j - i));
    }
    i = j;
  }
  return trimmed(out);
}

// a is b, or a holds b.
bool same_or_parent(const std::string& a, const std::string& b) {
  // Both must come from normal_folder. The slash test keeps "Clients/A" from seeming to hold
  // "Clients/AB", while "Clients/A/x" does count as held. The size test comes first so that the
  // index is within b.
  return a == b || (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/');
}

}  // namespace

// One client is kept per server address and rebuilt when the address changes. Callers get their
// own copy, so a task keeps its client when the cached one is replaced.
cloud::CloudClient request_client(RequestTabState& st, const std::string& server) {
  if (!st.cached_client || st.client_url != server) {
    st.cached_client = st.client_factory ? st.client_factory(server) : cloud::cloud_client_new(server);
    st.client_url = server;
  }
  return *st.cached_client;
}

// The flag is set before the task starts and cleared when StatusLoaded is applied, so repeated
// calls in between send nothing. The portal and package loads work the same way.
void spawn_load_status(AppState& app, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (st.status_loading) return;
  st.status_loading = true;
  start(app, status_task(request_client(st, server), st.results_tx, app.repaint));
}

void spawn_list_portals(AppState& app, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (st.portals_loading) return;
  st.portals_loading = true;
  start(app, list_task(request_client(st, server), st.results_tx, app.repaint));
}

void spawn_load_packages(AppState& app, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (st.packages_loading) return;
  st.packages_loading = true;
  start(app, packages_task(request_client(st, server), st.results_tx, app.repaint));
}

// Has no check of its own for a running poll; plan_background_poll doesn't plan one while
// st.polling is set. Without a stored position it asks from 0 and marks the answer as full.
void spawn_poll_packages(AppState& app, const std::string& server) {
  RequestTabState& st = app.request_page;
  st.polling = true;
  start(app, poll_task(request_client(st, server), st.since.value_or(0), !st.since, st.results_tx, app.repaint));
}

void spawn_save_portal(AppState& app, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (!st.form) return;
  PortalForm& f = *st.form;
  // A save already under way, or any problem found by the validation, sends nothing and leaves the
  // form open.
  if (f.busy || validate_portal_form(f)) return;
  if (f.edited_portal) {
    auto changes = portal_update_request(f);
    // An edit that changed nothing closes the form and its picker without a request.
    if (!changes) {
      st.form.reset();
      st.picker.reset();
      return;
    }
    // Both marks end in apply_made: the form's own keeps CloseEditor from closing it, and the
    // page's counts in request_busy.
    f.busy = true;
    f.error.reset();
    st.action_busy = true;
    start(app, update_task(request_client(st, server), f.edited_portal->token, std::move(*changes), st.results_tx,
                           app.repaint));
    return;
  }
  f.busy = true;
  f.error.reset();
  st.action_busy = true;
  start(app, create_task(request_client(st, server), portal_create_request(f), st.results_tx, app.repaint));
}

void spawn_delete_portal(AppState& app, const cloud::Portal& portal, const std::string& server) {
  RequestTabState& st = app.request_page;
  st.action_busy = true;
  start(app, delete_portal_task(request_client(st, server), portal.token, st.results_tx, app.repaint));
}

void spawn_delete_package(AppState& app, const cloud::Package& package, const std::string& server) {
  RequestTabState& st = app.request_page;
  // Judged by the portals and packages the page holds at this moment, before any request is made.
  if (auto refusal = package_folder_refusal(package, st.portals, st.packages)) {
    // Nothing is sent: the folder is not the package's own.
    request_apply_result(st, rr::PackageDeleted{rr::PackageDeleted::Outcome::Refused, *refusal, std::nullopt});
    return;
  }
  st.action_busy = true;
  start(app, delete_package_task(request_client(st, server), package, st.results_tx, app.repaint));
}

void spawn_picker_list(AppState& app, const std::string& path, const std::string& server) {
  RequestTabState& st = app.request_page;
  if (!st.picker) return;
  // Set before the request starts, because the answer is accepted only if its path equals this
  // one. A listing still running doesn't block a new one; its answer simply no longer matches.
  st.picker->path = path;
  st.picker->folders.clear();
  st.picker->error.reset();
  st.picker->loading = true;
  start(app, picker_task(request_client(st, server), path, st.results_tx, app.repaint));
}

// Returns the reason why the package's folder must not be deleted, or nothing if it may be. It
// guards against taking along files that belong to something else: the root, a portal's
// destination or another package.
std::optional<std::string> package_folder_refusal(const cloud::Package& pkg, const std::vector<cloud::Portal>& portals,
                                                  const std::vector<cloud::Package>& packages) {
  if (!pkg.path || pkg.path->empty()) return std::nullopt;  // only the record goes
  // Comparisons use the normalised folder, while the message shows the path as it was given,
  // cleaned for display.
  const std::string folder = normal_folder(*pkg.path);
  const std::string shown = clean_outside_text(*pkg.path);
  auto refused = [&](const char* key, const char* en) {
    return tr_fill(key, en, {{"path", shown}});
  };
  // An empty folder means the root, as for "/", and is refused like a path with dots.
  bool dots = folder.empty();
  for (size_t i = 0; i <= folder.size() && !dots;) {
    size_t j = folder.find('/', i);
    if (j == std::string::npos) j = folder.size();
    const std::string_view seg = std::string_view(folder).substr(i, j - i);
    // A dot segment can lead to another place than the text says, which the comparisons below
    // would miss: "In/../Clients" doesn't look like "Clients". The loop stops at the first one.
    if (seg == "." || seg == "..") dots = true;
    i = j + 1;
  }
  if (dots)
    return refused("request.pkg_delete_root",
                   "The package names \u201C{path}\u201D as its folder, which is not a folder of its own, so nothing "
                   "was deleted.");
  for (const auto& p : portals) {
    const std::string dest = normal_folder(p.dest_path);
    // Tested in one direction. With the destination "Clients", the folder "Clients" is refused,
    // but "Clients/Smith" inside it passes.
    if (!dest.empty() && same_or_parent(folder, dest))
      return refused("request.pkg_delete_dest",
                     "\u201C{path}\u201D is a portal's destination folder or holds one, so nothing was deleted. Delete "
                     "the package's own files from the Nubra page.");
  }
  for (const auto& other : packages) {
    if (other.id == pkg.id || !other.path) continue;
    const std::string of = normal_folder(*other.path);
    // Tested in both directions, since "In/A" and "In/A/B" would lose files whichever of them is
    // deleted. Packages without a folder have nothing to lose and are skipped.
    if (!of.empty() && (same_or_parent(folder, of) || same_or_parent(of, folder)))
      return refused("request.pkg_delete_shared",
                     "\u201C{path}\u201D also holds another package's files, so nothing was deleted.");
  }
  return std::nullopt;
}

// The folder goes first and the record last, so a failed folder deletion leaves the record that
// names the files. The task ends at the first step that doesn't succeed.
rt::Task<rr::PackageDeleted> delete_package_steps(cloud::CloudClient client, cloud::Package pkg,
                                                  std::optional<std::string> refusal) {
  using O = rr::PackageDeleted::Outcome;
  if (refusal) co_return rr::PackageDeleted{O::Refused, std::move(*refusal), std::nullopt};
  if (pkg.path && !pkg.path->empty()) {
    const std::string path = *pkg.path;
    // A package said to have files must have something in its folder. If the folder is missing or
    // empty, the files may lie elsewhere, and the record is kept because it still points to them.
    // With no files claimed, this look is skipped.
    if (pkg.files > 0) {
      auto listed = co_await cloud::cloud_list(client, path);
      if (!listed) {
        // Not found is an answer about the folder and means Kept; other errors say nothing about
        // it and mean Failed.
        if (cloud::cloud_error_status(listed.error()) == uint16_t{404})
          co_return rr::PackageDeleted{O::Kept, path, std::nullopt};
        co_return rr::PackageDeleted{O::Failed, {}, listed.error()};
      }
      if (listed->empty()) co_return rr::PackageDeleted{O::Kept, path, std::nullopt};
    }
    auto gone = co_await cloud::cloud_delete(client, path, true);
    if (!gone) co_return rr::PackageDeleted{O::Failed, {}, gone.error()};
  }
  // Reached directly when the package has no folder. The id is encoded because it becomes part of
  // the address.
  auto r = co_await cloud::cloud_send(
      client, http::Request(http::Method::Delete,
                            client.base_url + "/portals/packages/" + cloud::encode_query_value(pkg.id)));
  if (!r) co_return rr::PackageDeleted{O::Failed, {}, r.error()};
  co_return rr::PackageDeleted{O::Deleted, {}, std::nullopt};
}

}  // namespace vorna::app
