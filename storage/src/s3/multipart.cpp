/*
 * Uploads a local file to S3, in a single PUT up to kPartSize bytes and otherwise as a multipart
 * upload that can resume. A journal file ties the upload id to the file's size, part size and
 * modification time; with a matching journal the server is asked which parts it holds and just the
 * others are sent. Each part runs as its own task and reports through a channel to the one
 * coroutine that keeps the byte count, the completed list and the progress calls. A failed part
 * leaves the journal in place for the next call.
 */
#include "vorna/storage/s3/multipart.hpp"


#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vorna/base/text.hpp"
#include "vorna/core/download.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/http/text.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/object_store.hpp"
#include "vorna/storage/s3/sign.hpp"

namespace vorna::storage::s3 {

namespace fs = std::filesystem;

// Gives one client per local address, in the given order, or a single unbound client when there
// are none. A successful result therefore has at least one element, which s3_upload_multipart
// relies on when it takes front(). One address that fails makes the whole call fail.
Result<std::vector<http::Client>> bound_clients(const std::vector<std::string>& addresses) {
  std::vector<http::Client> out;
  if (addresses.empty()) {
    auto c = http::Client::create(storage_http_options());
    if (!c) return fail(c.error());
    out.push_back(std::move(*c));
    return out;
  }
  for (const auto& a : addresses) {
    http::ClientOptions o = storage_http_options();
    o.local_address = a;
    auto c = http::Client::create(o);
    if (!c) return fail("build client bound to " + a + ": " + c.error().message());
    out.push_back(std::move(*c));
  }
  return out;
}

// The name is a hash of profile id and key, so the same upload finds its journal again, and
// slashes in the key cannot create subfolders. Without a path the upload still runs, but cannot be
// resumed.
std::optional<fs::path> journal_path(const Profile& p, std::string_view key) {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  const fs::path folder = *dir / "s3_multipart";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder / (payload_sha256_hex(p.id + "|" + std::string(key)) + ".json");
}

std::string journal_json(const MpJournal& j) {
  nlohmann::ordered_json o;
  o["v"] = j.v;
  o["endpoint"] = j.endpoint;
  o["bucket"] = j.bucket;
  o["key"] = j.key;
  o["upload_id"] = j.upload_id;
  o["size"] = j.size;
  o["part_size"] = j.part_size;
  o["mtime_ns"] = j.mtime_ns;
  return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<MpJournal> parse_journal(std::string_view text) {
  // With exceptions turned off, broken text gives a discarded value, which is_object() rejects.
  auto o = nlohmann::json::parse(text, nullptr, false);
  if (!o.is_object()) return std::nullopt;
  auto str = [&](const char* k, std::string& out) {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, uint64_t& out) {
    auto it = o.find(k);
    // The parser stores non-negative integers as unsigned, so 5 passes while -5 and 5.0 are
    // refused.
    if (it == o.end() || !it->is_number_unsigned()) return false;
    out = it->get<uint64_t>();
    return true;
  };
  MpJournal j;
  uint64_t v = 0;
  // The range of v is checked here because it is narrowed to 32 bits below. One missing or
  // mistyped field discards the whole journal.
  if (!num("v", v) || v > UINT32_MAX || !str("endpoint", j.endpoint) || !str("bucket", j.bucket) ||
      !str("key", j.key) || !str("upload_id", j.upload_id) || !num("size", j.size) ||
      !num("part_size", j.part_size) || !num("mtime_ns", j.mtime_ns))
    return std::nullopt;
  j.v = static_cast<uint32_t>(v);
  return j;
}

// A missing, unreadable or malformed journal gives the same empty result, and the caller then
// starts a new upload.
std::optional<MpJournal> load_journal(const fs::path& path) {
  auto bytes = core::read_profile_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  return parse_journal(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
}

Result<void> write_journal(const fs::path& path, const MpJournal& j) {
  auto r = core::seal_file(path, journal_json(j));
  if (!r) return fail("write journal: " + r.error().text());
  return {};
}

void delete_journal(const fs::path& path) {
  // The error code overload keeps a failed removal from throwing; a file that is already gone is
  // no error either.
  std::error_code ec;
  fs::remove(path, ec);
}

Result<std::string> read_part(const fs::path& path, uint64_t offset, uint64_t length) {
  auto file = platform::File::open_read(path, platform::FollowLinks::Yes);
  if (!file) return fail(file.error().text);
  std::string buf(length, '\0');
  auto got = file->read_at(offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), length));
  if (!got) return fail(got.error().text);
  // All or nothing: if 100 bytes are asked for and 70 come back, the call fails instead of
  // returning a short buffer.
  if (*got != length) return fail(ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  return buf;
}

// Returns the raw text between the first opening tag and the next closing tag. For
// "<ETag>x</ETag>" the opening tag is 6 long and the closing one starts at 7, so one character is
// taken. Tags with attributes do not match, and entities such as &quot; stay encoded.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(a + open.size(), b - a - open.size()));
}

// The result is at least 1, so the upload loop can move on. With parallel 8 and a budget of three
// parts it is 3; with a budget smaller than one part it is 1. A missing or zero budget sets no
// cap.
unsigned parts_in_flight(unsigned parallel, std::optional<uint64_t> budget) {
  uint64_t l = std::max(parallel, 1u);
  if (budget && *budget != 0) l = std::min<uint64_t>(l, std::max<uint64_t>(*budget / kPartSize, 1));
  return static_cast<unsigned>(l);
}

// Gives 0 when the file cannot be examined or its time lies before the epoch. Otherwise 2 seconds
// and 5 nanoseconds become 2000000005.
uint64_t file_mtime_ns(const fs::path& path) {
  auto info = platform::file_info(path, platform::FollowLinks::Yes);
  if (!info || info->modified.sec < 0) return 0;
  return static_cast<uint64_t>(info->modified.sec) * 1000000000ull + static_cast<uint64_t>(info->modified.nsec);
}

namespace {

std::optional<uint64_t> part_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Nineteen digits stay below the 64-bit maximum of about 1.8e19, so the sum below cannot
  // overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The position moves past the inserted text, so a replacement that contains the searched text is
  // not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

bool printable_etag(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// The parts the server holds for an upload; an error when any listing request fails.
rt::Task<Result<std::map<uint64_t, std::string>>> list_uploaded_parts(const http::Client& client, const Profile& p,
                                                                      std::string secret, std::string key,
                                                                      std::string upload_id) {
  std::map<uint64_t, std::string> done;
  // Holds the place where the next page of the listing starts; the first request goes out without
  // it.
  std::optional<std::string> marker;
  for (;;) {
    QueryPairs q{{"uploadId", upload_id}};
    if (marker) q.emplace_back("part-number-marker", *marker);
    auto r = co_await s3_request(client, p, secret, http::Method::Get, key, std::move(q),
                                 std::string(kEmptyBodySha256));
    if (!r) co_return fail(r.error());
    auto body = s3_check_status(*r, "list parts");
    if (!body) co_return fail(body.error());
    std::string_view rest = *body;
    for (;;) {
      // The closing bracket is part of the search, so "<PartNumber>" is not mistaken for the start
      // of a part. The 6 and 7 below are the lengths of "<Part>" and "</Part>".
      const size_t a = rest.find("<Part>");
      if (a == std::string_view::npos) break;
      const size_t b = rest.find("</Part>", a);
      if (b == std::string_view::npos) break;
      const std::string_view part = rest.substr(a + 6, b - a - 6);
      rest.remove_prefix(b + 7);
      auto num = xml_tag_text(part, "PartNumber");
      auto etag = xml_tag_text(part, "ETag");
      if (!num || !etag) continue;
      auto n = part_number(*num);
      if (!n) continue;
      // The quotes arrive as entities and are put back, since this ETag is later written into the
      // Complete request. A number listed twice keeps its last ETag.
      done[*n] = replace_all(*etag, "&quot;", "\"");
    }
    auto truncated = xml_tag_text(*body, "IsTruncated");
    auto next = xml_tag_text(*body, "NextPartNumberMarker");
    // Another page is fetched only with a marker to start from; without one the loop would ask for
    // the same page again.
    if (truncated != "true" || !next || next->empty()) break;
    marker = *next;
  }
  co_return done;
}

// What a part task reports when it ends: the part's number, with either its ETag or the error that
// stopped it.
struct PartDone {
  uint64_t number = 0;
  Result<std::string> etag;
};

// Parts count from 1, and k must lie within the file's parts or the subtraction wraps. For a file
// of 2.5 parts, part 3 gives min(3, 2.5) - 2, half a part.
uint64_t part_length(uint64_t k, uint64_t size) { return std::min(k * kPartSize, size) - (k - 1) * kPartSize; }

// Runs as a task of its own, so its arguments are copies that do not depend on the caller's loop.
// It sends one PartDone at each exit, success or failure, because the upload loop waits for a
// message to learn that a part has ended.
rt::Task<void> send_part(http::Client client, Profile p, std::string secret, fs::path local, std::string key,
                         std::string upload_id, uint64_t k, uint64_t size, rt::Sender<PartDone> out) {
  const uint64_t offset = (k - 1) * kPartSize, len = part_length(k, size);
  // The part is read from the file as it goes out, never held whole.
  auto open = [local]() -> Result<std::shared_ptr<const platform::File>> {
    auto f = platform::File::open_read(local, platform::FollowLinks::Yes);
    if (!f) return fail(f.error());
    return std::make_shared<const platform::File>(std::move(*f));
  };
  Result<std::shared_ptr<const platform::File>> file = fail("read task: not run");
  // co_await is not allowed inside a catch handler, so the text is carried out of it and sent
  // afterwards.
  std::optional<std::string> task_error;
  try {
    file = co_await rt::spawn_blocking(std::move(open));
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (task_error) {
    PartDone d{k, fail("read task: " + *task_error)};
    co_await out.send(std::move(d));
    co_return;
  }
  if (!file) {
    PartDone d{k, fail("read part " + std::to_string(k) + ": " + file.error().message())};
    co_await out.send(std::move(d));
    co_return;
  }
  QueryPairs q{{"partNumber", std::to_string(k)}, {"uploadId", upload_id}};
  std::shared_ptr<http::BodySource> body = http::file_body(std::move(*file), offset, len);
  // The payload hash belongs in the headers, which go out before the body. Marking the payload as
  // unsigned avoids reading the part once just to hash it.
  auto r = co_await s3_request(client, p, secret, http::Method::Put, key, std::move(q), std::string(kUnsignedPayload),
                               std::move(body));
  if (!r) {
    PartDone d{k, fail(r.error())};
    co_await out.send(std::move(d));
    co_return;
  }
  if (r->status < 200 || r->status > 299) {
    const std::string body = r->body_error ? std::string() : server_words(r->body);
    PartDone d{k, fail("upload part " + std::to_string(k) + ": " + http::status_text(r->status) + " " + body)};
    co_await out.send(std::move(d));
    co_return;
  }
  std::string etag(r->header("etag").value_or(""));
  if (!printable_etag(etag)) etag.clear();
  PartDone d{k, std::move(etag)};
    co_await out.send(std::move(d));
}

}  // namespace

// counters[i] receives the bytes sent through client i, which follows the order of addresses.
// progress gets the bytes done and the total.
rt::Task<Result<void>> s3_upload_multipart(Profile profile, std::string secret, std::vector<std::string> addresses,
                                           Counters counters, fs::path local, std::string key, unsigned parallel,
                                           Progress progress) {
  auto clients = bound_clients(addresses);
  if (!clients) co_return fail(clients.error());
  const http::Client& first = clients->front();
  std::error_code ec;
  const uint64_t size = fs::file_size(local, ec);
  if (ec) co_return fail("open " + local.string() + ": " + ec.message());

  // An empty file takes this way too, so the multipart code below has at least two parts to deal
  // with.
  if (size <= kPartSize) {
    auto open = [local]() -> Result<std::shared_ptr<const platform::File>> {
      auto f = platform::File::open_read(local, platform::FollowLinks::Yes);
      if (!f) return fail(f.error());
      return std::make_shared<const platform::File>(std::move(*f));
    };
    auto file = co_await rt::spawn_blocking(std::move(open));
    if (!file) co_return fail("read " + local.string() + ": " + file.error().message());
    QueryPairs no_query;
    std::shared_ptr<http::BodySource> body = http::file_body(std::move(*file), 0, size);
    auto r = co_await s3_request(first, profile, secret, http::Method::Put, key, std::move(no_query), std::string(kUnsignedPayload),
                                 std::move(body));
    if (!r) co_return fail(r.error());
    auto ok = s3_check_status(*r, "upload");
    if (!ok) co_return fail(ok.error());
    if (!counters.empty()) counters[0]->fetch_add(size);
    if (progress) progress(size, size);
    co_return Result<void>{};
  }

  // Rounds up: two full parts and one more byte give 2 + 1 = 3.
  const uint64_t n = size / kPartSize + (size % kPartSize ? 1 : 0);
  const auto jpath = journal_path(profile, key);
  // Taken before any part is read, so a modification time that changes during the upload no longer
  // matches the journal on the next run.
  const uint64_t mtime = file_mtime_ns(local);
  std::map<uint64_t, std::string> done;
  std::string upload_id;
  if (jpath) {
    if (auto j = load_journal(*jpath)) {
      if (j->size == size && j->part_size == kPartSize && j->mtime_ns == mtime) {
        auto listed = co_await list_uploaded_parts(first, profile, secret, key, j->upload_id);
        if (listed) {
          upload_id = j->upload_id;
          // The journal ties the upload to this unchanged file: every part the store lists is
          // kept as it is (its ETag need not be an MD5 of the bytes, so none is read back).
          // Numbers outside the file's parts are left out of the bytes done and the Complete.
          for (auto& [k, etag] : *listed)
            if (k >= 1 && k <= n) done.emplace(k, std::move(etag));
        } else {
          // Whatever made the listing fail, the journal goes and upload_id stays empty, which
          // starts a new upload below.
          delete_journal(*jpath);
        }
      } else {
        (void)co_await s3_abort_multipart(first, profile, secret, key, j->upload_id);
        // The old parts belong to different content or a different split and cannot be mixed with
        // new ones. The result of the abort is ignored, since a new upload starts either way.
        delete_journal(*jpath);
      }
    }
  }
  if (upload_id.empty()) {
    done.clear();
    // The empty value is needed: canonical_query turns the pair into "uploads=", used alike in the
    // URL and the signature.
    QueryPairs q{{"uploads", ""}};
    auto r = co_await s3_request(first, profile, secret, http::Method::Post, key, std::move(q),
                                 std::string(kEmptyBodySha256));
    if (!r) co_return fail(r.error());
    auto body = s3_check_status(*r, "initiate multipart");
    if (!body) co_return fail(body.error());
    auto id = xml_tag_text(*body, "UploadId");
    if (!id) co_return fail("no UploadId in initiate response");
    upload_id = *id;
    if (jpath) {
      // Written before the first part goes out, so an interrupted upload can be found again. If
      // writing fails, only the chance to resume is lost.
      MpJournal j{1, profile.endpoint, profile.bucket, key, upload_id, size, kPartSize, mtime};
      (void)write_journal(*jpath, j);
    }
  }

  const unsigned limit = parts_in_flight(parallel, core::inflight_budget_bytes());
  uint64_t bytes_done = 0;
  for (const auto& [k, etag] : done) bytes_done += part_length(k, size);
  if (bytes_done != 0 && progress) progress(bytes_done, size);
  std::vector<std::pair<uint64_t, std::string>> completed(done.begin(), done.end());
  std::vector<uint64_t> todo;
  for (uint64_t k = 1; k <= n; ++k)
    if (!done.count(k)) todo.push_back(k);

  const size_t c = clients->size();
  auto ex = co_await boost::asio::this_coro::executor;
  // Each task holds its own copy of the sender. With no bound on the channel, a finished part need
  // not wait for room in it.
  auto [tx, rx] = rt::unbounded_channel<PartDone>();
  std::map<uint64_t, rt::JoinHandle<void>> running;  // dropping a handle aborts its part
  size_t next = 0;
  // Keeps up to limit parts running and starts another as each one ends; it is done when nothing
  // is left to start and nothing is running.
  while (next < todo.size() || !running.empty()) {
    while (next < todo.size() && running.size() < limit) {
      const uint64_t k = todo[next++];
      // Parts go round the clients in turn: with three clients, part 5 uses index (5 - 1) % 3 = 1.
      // The same formula picks the counter below.
      auto t = send_part((*clients)[(k - 1) % c], profile, secret, local, key, upload_id, k, size, tx);
      running.emplace(k, rt::spawn(ex, std::move(t)));
    }
    auto got = co_await rx.recv();
    if (!got) co_return fail("upload parts: the part tasks ended");
    running.erase(got->number);
    // The first failure ends the upload. Returning drops the handles in running, which stops the
    // other parts, while the journal stays so that parts already stored need not be sent again.
    if (!got->etag) co_return fail(got->etag.error());
    const uint64_t k = got->number, len = part_length(k, size);
    bytes_done += len;
    if ((k - 1) % c < counters.size()) counters[(k - 1) % c]->fetch_add(len);
    completed.emplace_back(k, std::move(*got->etag));
    if (progress) progress(bytes_done, size);
  }

  // Parts finish in any order, but S3 wants them in ascending number in the Complete request.
  std::sort(completed.begin(), completed.end());
  std::string xml = "<CompleteMultipartUpload>";
  for (const auto& [k, etag] : completed)
    xml += "<Part><PartNumber>" + std::to_string(k) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
  xml += "</CompleteMultipartUpload>";
  // Computed before xml is moved into the request, over exactly the bytes that are sent.
  const std::string hash = payload_sha256_hex(xml);
  QueryPairs q{{"uploadId", upload_id}};
  auto r = co_await s3_request(first, profile, secret, http::Method::Post, key, std::move(q), hash, std::nullopt,
                               std::move(xml));
  if (!r) co_return fail(r.error());
  auto body = s3_check_status(*r, "complete multipart");
  if (!body) co_return fail(body.error());
  // S3 can answer a Complete request with status 200 and still report an error in the body, so the
  // status check alone is not enough.
  if (body->find("<Error>") != std::string::npos) {
    (void)co_await s3_abort_multipart(first, profile, secret, key, upload_id);
    if (jpath) delete_journal(*jpath);
    co_return fail("complete multipart error: " + server_words(*body));
  }
  // Only now is the journal no longer needed; removing it earlier would lose the upload id if the
  // Complete request failed.
  if (jpath) delete_journal(*jpath);
  if (progress) progress(size, size);
  co_return Result<void>{};
}

}  // namespace vorna::storage::s3
