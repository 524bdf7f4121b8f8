/*
 * Downloads files, folders and zip archives to disk, checking the data before it takes its final
 * name. A body arrives in blocks through a pipe, goes into a partial file beside its target, is
 * checked, and only then is moved into place by publish. Free space is looked at before writing,
 * and copy_body stops at the announced, listed or permitted size. cloud_download_task sits on top:
 * it downloads to a staging path by one of three routes, then moves the result to the destination,
 * through a backup when it replaces something. File reads and writes run in blocking jobs.
 */
#include "vorna/cloud/download.hpp"

#include <boost/asio/this_coro.hpp>

#include "body_pipe.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/download.hpp"
#include "vorna/rt/blocking.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"

namespace vorna::cloud {

namespace {

constexpr uint64_t kReadBack = 1 << 20;  // bytes per read while hashing the written file

// Tab and 0x20 to 0x7e pass. Header values with other bytes are treated as absent rather than
// parsed.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// A missing, non-ASCII or non-numeric header gives the same empty result, so callers have a single
// case for "no usable number".
std::optional<uint64_t> header_number(const http::Response& r, std::string_view name) {
  auto h = r.header(name);
  if (!h || !visible_ascii(*h)) return std::nullopt;
  return plus_decimal_value(utf8::trim_space(*h));
}

rt::Task<CloudResult<void>> make_parent(const std::filesystem::path& target) {
  const auto parent = target.parent_path();
  if (parent.empty()) co_return CloudResult<void>{};
  auto job = [parent]() -> std::string {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    return ec ? ec.message() : std::string();
  };
  const std::string err = co_await rt::spawn_blocking(job);
  if (!err.empty()) co_return cloud_fail_text("create " + parent.string() + ": " + err);
  co_return CloudResult<void>{};
}

// The partial file beside `dest`, made fresh; the guard removes it unless it is kept.
struct Partial {
  // Kept in a shared_ptr because write and hash jobs hold the file too, beyond the scope that
  // opened it.
  std::shared_ptr<platform::File> file;
  core::TempFileGuard guard;
};

rt::Task<CloudResult<Partial>> create_partial(const std::filesystem::path& dest) {
  auto job = [dest]() { return core::create_partial_download(dest); };
  auto f = co_await rt::spawn_blocking(job);
  if (!f) co_return cloud_fail_text("create " + core::partial_download_path(dest).string() + ": " + f.error().text);
  co_return Partial{std::make_shared<platform::File>(std::move(f->file)), core::TempFileGuard(std::move(f->path))};
}

// The job owns a share of the file and of the bytes, so both last until it ends even if the
// waiting coroutine is destroyed first.
rt::Task<Result<void>> write_at(std::shared_ptr<platform::File> f, uint64_t offset, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  auto job = [f, offset, bytes]() { return f->write_at(offset, std::span(bytes->data(), bytes->size())); };
  co_return co_await rt::spawn_blocking(job);
}

// Lets a waiting transfer thread go when the download ends, whichever way.
struct StopOnExit {
  std::shared_ptr<BodyPipe> pipe;
  ~StopOnExit() {
    if (pipe) pipe->stop();
  }
};

// Waits for the request to end. A failed join and a failed request come out as one kind of error,
// so callers test once.
rt::Task<Result<http::Response>> reply_of(PipedRequest& piped) {
  auto r = co_await piped.reply.join();
  if (!r) co_return fail(std::move(r).error());
  co_return std::move(*r);
}

// The next block of a reply's body: a body that came whole (`held`) is one block, else the
// pipe's pieces until the request ends; nothing at the end.
rt::Task<std::optional<std::vector<uint8_t>>> next_block(std::optional<std::vector<uint8_t>>& held,
                                                         PipedRequest& piped) {
  // A whole body is given out once: moving it leaves `held` set but empty, so the next call ends
  // the loop. `held` must stay engaged, since the callers test it later to see whether the request
  // was already joined.
  if (held) {
    if (held->empty()) co_return std::nullopt;
    std::vector<uint8_t> block = std::move(*held);
    held->clear();
    co_return block;
  }
  auto piece = co_await piped.pieces.recv();
  if (!piece) co_return std::nullopt;
  co_return std::move(piece->bytes);
}

// Writes one block at `offset` and hands its memory back to the pipe; the bytes written.
rt::Task<Result<uint64_t>> write_block(std::shared_ptr<platform::File> f, uint64_t offset, std::vector<uint8_t> block,
                                       BodyPipe& pipe) {
  // Made shared before the write so that the size can still be read afterwards; the pipe is told
  // only of bytes that were written.
  auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(block));
  if (auto w = co_await write_at(std::move(f), offset, shared); !w) co_return fail(std::move(w).error());
  pipe.written(shared->size());
  co_return shared->size();
}

// Why a streamed body ended early: the request's failure or its body error.
rt::Task<std::optional<std::string>> body_broke(PipedRequest& piped) {
  // Call this only after the pieces have run out and only for a streamed body: for one that came
  // whole, the reply has been joined already.
  auto r = co_await reply_of(piped);
  co_return !r ? std::optional<std::string>(r.error().text) : r->body_error;
}

// The most a body may bring, and who said so.
struct BodyBound {
  enum class From { Reply, Listing, Ceiling, FreeSpace };
  uint64_t bytes = 0;
  From from = From::Reply;
};

// Why a body that ran past its bound was refused; `name` is the file the listing named.
std::string overrun_text(const BodyBound& b, std::string_view name) {
  const std::string n = std::to_string(b.bytes);
  std::string why;
  switch (b.from) {
    case BodyBound::From::Reply: why = "the server sent more than the " + n + " bytes it announced"; break;
    case BodyBound::From::Listing: why = "the server sent more than the " + n + " bytes the listing gives for " + std::string(name); break;
    case BodyBound::From::Ceiling:
      why = "the server sent more than " + n + " bytes without stating a size, more than a download without one may take";
      break;
    case BodyBound::From::FreeSpace:
      why = "the server sent more than the " + n + " bytes free on the disk without stating a size";
      break;
  }
  return why + " \u2014 nothing was saved";
}

// Refuses `need` bytes when the file system holding `dir` has less free; the bytes free, none
// when the file system does not tell (nothing is refused then). `what` opens the text.
rt::Task<CloudResult<std::optional<uint64_t>>> room_for(uint64_t need, std::filesystem::path dir, std::string what) {
  if (dir.empty()) dir = ".";
  auto job = [dir]() { return platform::free_bytes(dir); };
  auto free = co_await rt::spawn_blocking(job);
  if (!free) co_return std::optional<uint64_t>();
  // An exact fit passes: with 500 bytes free, 500 are accepted and 501 refused.
  if (*free < need)
    co_return cloud_fail_text(what + " needs " + std::to_string(need) + " bytes (" + cloud_bytes_text(need) + ") but only " +
                              std::to_string(*free) + " bytes (" + cloud_bytes_text(*free) + ") are free in " + dir.string() +
                              " \u2014 nothing was saved");
  co_return std::optional<uint64_t>(*free);
}

// The bound of a body going into `dir`: a stated size must fit on the disk there; without one
// the body stops at the ceiling or at the free space, whichever is less.
rt::Task<CloudResult<BodyBound>> bound_for(std::optional<BodyBound> stated, uint64_t ceiling, std::filesystem::path dir,
                                           std::string what) {
  // Without a stated size the need is 0, so this call cannot refuse and only fetches the free
  // space. With a ceiling of 1000 and 400 bytes free the bound is 400, marked FreeSpace; if the
  // free space is unknown, the ceiling holds.
  auto free = co_await room_for(stated ? stated->bytes : 0, std::move(dir), std::move(what));
  if (!free) co_return cloud_fail(std::move(free).error());
  if (stated) co_return *stated;
  if (*free && **free < ceiling) co_return BodyBound{**free, BodyBound::From::FreeSpace};
  co_return BodyBound{ceiling, BodyBound::From::Ceiling};
}

// Writes the body's blocks one after another from offset 0 until it ends; a block that would
// take it past the bound is not written and fails. The bytes written.
rt::Task<CloudResult<uint64_t>> copy_body(std::optional<std::vector<uint8_t>>& held, PipedRequest& piped,
                                          std::shared_ptr<platform::File> file, std::string_view label,
                                          const BodyBound& bound, std::string_view what, std::string_view name,
                                          const std::function<void(uint64_t)>& after_block) {
  uint64_t written = 0;
  while (auto block = co_await next_block(held, piped)) {
    // `written` does not pass the bound, so the subtraction cannot wrap. With a bound of 100 and
    // 96 written, a block of 8 is refused whole, while one of 4 is taken.
    if (block->size() > bound.bytes - written) co_return cloud_fail_text(std::string(what) + ": " + overrun_text(bound, name));
    auto w = co_await write_block(file, written, std::move(*block), *piped.pipe);
    if (!w) co_return cloud_fail_text("write " + std::string(label) + ": " + w.error().text);
    written += *w;
    if (after_block) after_block(written);
  }
  co_return written;
}

// The listed size of the file at `remote_path`, none when its folder does not list it. The
// listing goes out on a client of its own: the client's transfer thread may be waiting for this
// task to take the body of the download it runs.
rt::Task<CloudResult<std::optional<uint64_t>>> listed_size_of(const CloudClient& client, std::string_view remote_path) {
  // Splits the path at its last slash after trimming: "/a/b/c.txt" looks for "c.txt" in folder
  // "a/b". A path without a slash is looked up in the root, the empty folder.
  std::string_view trimmed = remote_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  const std::string folder = slash == std::string_view::npos ? "" : std::string(trimmed.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  CloudClient side = client;
  side.http = build_cloud_http_client(client.http_mode, client.ca_file, client.idle_timeout);
  auto listing = co_await cloud_list(side, folder);
  if (!listing) co_return cloud_fail(std::move(listing).error());
  // A folder of the same name does not count. Not being listed is a success with no size, distinct
  // from a listing that failed.
  for (const auto& e : *listing)
    if (!e.is_dir && e.name == name) co_return std::optional<uint64_t>(e.size);
  co_return std::optional<uint64_t>();
}

// The read-back check of a written file, a part at a time beside the transfer: once a part is
// written whole, a job flushes the file to the disk and hashes that part as read back from
// it; the last part follows the final flush.
class PartCheck {
 public:
  // The part size must be above zero, as advance steps by it; it is taken from the server's
  // checksum so that the parts match.
  PartCheck(OpenFile f, uint64_t part_size, boost::asio::any_io_executor ex)
      : f_(std::move(f)), part_size_(part_size), ex_(std::move(ex)) {}

  // `written` bytes are in the file: every whole part not yet started starts.
  void advance(uint64_t written) {
    // `started_` is the end of the last part handed out. With parts of 4 bytes and 10 written, the
    // parts at 0 and 4 start and started_ becomes 8; finish(10) then starts the remaining 2 bytes
    // at 8. Jobs are queued in file order.
    while (started_ + part_size_ <= written) {
      jobs_.push_back(rt::spawn(ex_, flush_and_hash(f_, started_, part_size_)));
      started_ += part_size_;
    }
  }

  // The part checksum of the first `size` bytes.
  rt::Task<CloudResult<core::Partsum>> finish(uint64_t size) {
    advance(size);
    // A short last part starts here, once no more writes can follow. When the size is an exact
    // multiple of the part size the jobs already cover it; only an empty file has no job at all,
    // so it is flushed separately.
    if (started_ < size) {
      jobs_.push_back(rt::spawn(ex_, flush_and_hash(f_, started_, size - started_)));
      started_ = size;
    } else if (jobs_.empty()) {
      auto f = f_.file;
      auto sync_job = [f]() { return f->datasync(); };
      if (auto s = co_await rt::spawn_blocking(sync_job); !s) co_return cloud_fail_text("flush " + f_.name + ": " + s.error().text);
    }
    std::vector<crypto::Blake3Hash> hashes;
    // Joined in queue order, not in order of completion, so hash i belongs to part i. The outer
    // error is the job's own failure, the inner one a flush or read error from flush_and_hash.
    for (auto& j : jobs_) {
      auto h = co_await j.join();
      if (!h) co_return cloud_fail_text("read " + f_.name + ": " + h.error().text);
      if (!*h) co_return cloud_fail(std::move(*h).error());
      hashes.push_back(**h);
    }
    jobs_.clear();
    auto p = core::partsum_digest(size, part_size_, hashes);
    if (!p) co_return cloud_fail_text("read " + f_.name + ": the file is shorter than it was a moment ago");
    co_return *p;
  }

 private:
  // Static and with its own OpenFile, so a running job does not depend on the PartCheck still
  // existing.
  static rt::Task<CloudResult<crypto::Blake3Hash>> flush_and_hash(OpenFile f, uint64_t offset, uint64_t len) {
    auto sync_job = [file = f.file]() { return file->datasync(); };
    if (auto s = co_await rt::spawn_blocking(sync_job); !s) co_return cloud_fail_text("flush " + f.name + ": " + s.error().text);
    auto job = [file = f.file, offset, len]() -> Result<crypto::Blake3Hash> {
      crypto::Blake3 h;
      std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, kReadBack)), 0);
      if (auto r = hash_file_range(*file, offset, len, std::span(buf), h); !r) return fail(std::move(r).error());
      return h.finalize();
    };
    auto r = co_await rt::spawn_blocking(job);
    if (!r) co_return cloud_fail_text("read " + f.name + ": " + r.error().text);
    co_return *r;
  }

  OpenFile f_;
  uint64_t part_size_;
  boost::asio::any_io_executor ex_;
  uint64_t started_ = 0;
  std::vector<rt::JoinHandle<CloudResult<crypto::Blake3Hash>>> jobs_;
};

