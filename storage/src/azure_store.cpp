// The Azure Blob flavour of the object-store client: Shared Key signed REST requests against
// one container, block blobs for large objects.
#include <time.h>

#include <algorithm>
#include <map>

#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/crypto/sha2.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/object_store.hpp"
#include "part_writer.hpp"
#include "piped_get.hpp"
#include "xml.hpp"

namespace vorna::storage {
namespace {

// Sent as x-ms-version and signed with the other x-ms- headers. The service's signing rules depend
// on it, for instance how build writes the length of an empty body, so change the two together.
constexpr std::string_view kVersion = "2020-10-02";

// Formats in GMT whatever the local time zone, as x-ms-date requires. The day and month names come
// from strftime, so the process has to keep a time locale with English names.
std::string http_date(std::chrono::system_clock::time_point t) {
  const time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm g {};
  gmtime_r(&s, &g);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Reads the form http_date writes back into Unix seconds; one minute past the epoch gives 60. Text
// left over after GMT makes the result empty, and timegm takes the fields as UTC where mktime
// would apply the local zone.
std::optional<int64_t> parse_http_date(const std::string& text) {
  struct tm g {};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g);
  if (!end || *end) return std::nullopt;
  return static_cast<int64_t>(timegm(&g));
}

std::string b64(std::span<const uint8_t> bytes) { return base64_encode(bytes); }
std::string b64(std::string_view s) { return b64(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())); }

// Pairs keep the caller's order and are percent-encoded here. build signs the raw values in sorted
// order instead, so the two forms of the query differ on purpose.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& q) {
  std::string out;
  for (const auto& [k, v] : q) out += (out.empty() ? "" : "&") + s3::sigv4_uri_encode(k, false) + "=" + s3::sigv4_uri_encode(v, false);
  return out;
}

// Strips one pair of quotes, and only when both ends have one, so tags from head and from a
// listing compare equal whether or not they came quoted. A weak tag that starts with W/ is
// returned unchanged.
std::string unquoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return std::string(etag);
}

// Filled by azure_object_store. The key holds the decoded bytes, not the base64 text, because the
// HMAC runs over raw key bytes. The base must not end in a slash, since path_of puts its own
// before the container.
struct AzureTarget {
  std::string base;  // scheme://host[:port][/account for the emulator], no trailing "/"
  std::string account;
  std::vector<uint8_t> key;
  std::string container;
};

using Query = std::vector<std::pair<std::string, std::string>>;

