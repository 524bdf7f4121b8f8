// The Nubra page's background work: each operation copies what its task needs, sets its busy
// flag and starts one detached task on the runtime, which sends exactly one result on the
// page's channel and asks for a repaint.
#include <algorithm>

#include "page_tasks.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/cloud/download.hpp"
#include "vorna/cloud/upload.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
using cloud::join_path;

namespace {

using Tx = rt::Sender<CloudTaskResult>;

using page_tasks::deliver;
using page_tasks::start;

rt::Task<void> status_task(cloud::CloudClient c, Tx tx, RepaintHandle repaint) {
  auto r = co_await cloud::cloud_status(c);
  deliver(tx, repaint, cloud_msg::Status{std::move(r)});
}

rt::Task<void> list_task(cloud::CloudClient c, std::string folder, uint64_t seq, Tx tx, RepaintHandle repaint) {
  auto r = co_await cloud::cloud_list(c, folder);
  deliver(tx, repaint, cloud_msg::Listed{std::move(folder), seq, std::move(r)});
}

rt::Task<void> drop_list_task(cloud::CloudClient c, std::string folder, std::vector<UploadItem> items, Tx tx,
                              RepaintHandle repaint) {
  auto r = co_await cloud::cloud_list(c, folder);
  deliver(tx, repaint, cloud_msg::DropListed{std::move(folder), std::move(items), std::move(r)});
}

rt::Task<void> mkdir_task(cloud::CloudClient c, std::string path, std::string name, Tx tx, RepaintHandle repaint) {
  auto r = co_await cloud::cloud_mkdir(c, path);
  deliver(tx, repaint,
          r ? cloud_msg::MutationDone{false, tr_fill("s3.folder_created", "Created folder {name}", {{"name", name}})}
            : cloud_msg::MutationDone{true, cloud::cloud_error_text(r.error())});
}

rt::Task<void> rename_task(cloud::CloudClient c, std::string from, std::string to, std::string name, Tx tx,
                           RepaintHandle repaint) {
  auto r = co_await cloud::rename_item(c, from, to);
  deliver(tx, repaint,
          r ? cloud_msg::MutationDone{false, tr_fill("s3.renamed", "Renamed to {name}", {{"name", name}})}
            : cloud_msg::MutationDone{true, cloud::cloud_error_text(r.error())});
}

struct DeleteRef {
  std::string path, name;
  bool is_dir = false;
};

rt::Task<void> delete_task(cloud::CloudClient c, std::vector<DeleteRef> refs, Tx tx, RepaintHandle repaint) {
  uint64_t deleted = 0;
  for (const auto& d : refs) {
    auto r = co_await cloud::cloud_delete(c, d.path, d.is_dir);
    if (!r) {
      std::string text = d.name + ": " + cloud::cloud_error_text(r.error());
      if (deleted > 0) text += " (" + std::to_string(deleted) + " deleted)";
      deliver(tx, repaint, cloud_msg::MutationDone{true, std::move(text)});
      co_return;
    }
    ++deleted;
  }
  deliver(tx, repaint,
          refs.size() == 1
              ? cloud_msg::MutationDone{false, tr_fill("s3.deleted", "Deleted {name}", {{"name", refs[0].name}})}
              : cloud_msg::MutationDone{false, tr_fill("s3.deleted_n", "Deleted {n} object(s)",
                                                       {{"n", std::to_string(deleted)}})});
}

rt::Task<void> paste_task(cloud::CloudClient c, cloud::PasteJob job, std::shared_ptr<cloud::PasteProgress> progress,
                          std::shared_ptr<std::atomic<bool>> stop, uint64_t id, Tx tx, RepaintHandle repaint) {
  auto outcome = co_await cloud::paste_items(std::move(c), std::move(job), std::move(progress), std::move(stop));
  deliver(tx, repaint, cloud_msg::PasteDone{id, std::move(outcome)});
}

rt::Task<void> picker_list_task(cloud::CloudClient c, uint64_t picker, std::string folder, Tx tx, RepaintHandle repaint) {
  auto r = co_await cloud::cloud_list(c, folder);
  Result<std::vector<cloud::Entry>> out = r ? Result<std::vector<cloud::Entry>>(std::move(*r))
                                            : Result<std::vector<cloud::Entry>>(fail(cloud::cloud_error_text(r.error())));
  deliver(tx, repaint, cloud_msg::PickerListed{picker, std::move(folder), std::move(out)});
}

rt::Task<void> picker_mkdir_task(cloud::CloudClient c, uint64_t picker, std::string parent, std::string name, Tx tx,
                                 RepaintHandle repaint) {
  auto r = co_await cloud::cloud_mkdir(c, join_path(parent, name));
  std::optional<std::string> err;
  if (!r) err = cloud::cloud_error_text(r.error());
  deliver(tx, repaint, cloud_msg::PickerFolderCreated{picker, std::move(parent), std::move(name), std::move(err)});
}

rt::Task<void> upload_task(cloud::CloudClient c, fs::path local, std::string folder, std::string name,
                           std::string remote, bool is_folder, std::shared_ptr<TransferProgress> progress, uint64_t id,
                           Tx tx, RepaintHandle repaint) {
  cloud::ProgressCallback cb = [progress](uint64_t done, uint64_t total) {
    std::lock_guard lk(progress->m);
    progress->done = done;
    progress->total = total;
  };
  auto r = co_await cloud::cloud_upload_items(std::move(c), std::move(local), std::move(folder), name, std::move(remote),
                                              is_folder, cb, text_lookup());
  deliver(tx, repaint, cloud_msg::TransferDone{id, r.failed, std::move(r.text)});
}

// Removes what is at the path, a link as a link.
void remove_path(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) return;
  if (st.type() == fs::file_type::directory) fs::remove_all(p, ec);
  else fs::remove(p, ec);
}