rt::Task<CloudResult<void>> publish(core::TempFileGuard& guard, const std::filesystem::path& dest) {
  auto job = [&guard, dest]() { return core::publish_download(guard, dest); };
  auto r = co_await rt::spawn_blocking(job);
  if (!r)
    co_return cloud_fail_text("the download is complete and verified, but it could not be moved into place (" + r.error().text +
                              ") — it was kept as " + guard.path().string() + "; rename it yourself, or free " +
                              dest.string() + " and download again");
  co_return CloudResult<void>{};
}

}  // namespace

rt::Task<CloudResult<DownloadCheck>> cloud_download_to(const CloudClient& client, std::string remote_path,
                                                       std::filesystem::path dest, ProgressCallback progress,
                                                       std::optional<uint64_t> listed_size) {
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());
  http::Request req(http::Method::Get, client.base_url + "/file?path=" + encode_query_value(remote_path),
                    {{"Authorization", *auth}});
  // The body comes in blocks while the request runs; the head of a successful reply first.
  auto piped = co_await send_piped(client, std::move(req));
  const StopOnExit stop{piped.pipe};
  auto head = co_await piped.pieces.recv();
  std::optional<std::vector<uint8_t>> held;  // the body of a reply that came whole
  // No piece at all means the pipe carried nothing: the request failed, was refused, or its body
  // came whole in the response. Only the last goes on, with the body kept in `held` and a head
  // made from the response so that the rest of the function sees one form.
  if (!head) {
    auto r = co_await reply_of(piped);
    if (!r) co_return cloud_fail_text("download: " + r.error().text);
    if (r->status < 200 || r->status > 299) co_return cloud_fail(cloud_error_from_response(*r));
    head.emplace();
    head->status = r->status;
    head->headers = r->headers;
    held.emplace(r->body.begin(), r->body.end());
  }
  http::Response reply;
  reply.status = head->status;
  reply.headers = std::move(head->headers);

  // The path may be a name the server listed: shown cleaned.
  const std::string shown = core::clean_outside_text(remote_path);
  std::optional<BodyBound> stated;
  if (auto n = header_number(reply, "content-length")) stated = BodyBound{*n, BodyBound::From::Reply};
  std::optional<core::Partsum> partsum;
  if (auto h = reply.header("x-vorna-partsum"); h && visible_ascii(*h)) partsum = core::parse_partsum_text(*h);
  // More than the listing gives is refused before anything is created on disk. A smaller length is
  // accepted and becomes the bound.
  if (stated && listed_size && stated->bytes > *listed_size)
    co_return cloud_fail_text("download: the server announced " + std::to_string(stated->bytes) + " bytes but the listing gives " +
                              std::to_string(*listed_size) + " for " + shown + " \u2014 nothing was saved");
  if (!stated) {
    // Without a length the listing bounds the body; only a checksum lets it go on without.
    if (!listed_size) {
      auto listed = co_await listed_size_of(client, remote_path);
      // With a checksum in hand a failed listing is tolerated, as the content can still be
      // checked; without one there would be nothing to check against.
      if (!listed && !partsum) co_return cloud_fail(std::move(listed).error());
      if (listed) listed_size = *listed;
    }
    if (listed_size) stated = BodyBound{*listed_size, BodyBound::From::Listing};
    else if (!partsum)
      co_return cloud_fail_text("download: the response stated neither a length nor a checksum for " + shown +
                                " and the server does not list it — it cannot be checked, so nothing was saved");
  }

  if (auto made = co_await make_parent(dest); !made) co_return cloud_fail(std::move(made).error());
  // The folder was made just before, so its free space can be asked for.
  auto bound = co_await bound_for(stated, client.unsized_download_limit, dest.parent_path(), "download: " + shown);
  if (!bound) co_return cloud_fail(std::move(bound).error());
  auto made = co_await create_partial(dest);
  if (!made) co_return cloud_fail(std::move(made).error());
  // Declared before `file` and `check_parts`, so on an early return this function's handles are
  // released before the guard goes.
  core::TempFileGuard guard = std::move(made->guard);
  std::optional<std::shared_ptr<platform::File>> file = std::move(made->file);
  const std::string label = dest.string();
  std::optional<PartCheck> check_parts;
  auto ex = co_await boost::asio::this_coro::executor;
  if (partsum) check_parts.emplace(OpenFile{*file, label}, partsum->part_size, ex);

  // 0 tells the progress callback that the size is unknown; it is compared against only when
  // `stated` is set.
  const uint64_t expected = stated ? stated->bytes : 0;
  auto after_block = [&](uint64_t written) {
    if (check_parts) check_parts->advance(written);
    if (progress) progress(written, expected);
  };
  auto copied = co_await copy_body(held, piped, *file, label, *bound, "download", shown, after_block);
  if (!copied) co_return cloud_fail(std::move(copied).error());
  const uint64_t written = *copied;
  // Asked before the length check so that a request that broke reports its own reason and not
  // merely a short body.
  if (!held)
    if (auto broke = co_await body_broke(piped))
      co_return cloud_fail_text("download: " + *broke + " (after " + std::to_string(written) + " bytes)");
  if (stated && written < expected)
    co_return cloud_fail_text("download: the connection ended after " + std::to_string(written) + " of " +
                              std::to_string(expected) + " bytes");

  // SizeOnly is reached only with a stated size, because a reply with neither size nor checksum
  // was turned away above. A matching checksum raises the result.
  DownloadCheck check = DownloadCheck::SizeOnly;
  if (partsum) {
    auto got = co_await check_parts->finish(written);
    if (!got) co_return cloud_fail(std::move(got).error());
    if (!(*got == *partsum)) co_return cloud_fail_text(std::string(kDownloadMismatchText));
    check = DownloadCheck::Checksum;
  }
  // Both hold the file, so both are dropped before publish moves it into place; an open handle can
  // block a rename on Windows.
  check_parts.reset();
  file->reset();
  if (auto p = co_await publish(guard, dest); !p) co_return cloud_fail(std::move(p).error());
  co_return check;
}