// Must be owned by a shared_ptr: get_stream and multipart call shared_from_this, which throws on
// an object that has no owner. The methods are const and leave the target and retry settings as
// constructed, so several tasks can use one store.
class AzureStore final : public ObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  AzureStore(AzureTarget t, http::Client client, RetrySettings retry)
      : t_(std::move(t)), client_(std::move(client)), retry_(retry) {}

  rt::Task<Result<ObjectMeta>> head(std::string key) const override {
    auto r = co_await send(http::Method::Head, key, {}, {}, std::nullopt);
    if (!r) co_return fail(r.error());
    // Tested before check, which would turn a 404 into a general failure and hide from callers
    // that the object is simply absent.
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "head " + key + ": not found");
    if (auto ok = check(*r, "head " + key); !ok) co_return fail(ok.error());
    ObjectMeta m;
    m.key = key;
    if (auto len = r->header("content-length")) m.size = std::strtoull(std::string(*len).c_str(), nullptr, 10);
    if (auto tag = r->header("etag")) m.etag = unquoted(*tag);
    // The header carries base64 of the 16 digest bytes, while ObjectMeta holds 32 hex digits, the
    // form verify_download compares. A value that does not decode to 16 bytes is dropped, so the
    // object counts as having no declared MD5.
    if (auto md5 = r->header("content-md5")) {
      auto raw = base64_decode(utf8::trim_space(*md5));
      if (raw && raw->size() == 16) m.md5 = to_hex(*raw);
    }
    co_return m;
  }

  rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> range) const override {
    std::vector<http::Header> h;
    // Both ends are inclusive: start 0 and end 99 ask for 100 bytes. The x-ms- spelling of the
    // range header gets it signed with the other x-ms- headers; a plain Range header would need
    // its own line in the string to sign.
    if (range) h.push_back({"x-ms-range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
    auto r = co_await send(http::Method::Get, key, {}, std::move(h), std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "get " + key + ": not found");
    auto ok = check(*r, "get " + key);
    if (!ok) co_return fail(ok.error());
    // A plain 200 means the whole object came back, and its first bytes would be taken for those
    // of the range.
    if (range && r->status != 206)
      co_return fail("get " + key + ": the range was not honoured (" + std::to_string(r->status) + ")");
    co_return std::move(r->body);
  }

  rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const override {
    // The closures below hold this pointer, so the store stays alive for as long as the piped
    // transfer keeps them.
    auto self = shared_from_this();
    // Awaited here: send takes its arguments by reference.
    http::PipedSend send = [self, key](std::shared_ptr<http::BodyPipe> pipe) -> rt::Task<Result<http::Response>> {
      co_return co_await self->send(http::Method::Get, key, {}, {}, std::nullopt, std::move(pipe));
    };
    // Turns a reply into the error to report: 404 becomes NotFound, other statuses outside 2xx get
    // check's wording, and a 2xx reply that still ends up here is reported as having no body.
    std::function<Error(const http::Response&)> refused = [self, key](const http::Response& r) {
      if (r.status == 404) return Error(ErrorKind::NotFound, "get " + key + ": not found");
      auto ok = self->check(r, "get " + key);
      return ok ? Error(ErrorKind::Other, "get " + key + ": no body") : ok.error();
    };
    co_return co_await detail::piped_get(std::move(send), take, std::move(refused), "get " + key);
  }

  rt::Task<Result<void>> put(std::string key, std::string bytes) const override {
    // Put Blob requires the blob type. The header starts with x-ms-, so build signs it too.
    std::vector<http::Header> h{{"x-ms-blob-type", "BlockBlob"}};
    auto r = co_await send(http::Method::Put, key, {}, std::move(h), std::move(bytes));
    if (!r) co_return fail(r.error());
    if (auto ok = check(*r, "put " + key); !ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  // Follows the service's paging: each reply names the marker for the next request, and an empty
  // or absent NextMarker ends the loop. With delimited set, keys that have a further slash after
  // the prefix come back rolled up as prefixes. A failure on a later page discards what was
  // gathered before it.
  rt::Task<Result<Listing>> list(std::string prefix, bool delimited) const override {
    Listing out;
    std::string marker;
    for (;;) {
      Query q{{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}};
      if (delimited) q.emplace_back("delimiter", "/");
      if (!marker.empty()) q.emplace_back("marker", marker);
      auto r = co_await send(http::Method::Get, std::nullopt, std::move(q), {}, std::nullopt);
      if (!r) co_return fail(r.error());
      auto body = check(*r, "list " + prefix);
      if (!body) co_return fail(body.error());
      for (auto b : xml::elements(*body, "Blob")) out.objects.push_back(blob_of(b));
      for (auto p : xml::elements(*body, "BlobPrefix"))
        if (auto name = xml::element(p, "Name")) out.prefixes.push_back(*name);
      marker = xml::element(*body, "NextMarker").value_or("");
      if (marker.empty()) break;
    }
    // Orders objects by the bytes of their keys across all pages; prefixes stay in arrival order.
    std::sort(out.objects.begin(), out.objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    co_return out;
  }

  // Asks for a single result without a delimiter, so a blob deeper down counts as well. An empty
  // listing is a success that holds no object, which callers must tell apart from a failed
  // request.
  rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const override {
    Query q{{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}, {"maxresults", "1"}};
    auto r = co_await send(http::Method::Get, std::nullopt, std::move(q), {}, std::nullopt);
    if (!r) co_return fail(r.error());
    auto body = check(*r, "list " + prefix);
    if (!body) co_return fail(body.error());
    auto found = xml::elements(*body, "Blob");
    if (found.empty()) co_return std::optional<ObjectMeta>();
    co_return blob_of(found.front());
  }

  rt::Task<Result<void>> remove(std::string key) const override {
    auto r = co_await send(http::Method::Delete, key, {}, {}, std::nullopt);
    if (!r) co_return fail(r.error());
    // A blob that is already gone counts as removed. This also covers a retry in send whose
    // earlier attempt deleted the blob but lost the reply.
    if (r->status == 404) co_return Result<void>{};
    if (auto ok = check(*r, "delete " + key); !ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  // Copies on the server, then deletes the source. The source goes only after the copy is reported
  // complete; if the delete fails, both blobs exist and the caller gets the delete's error.
  rt::Task<Result<void>> rename(std::string from, std::string to) const override {
    std::vector<http::Header> h{{"x-ms-copy-source", blob_url(from)}};
    auto r = co_await send(http::Method::Put, to, {}, std::move(h), std::string());
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "rename " + from + ": not found");
    if (auto ok = check(*r, "copy " + from + " to " + to); !ok) co_return fail(ok.error());
    // A missing status header is read as success. Another status, such as pending, is an error
    // here and leaves the source in place, because deleting it could cut off a copy still in
    // progress.
    const std::string status(r->header("x-ms-copy-status").value_or("success"));
    if (status != "success") co_return fail("copy " + from + " to " + to + ": copy status " + status);
    co_return co_await remove(std::move(from));
  }

  Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t part_size) const override;

  // One signed request with retries after transport failures, 5xx and 429.
  // Taken by reference: callers pass temporaries that outlive the await.
  rt::Task<Result<http::Response>> send(http::Method m, const std::optional<std::string>& key, const Query& q,
                                        const std::vector<http::Header>& extra,
                                        const std::optional<std::string>& body,
                                        std::shared_ptr<http::BodyPipe> pipe = nullptr) const {
    // The time limit counts from the first attempt and includes the requests themselves, not just
    // the waits.
    const auto first = std::chrono::steady_clock::now();
    auto delay = retry_.first_delay;
    for (unsigned attempt = 0;; ++attempt) {
      // Built anew for each attempt, since the date is part of the signature and the service
      // refuses one that is too old. The body is held by const reference, so it is still there for
      // the next attempt.
      http::Request req = build(m, key, q, extra, body);
      // The pipe has to be attached again each time because the request object is new.
      if (pipe) pipe->attach(req);
      auto r = idle_worded(client_, co_await client_.send(std::move(req)));
      // Once the pipe has started, part of the body may already have reached the reader, and a
      // second attempt would deliver those bytes twice. In that case the result goes back as it
      // is.
      const bool again = (!r || r->status >= 500 || r->status == 429 || r->body_error.has_value()) &&
                         !(pipe && pipe->started());
      // With max_retries 3 at most four requests are sent. The coming wait is added before the
      // comparison, so no sleep begins that would pass the limit.
      if (!again || attempt >= retry_.max_retries ||
          std::chrono::steady_clock::now() - first + delay > retry_.give_up_after) {
        if (!r) co_return fail("request " + key.value_or(t_.container) + ": " + r.error().message());
        // A last 503 or 429 comes back as a response, not as an error, so callers must still test
        // the status.
        co_return r;
      }
      co_await rt::sleep_for(delay);
      // A first delay of 1 s with a maximum of 5 s gives waits of 1, 2, 4, 5 and 5 s.
      delay = std::min(delay * 2, retry_.max_delay);
    }
  }

 private:
  // Tolerates missing elements: the key becomes empty and the size 0, while the tag stays as
  // default-constructed. An unreadable date leaves the modification time empty.
  static ObjectMeta blob_of(std::string_view blob) {
    ObjectMeta m;
    m.key = xml::element(blob, "Name").value_or("");
    m.size = std::strtoull(xml::element(blob, "Content-Length").value_or("0").c_str(), nullptr, 10);
    if (auto tag = xml::element(blob, "Etag")) m.etag = unquoted(*tag);
    if (auto t = xml::element(blob, "Last-Modified")) m.modified = parse_http_date(*t);
    return m;
  }

  std::string path_of(const std::optional<std::string>& key) const {
    std::string base_path;
    const size_t scheme = t_.base.find("://");
    const size_t slash = t_.base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash != std::string::npos) base_path = t_.base.substr(slash);
    std::string p = base_path + "/" + t_.container;
    if (key) p += "/" + s3::sigv4_uri_encode(*key, true);
    return p;
  }
  // The part of the base that path_of leaves out, cut at the same slash, so origin followed by
  // path_of is a full URL.
  std::string origin() const {
    const size_t scheme = t_.base.find("://");
    const size_t slash = t_.base.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? t_.base : t_.base.substr(0, slash);
  }
  std::string blob_url(const std::string& key) const { return origin() + path_of(key); }

  // Assembles and signs one request under the Shared Key scheme. Headers that start with x-ms-
  // must be in the list before signing; Authorization is added last because it carries the
  // signature.
  http::Request build(http::Method m, const std::optional<std::string>& key, const Query& q,
                      const std::vector<http::Header>& extra, const std::optional<std::string>& body) const {
    std::vector<http::Header> h = extra;
    h.push_back({"x-ms-date", http_date(std::chrono::system_clock::now())});
    h.push_back({"x-ms-version", std::string(kVersion)});
    // The scheme wants header names in lower case and sorted, with trimmed values, which the map
    // provides. If a name occurs twice, the last value is the one signed.
    std::map<std::string, std::string> ms;
    for (const auto& x : h) ms[ascii_lower(x.name)] = std::string(utf8::trim_space(x.value));
    const char* verb = m == http::Method::Get ? "GET" : m == http::Method::Put ? "PUT" : m == http::Method::Delete ? "DELETE"
                       : m == http::Method::Head ? "HEAD" : m == http::Method::Post ? "POST" : "PATCH";
    const bool sends_body = body || m == http::Method::Put || m == http::Method::Post;
    // An absent or empty body is signed with an empty length field, not with 0.
    const std::string length = sends_body && body && !body->empty() ? std::to_string(body->size()) : "";
    // Twelve lines: the verb, then eleven standard header fields of which only the length, the
    // fourth line, is ever filled. The date line stays empty because x-ms-date replaces it. A
    // caller that adds Content-Type or an If- header must fill its line here, or the signature
    // will not match.
    std::string sts = std::string(verb) + "\n\n\n" + length + "\n\n\n\n\n\n\n\n\n";
    for (const auto& [k, v] : ms)
      if (k.rfind("x-ms-", 0) == 0) sts += k + ":" + v + "\n";
    const std::string path = path_of(key);
    // The account precedes the encoded URL path. When the base already ends in the account, as
    // with the emulator, it appears twice: /acct/acct/c/k.
    sts += "/" + t_.account + path;
    // Query names are signed in lower case and sorted order with unencoded values. A listing with
    // prefix p adds the lines comp:list, prefix:p and restype:container, although the URL has
    // restype first.
    std::map<std::string, std::vector<std::string>> params;
    for (const auto& [k, v] : q) params[ascii_lower(k)].push_back(v);
    for (auto& [k, vs] : params) {
      std::sort(vs.begin(), vs.end());
      std::string joined;
      for (const auto& v : vs) joined += (joined.empty() ? "" : ",") + v;
      sts += "\n" + k + ":" + joined;
    }
    const auto mac = crypto::hmac_sha256(t_.key, sts);
    h.push_back({"Authorization", "SharedKey " + t_.account + ":" + b64(std::span<const uint8_t>(mac.data(), mac.size()))});
    const std::string query = query_string(q);
    return http::Request(m, origin() + path + (query.empty() ? "" : "?" + query), std::move(h), body);
  }

  // Returns a copy of the body for 2xx, otherwise an error that starts with the operation. Callers
  // for which 404 has a meaning of its own test it first.
  static Result<std::string> check(const http::Response& r, std::string_view op) {
    if (r.status >= 200 && r.status <= 299) return r.body;
    return fail(std::string(op) + " failed: " + http::status_text(r.status) + " " + server_words(r.body));
  }

  AzureTarget t_;
  http::Client client_;
  RetrySettings retry_;
};

// Blocks go up as their own tasks; the block list commits them.
class AzureWriter final : public detail::ParallelPartWriter {
 public:
  AzureWriter(std::shared_ptr<const AzureStore> store, std::string key, uint64_t part_size)
      : ParallelPartWriter(std::move(key), part_size, "block"), store_(std::move(store)) {}

 private:
  // Pads the number to ten digits, since the service requires equal-length ids within one blob: 7
  // becomes block-0000000007, 16 bytes and 24 characters in base64. The min keeps the subtraction
  // from wrapping for longer numbers. send_block and commit both derive ids here, so they must
  // agree.
  static std::string block_id(uint64_t n) {
    std::string s = std::to_string(n);
    return b64("block-" + std::string(10 - std::min<size_t>(s.size(), 10), '0') + s);
  }

  // Hands the work to a static coroutine that owns its store pointer, key and bytes, so the task
  // does not reach back into the writer.
  rt::Task<Result<std::string>> part_task(uint64_t n, std::string bytes) override {
    return send_block(store_, key(), n, std::move(bytes));
  }

  rt::Task<Result<void>> put_whole(std::string bytes) override { return store_->put(key(), std::move(bytes)); }

  rt::Task<Result<void>> commit(const std::map<uint64_t, std::string>& blocks) override {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The map iterates in rising part number, which gives the blob its byte order whatever order
    // the uploads finished in. The values are empty strings and not needed.
    for (const auto& [n, unused] : blocks) xml += "<Latest>" + block_id(n) + "</Latest>";
    xml += "</BlockList>";
    Query q{{"comp", "blocklist"}};
    std::optional<std::string> body = std::move(xml);
    auto r = co_await store_->send(http::Method::Put, key(), std::move(q), {}, std::move(body));
    if (!r) co_return fail(r.error());
    if (r->status < 200 || r->status > 299)
      co_return fail("commit " + key() + " failed: " + http::status_text(r->status) + " " + server_words(r->body));
    co_return Result<void>{};
  }

  static rt::Task<Result<std::string>> send_block(std::shared_ptr<const AzureStore> store, std::string key, uint64_t n,
                                                  std::string bytes) {
    // The id ends in base64 padding, which query_string encodes for the URL while build signs it
    // as it stands.
    Query q{{"comp", "block"}, {"blockid", block_id(n)}};
    std::optional<std::string> body = std::move(bytes);
    auto r = co_await store->send(http::Method::Put, key, std::move(q), {}, std::move(body));
    if (!r) co_return fail(r.error());
    if (r->status < 200 || r->status > 299)
      co_return fail("upload block " + std::to_string(n) + " of " + key + " failed: " + http::status_text(r->status) +
                     " " + r->body);
    // There is nothing to hand to commit, which computes the id again from the number.
    co_return std::string();
  }

  std::shared_ptr<const AzureStore> store_;
};

// The writer shares ownership of the store, so it can outlive the caller's own pointer.
Result<std::unique_ptr<MultipartWriter>> AzureStore::multipart(std::string key, uint64_t part_size) const {
  return std::unique_ptr<MultipartWriter>(std::make_unique<AzureWriter>(shared_from_this(), std::move(key), part_size));
}

}  // namespace

rt::Task<Result<void>> azure_create_container(std::shared_ptr<const ObjectStore> store) {
  // send belongs to AzureStore and not to the ObjectStore interface, hence the cast; a null
  // pointer or another backend fails here.
  auto azure = std::dynamic_pointer_cast<const AzureStore>(store);
  if (!azure) co_return fail("not an Azure store");
  // Named locals, since send keeps references to its arguments. Having no key makes the request
  // address the container.
  const std::optional<std::string> no_key;
  const Query q{{"restype", "container"}};
  const std::optional<std::string> empty = std::string();
  auto r = co_await azure->send(http::Method::Put, no_key, q, {}, empty);
  if (!r) co_return fail(r.error());
  // A 409 conflict is what the service answers when the container already exists, so repeating the
  // call succeeds.
  if (r->status != 409 && (r->status < 200 || r->status > 299))
    co_return fail("create container failed: " + http::status_text(r->status) + " " + server_words(r->body));
  co_return Result<void>{};
}

// Checks the settings and decodes the key without sending a request, so a wrong account or key
// shows up at the first operation.
Result<std::shared_ptr<const ObjectStore>> azure_object_store(const AzureSettings& s, http::Client client,
                                                              RetrySettings retry) {
  AzureTarget t;
  t.container = s.container;
  if (t.container.empty()) return fail("set a container name");
  std::string key_text;
  if (s.emulator) {
    t.base = env_get(kAzureEmulatorVar).value_or(std::string(kAzureEmulatorDefault));
    while (!t.base.empty() && t.base.back() == '/') t.base.pop_back();
    // Takes the last path segment as the account, so trailing slashes had to go first. With no
    // slash at all, rfind gives npos, adding 1 wraps to 0, and the whole base is taken.
    t.account = t.base.substr(t.base.rfind('/') + 1);
    key_text = std::string(kAzureEmulatorKey);
  } else {
    t.account = s.account;
    if (t.account.empty()) return fail("set the storage account name");
    t.base = s.endpoint.empty() ? "https://" + t.account + ".blob.core.windows.net" : s.endpoint;
    while (!t.base.empty() && t.base.back() == '/') t.base.pop_back();
    key_text = s.key;
  }
  auto key = base64_decode(utf8::trim_space(key_text));
  if (!key) return fail("the account key is not base64: " + key.error().message());
  t.key = std::move(*key);
  return std::shared_ptr<const ObjectStore>(std::make_shared<AzureStore>(std::move(t), std::move(client), retry));
}

}  // namespace vorna::storage