fs::path partial_beside(const fs::path& staging) {
  std::string name = staging.filename().string();
  if (name.empty()) name = "archive.zip";
  return staging.parent_path() / (name + ".partial");
}

// Removes a download's staging and the partial file beside it; true when nothing is left.
bool clear_staging(const fs::path& staging) {
  remove_path(staging);
  remove_path(partial_beside(staging));
  std::error_code ec;
  return fs::symlink_status(staging, ec).type() == fs::file_type::not_found;
}

rt::Task<void> download_task(cloud::DownloadJob job, uint64_t id, Tx tx, RepaintHandle repaint) {
  const fs::path staging = job.staging;
  auto r = co_await cloud::cloud_download_task(std::move(job));
  if (!r) {
    auto clear = [staging] { return clear_staging(staging); };
    (void)co_await rt::spawn_blocking(clear);
  }
  deliver(tx, repaint, cloud_msg::TransferDone{id, !r, r ? *r : r.error().message()});
}

}  // namespace

void refresh_cloud_status(AppState& app) {
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  st.status_busy = true;
  start(app, status_task(c, st.results_tx, app.repaint));
}

void refresh_cloud_listing(AppState& app) {
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  st.listing_busy = true;
  start(app, list_task(c, st.current_folder, ++st.listing_seq, st.results_tx, app.repaint));
}

void use_page_client_for_shares(AppState& app) {
  app.shares.cached_client = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  app.shares.client_url = cloud_server_url(app);
}

void refresh_shares(AppState& app) {
  use_page_client_for_shares(app);
  spawn_list_shares(app, cloud_server_url(app));
}

void create_cloud_folder(AppState& app, const std::string& name) {
  const std::string trimmed(utf8::trim_space(name));
  if (trimmed.empty()) return;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  st.mutation_busy = true;
  st.error_line.reset();
  start(app, mkdir_task(c, join_path(st.current_folder, trimmed), trimmed, st.results_tx, app.repaint));
}

void rename_cloud_entry(AppState& app, size_t index, const std::string& new_name) {
  CloudPageState& st = app.cloud_tab;
  const std::string trimmed(utf8::trim_space(new_name));
  if (index >= st.listing.size() || st.listing[index].is_dir || trimmed.empty()) return;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  st.mutation_busy = true;
  st.error_line.reset();
  start(app, rename_task(c, join_path(st.current_folder, st.listing[index].name), join_path(st.current_folder, trimmed),
                         trimmed, st.results_tx, app.repaint));
}

void delete_cloud_entries(AppState& app, std::vector<cloud::Entry> entries) {
  if (entries.empty()) return;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  std::vector<DeleteRef> refs;
  for (const auto& e : entries) refs.push_back(DeleteRef{join_path(st.current_folder, e.name), e.name, e.is_dir});
  st.mutation_busy = true;
  st.error_line.reset();
  start(app, delete_task(c, std::move(refs), st.results_tx, app.repaint));
}

bool cancel_cloud_task(AppState& app, uint64_t id) {
  CloudPageState& st = app.cloud_tab;
  auto it = std::find_if(st.transfers.begin(), st.transfers.end(), [&](const CloudTransferRow& r) { return r.id == id; });
  if (it == st.transfers.end()) return false;
  if (it->stop) {
    it->stop->store(true);
    return false;
  }
  CloudTransferRow row = std::move(*it);
  st.transfers.erase(it);
  row.task.abort();
  if (row.staging) start(app, zip_staging_task(*row.staging));
  st.notice_line = tr("s3.canceled");
  return true;
}

rt::Task<void> zip_staging_task(fs::path staging) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (attempt > 0) co_await rt::sleep_for(std::chrono::milliseconds(200));
    auto clear = [staging] { return clear_staging(staging); };
    const bool gone = co_await rt::spawn_blocking(clear);
    if (gone) co_return;
  }
}