rt::Task<CloudResult<uint64_t>> cloud_zip_download(const CloudClient& client, std::string folder_path,
                                                   std::filesystem::path target, ProgressCallback progress) {
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());
  const std::string url = client.base_url + "/zip?path=" + encode_query_value(folder_path);
  // The window starts at the first attempt and covers all refusals together, waiting included.
  const auto window_start = std::chrono::steady_clock::now();
  const uint64_t window = cloud_busy_retry_secs();
  uint32_t refusals = 0;
  std::optional<PipedRequest> piped;
  std::optional<StopOnExit> stop;
  http::Response reply;
  std::optional<std::vector<uint8_t>> held;  // the body of a reply that came whole
  for (;;) {
    http::Request req(http::Method::Get, url, {{"Authorization", *auth}});
    // The old pipe is stopped before `piped` is replaced, which lets go a transfer thread still
    // waiting on it.
    stop.reset();
    piped = co_await send_piped(client, std::move(req));
    stop.emplace(piped->pipe);
    if (auto head = co_await piped->pieces.recv()) {
      reply.status = head->status;
      reply.headers = std::move(head->headers);
      break;
    }
    auto r = co_await reply_of(*piped);
    if (!r) co_return cloud_fail_text("download zip: " + r.error().text);
    if (r->status >= 200 && r->status <= 299) {
      reply = std::move(*r);
      held.emplace(reply.body.begin(), reply.body.end());
      break;
    }
    // Only a busy reply is retried; other failing statuses end the download at once.
    if (!is_busy_reply(*r)) co_return cloud_fail(cloud_error_from_response(*r));
    ++refusals;
    const auto wait = busy_wait(refusals, parse_retry_after(*r), std::nullopt);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - window_start);
    // The coming wait is counted in, so the loop gives up rather than sleep past the window: at 58
    // s of a 60 s window, a 3 s wait makes 61000 ms against 60000 and ends it.
    if (static_cast<uint64_t>(std::max<int64_t>(elapsed.count(), 0) + wait.count()) > window * 1000)
      co_return cloud_fail_text(std::to_string(r->status) + ": server busy — the archive was refused " + std::to_string(refusals) +
                                " times over " + std::to_string(window) + " s (VORNA_CLOUD_BUSY_RETRY_SECS raises the window)");
    co_await rt::sleep_for(wait);
  }
  // No checksum is read for an archive, so its total is the one measure of completeness and a
  // reply without it is refused. It serves as the bound in copy_body and as the minimum below.
  auto total = header_number(reply, "x-vorna-total");
  if (!total) co_return cloud_fail_text("download zip: the server sent no X-Vorna-Total");
  if (auto made = co_await make_parent(target); !made) co_return cloud_fail(std::move(made).error());
  if (auto room = co_await room_for(*total, target.parent_path(), "download zip: the archive"); !room)
    co_return cloud_fail(std::move(room).error());
  auto made = co_await create_partial(target);
  if (!made) co_return cloud_fail(std::move(made).error());
  core::TempFileGuard guard = std::move(made->guard);
  std::optional<std::shared_ptr<platform::File>> file = std::move(made->file);
  auto after_block = [&](uint64_t received) {
    if (progress) progress(received, *total);
  };
  const BodyBound bound{*total, BodyBound::From::Reply};
  auto copied = co_await copy_body(held, *piped, *file, "archive", bound, "download zip", {}, after_block);
  if (!copied) co_return cloud_fail(std::move(copied).error());
  const uint64_t received = *copied;
  if (!held)
    if (auto broke = co_await body_broke(*piped))
      co_return cloud_fail_text("download zip: " + *broke + " (after " + std::to_string(received) + " of " +
                                std::to_string(*total) + " bytes)");
  if (received < *total)
    co_return cloud_fail_text("download zip: the archive ended after " + std::to_string(received) + " of " +
                              std::to_string(*total) + " bytes");
  file->reset();
  if (auto p = co_await publish(guard, target); !p) co_return cloud_fail(std::move(p).error());
  // The last progress call follows publish, so it tells that the archive is in place.
  if (progress) progress(*total, *total);
  co_return *total;
}

}  // namespace vorna::cloud

