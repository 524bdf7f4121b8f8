// The storages page's transfers: one file or a whole folder, up or down, each file through
// storage_upload or storage_download, a folder several files at a time.
#include <algorithm>
#include <atomic>
#include <system_error>

#include "bounded.hpp"
#include "vorna/base/text.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/cloud/download.hpp"
#include "vorna/storage/download.hpp"
#include "vorna/storage/ops.hpp"
#include "vorna/storage/progress_delta.hpp"
#include "vorna/storage/upload.hpp"

namespace vorna::storage {

namespace fs = std::filesystem;

namespace {

// `path` opens the file on disk, while `relative` is its "/"-separated path below the walked
// folder and becomes the tail of the object key.
struct LocalFile {
  fs::path path;
  std::string relative;
  uint64_t size = 0;
};

// Depth-first from a stack; links are never followed.
Result<std::vector<LocalFile>> walk_folder(const fs::path& root) {
  std::vector<LocalFile> files;
  // The root starts with an empty relative path so that its entries get no leading "/": a file
  // b.txt in folder a is first reached through the pair for "a" and ends up as "a/b.txt".
  std::vector<std::pair<fs::path, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    // Moved out before the pop, since the pop destroys the element and the pushes below may
    // reallocate the stack.
    auto [dir, rel] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail("read " + dir.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail("read entry: " + ec.message());
      // The cleaned-up name is used only for the key; opening the file later relies on the
      // untouched it->path(), so a name that is not valid UTF-8 can still be found on disk.
      const std::string name = utf8::lossy(it->path().filename().string());
      const std::string path = rel.empty() ? name : rel + "/" + name;
      // Plain status() would describe the link's target, and the symlink test below would never be
      // true.
      const auto st = it->symlink_status(ec);
      if (ec) return fail("read entry: " + ec.message());
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.emplace_back(it->path(), path);
        continue;
      }
      // Size is asked only of regular files, because file_size can report an error for other kinds
      // of entry.
      const uint64_t size = fs::is_regular_file(st) ? it->file_size(ec) : 0;
      if (ec) return fail("read entry: " + ec.message());
      files.push_back({it->path(), path, size});
    }
    // When increment fails it turns the iterator into the end iterator, so the loop stops before
    // its own check runs. Without this test an unreadable rest of a directory would look like a
    // complete listing.
    if (ec) return fail("read entry: " + ec.message());
  }
  // Directories are not recorded themselves, so an empty one leaves no trace in the result.
  return files;
}

// One counter of the folder's bytes moved, fed by every file's adapter.
struct FolderCounter {
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  // Initialised from `counter`, so it must stay declared after it.
  std::atomic<uint64_t>& done = *counter;
  s3::Progress for_file() { return ProgressDelta(counter); }
};

// The callback shares ownership of the slot, which therefore lives as long as the callback does.
s3::Progress slot_progress(const std::shared_ptr<ProgressSlot>& slot) {
  return [slot](uint64_t d, uint64_t t) { slot->set(d, t); };
}

}  // namespace

// With interfaces set, one file at a time: storage_upload already gives client.parallel to the
// multipart upload of that single file. Otherwise the width is client.parallel held between 1 and
// 8, so 0 gives 1, 3 gives 3 and 20 gives 8.
unsigned transfer_width(const StorageClient& client) {
  if (client.kind == StorageKind::S3 && !client.interfaces.empty()) return 1;
  if (client.parallel == 0) return 1;
  return std::min(client.parallel, 8u);
}

rt::Task<Result<std::string>> upload_items(StorageClient client, UploadItems items) {
  if (!items.is_folder) {
    const std::string key = object_key(client.prefix, items.destination, items.target);
    s3::Progress progress = slot_progress(items.progress);
    auto r = co_await storage_upload(client, items.local, key, std::move(progress));
    if (!r) co_return fail(r.error());
    co_return cloud::uploaded_text(items.texts, items.display);
  }
  // Directory reads block, so the walk goes to a blocking thread, with its own copy of the root
  // path.
  auto walk = [root = items.local] { return walk_folder(root); };
  auto walked = co_await rt::spawn_blocking(std::move(walk));
  if (!walked) co_return fail(walked.error());
  const std::vector<LocalFile> files = std::move(*walked);
  if (files.empty()) co_return fail(items.local.string() + " has no files to upload");
  uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  items.progress->set(0, total);
  auto counter = std::make_shared<FolderCounter>();
  uint64_t uploaded = 0;
  // The closures borrow this coroutine's locals by reference, which holds because run_bounded is
  // awaited before the frame ends.
  std::function<rt::Task<Result<bool>>(size_t)> job = [&](size_t i) -> rt::Task<Result<bool>> {
    const std::string key = join_key({client.prefix, items.destination, items.target, files[i].relative});
    // The inner lambda captures nothing and takes its inputs by value: a coroutine's frame owns
    // its parameters but not a lambda's captures, which would vanish with the temporary lambda.
    // The `true` carries no meaning, as `finished` ignores it.
    return [](StorageClient c, fs::path local, std::string k, s3::Progress p) -> rt::Task<Result<bool>> {
      auto r = co_await storage_upload(std::move(c), std::move(local), std::move(k), std::move(p));
      if (!r) co_return fail(r.error());
      co_return true;
    }(client, files[i].path, key, counter->for_file());
  };
  // The slot moves only when a file ends, but then shows bytes from files still under way too: one
  // file of 100 done and another at 40 gives 140. `uploaded` is a plain integer, so these calls
  // must come one at a time.
  std::function<void(size_t, bool&)> finished = [&](size_t, bool&) {
    ++uploaded;
    items.progress->set(counter->done.load(), total);
  };
  auto run = co_await detail::run_bounded<bool>(files.size(), transfer_width(client), job, finished);
  // One failed file fails the whole folder, yet files already uploaded are not removed here.
  if (!run) co_return fail(run.error());
  co_return cloud::uploaded_folder_text(items.texts, uploaded, items.display);
}

