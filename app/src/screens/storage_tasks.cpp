// The Storages page's background work: each spawn checks its preconditions, sets its busy flag,
// copies what the task needs and starts one detached task on the runtime, which sends exactly
// one result on the page's channel and asks for a repaint.
#include <boost/asio/ip/address.hpp>

#include "page_tasks.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/app/screens/storage_names.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/profiles.hpp"

namespace vorna::app {

namespace {

using Tx = rt::Sender<StorageTaskResult>;

using page_tasks::deliver;
using page_tasks::start;

// A storage library page task, whose one result goes on to the page's channel once it has
// ended, waking the window.
class LibraryTask {
 public:
  LibraryTask() : channel_(rt::unbounded_channel<storage::StorageResult>()) {}
  const storage::ResultSender& out() const { return channel_.first; }
  storage::PageReply reply(const OpenClient& oc) const { return {oc.id, oc.generation, out(), text_lookup()}; }
  rt::Task<void> run(rt::Task<void> task, Tx tx, RepaintHandle repaint) {
    return forward(std::move(task), std::move(channel_.second), std::move(tx), std::move(repaint));
  }

 private:
  static rt::Task<void> forward(rt::Task<void> task, rt::Receiver<storage::StorageResult> results, Tx tx,
                                RepaintHandle repaint) {
    co_await std::move(task);
    while (auto r = results.try_recv()) std::visit([&](auto& m) { deliver(tx, repaint, std::move(m)); }, *r);
  }
  std::pair<storage::ResultSender, rt::Receiver<storage::StorageResult>> channel_;
};

unsigned at_least_one(unsigned n) { return n == 0 ? 1 : n; }

// A copy of the open client for one task: the page's parallelism and interfaces, and a slot of
// its own for the per-interface counters.
storage::StorageClient task_client(const StoragePageState& st, storage::StorageClient c) {
  c.parallel = at_least_one(st.parallelism);
  c.interfaces = selected_interface_addrs(st);
  c.iface_stats = std::make_shared<storage::IfaceSlot>();
  return c;
}

rt::Task<void> open_integration_task(storage::Profile profile, std::string id, uint64_t generation, Tx tx,
                                     RepaintHandle repaint) {
  Opened out{id, generation, fail("unset")};
  auto secret = storage::read_profile_secret(id);
  if (!secret) {
    out.outcome = fail(tr_fill("s3.secret_read_failed", "could not read the saved secret: {error}",
                               {{"error", secret.error().message()}}));
  } else {
    auto client = co_await storage::storage_open(profile, *secret);
    if (!client) {
      out.outcome = fail(client.error().message());
    } else {
      auto probe = co_await storage::storage_test_connection(*client);
      if (!probe) out.outcome = fail(probe.error().message());
      else out.outcome = std::move(*client);
    }
  }
  deliver(tx, repaint, std::move(out));
}

rt::Task<void> test_connection_task(storage::Profile profile, std::optional<std::string> secret, uint64_t form_gen,
                                    Tx tx, RepaintHandle repaint) {
  if (!secret) {
    auto stored = storage::read_profile_secret(profile.id);
    secret = stored ? *stored : std::string();
  }
  Tested out{form_gen, std::nullopt};
  auto client = co_await storage::storage_open(profile, *secret);
  if (!client) {
    out.error = client.error().message();
  } else {
    auto probe = co_await storage::storage_test_connection(*client);
    if (!probe) out.error = probe.error().message();
  }
  deliver(tx, repaint, std::move(out));
}

rt::Task<void> autotune_task(storage::StorageClient c, std::string id, uint64_t gen, Tx tx, RepaintHandle repaint) {
  auto r = co_await storage::storage_autotune(std::move(c), storage::kAutotuneProbe);
  deliver(tx, repaint, Autotuned{std::move(id), gen, std::move(r)});
}

rt::Task<void> drive_sign_in_task(uint64_t form_gen, std::shared_ptr<DesktopServices> desktop, Tx tx,
                                  RepaintHandle repaint) {
  storage::gdrive::DriveConnectOptions options;
  auto endpoints = storage::gdrive::drive_endpoints();
  if (!endpoints) {
    deliver(tx, repaint, DriveSignedIn{form_gen, tl::unexpected(endpoints.error())});
    co_return;
  }
  options.endpoints = std::move(*endpoints);
  if (desktop) options.open_browser = [desktop](const std::string& url) { (void)desktop->open_url(url); };
  auto r = co_await storage::gdrive::drive_connect(std::move(options));
  deliver(tx, repaint, DriveSignedIn{form_gen, std::move(r)});
}

std::string integration_name(const StoragePageState& st, const std::string& id) {
  for (const auto& p : st.integrations)
    if (p.id == id) return p.name;
  return "S3";
}

}  // namespace

std::optional<OpenClient> clone_open_client(const StoragePageState& st) {
  if (!st.connected_id || st.busy_connecting || !st.selected_id || *st.selected_id != *st.connected_id ||
      st.connecting_id || !st.open_client)
    return std::nullopt;
  return OpenClient{*st.open_client, *st.connected_id, st.generation};
}

std::vector<std::string> selected_interface_addrs(const StoragePageState& st) {
  std::vector<std::string> out;
  if (!st.vizezaradare) return out;
  for (const auto& text : st.selected_ifaces) {
    boost::system::error_code ec;
    auto v4 = boost::asio::ip::make_address_v4(text, ec);
    if (!ec) {
      out.push_back(v4.to_string());
      continue;
    }
    auto v6 = boost::asio::ip::make_address_v6(text, ec);
    if (!ec) out.push_back(v6.to_string());
  }
  return out;
}

void spawn_open_integration(AppState& app, size_t index) {
  StoragePageState& st = app.storages;
  if (index >= st.integrations.size()) return;
  const storage::Profile profile = st.integrations[index];
  ++st.generation;
  st.selected_id = profile.id;
  st.connecting_id = profile.id;
  st.busy_connecting = true;
  st.open_client.reset();
  st.connected_id.reset();
  st.busy_listing = st.busy_speedtest = st.busy_autotune = st.busy_object_op = st.busy_checking = false;
  st.pending_upload.reset();
  st.pending_download.reset();
  st.prefix.clear();
  st.listing.clear();
  st.error.reset();
  st.status.reset();
  st.missing_bucket_id.reset();
  start(app, open_integration_task(profile, profile.id, st.generation, st.results_tx, app.repaint));
}

void spawn_list(AppState& app) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  st.busy_listing = true;
  LibraryTask lib;
  start(app, lib.run(storage::list_task(std::move(oc->client), lib.reply(*oc), st.prefix), st.results_tx, app.repaint));
}

