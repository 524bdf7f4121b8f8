// Drive downloads (streamed, or ordered parallel ranges) and resumable uploads with probes.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "vorna/base/text.hpp"
#include "vorna/http/body_pipe.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The alt=media parameter asks for the file's content; the same address without it gives the
// metadata.
std::string content_url(const DriveClient& c, const std::string& id) { return c.api_base() + "/files/" + id + "?alt=media"; }

// A body that was cut off counts as empty, so error messages do not quote a fragment.
std::string body_text(const http::Response& r) { return r.body_error ? std::string() : utf8::lossy(r.body); }

// Splits a trimmed Drive path into parent path and name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  // "a/b/c.txt" gives "a/b" and "c.txt". A bare name gives an empty parent, which drive_folder_id
  // takes as the root.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// --- downloads ---------------------------------------------------------------------------------

namespace {

// A range's body as the HTTP client hands it over, counted piece by piece.
struct RangeBody {
  // Length of the range. The sink keeps bytes from growing past it.
  uint64_t expected = 0;
  std::string bytes;
  // Set when a piece would go past the range, which is the sign that the server sent more than was
  // asked for.
  bool overran = false;
  // Shared by the ranges of one download, so it counts arrivals across them.
  std::shared_ptr<std::atomic<uint64_t>> received;
};

}  // namespace

