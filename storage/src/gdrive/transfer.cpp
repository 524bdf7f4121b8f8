// Drive downloads (streamed, or ordered parallel ranges) and resumable uploads with probes.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "vorna/base/text.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string content_url(const DriveClient& c, const std::string& id) { return c.api_base() + "/files/" + id + "?alt=media"; }

std::string body_text(const http::Response& r) { return r.body_error ? std::string() : utf8::lossy(r.body); }

std::string os_error() { return std::strerror(errno); }

// Splits a trimmed Drive path into parent path and name.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// --- downloads ---------------------------------------------------------------------------------

rt::Task<Result<std::string>> drive_download_range(const DriveClient& client, std::string id, uint64_t start,
                                                   uint64_t end, std::shared_ptr<std::atomic<uint64_t>> received) {
  const std::string url = content_url(client, id);
  const std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1);
  auto build = [url, range] { return http::Request(http::Method::Get, url, {{"Range", range}}); };
  auto r = co_await send_drive_request(client, "ranged download", std::nullopt, build);
  if (!r) co_return fail(r.error());
  if (r->status != 206 && r->status != 200)
    co_return fail("ranged download: HTTP " + std::to_string(r->status) + " " + body_snippet(body_text(*r)));
  const uint64_t expected = end - start;
  received->fetch_add(r->body.size());
  if (r->body.size() > expected) co_return fail("Drive ignored the byte range — retry with Parallel = 1");
  if (r->body_error) co_return fail("ranged download: " + *r->body_error);
  if (r->body.size() != expected)
    co_return fail("ranged download: got " + std::to_string(r->body.size()) + " bytes of the " + std::to_string(expected) +
                   " requested");
  co_return std::move(r->body);
}

namespace {

struct RangeDone {
  size_t index;
  Result<std::string> bytes;
};

rt::Task<void> fetch_range(DriveClient client, std::string id, uint64_t start, uint64_t end,
                           std::shared_ptr<std::atomic<uint64_t>> received, size_t index, rt::Sender<RangeDone> out) {
  auto r = co_await drive_download_range(client, std::move(id), start, end, std::move(received));
  out.try_send(RangeDone{index, std::move(r)});
}

rt::Task<Result<void>> parallel_download(const DriveClient& client, const std::string& id, uint64_t size,
                                         std::ofstream& file, const std::string& local, const Progress& progress,
                                         unsigned parallelism) {
  const size_t count = static_cast<size_t>((size + kRangeSize - 1) / kRangeSize);
  auto received = std::make_shared<std::atomic<uint64_t>>(0);
  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<RangeDone>();
  std::vector<rt::JoinHandle<void>> readers;
  std::map<size_t, std::string> waiting;
  size_t next_start = 0, next_write = 0;
  uint64_t last_reported = 0;
  auto last_change = rt::Clock::now();
  auto abort_all = [&] {
    for (auto& h : readers) h.abort();
  };
  while (next_write < count) {
    // A slot is held from the start of a range until it has been written.
    while (next_start < count && next_start - next_write < parallelism) {
      const uint64_t a = next_start * kRangeSize, b = std::min<uint64_t>(a + kRangeSize, size);
      readers.push_back(rt::spawn(ex, fetch_range(client, id, a, b, received, next_start, tx)));
      ++next_start;
    }
    if (auto it = waiting.find(next_write); it != waiting.end()) {
      file.write(it->second.data(), static_cast<std::streamsize>(it->second.size()));
      if (!file) {
        abort_all();
        co_return fail("write " + local + ": " + os_error());
      }
      waiting.erase(it);
      ++next_write;
      continue;
    }
    auto got = co_await rt::select_timeout(client.timings.tick, rx.recv());
    if (got && *got) {
      RangeDone d = std::move(**got);
      if (!d.bytes) {
        abort_all();
        co_return fail(d.bytes.error());
      }
      waiting.emplace(d.index, std::move(*d.bytes));
      continue;
    }
    const uint64_t p = std::min<uint64_t>(received->load(), size);
    progress(p, size);
    if (p != last_reported) {
      last_reported = p;
      last_change = rt::Clock::now();
    } else if (rt::Clock::now() - last_change >= client.timings.stall) {
      abort_all();
      co_return fail("download stalled (no bytes for 2 minutes)");
    }
  }
  co_return Result<void>{};
}

}  // namespace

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
  if (!size)
    co_return fail("this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself");
  progress(0, *size);
  DownloadFacts facts{*size, std::nullopt, meta->md5};

  const fs::path local(local_path);
  if (local.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) co_return fail("create " + local.parent_path().string() + ": " + ec.message());
  }
  std::ofstream file(local, std::ios::binary | std::ios::trunc);
  if (!file) co_return fail("create " + local_path + ": " + os_error());

  if (*size > kRangeSize && parallelism >= 2) {
    auto done = co_await parallel_download(client, **id, *size, file, local_path, progress, parallelism);
    if (!done) co_return fail(done.error());
    file.flush();
    if (!file) co_return fail("flush " + local_path + ": " + os_error());
    progress(*size, *size);
    co_return facts;
  }

  // Streamed: the HTTP client hands the body over whole, under the stall limit.
  const std::string url = content_url(client, **id);
  auto build_content = [url] { return http::Request(http::Method::Get, url); };
  auto got = co_await rt::select_timeout(client.timings.stall,
                                         send_drive_request(client, "download", std::nullopt, build_content));
  if (!got) co_return fail("download stalled waiting for Drive's response");
  if (!*got) co_return fail(got->error());
  http::Response& reply = **got;
  if (reply.status < 200 || reply.status > 299) co_return fail(drive_check_status(reply, "download").error());
  if (reply.body_error) co_return fail("download: " + *reply.body_error);
  file.write(reply.body.data(), static_cast<std::streamsize>(reply.body.size()));
  if (!file) co_return fail("write " + local_path + ": " + os_error());
  if (!reply.body.empty()) progress(reply.body.size(), *size);
  file.flush();
  if (!file) co_return fail("flush " + local_path + ": " + os_error());
  co_return facts;
}