void spawn_test_connection(AppState& app) {
  StoragePageState& st = app.storages;
  IntegrationForm* checked = checked_form(st.form);
  if (!checked) return;
  IntegrationForm& f = *checked;
  f.testing = true;
  f.test_state = TestState::Untested;
  f.error.reset();
  std::optional<std::string> secret;
  if (f.secret_entered && !f.secret.empty()) secret = f.secret;
  start(app, test_connection_task(integration_from_form(f), std::move(secret), st.form_generation, st.results_tx,
                                  app.repaint));
}

void spawn_create_folder(AppState& app, const std::string& name) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  const std::string trimmed(utf8::trim_space(name));
  if (!oc || trimmed.empty()) return;
  st.busy_object_op = true;
  st.error.reset();
  LibraryTask lib;
  start(app, lib.run(storage::create_folder_task(std::move(oc->client), lib.reply(*oc),
                                                    join_object_path(st.prefix, trimmed), trimmed),
                     st.results_tx, app.repaint));
}

void spawn_delete_entry(AppState& app, size_t index) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc || index >= st.listing.size()) return;
  const storage::StorageEntry row = st.listing[index];
  st.busy_object_op = true;
  st.error.reset();
  st.status.reset();
  LibraryTask lib;
  start(app, lib.run(storage::delete_entry_task(std::move(oc->client), lib.reply(*oc), row.key, row.name, row.is_folder,
                                             join_object_path(st.prefix, row.name)),
                     st.results_tx, app.repaint));
}

void spawn_rename_entry(AppState& app, size_t index, const std::string& new_name) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  const std::string trimmed(utf8::trim_space(new_name));
  if (!oc || index >= st.listing.size() || st.listing[index].is_folder || trimmed.empty()) return;
  const storage::StorageEntry& row = st.listing[index];
  st.busy_object_op = true;
  st.error.reset();
  LibraryTask lib;
  start(app, lib.run(storage::rename_entry_task(std::move(oc->client), lib.reply(*oc), row.key,
                                             storage::rename_target(row.key, trimmed), trimmed),
                     st.results_tx, app.repaint));
}