// Fetches the bytes from start up to but not including end, and holds them in memory until they
// are complete. The range must not be empty, because the header names the last byte: 0 and 10
// become "bytes=0-9". The caller must pass a counter, as the sink adds to it without a check.
rt::Task<Result<std::string>> drive_download_range(const DriveClient& client, std::string id, uint64_t start,
                                                   uint64_t end, std::shared_ptr<std::atomic<uint64_t>> received) {
  const std::string url = content_url(client, id);
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  auto body = std::make_shared<RangeBody>();
  body->expected = end - start;
  body->received = std::move(received);
  auto build = [url, range, body] {
    http::Request req(http::Method::Get, url, {{"Range", range}});
    // Runs when a reply begins. Clearing the buffer here lets a repeated request start from
    // nothing instead of adding to the bytes of the one before.
    req.sink_if = [body](int status, const std::vector<http::Header>&) {
      body->bytes.clear();
      body->bytes.reserve(static_cast<size_t>(body->expected));
      return status == 206 || status == 200;
    };
    req.body_sink = [body](std::span<const uint8_t> piece) {
      // Counted as it arrives, before the size check. A repeated request therefore counts its
      // bytes again, which is why parallel_download caps the sum at the file size.
      body->received->fetch_add(piece.size());
      // The subtraction cannot wrap, since the buffer never holds more than expected. With 10
      // expected and 8 held, a piece of 3 is more than the 2 left, so the body is stopped.
      if (piece.size() > body->expected - body->bytes.size()) {
        body->overran = true;
        return false;
      }
      body->bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    return req;
  };
  auto r = co_await send_drive_request(client, "ranged download", std::nullopt, build);
  if (!r) co_return fail(r.error());
  if (r->status != 206 && r->status != 200)
    co_return fail("ranged download: HTTP " + std::to_string(r->status) + " " + body_snippet(body_text(*r)));
  // Tested before body_error, so that a body the sink itself stopped is reported as an ignored
  // range and not as a broken transfer.
  if (body->overran) co_return fail("Drive ignored the byte range — retry with Parallel = 1");
  if (r->body_error) co_return fail("ranged download: " + *r->body_error);
  // A body that ends early without an error is caught here. Otherwise the ranges after it would be
  // written at the wrong offsets.
  if (body->bytes.size() != body->expected)
    co_return fail("ranged download: got " + std::to_string(body->bytes.size()) + " bytes of the " +
                   std::to_string(body->expected) + " requested");
  co_return std::move(body->bytes);
}

namespace {

// The wording is fixed, while the limit in use is client.timings.stall, so the two have to be
// changed together.
constexpr std::string_view kStalled = "download stalled (no bytes for 2 minutes)";

using Block = std::function<rt::Task<Result<void>>(std::vector<uint8_t>)>;

// The content of `id` streamed block by block into `take`, in order. The reply must come
// within the stall limit, and then the body may not stop growing for that long.
rt::Task<Result<void>> stream_content(DriveClient client, std::string id, Block take) {
  const std::string url = content_url(client, id);
  // Client and URL are copied into the lambda, so the send does not depend on this coroutine's
  // locals.
  http::PipedSend send = [client, url](std::shared_ptr<http::BodyPipe> pipe) {
    BuildRequest build = [url, pipe] {
      http::Request req(http::Method::Get, url);
      // A request built again is attached to the same pipe, so the reader below keeps one channel.
      pipe->attach(req);
      return req;
    };
    return send_drive_request(client, "download", std::nullopt, std::move(build));
  };
  auto piped = co_await http::start_piped(std::move(send));
  const http::PipeStop stop{piped.pipe};
  // The first item just tells that a successful reply has begun. It is not passed to take; the
  // body blocks follow it.
  auto head = co_await rt::select_timeout(client.timings.stall, piped.pieces.recv());
  if (!head) co_return fail("download stalled waiting for Drive's response");
  if (!*head) {
    // No successful head: the request failed, or the reply is an error.
    auto r = co_await piped.reply.join();
    if (!r) co_return fail(r.error());
    if (!*r) co_return fail(r->error());
    if (auto s = drive_check_status(**r, "download"); !s) co_return fail(s.error());
    co_return fail("download: " + (*r)->body_error.value_or("the reply ended before its body"));
  }
  // The stall check works on the pipe's arrival count and not on finished blocks, so a slow
  // connection that still delivers bytes is not cut off.
  uint64_t seen = piped.pipe->arrived();
  auto last_change = rt::Clock::now();
  for (;;) {
    // Waking at every tick without a block gives the stall check a chance to run while the channel
    // is silent.
    auto got = co_await rt::select_timeout(client.timings.tick, piped.pieces.recv());
    if (!got) {
      if (const uint64_t now = piped.pipe->arrived(); now != seen) {
        seen = now;
        last_change = rt::Clock::now();
      } else if (rt::Clock::now() - last_change >= client.timings.stall) {
        co_return fail(std::string(kStalled));
      }
      continue;
    }
    // A closed channel means that no more blocks follow, not that the download succeeded; the
    // reply joined after the loop decides that.
    if (!*got) break;
    // Read before the move, which leaves the vector empty.
    const size_t n = (*got)->bytes.size();
    if (auto t = co_await take(std::move((*got)->bytes)); !t) co_return fail(t.error());
    // Reported only after take has finished, so the pipe learns of bytes that have been dealt with
    // and not merely handed over.
    piped.pipe->written(n);
    // The clock starts afresh after each block, so time spent in a slow disk write is not taken
    // for a silent network.
    seen = piped.pipe->arrived();
    last_change = rt::Clock::now();
  }
  // Blocks already written may come from a body that broke off, so success needs the final reply
  // to be free of errors too.
  auto r = co_await piped.reply.join();
  if (!r) co_return fail("download: " + r.error().text);
  if (!*r) co_return fail("download: " + r->error().text);
  if ((*r)->body_error) co_return fail("download: " + *(*r)->body_error);
  co_return Result<void>{};
}

// The local file a download writes, from its front; writes run on the blocking pool.
struct LocalOut {
  std::shared_ptr<platform::File> file;
  std::string path;
  // Offset of the next write. It moves on only after a write has succeeded, so appends must run
  // one after another; two at once would write to the same place.
  uint64_t at = 0;

  // `owner` keeps `bytes` alive until the write is done.
  rt::Task<Result<void>> append(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    // The job runs on another thread and gets its own copies of the file handle and offset, so it
    // does not touch this object.
    auto f = file;
    const uint64_t off = at;
    auto job = [f, off, owner, bytes] { return f->write_at(off, bytes); };
    auto w = co_await rt::spawn_blocking(std::move(job));
    if (!w) co_return fail("write " + path + ": " + w.error().message());
    at += bytes.size();
    co_return Result<void>{};
  }
  // Closes the file on the blocking pool and passes on the error a close may report, so a download
  // is not called done before it. Nothing can be appended afterwards.
  rt::Task<Result<void>> flush() {
    auto f = file;
    auto job = [f] { return f->close(); };
    auto c = co_await rt::spawn_blocking(std::move(job));
    if (!c) co_return fail("flush " + path + ": " + c.error().message());
    co_return Result<void>{};
  }
};

// Ranges finish in any order, so each result carries the index that puts it back in its place.
struct RangeDone {
  size_t index;
  Result<std::string> bytes;
};

// Runs as a task of its own, so client and id are taken by value. The result, good or bad, goes
// into the channel.
rt::Task<void> fetch_range(DriveClient client, std::string id, uint64_t start, uint64_t end,
                           std::shared_ptr<std::atomic<uint64_t>> received, size_t index, rt::Sender<RangeDone> out) {
  auto r = co_await drive_download_range(client, std::move(id), start, end, std::move(received));
  // The outcome of the send is ignored: if the receiver has gone, the download has already ended.
  out.try_send(RangeDone{index, std::move(r)});
}

// Fetches ranges side by side and writes them strictly in order. Each round tops up the running
// ranges, then writes the next one in line if it is there, and otherwise waits for a result or a
// tick. At most parallelism ranges are held in memory or under way, so that value must be at least
// 1 for the loop to move on.
rt::Task<Result<void>> parallel_download(const DriveClient& client, const std::string& id, uint64_t size,
                                         LocalOut& out, const Progress& progress, unsigned parallelism) {
  // Rounds up, so a remainder gets its own range: two full ranges plus one byte make 3.
  const size_t count = static_cast<size_t>((size + kRangeSize - 1) / kRangeSize);
  auto received = std::make_shared<std::atomic<uint64_t>>(0);
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<RangeDone>();
  std::vector<rt::JoinHandle<void>> readers;
  // Finished ranges that wait for an earlier one, by index.
  std::map<size_t, Result<std::string>> waiting;
  size_t next_start = 0, next_write = 0;
  uint64_t last_reported = 0;
  auto last_change = rt::Clock::now();
  // Called on each failing exit, so that ranges still running do not go on downloading for a
  // result nobody reads.
  auto abort_all = [&] {
    for (auto& h : readers) h.abort();
  };
  while (next_write < count) {
    // A slot is held from the start of a range until it has been written.
    while (next_start < count && next_start - next_write < parallelism) {
      // The end is cut to the file size, which makes the last range shorter unless the size is an
      // exact multiple.
      const uint64_t a = next_start * kRangeSize, b = std::min<uint64_t>(a + kRangeSize, size);
      readers.push_back(rt::spawn(ex, fetch_range(client, id, a, b, received, next_start, tx)));
      ++next_start;
    }
    // Looked at before receiving, because the next range may have arrived earlier, while one
    // before it was still missing. If range 1 comes before range 0, it is written in the round
    // right after range 0.
    if (auto it = waiting.find(next_write); it != waiting.end()) {
      Result<std::string> done = std::move(it->second);
      waiting.erase(it);
      // A failure counts when its range's turn comes: the error is the first in range order.
      if (!done) {
        abort_all();
        co_return fail(done.error());
      }
      // Moved into shared ownership because append needs an owner that lives as long as the write
      // on the other thread.
      auto bytes = std::make_shared<const std::string>(std::move(*done));
      const std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
      if (auto w = co_await out.append(bytes, view); !w) {
        abort_all();
        co_return fail(w.error());
      }
      ++next_write;
      continue;
    }
    auto got = co_await rt::select_timeout(client.timings.tick, rx.recv());
    if (got && *got) {
      RangeDone d = std::move(**got);
      waiting.emplace(d.index, std::move(d.bytes));
      continue;
    }
    // Just reached when a tick passes without a result. The cap hides bytes counted twice by
    // repeated requests.
    const uint64_t p = std::min<uint64_t>(received->load(), size);
    progress(p, size);
    if (p != last_reported) {
      last_reported = p;
      last_change = rt::Clock::now();
    } else if (rt::Clock::now() - last_change >= client.timings.stall) {
      // The count covers the ranges together, so one silent range does not end the download while
      // another still receives bytes.
      abort_all();
      co_return fail(std::string(kStalled));
    }
  }
  co_return Result<void>{};
}

}  // namespace

// Resolves the path, reads fresh metadata, prepares the local file, and then takes either the
// parallel or the streamed way. The metadata comes first because the size decides between the two,
// and because a document without content must fail before a local file is created or emptied.
rt::Task<Result<DownloadFacts>> drive_download(const DriveClient& client, std::string drive_path,
                                               std::string local_path, Progress progress, unsigned parallelism) {
  auto id = co_await drive_resolve_path(client, drive_path, EntryKind::NotFolder);
  if (!id) co_return fail(id.error());
  if (!*id) co_return fail("no such file in Drive: " + drive_path);
  const std::string meta_url = client.api_base() + "/files/" + **id + "?fields=id,name,mimeType,size,modifiedTime,md5Checksum";
  auto build = [meta_url] { return http::Request(http::Method::Get, meta_url); };
  auto r = co_await send_drive_request(client, "files.get", std::chrono::milliseconds(60s), build);
  if (!r) co_return fail(r.error());
  auto meta = drive_response_meta(*r, "files.get");
  if (!meta) co_return fail(meta.error());
  auto size = file_meta_size(*meta);
  // Drive gives no size for its own document formats, and they have no bytes that alt=media could
  // return.
  if (!size)
    co_return fail("this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself");
  progress(0, *size);
  DownloadFacts facts{*size, std::nullopt, meta->md5};

  const fs::path local(local_path);
  // A bare file name has no parent, and there is no directory to create.
  if (local.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) co_return fail("create " + local.parent_path().string() + ": " + ec.message());
  }
  platform::CreateOptions o;
  // An existing file is emptied first, so a shorter download leaves no old bytes behind its end.
  o.truncate = true;
  o.mode = 0644;
  o.follow = platform::FollowLinks::Yes;
  auto file = platform::File::create(local, o);
  if (!file) co_return fail("create " + local_path + ": " + file.error().message());
  LocalOut out{std::make_shared<platform::File>(std::move(*file)), local_path};

  // A file that fits in one range gains nothing from the parallel way, nor does a parallelism
  // below 2.
  if (*size > kRangeSize && parallelism >= 2) {
    auto done = co_await parallel_download(client, **id, *size, out, progress, parallelism);
    if (!done) co_return fail(done.error());
    if (auto f = co_await out.flush(); !f) co_return fail(f.error());
    // parallel_download reports just on ticks, so the full size is reported once more here.
    progress(*size, *size);
    co_return facts;
  }

  // Streamed: each block is written as it comes, then counted.
  const uint64_t total = *size;
  // The captured references stay valid because the block handler is used while this function waits
  // in stream_content.
  Block take = [&out, &progress, total](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(block));
    // The same pointer is both owner and source of the view, so the block lives until its write is
    // done.
    if (auto w = co_await out.append(bytes, *bytes); !w) co_return fail(w.error());
    progress(out.at, total);
    co_return Result<void>{};
  };
  auto streamed = co_await stream_content(client, **id, std::move(take));
  if (!streamed) co_return fail(streamed.error());
  if (auto f = co_await out.flush(); !f) co_return fail(f.error());
  co_return facts;
}

