// The S3 flavour of the object-store client, on our own signed requests.
#include <algorithm>
#include <map>

#include "vorna/rt/channel.hpp"

#include "vorna/base/text.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/object_store.hpp"
#include "../part_writer.hpp"
#include "../piped_get.hpp"
#include "xml.hpp"

namespace vorna::storage {
namespace {

using s3::QueryPairs;
using xml::element;
using xml::elements;
using xml::xml_unescape;

// Strips one pair of surrounding double quotes, so `"abc"` becomes abc, while a weak tag such as
// `W/"abc"` starts with W and stays as it is. The length test matters for a lone quote character:
// it is both front and back, and size() - 2 would wrap around.
std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// True for a transport failure, any 5xx, a 429, or a response whose body broke off after the
// status line arrived. Other statuses, 404 included, are final answers that send() hands straight
// back.
bool retryable(const Result<http::Response>& r) {
  return !r || r->status >= 500 || r->status == 429 || r->body_error.has_value();
}

// Every request goes through send(), which retries, and then once(), which makes a single attempt;
// the public methods build the arguments and read the reply. The object must be owned by a
// shared_ptr, because get_stream() and multipart() call shared_from_this().
class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  S3Store(Profile p, std::string secret, http::Client client, RetrySettings retry)
      : profile_(std::move(p)), secret_(std::move(secret)), client_(std::move(client)), retry_(retry) {}

  // The 404 is picked out before the general status check so that callers can tell a missing
  // object from other failures by ErrorKind::NotFound. get(), get_stream() and rename() do the
  // same.
  rt::Task<Result<ObjectMeta>> head(std::string key) const override {
    auto r = co_await send_plain(http::Method::Head, key, std::nullopt, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "head " + key + ": not found");
    auto ok = s3::s3_check_status(*r, "head " + key);
    if (!ok) co_return fail(ok.error());
    ObjectMeta m;
    m.key = key;
    // strtoull needs a terminated string, hence the copy of the header value. When the header is
    // absent, m.size keeps its default instead of failing the call.
    if (auto len = r->header("content-length")) m.size = std::strtoull(std::string(*len).c_str(), nullptr, 10);
    if (auto tag = r->header("etag")) m.etag = unquoted(*tag);
    co_return m;
  }

  rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> range) const override {
    auto r = co_await send_plain(http::Method::Get, key, range, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "get " + key + ": not found");
    auto ok = s3::s3_check_status(*r, "get " + key);
    if (!ok) co_return fail(ok.error());
    // A server may ignore the range header and answer 200 with the whole object. Passing that on
    // would give the caller bytes from the wrong offset, so anything but 206 is an error when a
    // range was asked for.
    if (range && r->status != 206) co_return fail("get " + key + ": the range was not honoured (" +
                                                  std::to_string(r->status) + ")");
    co_return std::move(*ok);
  }

  // The request and the consumer are joined by a pipe that piped_get passes to the send closure.
  // The closure holds a shared_ptr to the store and its own copy of the key, so both outlive the
  // caller's handle if the request is still running.
  rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const override {
    auto self = shared_from_this();
    http::PipedSend send = [self, key](std::shared_ptr<http::BodyPipe> pipe) {
      return self->send(http::Method::Get, key, QueryPairs{}, std::nullopt, std::nullopt, std::vector<http::Header>{}, pipe);
    };
    // Turns a response into the error the caller sees. If the status itself passes the check there
    // is still no body to deliver, so that case gets an error of its own.
    std::function<Error(const http::Response&)> refused = [key](const http::Response& r) {
      if (r.status == 404) return Error(ErrorKind::NotFound, "get " + key + ": not found");
      auto ok = s3::s3_check_status(r, "get " + key);
      return ok ? Error(ErrorKind::Other, "get " + key + ": no body") : ok.error();
    };
    co_return co_await detail::piped_get(std::move(send), take, std::move(refused), "get " + key);
  }