rt::Task<Result<std::string>> download_items(StorageClient client, DownloadItems items) {
  if (!items.is_folder) {
    s3::Progress progress = slot_progress(items.progress);
    auto r = co_await storage_download(client, items.what, items.local, std::move(progress));
    if (!r) co_return fail(r.error());
    // A true result from storage_download means only the size was compared, so the file counts as
    // 0 of 1 verified.
    co_return cloud::saved_text(items.texts, items.display, items.local) + " \u00b7 " +
        cloud::verified_summary(1, *r ? 0 : 1, items.texts);
  }
  const std::string k = folder_key(client.prefix, items.what);
  // The closing "/" keeps neighbours out: "a/b/" does not match "a/bc/x". An empty key stays empty
  // and lists everything.
  const std::string listing_prefix = k.empty() ? "" : k + "/";
  std::vector<std::string> keys;
  uint64_t total = 0;
  if (client.drive) {
    auto tree = co_await gdrive::drive_walk_tree(*client.drive, k);
    if (!tree) co_return fail(tree.error());
    for (const auto& [path, size] : *tree) {
      keys.push_back(path);
      total += size;
    }
  } else {
    // Undelimited, so objects in nested folders come back as well.
    auto listing = co_await client.store->list(listing_prefix, false);
    if (!listing) co_return fail(listing.error());
    for (const auto& o : listing->objects) {
      keys.push_back(o.key);
      total += o.size;
    }
  }
  if (keys.empty()) co_return fail("no objects under '" + items.what + "'");
  items.progress->set(0, total);
  // Drive paths carry no trailing "/" of their own: the walk gives paths below the folder.
  const std::vector<DownloadTarget> targets = folder_download_targets(keys, listing_prefix, items.local);
  auto counter = std::make_shared<FolderCounter>();
  uint64_t saved = 0, verified = 0;
  std::function<rt::Task<Result<bool>>(size_t)> job = [&](size_t i) -> rt::Task<Result<bool>> {
    return storage_download(client, targets[i].key, targets[i].local, counter->for_file());
  };
  // Five files saved, two of them checked by size alone, give saved 5 and verified 3.
  std::function<void(size_t, bool&)> finished = [&](size_t, bool& size_only) {
    ++saved;
    if (!size_only) ++verified;
    items.progress->set(counter->done.load(), total);
  };
  auto run = co_await detail::run_bounded<bool>(targets.size(), transfer_width(client), job, finished);
  if (!run) co_return fail(run.error());
  co_return cloud::saved_folder_text(items.texts, saved, items.display, items.local) + " \u00b7 " +
      cloud::verified_summary(saved, verified, items.texts);
}

rt::Task<void> storage_upload_items(StorageClient client, std::string integration, UploadItems items, ResultSender out) {
  // Read before `items` is moved into the next call.
  const uint64_t id = items.transfer;
  auto r = co_await upload_items(std::move(client), std::move(items));
  // The third field is true on failure, and the text is then the error message. Failures travel in
  // this message, as the task itself returns nothing.
  TransferDone done{std::move(integration), id, !r, r ? *r : r.error().message()};
  StorageResult msg(std::move(done));
  co_await out.send(std::move(msg));
}

rt::Task<void> storage_download_items(StorageClient client, std::string integration, DownloadItems items,
                                      ResultSender out) {
  // The id must be taken before the move, so that the result can be matched to its transfer.
  const uint64_t id = items.transfer;
  auto r = co_await download_items(std::move(client), std::move(items));
  TransferDone done{std::move(integration), id, !r, r ? *r : r.error().message()};
  StorageResult msg(std::move(done));
  co_await out.send(std::move(msg));
}

}  // namespace vorna::storage