// Downloads the content and throws it away, to learn how many bytes really arrive rather than what
// the metadata says.
rt::Task<Result<uint64_t>> drive_download_count(const DriveClient& client, std::string id) {
  uint64_t count = 0;
  Block take = [&count](std::vector<uint8_t> block) -> rt::Task<Result<void>> {
    count += block.size();
    co_return Result<void>{};
  };
  auto r = co_await stream_content(client, std::move(id), std::move(take));
  if (!r) co_return fail(r.error());
  co_return count;
}

// --- uploads -----------------------------------------------------------------------------------

Result<uint64_t> parse_upload_range(const std::optional<std::string>& value, uint64_t size) {
  // A probe reply without a Range header means that no byte has been kept, so the upload starts
  // from the front.
  if (!value) return uint64_t{0};
  std::string_view v = *value;
  const auto dash = v.rfind('-');
  // Takes what follows the last dash: in "bytes=0-262143" that is 262143, the last byte held, so
  // the upload goes on at 262144.
  std::string_view last = dash == std::string_view::npos ? v : v.substr(dash + 1);
  auto n = plus_decimal_value(last);
  // The largest value is refused because adding one would wrap around to 0 and restart the upload
  // silently.
  if (!n || *n == std::numeric_limits<uint64_t>::max())
    return fail("unparseable Range header on the status probe: " + *value);
  // A count equal to the size is accepted, as all bytes may have arrived.
  if (*n + 1 > size)
    return fail("the status probe reports " + std::to_string(*n + 1) + " bytes received of a " + std::to_string(size) +
                "-byte file: " + *value);
  return *n + 1;
}

