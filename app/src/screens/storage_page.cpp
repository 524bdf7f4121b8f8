// The Storages page driver: results of its tasks applied under the freshness rules, the busy
// repaint, the dialog order with Escape, and the one action of the frame.
#include <system_error>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/app/screens/storage_names.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/storage/profiles.hpp"

namespace vorna::app {

namespace fs = std::filesystem;

// Each state owns its own channel. Replacing the state drops the old receiver, so tasks started
// under the old one cannot deliver into the new one.
StoragePageState::StoragePageState() {
  auto [tx, rx] = rt::unbounded_channel<StorageTaskResult>();
  results_tx = std::move(tx);
  results_rx = std::move(rx);
}

// The places are held as functions, so removal can run against others put in their stead.
// remove_integration calls them through the page state.
SecretPlaces default_secret_places() {
  SecretPlaces s;
  s.key_held = [] { return core::held_profile_key().has_value(); };
  s.remove_from_map = [](std::string_view id) -> Result<void> {
    // The map holds the secrets under a prefixed key, while the credential store below uses the
    // bare id under its own service name. The two must not be mixed up.
    auto r = core::remove_secret(std::string(storage::kSecretKeyPrefix) + std::string(id));
    if (!r) return fail(storage::store_error_text(r.error()));
    return {};
  };
  s.remove_from_store = [](std::string_view id) -> Result<void> {
    auto e = core::KeychainEntry::open(storage::kSecretService, id);
    if (!e) return fail(storage::keychain_error_text(e.error()));
    auto r = e->remove();
    if (!r) return fail(storage::keychain_error_text(r.error()));
    return {};
  };
  return s;
}

// Runs its body once per page state; storage_integrations calls it on each access and relies on
// that.
void storage_page_load(AppState& app) {
  StoragePageState& st = app.storages;
  if (st.loaded) return;
  // Set before the file is read, so a failed load is not repeated on each call; its text stays in
  // load_error.
  st.loaded = true;
  auto list = storage::load_profiles();
  if (list) st.integrations = std::move(*list);
  else st.load_error = list.error().message();
  if (!st.integrations.empty()) st.selected_id = st.integrations.front().id;
  st.download_dir = app.settings.s3_dest_dir.empty() ? settings::SettingsBuiltins::process().download_dir
                                                     : app.settings.s3_dest_dir;
  // The settings value may lie outside the range: 0 becomes 1 and 100 becomes 32. Clamping comes
  // before the cast so that a large 64-bit value cannot be cut to a small one.
  st.parallelism = static_cast<unsigned>(std::clamp<uint64_t>(app.settings.s3_parallelism, 1, 32));
  st.vizezaradare = app.settings.s3_multipath;
  st.selected_ifaces = app.settings.s3_ifaces;
  st.local_addrs = nat::ranked_local_addrs();
}

// Everything but the secret places starts afresh, and loaded is part of that, so the next access
// reads the profiles again.
void storage_page_reset(AppState& app) {
  SecretPlaces places = app.storages.secrets;
  app.storages = StoragePageState();
  app.storages.secrets = std::move(places);
}

const std::vector<storage::Profile>& storage_integrations(AppState& app) {
  storage_page_load(app);
  return app.storages.integrations;
}

void storage_settings_back(AppState& app) {
  StoragePageState& st = app.storages;
  // Before a load the fields hold only their initial values, and copying those back would
  // overwrite the user's settings.
  if (!st.loaded) return;
  app.settings.s3_dest_dir = st.download_dir;
  app.settings.s3_parallelism = st.parallelism;
  app.settings.s3_multipath = st.vizezaradare;
  app.settings.s3_ifaces = st.selected_ifaces;
}

void reset_connection(StoragePageState& st) {
  // Makes results still on their way stale: their generation no longer matches, and ResultApplier
  // drops them.
  ++st.generation;
  st.open_client.reset();
  st.connected_id.reset();
  st.connecting_id.reset();
  st.list_collapsed = false;
  // Dropped results never reach the line that clears their flag, so the flags are cleared here.
  // busy_bucket is left alone because BucketCreated is applied whatever the generation and clears
  // it itself.
  st.busy_connecting = st.busy_listing = st.busy_speedtest = st.busy_autotune = false;
  st.busy_object_op = st.busy_checking = false;
  st.pending_upload.reset();
  st.pending_download.reset();
  st.listing.clear();
  st.prefix.clear();
}

// ---------------------------------------------------------------- results

namespace {

// The generation rules out results from an earlier connection, and the id those for an integration
// that is not the connected one.
bool matches_connection(const StoragePageState& st, uint64_t generation, const std::string& id) {
  return generation == st.generation && st.connected_id && *st.connected_id == id;
}

// Tasks report an id instead of a position, because the list may have changed while they ran.
std::optional<size_t> index_of(const StoragePageState& st, const std::string& id) {
  for (size_t i = 0; i < st.integrations.size(); ++i)
    if (st.integrations[i].id == id) return i;
  return std::nullopt;
}

// Applies one task result to the page state. Handlers tied to a connection or form check freshness
// before touching anything, since a stale result must not clear the busy flag of newer work. Only
// then do they clear their own flag, ahead of the outcome, so that a failure ends the busy state
// too.
struct ResultApplier {
  AppState& app;
  StoragePageState& st;