  rt::Task<Result<void>> put(std::string key, std::string bytes) const override {
    auto r = co_await send_plain(http::Method::Put, key, std::nullopt, std::move(bytes));
    if (!r) co_return fail(r.error());
    auto ok = s3::s3_check_status(*r, "put " + key);
    if (!ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  // Follows continuation tokens until the server says the listing is complete, gathering all pages
  // in memory. With `delimited`, keys that have a further "/" after the prefix are grouped by the
  // server into CommonPrefixes and land in out.prefixes; without it, nested keys come back as
  // plain objects. An error on a later page discards the pages already read.
  rt::Task<Result<Listing>> list(std::string prefix, bool delimited) const override {
    Listing out;
    std::optional<std::string> token;
    for (;;) {
      QueryPairs q{{"list-type", "2"}, {"prefix", prefix}};
      if (delimited) q.emplace_back("delimiter", "/");
      if (token) q.emplace_back("continuation-token", *token);
      auto body = co_await list_page(prefix, std::move(q));
      if (!body) co_return fail(body.error());
      for (auto c : elements(*body, "Contents")) out.objects.push_back(object_of(c));
      for (auto c : elements(*body, "CommonPrefixes"))
        for (auto p : elements(c, "Prefix")) out.prefixes.push_back(xml_unescape(p));
      if (element(*body, "IsTruncated").value_or("false") != "true") break;
      token = element(*body, "NextContinuationToken");
      // Without a token the next round would ask for the first page again, and the loop would add
      // the same objects without end.
      if (!token || token->empty()) co_return fail("list " + prefix + ": a truncated listing without a continuation token");
    }
    co_return out;
  }

  // Asks the server for at most one key. A prefix with nothing under it is a success holding an
  // empty optional, not an error, so callers must test both layers.
  rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const override {
    QueryPairs q{{"list-type", "2"}, {"max-keys", "1"}, {"prefix", prefix}};
    auto body = co_await list_page(prefix, std::move(q));
    if (!body) co_return fail(body.error());
    auto found = elements(*body, "Contents");
    if (found.empty()) co_return std::optional<ObjectMeta>();
    co_return object_of(found.front());
  }

  // An object that is already gone counts as removed, so repeating a delete after a lost reply
  // still succeeds.
  rt::Task<Result<void>> remove(std::string key) const override {
    auto r = co_await send_plain(http::Method::Delete, key, std::nullopt, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return Result<void>{};
    auto ok = s3::s3_check_status(*r, "delete " + key);
    if (!ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  rt::Task<Result<void>> rename(std::string from, std::string to) const override {
    // Copy, then delete the source; a failed copy leaves the source as it was.
    std::vector<http::Header> extra{
        {"x-amz-copy-source", "/" + profile_.bucket + "/" + s3::sigv4_uri_encode(from, true)}};
    QueryPairs no_query;
    auto r = co_await send(http::Method::Put, to, std::move(no_query), std::nullopt, std::nullopt, std::move(extra));
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "rename " + from + ": not found");
    auto ok = s3::s3_check_status(*r, "copy " + from + " to " + to);
    if (!ok) co_return fail(ok.error());
    // A copy can fail with status 200 and an error document.
    if (ok->find("<Error>") != std::string::npos) co_return fail("copy " + from + " to " + to + ": " + server_words(*ok));
    // The delete runs only once the copy is known to have worked. If it fails, its error becomes
    // the result of the rename while the new object already exists under `to`.
    co_return co_await remove(std::move(from));
  }

  // Defined after S3Writer, because its body needs that class to be complete.
  Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t part_size) const override;

  // One page of a bucket listing: its body.
  rt::Task<Result<std::string>> list_page(const std::string& prefix, QueryPairs q) const {
    // The request carries no key, so it addresses the bucket itself; what to list is told by the
    // query alone. `prefix` serves only the error text here.
    std::vector<http::Header> none;
    auto r = co_await send(http::Method::Get, std::nullopt, std::move(q), std::nullopt, std::nullopt, std::move(none));
    if (!r) co_return fail(r.error());
    co_return s3::s3_check_status(*r, "list " + prefix);
  }

  // Reads one Contents element. Missing fields do not fail the listing: the key falls back to an
  // empty string and the size to 0, while etag and modified keep their defaults.
  static ObjectMeta object_of(std::string_view contents) {
    ObjectMeta m;
    m.key = element(contents, "Key").value_or("");
    m.size = std::strtoull(element(contents, "Size").value_or("0").c_str(), nullptr, 10);
    if (auto tag = element(contents, "ETag")) m.etag = unquoted(*tag);
    if (auto t = element(contents, "LastModified")) m.modified = rfc3339_seconds(*t);
    return m;
  }

  // The plain form: no query and no extra headers (built here, outside any co_await).
  rt::Task<Result<http::Response>> send_plain(http::Method m, std::optional<std::string> key,
                                              std::optional<s3::ByteRange> range, std::optional<std::string> body) const {
    // Not a coroutine itself: it returns the task of send(), whose parameters are taken by value,
    // so nothing refers back to this call's arguments after it returns.
    return send(m, std::move(key), QueryPairs{}, range, std::move(body), std::vector<http::Header>{});
  }

  // Runs once() until the result is final or the retry budget is spent, then returns the last
  // result as it is, so a persistent 503 reaches the caller as a response and not as an error.
  // max_retries counts repeats: a value of 3 allows four requests. Body, query and headers stay in
  // this frame and are lent to each attempt by reference, so every attempt sends the same content.
  rt::Task<Result<http::Response>> send(http::Method m, std::optional<std::string> key, QueryPairs q,
                                        std::optional<s3::ByteRange> range, std::optional<std::string> body,
                                        std::vector<http::Header> extra,
                                        std::shared_ptr<http::BodyPipe> pipe = nullptr) const {
    // Hashed once, outside the loop, since the body is the same for every attempt.
    const std::string hash = body ? s3::payload_sha256_hex(*body) : std::string(s3::kEmptyBodySha256);
    const auto first = std::chrono::steady_clock::now();
    auto delay = retry_.first_delay;
    for (unsigned attempt = 0;; ++attempt) {
      Result<http::Response> r = co_await once(m, key, q, range, body, extra, hash, pipe);
      // Once the pipe has started, a repeat would deliver the beginning of the object a second
      // time, so even a retryable failure is returned. The time test includes the coming wait:
      // with 9 s elapsed, a 2 s delay and a limit of 10 s, it stops now instead of sleeping past
      // the limit.
      if (!retryable(r) || (pipe && pipe->started()) || attempt >= retry_.max_retries ||
          std::chrono::steady_clock::now() - first + delay > retry_.give_up_after)
        co_return r;
      co_await rt::sleep_for(delay);
      // Doubles up to the cap: a first delay of 1 s with a maximum of 5 s waits 1, 2, 4, 5, 5
      // seconds.
      delay = std::min(delay * 2, retry_.max_delay);
    }
  }

  // The reference parameters are kept across suspension, so the caller has to await this task
  // while its own arguments are alive, as send() does.
  rt::Task<Result<http::Response>> once(http::Method m, const std::optional<std::string>& key, const QueryPairs& q,
                                        std::optional<s3::ByteRange> range, const std::optional<std::string>& body,
                                        const std::vector<http::Header>& extra, const std::string& hash,
                                        const std::shared_ptr<http::BodyPipe>& pipe) const {
    // A key made only of whitespace counts as no credentials, so such a profile sends unsigned
    // requests and secret_ is not used.
    if (utf8::trim_space(profile_.access_key).empty()) {
      // No credentials: a plain request to the same address.
      auto ep = s3::resolve_endpoint(profile_);
      if (!ep) co_return fail(ep.error());
      const std::optional<std::string_view> kv = key ? std::optional<std::string_view>(*key) : std::nullopt;
      const auto addr = s3::object_address(profile_, *ep, kv);
      const std::string query = s3::canonical_query(q);
      http::Request req(m, query.empty() ? addr.url : addr.url + "?" + query, extra, body);
      // Both ends are inclusive in the HTTP header: start 0 and end 99 ask for 100 bytes.
      if (range)
        req.headers.push_back({"range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
      // Has to come before the send, which moves the request away.
      if (pipe) pipe->attach(req);
      auto r = idle_worded(client_, co_await client_.send(std::move(req)));
      if (!r) co_return fail("request " + key.value_or("") + ": " + r.error().message());
      co_return r;
    }
    co_return co_await s3::s3_request(client_, profile_, secret_, m, key, q, hash, range, body, extra, pipe);
  }

  Profile profile_;
  std::string secret_;
  http::Client client_;
  RetrySettings retry_;
};

// Initiates on the first full part; each part goes up as its own task.
class S3Writer final : public detail::ParallelPartWriter {
 public:
  // Shares ownership of the store, so a writer can go on after the caller has dropped its own
  // handle.
  S3Writer(std::shared_ptr<const S3Store> store, std::string key, uint64_t part_size)
      : ParallelPartWriter(std::move(key), part_size, "part"), store_(std::move(store)) {}

 private:
  // Opens the multipart upload and keeps its id. part_task() and commit() both put upload_id_ in
  // their queries, so neither may run before this has succeeded. A reply without an id is an
  // error, as no part could be tied to the upload.
  rt::Task<Result<void>> begin() override {
    QueryPairs q{{"uploads", ""}};
    std::vector<http::Header> none;
    auto r = co_await store_->send(http::Method::Post, key(), std::move(q), std::nullopt, std::nullopt, std::move(none));
    if (!r) co_return fail(r.error());
    auto body = s3::s3_check_status(*r, "initiate " + key());
    if (!body) co_return fail(body.error());
    auto id = element(*body, "UploadId");
    if (!id || id->empty()) co_return fail("initiate " + key() + ": no UploadId in the reply");
    upload_id_ = *id;
    co_return Result<void>{};
  }

  // The static send_part() gets its own copies of the store pointer, key and id, so a running part
  // does not touch the writer object.
  rt::Task<Result<std::string>> part_task(uint64_t n, std::string bytes) override {
    return send_part(store_, key(), upload_id_, n, std::move(bytes));
  }

  // Everything fitted in less than one part: one put.
  rt::Task<Result<void>> put_whole(std::string bytes) override { return store_->put(key(), std::move(bytes)); }

  rt::Task<Result<void>> commit(const std::map<uint64_t, std::string>& etags) override {
    std::string xml = "<CompleteMultipartUpload>";
    // The map iterates by ascending part number, the order S3 demands in this document. The tags
    // go back just as the server sent them, quotes included, because send_part() does not pass
    // them through unquoted().
    for (const auto& [n, etag] : etags)
      xml += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    QueryPairs q{{"uploadId", upload_id_}};
    std::vector<http::Header> none;
    std::optional<std::string> body_text = std::move(xml);
    auto r = co_await store_->send(http::Method::Post, key(), std::move(q), std::nullopt, std::move(body_text), std::move(none));
    if (!r) co_return fail(r.error());
    auto body = s3::s3_check_status(*r, "complete " + key());
    if (!body) co_return fail(body.error());
    // Completion, like a copy, can answer 200 and report its failure in the body; without this
    // test an object that was never assembled would count as stored.
    if (body->find("<Error>") != std::string::npos) co_return fail("complete " + key() + ": " + server_words(*body));
    co_return Result<void>{};
  }

  // The result is the part's raw ETag header, which commit() needs for the closing document.
  static rt::Task<Result<std::string>> send_part(std::shared_ptr<const S3Store> store, std::string key, std::string id,
                                                 uint64_t n, std::string bytes) {
    QueryPairs q{{"partNumber", std::to_string(n)}, {"uploadId", id}};
    std::vector<http::Header> none;
    std::optional<std::string> body = std::move(bytes);
    auto r = co_await store->send(http::Method::Put, key, std::move(q), std::nullopt, std::move(body), std::move(none));
    if (!r) co_return fail(r.error());
    if (auto ok = s3::s3_check_status(*r, "upload part " + std::to_string(n) + " of " + key); !ok)
      co_return fail(ok.error());
    co_return std::string(r->header("etag").value_or(""));
  }

  std::shared_ptr<const S3Store> store_;
  std::string upload_id_;
};

// No upload is opened at this point; that waits for begin(). An upload that stays below one part
// therefore costs a single put.
Result<std::unique_ptr<MultipartWriter>> S3Store::multipart(std::string key, uint64_t part_size) const {
  return std::unique_ptr<MultipartWriter>(std::make_unique<S3Writer>(shared_from_this(), std::move(key), part_size));
}

}  // namespace

// The endpoint is resolved here only to report a bad profile at construction; the result is
// dropped and once() resolves it again for unsigned requests. The store has to be created through
// make_shared for shared_from_this() to work.
Result<std::shared_ptr<const ObjectStore>> s3_object_store(Profile profile, std::string secret, http::Client client,
                                                           RetrySettings retry) {
  if (profile.bucket.empty()) return fail("set a bucket name");
  auto ep = s3::resolve_endpoint(profile);
  if (!ep) return fail(ep.error());
  return std::shared_ptr<const ObjectStore>(
      std::make_shared<S3Store>(std::move(profile), std::move(secret), std::move(client), retry));
}

}  // namespace vorna::storage