// Opens an upload session and returns its address, to which the content is then sent. With an
// existing id the file gets new content and keeps its id; without one a new file is created under
// the parent.
rt::Task<Result<std::string>> drive_start_resumable(const DriveClient& client, std::optional<std::string> existing_id,
                                                   std::string parent_id, std::string name, uint64_t size) {
  std::string url, body;
  http::Method m;
  if (existing_id) {
    m = http::Method::Patch;
    url = client.upload_base() + "/" + *existing_id + "?uploadType=resumable";
    // An empty object leaves name and folder of the existing file as they are.
    body = "{}";
  } else {
    m = http::Method::Post;
    url = client.upload_base() + "?uploadType=resumable";
    nlohmann::ordered_json j;
    j["name"] = name;
    j["parents"] = {parent_id};
    body = j.dump();
  }
  const std::string len = std::to_string(size);
  auto build = [m, url, body, len] {
    return http::Request(m, url,
                         {{"Content-Type", "application/json; charset=UTF-8"},
                          {"X-Upload-Content-Type", "application/octet-stream"},
                          {"X-Upload-Content-Length", len}},
                         body);
  };
  auto r = co_await send_drive_request(client, "initiate resumable upload", std::chrono::milliseconds(60s), build);
  if (!r) co_return fail(r.error());
  if (auto s = drive_check_status(*r, "initiate resumable upload"); !s) co_return fail(s.error());
  auto loc = r->header("Location");
  // The address is used for later requests, so one that is empty or holds control or non-ASCII
  // characters is refused here.
  if (!loc || loc->empty() ||
      std::any_of(loc->begin(), loc->end(), [](char c) { return !(c == '\t' || (c >= 32 && c <= 126)); }))
    co_return fail("initiate resumable upload: no session URI");
  co_return std::string(*loc);
}