void start_paste(AppState& app, cloud::PasteJob job) {
  if (job.items.empty()) return;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  const uint64_t id = st.next_task_id++;
  auto progress = std::make_shared<cloud::PasteProgress>();
  progress->done = job.done;
  progress->total = job.total;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const std::string n = std::to_string(job.total);
  const std::string& first = job.items.front().name;
  std::string label;
  if (job.is_move)
    label = job.total == 1 ? tr_fill("cloud.moving_one", "Moving \u201c{name}\u201d\u2026", {{"name", first}})
                           : tr_fill("cloud.moving_n", "Moving {n} items\u2026", {{"n", n}});
  else
    label = job.total == 1 ? tr_fill("cloud.copying_one", "Copying \u201c{name}\u201d\u2026", {{"name", first}})
                           : tr_fill("cloud.copying_n", "Copying {n} items\u2026", {{"n", n}});
  st.notice_line.reset();
  st.error_line.reset();
  CloudTransferRow row;
  row.label = std::move(label);
  row.started = app.now();
  row.paste_progress = progress;
  row.stop = stop;
  row.id = id;
  row.kind = TransferKind::Paste;
  row.task = start(app, paste_task(c, std::move(job), progress, stop, id, st.results_tx, app.repaint));
  st.transfers.push_back(std::move(row));
}

void list_picker_folder(AppState& app, const std::string& folder) {
  CloudPageState& st = app.cloud_tab;
  if (!st.picker) return;
  auto it = st.picker->children.find(folder);
  if (it != st.picker->children.end() && it->second) return;
  st.picker->children[folder] = std::nullopt;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  start(app, picker_list_task(c, st.picker->id, folder, st.results_tx, app.repaint));
}

void create_picker_folder(AppState& app) {
  CloudPageState& st = app.cloud_tab;
  if (!st.picker || !st.picker->new_folder || st.picker->picker_mkdir_busy) return;
  const std::string name(utf8::trim_space(*st.picker->new_folder));
  if (name.empty() || name.find('/') != std::string::npos) return;
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  st.picker->picker_mkdir_busy = true;
  st.picker->error.reset();
  start(app, picker_mkdir_task(c, st.picker->id, st.picker->destination, name, st.results_tx, app.repaint));
}

void upload_into_row(AppState& app, std::vector<UploadItem> items, const std::string& folder) {
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  start(app, drop_list_task(c, folder, std::move(items), st.results_tx, app.repaint));
}

void start_uploads(AppState& app, std::vector<UploadItem> items, const std::string& folder) {
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  for (auto& it : items) {
    std::string name = it.local.filename().string();
    if (name.empty()) name = "upload.bin";
    const std::string remote = join_path(folder, name);
    const uint64_t id = st.next_task_id++;
    st.notice_line.reset();
    CloudTransferRow row;
    row.label = it.is_folder ? tr_fill("s3.uploading_folder", "Uploading {name}/", {{"name", name}})
                             : tr_fill("s3.uploading", "Uploading {name}", {{"name", name}});
    row.started = app.now();
    row.progress = std::make_shared<TransferProgress>();
    row.id = id;
    row.kind = TransferKind::Upload;
    row.task = start(app, upload_task(c, it.local, folder, name, remote, it.is_folder, row.progress, id,
                                      st.results_tx, app.repaint));
    st.transfers.push_back(std::move(row));
  }
}

void start_download(AppState& app, const cloud::Entry& entry, fs::path target, bool replace, bool zip) {
  const cloud::CloudClient c = cloud_tab_client(app.cloud_tab, cloud_server_url(app));
  CloudPageState& st = app.cloud_tab;
  const bool folder = entry.is_dir && !zip;
  auto progress = std::make_shared<TransferProgress>();
  progress->total = zip ? 0 : entry.size;
  const std::string shown = zip ? entry.name + ".zip" : entry.name;
  const uint64_t id = st.next_task_id++;
  st.notice_line.reset();
  const fs::path staging = staging_path(target, id);
  cloud::DownloadJob job;
  job.client = c;
  job.remote_path = join_path(st.current_folder, entry.name);
  job.staging = staging;
  job.dest = std::move(target);
  job.display_name = shown;
  job.download_id = id;
  job.file_by_file = folder;
  job.as_archive = zip;
  job.replace = replace;
  if (!entry.is_dir && !zip) job.listed_size = entry.size;
  job.texts = text_lookup();
  job.progress = [progress](uint64_t done, uint64_t total) {
    std::lock_guard lk(progress->m);
    progress->done = done;
    progress->total = total;
  };
  CloudTransferRow row;
  row.label = folder ? tr_fill("s3.downloading_folder", "Downloading {name}/", {{"name", shown}})
                     : tr_fill("s3.downloading", "Downloading {name}", {{"name", shown}});
  row.staging = staging;
  row.started = app.now();
  row.progress = progress;
  row.id = id;
  row.kind = TransferKind::Download;
  row.task = start(app, download_task(std::move(job), id, st.results_tx, app.repaint));
  st.transfers.push_back(std::move(row));
}

}  // namespace vorna::app