namespace vorna::cloud {

namespace {

// A free destination gets the staged file: a hard link (never replaces), else a rename that
// refuses to replace.
Result<void> place_new(const std::filesystem::path& staged, const std::filesystem::path& dest, const PlaceHooks& hooks) {
  // The link makes the file appear under its final name in one step. If removing the staged name
  // then fails, that is ignored: the destination is already complete.
  auto linked = hooks.link ? hooks.link(staged, dest) : platform::hard_link(staged, dest);
  if (linked) {
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return {};
  }
  // An occupied destination is final. Other errors, such as a file system without hard links, go
  // on to the rename.
  if (linked.error().kind == ErrorKind::AlreadyExists) return linked;
  return platform::rename_path(staged, dest, platform::Replace::No);
}

bool exists_no_follow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

// Stays in the destination's own folder so that the rename to it remains within one file system.
// For "report.txt" and id 7 it gives ".report.txt.vorna-7.backup", and if that is taken
// ".report.txt.vorna-7-1.backup", counting up.
std::filesystem::path backup_path(const std::filesystem::path& dest, uint64_t id) {
  std::string name = dest.filename().string();
  if (name.empty()) name = "download";
  const auto dir = dest.parent_path();
  const std::string stem = "." + name + ".vorna-" + std::to_string(id);
  auto p = dir / (stem + ".backup");
  if (!exists_no_follow(p)) return p;
  for (int i = 1; i <= 9999; ++i) {
    p = dir / (stem + "-" + std::to_string(i) + ".backup");
    if (!exists_no_follow(p)) return p;
  }
  return dir / (stem + "-new.backup");
}

// With 3 of 5 verified the mixed text is filled with n = 3 and m = 5; the other two texts stand
// for all and none.
std::string verified_summary(uint64_t files, uint64_t verified, const TextLookup& texts) {
  if (verified >= files) return look_up(texts, "stats.verified", "\u2713 checksum verified");
  if (verified == 0) return look_up(texts, "cloud.verified_size", "size checked (no checksum is on record for this file)");
  return look_up_fill(texts, "cloud.verified_mixed", "{n} of {m} checksum verified, the rest size checked",
                      {{"n", std::to_string(verified)}, {"m", std::to_string(files)}});
}

std::string saved_text(const TextLookup& texts, std::string_view name, const std::filesystem::path& dir) {
  return look_up_fill(texts, "s3.saved", "Saved {name} \u2192 {dir}", {{"name", name}, {"dir", dir.string()}});
}

std::string saved_folder_text(const TextLookup& texts, uint64_t n, std::string_view name,
                              const std::filesystem::path& dir) {
  return look_up_fill(texts, "s3.saved_folder", "Saved {n} object(s) from {name}/ \u2192 {dir}",
                      {{"n", std::to_string(n)}, {"name", name}, {"dir", dir.string()}});
}

// Nothing is moved to job.dest until the whole download has succeeded in job.staging. `client`
// refers into `job`, which the coroutine owns, so it lives as long as the task.
rt::Task<Result<std::string>> cloud_download_task(DownloadJob job, PlaceHooks hooks) {
  const CloudClient& client = job.client;
  std::optional<DownloadCheck> check;
  uint64_t files = 0, verified = 0;
  if (job.file_by_file) {
    const auto staging = job.staging;
    auto mk = [staging]() -> Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(staging, ec);
      if (ec) return fail("create " + staging.string() + ": " + ec.message());
      return {};
    };
    if (auto made = co_await rt::spawn_blocking_caught("create " + staging.string(), mk); !made)
      co_return fail(made.error());
    std::string_view root = job.remote_path;
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    // Folders are walked with an explicit stack, the last one found first, and files are only
    // collected. That gives the total size before any file is fetched.
    std::vector<std::string> stack{std::string(root)};
    std::vector<std::pair<std::string, uint64_t>> found;
    while (!stack.empty()) {
      const std::string folder = stack.back();
      stack.pop_back();
      auto listing = co_await cloud_list(client, folder);
      if (!listing) co_return fail(cloud_error_text(listing.error()));
      for (const auto& e : *listing) {
        // Names that would leave the folder or name it again are not followed.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos ||
            e.name.find('\\') != std::string::npos)
          continue;
        const std::string path = folder.empty() ? e.name : folder + "/" + e.name;
        if (e.is_dir)
          stack.push_back(path);
        else
          found.emplace_back(path, e.size);
      }
    }
    uint64_t total = 0;
    // The sum stops at UINT64_MAX instead of wrapping, so absurd listed sizes cannot pass the
    // free-space check as a small total.
    for (const auto& f : found) total = f.second > UINT64_MAX - total ? UINT64_MAX : total + f.second;
    auto room = co_await room_for(total, job.staging.parent_path(), "download: " + core::clean_outside_text(job.display_name) + "/");
    if (!room) co_return fail(cloud_error_text(room.error()));
    uint64_t done = 0;
    for (const auto& [path, size] : found) {
      std::string_view rel = path;
      // Rebuilds the path below the staging folder piece by piece: with root "docs",
      // "docs/a/b.txt" becomes "a/b.txt" and lands in a/b.txt under staging. Empty pieces from
      // doubled slashes are skipped.
      if (rel.starts_with(root)) rel.remove_prefix(root.size());
      while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
      while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
      std::filesystem::path local = job.staging;
      for (size_t start = 0; start <= rel.size();) {
        const size_t slash = rel.find('/', start);
        const std::string_view piece = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) local /= std::string(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      ProgressCallback each;
      // `done` is copied, so each file reports from its own starting point: with 300 bytes done,
      // 50 of this file show as 350 of the total.
      if (job.progress) each = [p = job.progress, done, total](uint64_t d, uint64_t) { p(done + d, total); };
      auto r = co_await cloud_download_to(client, path, local, each, size);
      if (!r) co_return fail(cloud_error_text(r.error()));
      // The listed size is added, not the bytes received, so the count stays in step with `total`.
      done += size;
      ++files;
      if (*r == DownloadCheck::Checksum) ++verified;
    }
    if (job.progress) job.progress(total, total);
  } else if (job.as_archive) {
    auto r = co_await cloud_zip_download(client, job.remote_path, job.staging, job.progress);
    if (!r) co_return fail(cloud_error_text(r.error()));
  } else {
    auto r = co_await cloud_download_to(client, job.remote_path, job.staging, job.progress, job.listed_size);
    if (!r) co_return fail(cloud_error_text(r.error()));
    check = *r;
  }