rt::Task<Result<ProbeResult>> probe_upload_session(const DriveClient& client, std::string session_uri, uint64_t size) {
  http::Request req(http::Method::Put, session_uri, {{"Content-Range", "bytes */" + std::to_string(size)}}, std::string());
  auto r = co_await rt::with_timeout(60s, client.http->send(std::move(req)), "request timed out");
  if (!r) co_return fail("upload status probe: " + r.error().text);
  // The upload was already complete, for example when just the final reply got lost, so there is
  // nothing left to send.
  if (r->status == 200 || r->status == 201) {
    auto meta = drive_response_meta(*r, "upload status probe");
    if (!meta) co_return fail(meta.error());
    co_return ProbeResult{std::move(*meta), size};
  }
  // In the resumable protocol 308 means that the upload is not complete yet, and Range tells what
  // has arrived.
  if (r->status == 308) {
    std::optional<std::string> range;
    // A header with unprintable characters is treated as absent, which gives offset 0.
    if (auto h = r->header("Range");
        h && std::all_of(h->begin(), h->end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
      range = std::string(*h);
    auto off = parse_upload_range(range, size);
    if (!off) co_return fail(off.error());
    co_return ProbeResult{std::nullopt, *off};
  }
  if (r->status == 404 || r->status == 410) co_return fail("the upload session expired — retry the upload");
  co_return fail("upload status probe: HTTP " + std::to_string(r->status) + " " + body_snippet(body_text(*r)));
}

// Empty files have their own way because a content range names a last byte, size - 1, which does
// not exist for size 0. An existing file gets an empty body; a new one is created from metadata
// alone. Both return the file's id.
rt::Task<Result<std::string>> drive_write_empty(const DriveClient& client, std::optional<FileMeta> existing,
                                               std::string parent_id, std::string name) {
  std::string label;
  BuildRequest build;
  if (existing) {
    label = "files.update (empty)";
    const std::string url = client.upload_base() + "/" + existing->id + "?uploadType=media&fields=id";
    // The zero length is stated outright, since here the empty body is the new content.
    build = [url] { return http::Request(http::Method::Patch, url, {{"Content-Length", "0"}}, std::string()); };
  } else {
    label = "files.create (empty)";
    const std::string url = client.api_base() + "/files?fields=id";
    nlohmann::ordered_json j;
    j["name"] = name;
    j["parents"] = {parent_id};
    const std::string body = j.dump();
    build = [url, body] { return http::Request(http::Method::Post, url, {{"Content-Type", "application/json"}}, body); };
  }
  auto r = co_await send_drive_request(client, label, std::chrono::milliseconds(60s), build);
  if (!r) co_return fail(r.error());
  co_return drive_response_id(*r, "empty upload");
}

namespace {

// Where an upload goes. When existing is set the upload replaces that file's content, otherwise it
// creates name under parent_id.
struct Target {
  std::string parent_id;
  std::string name;
  std::optional<FileMeta> existing;
};

// Creates missing folders on the way, so a failed upload may leave new empty folders in Drive. The
// path must already be trimmed.
rt::Task<Result<Target>> find_target(const DriveClient& client, const std::string& trimmed) {
  auto [parent, name] = split_path(trimmed);
  auto pid = co_await drive_folder_id(client, parent, true);
  if (!pid) co_return fail(pid.error());
  if (!*pid) co_return fail("could not create the destination folder");
  // Folders are left out, so a folder with the same name is not taken for the file to overwrite.
  auto existing = co_await drive_find_child(client, **pid, name, EntryKind::NotFolder);
  if (!existing) co_return fail(existing.error());
  co_return Target{**pid, name, std::move(*existing)};
}

// The chunks of a channel as a body the HTTP client reads on its own thread: each wait for the
// next chunk runs on the runtime while that thread waits for it.
class ChunkStream final : public http::BodySource {
 public:
  ChunkStream(rt::Receiver<DriveChunk> rx, std::shared_ptr<std::atomic<uint64_t>> moved, boost::asio::any_io_executor ex,
              uint64_t length)
      : rx_(std::move(rx)), moved_(std::move(moved)), ex_(std::move(ex)), length_(length) {}
  // Bytes still to send in this request, not the size of the file, since an attempt may start in
  // the middle.
  uint64_t size() const override { return length_; }
  // Serves reads from the current chunk and fetches the next one when the offset reaches its end.
  // With a chunk covering 0 to 99, offset 40 reads from it and offset 100 moves on; after that, 99
  // fails, because the old chunk is gone. The body can thus be read forward just once, and a
  // resend needs a new stream.
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset < chunk_start_ || offset > chunk_start_ + chunk_.size())
      return fail("the upload body cannot be sent again");
    if (offset == chunk_start_ + chunk_.size()) {
      auto next = next_chunk();
      if (!next) return fail(next.error());
      // The start moves by the old chunk's size, so this must come before the chunk is replaced.
      chunk_start_ += chunk_.size();
      chunk_ = std::move(*next);
      // Counts a chunk when the HTTP client asks for it, which is what upload_attempt takes as
      // movement.
      moved_->fetch_add(chunk_.size());
    }
    const size_t at = static_cast<size_t>(offset - chunk_start_);
    // May return less than was asked for at the end of a chunk; the next read then continues from
    // there.
    const size_t n = std::min(out.size(), chunk_.size() - at);
    std::memcpy(out.data(), chunk_.data() + at, n);
    return n;
  }

 private:
  // Blocks the calling thread until the runtime has delivered a chunk. It must not be called on a
  // runtime thread, which could end up waiting for work it should be doing itself.
  Result<std::vector<uint8_t>> next_chunk() {
    // Shared with the coroutine, so the promise stays valid however long that one runs.
    auto got = std::make_shared<std::promise<std::optional<DriveChunk>>>();
    auto fut = got->get_future();
    // Receiver and promise are parameters and not captures: parameters live in the coroutine's own
    // frame, while captures would go away with the lambda.
    auto wait = [](rt::Receiver<DriveChunk> rx, std::shared_ptr<std::promise<std::optional<DriveChunk>>> p) -> rt::Task<void> {
      p->set_value(co_await rx.recv());
    };
    boost::asio::co_spawn(ex_, wait(rx_, got), boost::asio::detached);
    std::optional<DriveChunk> item;
    try {
      // If the coroutine is destroyed before it sets a value, the promise breaks and get throws,
      // which ends the wait instead of leaving it hanging.
      item = fut.get();
    } catch (const std::future_error&) {
      return fail("the upload was stopped");  // the runtime went away meanwhile
    }
    // Three cases in order: the channel closed before the body was complete, the reader reported
    // an error, or it sent no data. An empty chunk is refused because read_at could not move
    // forward with it.
    if (!item) return fail(ErrorKind::UnexpectedEof, "the file reader ended early");
    if (!*item) return fail(item->error());
    if (item->value().empty()) return fail(ErrorKind::UnexpectedEof, "the file reader sent an empty chunk");
    return std::move(item->value());
  }

  rt::Receiver<DriveChunk> rx_;
  std::shared_ptr<std::atomic<uint64_t>> moved_;
  boost::asio::any_io_executor ex_;
  uint64_t length_;
  // Position of the current chunk within this request's body, which starts at 0 even when the file
  // offset does not.
  uint64_t chunk_start_ = 0;
  std::vector<uint8_t> chunk_;
};

// One content request from `offset`, ticking progress while it runs; a request that moves no
// byte for the stall limit is dropped.
rt::Task<Result<FileMeta>> upload_attempt(const DriveClient& client, const std::string& local_path,
                                          const std::string& session, uint64_t offset, uint64_t size,
                                          const Progress& progress) {
  // Starts at zero for each attempt; the attempt's offset is added when progress is worked out.
  auto moved = std::make_shared<std::atomic<uint64_t>>(0);
  auto ex = co_await boost::asio::this_coro::executor;
  // The channel holds a limited number of chunks, so the file reader waits for the network instead
  // of loading the file into memory.
  auto [chunks_tx, chunks_rx] = rt::channel<DriveChunk>(kUploadChunksWaiting);
  // Not awaited: it ends at its next send once the request is dropped.
  rt::spawn(ex, drive_chunk_reader(local_path, offset, size - offset, std::move(chunks_tx))).detach();
  // With 1000 bytes in all and an offset of 256, the header is "bytes 256-999/1000" and the body
  // is 744 bytes long.
  http::Request req(http::Method::Put, session,
                    {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                           std::to_string(size)}});
  req.body_source = drive_body_stream(std::move(chunks_rx), moved, ex, size - offset);
  // Room for one item is enough, as the sending task delivers a single result and does not wait.
  auto [tx, rx] = rt::channel<Result<http::Response>>(1);
  auto sending = [](std::shared_ptr<http::Client> http, http::Request r, rt::Sender<Result<http::Response>> out)
      -> rt::Task<void> { out.try_send(co_await http->send(std::move(r))); };
  // Runs apart from the loop, so that progress and the stall check go on while the request is
  // under way.
  auto handle = rt::spawn(ex, sending(client.http, std::move(req), tx));
  uint64_t last_seen = offset;
  auto last_change = rt::Clock::now();
  for (;;) {
    auto got = co_await rt::select_timeout(client.timings.tick, rx.recv());
    if (got) {
      if (!*got) co_return fail("upload stream: the request ended without a reply");
      Result<http::Response> r = std::move(**got);
      if (!r) co_return fail("upload stream: " + r.error().text);
      if (r->status == 200 || r->status == 201) co_return drive_response_meta(*r, "upload finish");
      co_return fail("upload stream: HTTP " + std::to_string(r->status) + " " + body_snippet(body_text(*r)));
    }
    // Bytes of earlier attempts are included, so progress covers the file and not just this
    // request.
    const uint64_t value = std::min(size, offset + moved->load());
    progress(value, size);
    if (value != last_seen) {
      last_seen = value;
      last_change = rt::Clock::now();
    } else if (rt::Clock::now() - last_change >= client.timings.stall) {
      // The request is aborted before the error is returned, so the next attempt does not compete
      // with it in the same session.
      handle.abort();
      co_return fail("upload stalled (no bytes moved for 2 minutes)");
    }
  }
}

}  // namespace

