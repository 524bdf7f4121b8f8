// The Google Cloud Storage flavour of the object-store client: the JSON API with a service
// account's OAuth token (a JWT signed with its key), media and resumable uploads.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/storage/object_store.hpp"
#include "piped_get.hpp"

namespace vorna::storage {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kScope = "https://www.googleapis.com/auth/devstorage.read_write";

std::string b64url(std::string_view s) {
  std::string t = base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

Result<std::string> rs256(const std::string& pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("read the service account key: out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) return fail("read the service account key: not a PEM private key");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return fail("sign the token request: the key cannot sign with RS256");
  return sig;
}

struct ServiceAccount {
  std::string email;
  std::string private_key;
  std::string token_uri;
};

Result<ServiceAccount> parse_service_account(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) return fail("the service account key is not JSON");
  ServiceAccount a;
  auto field = [&](const char* name) -> std::string {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  a.email = field("client_email");
  a.private_key = field("private_key");
  a.token_uri = field("token_uri");
  if (a.token_uri.empty()) a.token_uri = "https://oauth2.googleapis.com/token";
  if (a.email.empty() || a.private_key.empty())
    return fail("the service account key lacks client_email or private_key");
  return a;
}

struct TokenCache {
  rt::AsyncMutex lock;
  std::optional<std::string> token;
  std::chrono::steady_clock::time_point until{};
};

class GcsStore final : public ObjectStore, public std::enable_shared_from_this<GcsStore> {
 public:
  GcsStore(std::string api, std::string bucket, std::optional<ServiceAccount> account, http::Client client,
           RetrySettings retry)
      : api_(std::move(api)), bucket_(std::move(bucket)), account_(std::move(account)), client_(std::move(client)),
        retry_(retry) {}

  rt::Task<Result<ObjectMeta>> head(std::string key) const override {
    const std::string url = object_url(key);
    auto r = co_await send(http::Method::Get, url, {}, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "head " + key + ": not found");
    auto body = check(*r, "head " + key);
    if (!body) co_return fail(body.error());
    Json j = Json::parse(*body, nullptr, false);
    if (!j.is_object()) co_return fail("head " + key + ": the reply is not JSON");
    co_return meta_of(j);
  }

  rt::Task<Result<std::string>> get(std::string key, std::optional<s3::ByteRange> range) const override {
    std::vector<http::Header> h;
    if (range) h.push_back({"Range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
    const std::string url = object_url(key) + "?alt=media";
    auto r = co_await send(http::Method::Get, url, h, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return fail(ErrorKind::NotFound, "get " + key + ": not found");
    auto ok = check(*r, "get " + key);
    if (!ok) co_return fail(ok.error());
    if (range && r->status != 206)
      co_return fail("get " + key + ": the range was not honoured (" + std::to_string(r->status) + ")");
    co_return std::move(r->body);
  }

  rt::Task<Result<void>> get_stream(std::string key, TakeBlock take) const override {
    auto self = shared_from_this();
    // Awaited here: send takes its arguments by reference.
    http::PipedSend send = [self, url = object_url(key) + "?alt=media"](std::shared_ptr<http::BodyPipe> pipe)
        -> rt::Task<Result<http::Response>> {
      co_return co_await self->send(http::Method::Get, url, {}, std::nullopt, std::move(pipe));
    };
    std::function<Error(const http::Response&)> refused = [self, key](const http::Response& r) {
      if (r.status == 404) return Error(ErrorKind::NotFound, "get " + key + ": not found");
      auto ok = self->check(r, "get " + key);
      return ok ? Error(ErrorKind::Other, "get " + key + ": no body") : ok.error();
    };
    co_return co_await detail::piped_get(std::move(send), take, std::move(refused), "get " + key);
  }

  rt::Task<Result<void>> put(std::string key, std::string bytes) const override {
    const std::string url = upload_url(key, "media");
    const std::vector<http::Header> h{{"Content-Type", "application/octet-stream"}};
    const std::optional<std::string> body = std::move(bytes);
    auto r = co_await send(http::Method::Post, url, h, body);
    if (!r) co_return fail(r.error());
    if (auto ok = check(*r, "put " + key); !ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  rt::Task<Result<Listing>> list(std::string prefix, bool delimited) const override {
    Listing out;
    std::string page;
    for (;;) {
      std::string url = bucket_url() + "/o?prefix=" + s3::sigv4_uri_encode(prefix, false);
      if (delimited) url += "&delimiter=%2F";
      if (!page.empty()) url += "&pageToken=" + s3::sigv4_uri_encode(page, false);
      auto listed = co_await list_page(url, prefix);
      if (!listed) co_return fail(listed.error());
      const Json& j = *listed;
      if (auto it = j.find("items"); it != j.end() && it->is_array())
        for (const auto& o : *it) out.objects.push_back(meta_of(o));
      if (auto it = j.find("prefixes"); it != j.end() && it->is_array())
        for (const auto& p : *it)
          if (p.is_string()) out.prefixes.push_back(p.get<std::string>());
      auto next = j.find("nextPageToken");
      if (next == j.end() || !next->is_string() || next->get<std::string>().empty()) break;
      page = next->get<std::string>();
    }
    co_return out;
  }

  rt::Task<Result<std::optional<ObjectMeta>>> first_object(std::string prefix) const override {
    const std::string url = bucket_url() + "/o?prefix=" + s3::sigv4_uri_encode(prefix, false) + "&maxResults=1";
    auto listed = co_await list_page(url, prefix);
    if (!listed) co_return fail(listed.error());
    auto it = listed->find("items");
    if (it == listed->end() || !it->is_array() || it->empty()) co_return std::optional<ObjectMeta>();
    co_return meta_of(it->front());
  }

  // One page of a bucket listing, as JSON.
  rt::Task<Result<Json>> list_page(std::string url, std::string prefix) const {
    auto r = co_await send(http::Method::Get, url, {}, std::nullopt);
    if (!r) co_return fail(r.error());
    auto body = check(*r, "list " + prefix);
    if (!body) co_return fail(body.error());
    Json j = Json::parse(*body, nullptr, false);
    if (!j.is_object()) co_return fail("list " + prefix + ": the reply is not JSON");
    co_return j;
  }

  rt::Task<Result<void>> remove(std::string key) const override {
    const std::string url = object_url(key);
    auto r = co_await send(http::Method::Delete, url, {}, std::nullopt);
    if (!r) co_return fail(r.error());
    if (r->status == 404) co_return Result<void>{};
    if (auto ok = check(*r, "delete " + key); !ok) co_return fail(ok.error());
    co_return Result<void>{};
  }

  rt::Task<Result<void>> rename(std::string from, std::string to) const override {
    std::string token;
    for (;;) {
      std::string url = object_url(from) + "/rewriteTo/b/" + s3::sigv4_uri_encode(bucket_, false) + "/o/" +
                        s3::sigv4_uri_encode(to, false);
      if (!token.empty()) url += "?rewriteToken=" + s3::sigv4_uri_encode(token, false);
      const std::optional<std::string> empty = std::string();
      auto r = co_await send(http::Method::Post, url, {}, empty);
      if (!r) co_return fail(r.error());
      if (r->status == 404) co_return fail(ErrorKind::NotFound, "rename " + from + ": not found");
      auto body = check(*r, "copy " + from + " to " + to);
      if (!body) co_return fail(body.error());
      Json j = Json::parse(*body, nullptr, false);
      if (!j.is_object()) co_return fail("copy " + from + " to " + to + ": the reply is not JSON");
      if (j.value("done", false)) break;
      token = j.value("rewriteToken", std::string());
      if (token.empty()) co_return fail("copy " + from + " to " + to + ": not done and no rewrite token");
    }
    co_return co_await remove(std::move(from));
  }

  Result<std::unique_ptr<MultipartWriter>> multipart(std::string key, uint64_t part_size) const override;

  std::string upload_url(const std::string& key, std::string_view type) const {
    return api_ + "/upload/storage/v1/b/" + s3::sigv4_uri_encode(bucket_, false) + "/o?uploadType=" +
           std::string(type) + "&name=" + s3::sigv4_uri_encode(key, false);
  }

  // One request with a bearer token (when there is an account) and retries after transport
  // failures, 5xx and 429; a 401 refreshes the token once.
  rt::Task<Result<http::Response>> send(http::Method m, const std::string& url, const std::vector<http::Header>& extra,
                                        const std::optional<std::string>& body,
                                        std::shared_ptr<http::BodyPipe> pipe = nullptr) const {
    const auto first = std::chrono::steady_clock::now();
    auto delay = retry_.first_delay;
    bool refreshed = false;
    for (unsigned attempt = 0;; ++attempt) {
      std::vector<http::Header> h = extra;
      if (account_) {
        auto t = co_await access_token(false);
        if (!t) co_return fail(t.error());
        h.push_back({"Authorization", "Bearer " + *t});
      }
      http::Request req(m, url, std::move(h), body);
      if (pipe) pipe->attach(req);
      auto r = idle_worded(client_, co_await client_.send(std::move(req)));
      if (r && r->status == 401 && account_ && !refreshed) {
        refreshed = true;
        auto t = co_await access_token(true);
        if (!t) co_return fail(t.error());
        continue;
      }
      const bool again = (!r || r->status >= 500 || r->status == 429 || r->body_error.has_value()) &&
                         !(pipe && pipe->started());
      if (!again || attempt >= retry_.max_retries ||
          std::chrono::steady_clock::now() - first + delay > retry_.give_up_after) {
        if (!r) co_return fail("request " + url + ": " + r.error().message());
        co_return r;
      }
      co_await rt::sleep_for(delay);
      delay = std::min(delay * 2, retry_.max_delay);
    }
  }

 private:
  std::string bucket_url() const { return api_ + "/storage/v1/b/" + s3::sigv4_uri_encode(bucket_, false); }
  std::string object_url(const std::string& key) const { return bucket_url() + "/o/" + s3::sigv4_uri_encode(key, false); }

  static ObjectMeta meta_of(const Json& o) {
    ObjectMeta m;
    m.key = o.value("name", std::string());
    m.size = std::strtoull(o.value("size", std::string("0")).c_str(), nullptr, 10);
    if (o.contains("etag") && o["etag"].is_string()) m.etag = o["etag"].get<std::string>();
    if (o.contains("updated") && o["updated"].is_string()) m.modified = rfc3339_seconds(o["updated"].get<std::string>());
    if (o.contains("md5Hash") && o["md5Hash"].is_string()) {
      auto raw = base64_decode(o["md5Hash"].get<std::string>());
      if (raw && raw->size() == 16) m.md5 = to_hex(*raw);
    }
    return m;
  }

  static Result<std::string> check(const http::Response& r, std::string_view op) {
    if (r.status >= 200 && r.status <= 299) return r.body;
    return fail(std::string(op) + " failed: " + http::status_text(r.status) + " " + server_words(r.body));
  }

  rt::Task<Result<std::string>> access_token(bool force) const {
    auto permit = co_await tokens_->lock.lock();
    if (!force && tokens_->token && std::chrono::steady_clock::now() < tokens_->until) co_return *tokens_->token;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Json claims = {{"iss", account_->email}, {"scope", kScope}, {"aud", account_->token_uri}, {"iat", now},
                         {"exp", now + 3600}};
    const std::string unsigned_part = b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(claims.dump());
    auto sig = rs256(account_->private_key, unsigned_part);
    if (!sig) co_return fail(sig.error());
    const std::string form = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" +
                             unsigned_part + "." + b64url(*sig);
    http::Request req(http::Method::Post, account_->token_uri,
                      {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
    auto r = idle_worded(client_, co_await client_.send(std::move(req)));
    if (!r) co_return fail("token request: " + r.error().message());
    Json j = Json::parse(r->body, nullptr, false);
    if (r->status < 200 || r->status > 299 || !j.is_object() || !j.contains("access_token") ||
        !j["access_token"].is_string()) {
      // The reply's error fields only: a token never goes into an error text.
      std::string why = j.is_object() ? j.value("error", std::string()) + " " + j.value("error_description", std::string())
                                      : std::string();
      co_return fail("token request failed: " + http::status_text(r->status) + " " + server_words(why));
    }
    const int64_t life = j.value("expires_in", int64_t{3600});
    tokens_->token = j["access_token"].get<std::string>();
    tokens_->until = std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<int64_t>(life - 60, 0, 86400));
    co_return *tokens_->token;
  }

  std::string api_;
  std::string bucket_;
  std::optional<ServiceAccount> account_;
  http::Client client_;
  RetrySettings retry_;
  std::shared_ptr<TokenCache> tokens_ = std::make_shared<TokenCache>();
};

// A resumable upload: parts go up one after the other (the protocol has one offset).
class GcsWriter final : public MultipartWriter {
 public:
  GcsWriter(std::shared_ptr<const GcsStore> store, std::string key, uint64_t part_size)
      : store_(std::move(store)), key_(std::move(key)),
        part_size_(std::max<uint64_t>((part_size + kQuantum - 1) / kQuantum * kQuantum, kQuantum)) {}

  rt::Task<Result<void>> write(std::string bytes, unsigned) override {
    buffer_ += bytes;
    // Keep at least one byte back so the last request can carry the total.
    while (buffer_.size() > part_size_) {
      std::string part = buffer_.substr(0, part_size_);
      buffer_.erase(0, part_size_);
      auto r = co_await send_part(std::move(part), false);
      if (!r) co_return r;
    }
    co_return Result<void>{};
  }

  rt::Task<Result<void>> finish() override {
    if (session_.empty()) co_return co_await store_->put(key_, std::move(buffer_));
    co_return co_await send_part(std::move(buffer_), true);
  }

 private:
  static constexpr uint64_t kQuantum = 256 * 1024;

  rt::Task<Result<void>> send_part(std::string part, bool last) {
    if (session_.empty()) {
      const std::string url = store_->upload_url(key_, "resumable");
      const std::optional<std::string> empty = std::string();
      auto r = co_await store_->send(http::Method::Post, url, {}, empty);
      if (!r) co_return fail(r.error());
      if (r->status < 200 || r->status > 299)
        co_return fail("start upload " + key_ + " failed: " + http::status_text(r->status) + " " + server_words(r->body));
      auto loc = r->header("location");
      if (!loc || loc->empty()) co_return fail("start upload " + key_ + ": no session address");
      session_ = std::string(*loc);
    }
    const uint64_t end = offset_ + part.size();
    const std::string range = part.empty() ? "bytes */" + std::to_string(end)
                                           : "bytes " + std::to_string(offset_) + "-" + std::to_string(end - 1) + "/" +
                                                 (last ? std::to_string(end) : "*");
    const std::vector<http::Header> h{{"Content-Range", range}};
    const std::optional<std::string> body = std::move(part);
    auto r = co_await store_->send(http::Method::Put, session_, h, body);
    if (!r) co_return fail(r.error());
    const bool ok = last ? (r->status == 200 || r->status == 201) : r->status == 308;
    if (!ok)
      co_return fail("upload " + key_ + " at " + std::to_string(offset_) + " failed: " + http::status_text(r->status) +
                     " " + server_words(r->body));
    offset_ = end;
    co_return Result<void>{};
  }

  std::shared_ptr<const GcsStore> store_;
  std::string key_;
  uint64_t part_size_;
  std::string buffer_;
  std::string session_;
  uint64_t offset_ = 0;
};

Result<std::unique_ptr<MultipartWriter>> GcsStore::multipart(std::string key, uint64_t part_size) const {
  return std::unique_ptr<MultipartWriter>(std::make_unique<GcsWriter>(shared_from_this(), std::move(key), part_size));
}

}  // namespace

Result<std::shared_ptr<const ObjectStore>> gcs_object_store(const GcsSettings& s, http::Client client,
                                                            RetrySettings retry) {
  std::string bucket = s.bucket;
  if (!s.bucket_url.empty()) {
    if (s.bucket_url.rfind("gs://", 0) != 0 || s.bucket_url.size() == 5 ||
        s.bucket_url.find('/', 5) != std::string::npos)
      return fail("the bucket URL must be gs:// and the bucket name: " + s.bucket_url);
    bucket = s.bucket_url.substr(5);
  }
  if (bucket.empty()) return fail("set a bucket name");
  std::optional<ServiceAccount> account;
  std::string key_text = s.service_account;
  if (key_text.empty()) {
    // Default credentials: the key file the environment names; otherwise anonymous requests.
    if (auto file = env_get("GOOGLE_APPLICATION_CREDENTIALS"); file && !file->empty()) {
      std::ifstream in(*file, std::ios::binary);
      if (!in) return fail("read " + *file + ": cannot open");
      key_text.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  if (!key_text.empty()) {
    auto a = parse_service_account(key_text);
    if (!a) return fail(a.error());
    account = std::move(*a);
  }
  std::string api = env_get(kGcsApiVar).value_or("https://storage.googleapis.com");
  while (!api.empty() && api.back() == '/') api.pop_back();
  return std::shared_ptr<const ObjectStore>(
      std::make_shared<GcsStore>(std::move(api), std::move(bucket), std::move(account), std::move(client), retry));
}

}  // namespace vorna::storage