  const auto staging = job.staging;
  const auto dest = job.dest;
  // This test only chooses the branch. Something that appears at the destination after it is still
  // not replaced, as both moves below refuse to.
  if (!exists_no_follow(dest)) {
    const bool folder = job.file_by_file;
    auto place = [staging, dest, folder, hooks]() -> Result<void> {
      // A folder cannot be hard-linked, so it goes straight to the rename.
      auto r = folder ? platform::rename_path(staging, dest, platform::Replace::No) : place_new(staging, dest, hooks);
      if (!r) return fail("save " + dest.string() + ": " + r.error().text);
      return {};
    };
    if (auto r = co_await rt::spawn_blocking_caught("save " + dest.string(), place); !r) co_return fail(r.error());
  } else if (job.replace) {
    const auto backup = backup_path(dest, job.download_id);
    std::error_code ec;
    // The old destination is set aside, not deleted, so that it can be put back if the second
    // rename fails. `ec` keeps the reason for that failure while `back` takes the result of the
    // restore.
    std::filesystem::rename(dest, backup, ec);
    if (ec) co_return fail("prepare replacement for " + dest.string() + ": " + ec.message());
    std::filesystem::rename(staging, dest, ec);
    if (ec) {
      std::error_code back;
      std::filesystem::rename(backup, dest, back);
      if (!back) co_return fail("replace " + dest.string() + ": " + ec.message() + "; original restored");
      co_return fail("replace " + dest.string() + ": " + ec.message() + "; could not restore original from " + backup.string() +
                     ": " + back.message());
    }
    // The new content is in place by now; a failure to delete the backup does not fail the
    // download.
    std::filesystem::remove_all(backup, ec);
  } else {
    co_return fail(look_up_fill(job.texts, "cloud.download_destination_race",
                                "The destination {path} appeared while downloading. Nothing was replaced.",
                                {{"path", dest.string()}}));
  }

  if (job.file_by_file)
    co_return saved_folder_text(job.texts, files, job.display_name, dest) + " \u00b7 " +
        verified_summary(files, verified, job.texts);
  std::string text = saved_text(job.texts, job.display_name, dest);
  // `check` is set only for a single file, so an archive gets no verification text.
  if (check) text += " \u00b7 " + verified_summary(1, *check == DownloadCheck::Checksum ? 1 : 0, job.texts);
  co_return text;
}

}  // namespace vorna::cloud