// Reads the file piece by piece from offset and sends the pieces in order. Errors travel through
// the channel as items, so the consumer sees the cause and not just an early end. It stops when
// the receiver has gone, after an error, or when remaining reaches zero.
rt::Task<void> drive_chunk_reader(std::string local_path, uint64_t offset, uint64_t remaining, rt::Sender<DriveChunk> tx) {
  auto open = [local_path] { return platform::File::open_read(local_path, platform::FollowLinks::Yes); };
  auto opened = co_await rt::spawn_blocking(std::move(open));
  if (!opened) {
    (void)co_await tx.send(fail("open " + local_path + ": " + opened.error().message()));
    co_return;
  }
  auto file = std::make_shared<const platform::File>(std::move(*opened));
  while (remaining > 0) {
    // Copied for the job on the blocking pool, so it reads its own values and not the loop's.
    const uint64_t at = offset;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kBodyPiece));
    auto read = [file, at, n]() -> DriveChunk {
      std::vector<uint8_t> buf(n);
      // A read may return less than asked, so it is repeated until the piece is full.
      for (size_t got = 0; got < n;) {
        auto r = file->read_at(at + got, std::span(buf).subspan(got));
        if (!r) return fail(r.error());
        // The length was announced in advance, so a file that became shorter has to fail rather
        // than send fewer bytes.
        if (*r == 0) return fail(ErrorKind::UnexpectedEof, "file shrank while uploading");
        got += *r;
      }
      return buf;
    };
    DriveChunk chunk = co_await rt::spawn_blocking(std::move(read));
    const bool failed = !chunk;
    // The chunk is sent even when it is an error, and just then does the reader stop. The flag was
    // taken before the move for that reason.
    if (!co_await tx.send(std::move(chunk)) || failed) co_return;
    offset += n;
    remaining -= n;
  }
}