std::string upload_remote_name(const std::filesystem::path& local, bool is_folder) {
  std::filesystem::path p = local;
  while (!p.empty() && !p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  const std::string name = utf8::lossy(p.filename().string());
  if (name.empty() || name == "." || name == "..") return is_folder ? "folder" : "upload.bin";
  return name;
}

void spawn_check_destination(AppState& app, const std::filesystem::path& local, bool is_folder) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  st.busy_checking = true;
  st.error.reset();
  st.status = tr("s3.checking_destination");
  storage::UploadRequest up{local, upload_remote_name(local, is_folder), is_folder};
  LibraryTask lib;
  start(app, lib.run(storage::check_destination_task(task_client(st, std::move(oc->client)), lib.reply(*oc), st.prefix,
                                             std::move(up)),
                     st.results_tx, app.repaint));
}

namespace {

// A row of the transfers panel for a task on the open integration's client.
StorageTransfer transfer_row(StoragePageState& st, const OpenClient& oc, const storage::StorageClient& c, bool upload,
                             std::string label) {
  StorageTransfer row;
  row.integration = integration_name(st, oc.id);
  row.progress = std::make_shared<storage::ProgressSlot>();
  row.traffic = c.iface_stats;
  row.label = std::move(label);
  row.id = st.next_transfer_id++;
  row.upload = upload;
  st.status.reset();
  return row;
}

}  // namespace

void spawn_upload(AppState& app, PendingUpload upload) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  storage::StorageClient c = task_client(st, std::move(oc->client));
  StorageTransfer row = transfer_row(
      st, *oc, c, true,
      tr_fill(upload.is_folder ? "s3.uploading_folder" : "s3.uploading",
              upload.is_folder ? "Uploading {name}/" : "Uploading {name}", {{"name", upload.remote_name}}));
  storage::UploadItems items;
  items.local = upload.local;
  items.destination = st.prefix;
  items.target = upload.remote_name;
  items.display = upload.remote_name;
  items.is_folder = upload.is_folder;
  items.transfer = row.id;
  items.progress = row.progress;
  items.texts = text_lookup();
  LibraryTask lib;
  row.task = start(app, lib.run(storage::storage_upload_items(std::move(c), oc->id, std::move(items), lib.out()),
                                st.results_tx, app.repaint));
  row.started = app.now();
  st.transfers.push_back(std::move(row));
}

void spawn_download(AppState& app, DownloadRequest request) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  storage::StorageClient c = task_client(st, std::move(oc->client));
  StorageTransfer row = transfer_row(
      st, *oc, c, false,
      tr_fill(request.is_folder ? "s3.downloading_folder" : "s3.downloading",
              request.is_folder ? "Downloading {name}/" : "Downloading {name}", {{"name", request.name}}));
  row.progress->set(0, request.size);
  storage::DownloadItems items;
  items.what = request.is_folder ? request.folder : request.key;
  items.local = request.target;
  items.display = request.name;
  items.is_folder = request.is_folder;
  items.transfer = row.id;
  items.progress = row.progress;
  items.texts = text_lookup();
  LibraryTask lib;
  row.task = start(app, lib.run(storage::storage_download_items(std::move(c), oc->id, std::move(items), lib.out()),
                                st.results_tx, app.repaint));
  row.started = app.now();
  st.transfers.push_back(std::move(row));
}

void spawn_create_bucket(AppState& app) {
  StoragePageState& st = app.storages;
  if (!st.missing_bucket_id) return;
  const storage::Profile* profile = nullptr;
  for (const auto& p : st.integrations)
    if (p.id == *st.missing_bucket_id) profile = &p;
  if (!profile) return;
  st.busy_bucket = true;
  st.error.reset();
  LibraryTask lib;
  start(app, lib.run(storage::create_bucket_task(*profile, lib.out(), text_lookup()), st.results_tx, app.repaint));
}

void spawn_autotune(AppState& app) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  st.busy_autotune = true;
  st.error.reset();
  st.status.reset();
  start(app, autotune_task(task_client(st, std::move(oc->client)), oc->id, oc->generation, st.results_tx, app.repaint));
}

void spawn_speedtest(AppState& app) {
  StoragePageState& st = app.storages;
  auto oc = clone_open_client(st);
  if (!oc) return;
  st.busy_speedtest = true;
  st.speed_result.reset();
  st.error.reset();
  st.status.reset();
  LibraryTask lib;
  start(app, lib.run(storage::storage_speedtest(task_client(st, std::move(oc->client)), lib.reply(*oc)), st.results_tx,
                     app.repaint));
}

void spawn_drive_sign_in(AppState& app) {
  StoragePageState& st = app.storages;
  if (!st.form || st.form->signing_in) return;
  st.form->signing_in = true;
  st.form->error.reset();
  start(app, drive_sign_in_task(st.form_generation, app.desktop, st.results_tx, app.repaint));
}

}  // namespace vorna::app