// --- uploads -----------------------------------------------------------------------------------

Result<uint64_t> parse_upload_range(const std::optional<std::string>& value, uint64_t size) {
  if (!value) return uint64_t{0};
  std::string_view v = *value;
  const auto dash = v.rfind('-');
  std::string_view last = dash == std::string_view::npos ? v : v.substr(dash + 1);
  if (!last.empty() && last[0] == '+') last.remove_prefix(1);
  auto n = file_meta_size(FileMeta{.size = std::string(last)});
  if (last.empty() || !n || *n == std::numeric_limits<uint64_t>::max())
    return fail("unparseable Range header on the status probe: " + *value);
  if (*n + 1 > size)
    return fail("the status probe reports " + std::to_string(*n + 1) + " bytes received of a " + std::to_string(size) +
                "-byte file: " + *value);
  return *n + 1;
}

rt::Task<Result<std::string>> drive_start_resumable(const DriveClient& client, std::optional<std::string> existing_id,
                                                   std::string parent_id, std::string name, uint64_t size) {
  std::string url, body;
  http::Method m;
  if (existing_id) {
    m = http::Method::Patch;
    url = client.upload_base() + "/" + *existing_id + "?uploadType=resumable";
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
  if (!loc || loc->empty() ||
      std::any_of(loc->begin(), loc->end(), [](char c) { return !(c == '\t' || (c >= 32 && c <= 126)); }))
    co_return fail("initiate resumable upload: no session URI");
  co_return std::string(*loc);
}

rt::Task<Result<ProbeResult>> probe_upload_session(const DriveClient& client, std::string session_uri, uint64_t size) {
  http::Request req(http::Method::Put, session_uri, {{"Content-Range", "bytes */" + std::to_string(size)}}, std::string());
  auto r = co_await rt::with_timeout(60s, client.http->send(std::move(req)), "request timed out");
  if (!r) co_return fail("upload status probe: " + r.error().text);
  if (r->status == 200 || r->status == 201) {
    auto meta = drive_response_meta(*r, "upload status probe");
    if (!meta) co_return fail(meta.error());
    co_return ProbeResult{std::move(*meta), size};
  }
  if (r->status == 308) {
    std::optional<std::string> range;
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

namespace {

struct Target {
  std::string parent_id;
  std::string name;
  std::optional<FileMeta> existing;
};

rt::Task<Result<Target>> find_target(const DriveClient& client, const std::string& trimmed) {
  auto [parent, name] = split_path(trimmed);
  auto pid = co_await drive_folder_id(client, parent, true);
  if (!pid) co_return fail(pid.error());
  if (!*pid) co_return fail("could not create the destination folder");
  auto existing = co_await drive_find_child(client, **pid, name, EntryKind::NotFolder);
  if (!existing) co_return fail(existing.error());
  co_return Target{**pid, name, std::move(*existing)};
}

rt::Task<Result<std::string>> write_empty(const DriveClient& client, const Target& t) {
  std::string label;
  BuildRequest build;
  if (t.existing) {
    label = "files.update (empty)";
    const std::string url = client.upload_base() + "/" + t.existing->id + "?uploadType=media&fields=id";
    build = [url] { return http::Request(http::Method::Patch, url, {{"Content-Length", "0"}}, std::string()); };
  } else {
    label = "files.create (empty)";
    const std::string url = client.api_base() + "/files?fields=id";
    nlohmann::ordered_json j;
    j["name"] = t.name;
    j["parents"] = {t.parent_id};
    const std::string body = j.dump();
    build = [url, body] { return http::Request(http::Method::Post, url, {{"Content-Type", "application/json"}}, body); };
  }
  auto r = co_await send_drive_request(client, label, std::chrono::milliseconds(60s), build);
  if (!r) co_return fail(r.error());
  co_return drive_response_id(*r, "empty upload");
}

// The file's bytes from the offset on; the HTTP client takes request bodies whole.
Result<std::string> read_tail(const std::string& path, uint64_t offset, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + os_error());
  in.seekg(static_cast<std::streamoff>(offset));
  std::string buf(size - offset, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (static_cast<uint64_t>(in.gcount()) != buf.size()) return fail("file shrank while uploading");
  return buf;
}

}  // namespace

rt::Task<Result<void>> drive_upload_file(const DriveClient& client, std::string local_path, std::string drive_path,
                                         Progress progress) {
  std::error_code ec;
  const uint64_t size = fs::file_size(local_path, ec);
  if (ec) co_return fail("open " + local_path + ": " + ec.message());
  progress(0, size);
  const std::string trimmed = trim_drive_path(drive_path);
  auto target = co_await find_target(client, trimmed);
  if (!target) co_return fail(target.error());
  if (size == 0) {
    auto id = co_await write_empty(client, *target);
    if (!id) co_return fail(id.error());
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
    Result<FileMeta> attempt = fail("upload stream: not sent");
    auto body = read_tail(local_path, offset, size);
    if (!body) {
      attempt = fail("upload stream: " + body.error().text);
    } else {
      http::Request req(http::Method::Put, *session,
                        {{"Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(size - 1) + "/" +
                                               std::to_string(size)}},
                        std::move(*body));
      auto r = co_await client.http->send(std::move(req));
      if (!r)
        attempt = fail("upload stream: " + r.error().text);
      else if (r->status == 200 || r->status == 201)
        attempt = drive_response_meta(*r, "upload finish");
      else
        attempt = fail("upload stream: HTTP " + std::to_string(r->status) + " " + body_snippet(body_text(*r)));
    }
    if (!attempt) {
      if (retries == 4) co_return fail(attempt.error());
      ++retries;
      co_await rt::sleep_for(client.timings.upload_wait_unit * (1u << retries));
      auto probe = co_await probe_upload_session(client, *session, size);
      if (!probe) co_return fail(probe.error());
      if (probe->finished) {
        attempt = std::move(*probe->finished);
      } else {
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

rt::Task<Result<std::string>> drive_upload_bytes(const DriveClient& client, std::string drive_path, std::string bytes) {
  const std::string trimmed = trim_drive_path(drive_path);
  auto target = co_await find_target(client, trimmed);
  if (!target) co_return fail(target.error());
  if (bytes.empty()) co_return co_await write_empty(client, *target);
  const uint64_t len = bytes.size();
  std::optional<std::string> existing_id;
  if (target->existing) existing_id = target->existing->id;
  auto session = co_await drive_start_resumable(client, existing_id, target->parent_id, target->name, len);
  if (!session) co_return fail(session.error());
  http::Request req(http::Method::Put, *session,
                    {{"Content-Range", "bytes 0-" + std::to_string(len - 1) + "/" + std::to_string(len)}}, std::move(bytes));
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