// Hands out the stream as a plain body source, which keeps its class private to this namespace.
std::shared_ptr<http::BodySource> drive_body_stream(rt::Receiver<DriveChunk> rx, std::shared_ptr<std::atomic<uint64_t>> moved,
                                                    boost::asio::any_io_executor ex, uint64_t length) {
  return std::make_shared<ChunkStream>(std::move(rx), std::move(moved), std::move(ex), length);
}

// Finds or creates the target, opens one session and sends the content in up to five attempts.
// After a failed attempt the session is asked what it already holds, and the next one sends just
// the rest.
rt::Task<Result<void>> drive_upload_file(const DriveClient& client, std::string local_path, std::string drive_path,
                                         Progress progress) {
  std::error_code ec;
  // The size is taken once and used for the session, the ranges and the progress, so the file
  // should not change during the upload.
  const uint64_t size = fs::file_size(local_path, ec);
  if (ec) co_return fail("open " + local_path + ": " + ec.message());
  progress(0, size);
  const std::string trimmed = trim_drive_path(drive_path);
  auto target = co_await find_target(client, trimmed);
  if (!target) co_return fail(target.error());
  if (size == 0) {
    auto id = co_await drive_write_empty(client, target->existing, target->parent_id, target->name);
    if (!id) co_return fail(id.error());
    // The cache gets the new id under the trimmed path, the form in which drive_resolve_path looks
    // it up.
    client.shared->paths.put(trimmed, *id, false);
    progress(0, 0);
    co_return Result<void>{};
  }
  std::optional<std::string> existing_id;
  if (target->existing) existing_id = target->existing->id;
  auto session = co_await drive_start_resumable(client, existing_id, target->parent_id, target->name, size);
  if (!session) co_return fail(session.error());

  uint64_t offset = 0;
  unsigned retries = 0;
  for (;;) {
    Result<FileMeta> attempt = co_await upload_attempt(client, local_path, *session, offset, size, progress);
    if (!attempt) {
      // With four retries used up, the fifth failure is final, and the caller gets that attempt's
      // own error.
      if (retries == 4) co_return fail(attempt.error());
      ++retries;
      // The wait doubles: 2, 4, 8 and then 16 units.
      co_await rt::sleep_for(client.timings.upload_wait_unit * (1u << retries));
      auto probe = co_await probe_upload_session(client, *session, size);
      if (!probe) co_return fail(probe.error());
      // The failed attempt did complete on Drive's side, so its metadata stands in for the missing
      // reply and the loop ends as after a success.
      if (probe->finished) {
        attempt = std::move(*probe->finished);
      } else {
        // Goes on from what Drive says it holds, which may be less than this side has sent.
        offset = probe->offset;
        if (offset > 0) progress(offset, size);
        continue;
      }
    }
    progress(size, size);
    client.shared->paths.put(trimmed, attempt->id, false);
    co_return Result<void>{};
  }
}