  void operator()(Opened& r) {
    // matches_connection cannot serve here, because connected_id is not set until this handler
    // succeeds. The selection stands in for it.
    if (r.generation != st.generation || !st.selected_id || *st.selected_id != r.integration) return;
    st.busy_connecting = false;
    st.connecting_id.reset();
    if (r.outcome) {
      st.open_client = std::move(*r.outcome);
      st.connected_id = r.integration;
      // Cleared before spawn_list so that the first listing of a new connection is of the root.
      st.prefix.clear();
      st.error.reset();
      st.status = tr("s3.connected");
      st.list_collapsed = true;
      spawn_list(app);
      return;
    }
    const std::string text = r.outcome.error().message();
    // Remembered by id so that the missing bucket stays tied to the integration that reported it.
    if (is_missing_bucket(text)) st.missing_bucket_id = r.integration;
    st.error = text;
    st.connected_id.reset();
    st.open_client.reset();
  }
  void operator()(storage::Listed& r) {
    // Moving between folders does not change the generation, so the path is compared as well. A
    // late listing of "a" is dropped once the page shows "a/b", and busy_listing stays set for the
    // newer request.
    if (!matches_connection(st, r.generation, r.integration) || r.path != st.prefix) return;
    st.busy_listing = false;
    if (r.outcome) {
      st.listing = std::move(*r.outcome);
      st.error.reset();
      return;
    }
    const std::string text = r.outcome.error().message();
    if (is_missing_bucket(text)) st.missing_bucket_id = st.connected_id;
    st.error = text;
  }
  void operator()(Tested& r) {
    // form_generation rises whenever an editor is opened or closed by an action, so a test begun
    // in one form cannot mark the next.
    if (!st.form || r.form_generation != st.form_generation) return;
    st.form->testing = false;
    if (!r.error) {
      st.form->test_state = TestState::Reachable;
      st.form->error.reset();
    } else {
      st.form->test_state = TestState::Failed;
      st.form->error = *r.error;
    }
  }
  void operator()(storage::DestinationChecked& r) {
    if (!matches_connection(st, r.generation, r.integration)) return;
    st.busy_checking = false;
    st.status.reset();
    if (!r.outcome) {
      st.error = r.outcome.error().message();
      return;
    }
    PendingUpload up{r.request.local, r.request.target, r.request.is_folder};
    // A true outcome means the target is already there. The upload is then parked, which raises
    // the RemoteConflict dialog; otherwise it starts at once.
    if (*r.outcome) st.pending_upload = std::move(up);
    else spawn_upload(app, std::move(up));
  }
  // There is no generation check, because reset_connection leaves transfers running. The row goes
  // and the message shows even after a disconnect; only the new listing and the missing-bucket
  // mark need the integration to be connected still.
  void operator()(storage::TransferDone& r) {
    std::erase_if(st.transfers, [&](const StorageTransfer& t) { return t.id == r.transfer; });
    const bool open = st.connected_id && *st.connected_id == r.integration;
    if (r.failed) {
      if (open && is_missing_bucket(r.text)) st.missing_bucket_id = st.connected_id;
      st.error = r.text;
      return;
    }
    st.status = r.text;
    if (open) spawn_list(app);
  }
  void operator()(storage::SpeedTested& r) {
    if (!matches_connection(st, r.generation, r.integration)) return;
    st.busy_speedtest = false;
    if (!r.outcome) {
      st.error = r.outcome.error().message();
      return;
    }
    st.speed_result = SpeedTestResult{r.outcome->bytes, r.outcome->upload_rate, r.outcome->download_rate};
    st.error.reset();
  }
  // Applied whatever is connected, since nothing else clears busy_bucket. On success the outcome
  // holds the integration's id.
  void operator()(storage::BucketCreated& r) {
    st.busy_bucket = false;
    if (!r.outcome) {
      st.error = r.outcome.error().message();
      return;
    }
    st.missing_bucket_id.reset();
    st.error.reset();
    st.status = tr("s3.bucket_created");
    // Opens the integration only if the user has not selected another one meanwhile, at its
    // present position in the list.
    if (st.selected_id && *st.selected_id == *r.outcome)
      if (auto i = index_of(st, *r.outcome)) spawn_open_integration(app, *i);
  }
  void operator()(storage::ObjectOpDone& r) {
    if (!matches_connection(st, r.generation, r.integration)) return;
    st.busy_object_op = false;
    if (r.failed) {
      st.error = r.text;
      return;
    }
    st.status = r.text;
    st.error.reset();
    spawn_list(app);
  }
  void operator()(Autotuned& r) {
    if (!matches_connection(st, r.generation, r.integration)) return;
    st.busy_autotune = false;
    if (!r.outcome) {
      st.error = r.outcome.error().message();
      return;
    }
    // Kept to the same 1 to 32 that storage_page_load applies to the saved setting.
    st.parallelism = std::clamp(r.outcome->chosen, 1u, 32u);
    // Builds one "level:rate" part per sample, with two spaces between parts but none before the
    // first.
    std::string curve;
    for (const auto& [level, rate] : r.outcome->samples) {
      if (!curve.empty()) curve += "  ";
      curve += std::to_string(level) + ":" + format_rate(rate);
    }
    st.status = tr_fill("s3.autotune_result", "Autotune \u2192 parallel {n} ({curve})",
                        {{"n", std::to_string(r.outcome->chosen)}, {"curve", curve}});
    st.error.reset();
  }
  void operator()(DriveSignedIn& r) {
    if (!st.form || r.form_generation != st.form_generation) return;
    IntegrationForm& f = *st.form;
    f.signing_in = false;
    if (!r.outcome) {
      f.error = r.outcome.error().message();
      return;
    }
    // The refresh token takes the place of a typed secret and the account's email that of the
    // access key. secret_entered must be set too, or validation and saving would ignore the token.
    f.secret = r.outcome->refresh_token;
    f.secret_entered = true;
    f.access_key = r.outcome->email;
    f.changed = true;
    f.test_state = TestState::Untested;
    f.error.reset();
  }
};

}  // namespace

// The result is taken by value so that the handlers can move clients and listings out of it.
void storage_apply_result(AppState& app, StorageTaskResult result) {
  std::visit(ResultApplier{app, app.storages}, result);
}

// Applies what is waiting, in order of arrival, and returns as soon as the channel has nothing
// more to give.
void drain_storage_results(AppState& app) {
  while (auto r = app.storages.results_rx.try_recv()) storage_apply_result(app, std::move(*r));
}

// Covers the page's own tasks. Running transfers and the editor's test or sign-in are kept in
// other fields and do not count.
bool storage_any_busy(const StoragePageState& st) {
  return st.busy_connecting || st.busy_listing || st.busy_speedtest || st.busy_autotune || st.busy_bucket ||
         st.busy_object_op || st.busy_checking;
}

// True exactly when storage_dialog names a dialog, so a new kind of dialog has to be added to
// both.
bool storage_page_locked(const StoragePageState& st) {
  return st.remove_pending_id || st.delete_confirm || st.discard_confirm || st.pending_upload || st.pending_download;
}

// Asks for one more frame in 120 ms. Called on each frame it keeps the page repainting while a
// task runs, and it stops by itself once the flags are clear.
void storage_busy_repaint(AppState& app) {
  if (storage_any_busy(app.storages) && app.repaint) app.repaint->request_after(milliseconds(120));
}

// The order of the tests is the priority: with a removal and an upload conflict both pending,
// Remove is shown first and the conflict after it is answered.
std::optional<StorageDialog> storage_dialog(const StoragePageState& st) {
  if (st.remove_pending_id) return StorageDialog::Remove;
  if (st.delete_confirm) return StorageDialog::Delete;
  if (st.discard_confirm) return StorageDialog::Discard;
  if (st.pending_upload) return StorageDialog::RemoteConflict;
  if (st.pending_download) return StorageDialog::LocalConflict;
  return std::nullopt;
}

// Escape picks the answer that changes nothing for the dialog on top. For Discard that is
// KeepEditing, so the form and its edits stay.
std::optional<StoragePageAction> storage_escape_action(const StoragePageState& st) {
  auto d = storage_dialog(st);
  if (!d) return std::nullopt;
  switch (*d) {
    case StorageDialog::Remove: return sa::CancelRemoveIntegration{};
    case StorageDialog::Delete: return sa::CancelDelete{};
    case StorageDialog::Discard: return sa::KeepEditing{};
    case StorageDialog::RemoteConflict: return sa::CancelUpload{};
    case StorageDialog::LocalConflict: return sa::CancelDownload{};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- actions

void start_download(AppState& app, size_t index) {
  StoragePageState& st = app.storages;
  if (index >= st.listing.size()) return;
  const std::string dir(utf8::trim_space(st.download_dir));
  if (dir.empty()) {
    st.error = tr("s3.err_download_destination");
    return;
  }
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  // Refuses a path that exists but is not a folder. A missing folder passes this check.
  if (!ec && fs::exists(status) && !fs::is_directory(status)) {
    st.error = tr("s3.err_download_destination_not_folder");
    return;
  }
  const storage::StorageEntry& row = st.listing[index];
  DownloadRequest req;
  req.modified = row.modified;
  req.key = row.key;
  req.name = row.name;
  req.size = row.size;
  req.is_folder = row.is_folder;
  // The local file gets the name that local_file_name gives, while req.name and req.key keep the
  // remote ones for the request itself.
  req.target = fs::path(dir) / storage::local_file_name(row.name);
  // The folder's full remote path: prefix "a/b" and row "c" give "a/b/c".
  if (row.is_folder) req.folder = join_object_path(st.prefix, row.name);
  // Links are not followed, so one with a missing target also raises the LocalConflict dialog
  // instead of being written through unasked.
  if (fs::exists(fs::symlink_status(req.target, ec))) st.pending_download = std::move(req);
  else spawn_download(app, std::move(req));
}

namespace {

// Carries out one user action on the page state. Short changes are made in place and longer work
// goes to the spawn functions, whose results come back through ResultApplier.
struct ActionApplier {
  AppState& app;
  StoragePageState& st;

  // Actions carry a row position that may no longer exist when they are applied; such a position
  // gives nullopt.
  std::optional<std::string> id_at(size_t i) const {
    if (i >= st.integrations.size()) return std::nullopt;
    return st.integrations[i].id;
  }

  void operator()(sa::NewIntegration) {
    // Raised before the form is replaced, so an answer still due for the previous form is dropped.
    ++st.form_generation;
    st.form = form_for_new(*offered_providers().front());
    st.status.reset();
    st.error.reset();
  }
  void operator()(sa::SelectIntegration a) {
    auto id = id_at(a.index);
    if (!id) return;
    // Choosing another integration ends the connection or the attempt under way. Choosing the
    // connected one keeps it, and its listing is refreshed below.
    if (st.connected_id && *st.connected_id != *id) reset_connection(st);
    else if (st.connecting_id && *st.connecting_id != *id) reset_connection(st);
    st.selected_id = *id;
    if (st.missing_bucket_id && *st.missing_bucket_id != *id) st.missing_bucket_id.reset();
    st.error.reset();
    st.status.reset();
    if (st.connected_id && *st.connected_id == *id) spawn_list(app);
  }
  void operator()(sa::EditIntegration a) {
    if (a.index >= st.integrations.size()) return;
    ++st.form_generation;
    st.form = form_for_edit(st.integrations[a.index]);
  }
  // Keeps the id, not the position, so the confirmed removal still hits the right integration if
  // the list shifts while the dialog is open. A bad position leaves it empty and no dialog
  // appears.
  void operator()(sa::AskRemoveIntegration a) { st.remove_pending_id = id_at(a.index); }
  void operator()(sa::ConfirmRemoveIntegration) {
    // Taking the id out closes the dialog and makes a second confirm do nothing.
    auto id = std::exchange(st.remove_pending_id, std::nullopt);
    if (!id) return;
    if (auto i = index_of(st, *id)) remove_integration(app, *i);
  }
  void operator()(sa::CancelRemoveIntegration) { st.remove_pending_id.reset(); }
  void operator()(sa::OpenIntegration a) { spawn_open_integration(app, a.index); }
  void operator()(sa::Disconnect) { reset_connection(st); }
  void operator()(sa::SaveIntegration) { save_integration(app); }
  void operator()(sa::CloseEditor) {
    // Unsaved edits raise the Discard dialog and the form stays until DiscardChanges. An unchanged
    // form closes at once.
    if (st.form && st.form->changed) {
      st.discard_confirm = true;
      return;
    }
    ++st.form_generation;
    st.form.reset();
  }
  void operator()(sa::DiscardChanges) {
    // Raised on closing as well, which makes running tests and sign-ins of this form stale.
    ++st.form_generation;
    st.discard_confirm = false;
    st.form.reset();
  }
  void operator()(sa::KeepEditing) { st.discard_confirm = false; }
  void operator()(sa::TestConnection) { spawn_test_connection(app); }
  void operator()(sa::ProviderChanged) {
    if (st.form) apply_provider_change(*st.form);
  }
  void operator()(sa::GoogleSignIn) { spawn_drive_sign_in(app); }
  void operator()(sa::Refresh) { spawn_list(app); }
  void operator()(sa::NavigateUp) {
    while (!st.prefix.empty() && st.prefix.back() == '/') st.prefix.pop_back();
    // Cuts the last part after trailing slashes are gone: "a/b/" becomes "a", and "a" becomes the
    // empty root.
    const size_t slash = st.prefix.rfind('/');
    st.prefix = slash == std::string::npos ? "" : st.prefix.substr(0, slash);
    spawn_list(app);
  }
  void operator()(sa::OpenFolder& a) {
    if (st.prefix.empty()) {
      st.prefix = a.name;
    } else {
      while (!st.prefix.empty() && st.prefix.back() == '/') st.prefix.pop_back();
      // Trailing slashes were removed first, so "a/" and "b" join to "a/b" without a doubled
      // slash.
      st.prefix += "/" + a.name;
    }
    spawn_list(app);
  }
  void operator()(sa::GoToPrefix& a) {
    st.prefix = a.path;
    spawn_list(app);
  }
  void operator()(sa::UploadFile) {
    if (!app.desktop) return;
    auto files = app.desktop->pick_files();
    // An empty result means nothing was picked. If several files come back, just the first is
    // uploaded.
    if (!files.empty()) spawn_check_destination(app, files.front(), false);
  }
  void operator()(sa::UploadFolder) {
    if (!app.desktop) return;
    if (auto folder = app.desktop->pick_folder(st.download_dir)) spawn_check_destination(app, *folder, true);
  }
  void operator()(sa::DownloadObject a) { start_download(app, a.index); }
  void operator()(sa::DownloadFolder a) { start_download(app, a.index); }
  void operator()(sa::ReplaceRemote) {
    if (auto up = std::exchange(st.pending_upload, std::nullopt)) spawn_upload(app, std::move(*up));
  }
  void operator()(sa::KeepBothRemote) {
    auto up = std::exchange(st.pending_upload, std::nullopt);
    if (!up) return;
    // The free name is sought in the listing now loaded, not by asking the remote side again.
    up->remote_name = unique_remote_name(up->remote_name, up->is_folder, st.listing);
    spawn_upload(app, std::move(*up));
  }
  void operator()(sa::CancelUpload) { st.pending_upload.reset(); }
  void operator()(sa::ReplaceLocal) {
    if (auto d = std::exchange(st.pending_download, std::nullopt)) spawn_download(app, std::move(*d));
  }
  void operator()(sa::KeepBothLocal) {
    auto d = std::exchange(st.pending_download, std::nullopt);
    if (!d) return;
    // Looked up on disk when the user answers, so files that appeared while the dialog was open
    // are taken into account.
    d->target = unique_local_name(d->target, d->is_folder);
    spawn_download(app, std::move(*d));
  }
  void operator()(sa::CancelDownload) { st.pending_download.reset(); }
  void operator()(sa::CancelTransfer a) {
    auto it = std::find_if(st.transfers.begin(), st.transfers.end(), [&](const StorageTransfer& t) { return t.id == a.id; });
    if (it == st.transfers.end()) return;
    // The entry holds the task handle, so the abort has to come before the erase.
    it->task.abort();
    st.transfers.erase(it);
    st.status = tr("s3.canceled");
  }
  void operator()(sa::CancelAllTransfers) {
    for (auto& t : st.transfers) t.task.abort();
    st.transfers.clear();
    st.status = tr("s3.canceled_all");
  }
  void operator()(sa::StartSpeedTest) { spawn_speedtest(app); }
  void operator()(sa::Autotune) { spawn_autotune(app); }
  void operator()(sa::CreateBucket) { spawn_create_bucket(app); }
  void operator()(sa::AskDelete a) {
    // Deleting and renaming exclude each other: asking for one closes the other, so two row
    // questions are never open together.
    st.delete_confirm = true;
    st.delete_index = a.index;
    st.renaming = false;
  }
  void operator()(sa::ConfirmDelete) {
    // Without an open question the stored index may be old, so a repeated confirm must not delete
    // again.
    if (!st.delete_confirm) return;
    st.delete_confirm = false;
    spawn_delete_entry(app, st.delete_index);
  }
  void operator()(sa::CancelDelete) { st.delete_confirm = false; }
  void operator()(sa::StartRename a) {
    st.rename_text = a.index < st.listing.size() ? st.listing[a.index].name : "";
    st.renaming = true;
    st.rename_index = a.index;
    st.delete_confirm = false;
  }
  void operator()(sa::ConfirmRename) {
    // Checked before renaming is cleared, so a refused name leaves the field open with its text
    // for correction.
    if (auto bad = check_object_name(st.rename_text)) {
      st.error = *bad;
      return;
    }
    // Clears the mode and tells whether it was on, so a second confirm starts no second rename.
    const bool was_on = std::exchange(st.renaming, false);
    if (was_on) spawn_rename_entry(app, st.rename_index, st.rename_text);
  }
  void operator()(sa::CancelRename) { st.renaming = false; }
  void operator()(sa::StartNewFolder) {
    st.new_folder_open = true;
    st.new_folder_name.clear();
  }
  void operator()(sa::CreateFolder) {
    // As with renaming, a refused name leaves the input open and only sets the error.
    if (auto bad = check_object_name(st.new_folder_name)) {
      st.error = *bad;
      return;
    }
    st.new_folder_open = false;
    spawn_create_folder(app, st.new_folder_name);
  }
  void operator()(sa::CancelNewFolder) { st.new_folder_open = false; }
  void operator()(sa::DismissError) { st.error.reset(); }
};

}  // namespace

void apply_storage_action(AppState& app, StoragePageAction action) {
  std::visit(ActionApplier{app, app.storages}, action);
}

}  // namespace vorna::app