namespace {

// A shared buffer handed out at most one piece at a time.
class PiecedBody final : public http::BodySource {
 public:
  explicit PiecedBody(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_->size(); }
  // Unlike ChunkStream, this body can be read from an earlier offset again, because the whole
  // buffer stays in memory. An offset at or past the end is an error and not a read of zero bytes.
  Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes_->size()) return fail(ErrorKind::UnexpectedEof, "read past the buffer");
    // Reads stop at multiples of the piece size: from 10 bytes into the second piece, a read gives
    // at most a piece less those 10 bytes.
    const uint64_t piece_end = std::min<uint64_t>((offset / kBodyPiece + 1) * kBodyPiece, bytes_->size());
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), piece_end - offset));
    std::memcpy(out.data(), bytes_->data() + offset, n);
    return n;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace

// Shares the buffer without copying it; the returned body keeps it alive.
std::shared_ptr<http::BodySource> drive_buffer_body(std::shared_ptr<const std::string> bytes) {
  return std::make_shared<PiecedBody>(std::move(bytes));
}

// Uploads a buffer with a single content request. There is no probe and no second attempt, so a
// failure after the session was opened goes straight to the caller. Returns the file's id.
rt::Task<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string drive_path, std::string bytes) {
  const std::string trimmed = trim_drive_path(drive_path);
  auto target = co_await find_target(client, trimmed);
  if (!target) co_return fail(target.error());
  // Handled before the range header below, whose last byte would wrap around for a length of 0.
  if (bytes.empty()) co_return co_await drive_write_empty(client, target->existing, target->parent_id, target->name);
  const uint64_t len = bytes.size();
  std::optional<std::string> existing_id;
  if (target->existing) existing_id = target->existing->id;
  auto session = co_await drive_start_resumable(client, existing_id, target->parent_id, target->name, len);
  if (!session) co_return fail(session.error());
  http::Request req(http::Method::Put, *session,
                    {{"Content-Range", "bytes 0-" + std::to_string(len - 1) + "/" + std::to_string(len)}});
  // The buffer is moved away here, which is why its length was taken beforehand.
  req.body_source = drive_buffer_body(std::make_shared<const std::string>(std::move(bytes)));
  // One limit for the whole request, in place of the stall check that drive_upload_file uses.
  auto r = co_await rt::select_timeout(600s, client.http->send(std::move(req)));
  if (!r) co_return fail("probe upload timed out");
  if (!*r) co_return fail("probe upload: " + r->error().text);
  if ((*r)->status != 200 && (*r)->status != 201)
    co_return fail("probe upload: HTTP " + std::to_string((*r)->status) + " " + body_snippet(body_text(**r)));
  auto meta = drive_response_meta(**r, "probe upload");
  if (!meta) co_return fail(meta.error());
  client.shared->paths.put(trimmed, meta->id, false);
  co_return meta->id;
}

}  // namespace vorna::storage::gdrive
