/*
 * Builds S3 requests, signs them with AWS Signature Version 4 and checks the replies. Both
 * s3_request overloads lead to signed_request, which resolves the endpoint, works out host, path
 * and query once, and uses the same strings for the signature and the URL. presign_get takes the
 * same steps without sending anything and puts the signature into the query of a link. The server
 * repeats the calculation on what it receives, so a difference of one byte between signed and sent
 * text makes it refuse the request.
 */
#include "vorna/storage/s3/sign.hpp"

#include <algorithm>
#include <ctime>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/crypto/sha2.hpp"
#include "vorna/http/text.hpp"
#include "vorna/storage/object_store.hpp"

namespace vorna::storage::s3 {
namespace {

std::string trimmed(std::string_view s) { return std::string(utf8::trim_space(s)); }

// The scope appears both in the string to sign and in the credential, and its pieces match the
// HMAC steps in signature(). All of these have to change together.
std::string scope_of(std::string_view date_stamp, std::string_view region) {
  return std::string(date_stamp) + "/" + std::string(region) + "/s3/aws4_request";
}

// The hex signature of a canonical request.
std::string signature(std::string_view secret, std::string_view region, std::string_view amz_date,
                      std::string_view date_stamp, std::string_view canonical_request) {
  const std::string to_sign = std::string(kAlgorithm) + "\n" + std::string(amz_date) + "\n" +
                              scope_of(date_stamp, region) + "\n" + payload_sha256_hex(canonical_request);
  const std::string first_key = "AWS4" + std::string(secret);
  // Each result is the key for the next step, in the fixed order date, region, service,
  // terminator. The final key then signs the text, so the secret itself is never part of a
  // request.
  auto k = crypto::hmac_sha256(bytes_of(first_key), date_stamp);
  k = crypto::hmac_sha256(k, region);
  k = crypto::hmac_sha256(k, "s3");
  k = crypto::hmac_sha256(k, "aws4_request");
  return to_hex(crypto::hmac_sha256(k, to_sign));
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

std::string host_with_port(std::string_view host, std::optional<uint16_t> port) {
  std::string h(host);
  if (port) h += ":" + std::to_string(*port);
  return h;
}

}  // namespace

// Both texts come from one time value, so the short date is the start of the long one even around
// midnight. gmtime_r gives UTC, which the trailing Z promises.
AmzTime amz_timestamps(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32], stamp[16];
  std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d", &tm);
  return {date, stamp};
}

std::string payload_sha256_hex(std::span<const uint8_t> body) { return to_hex(crypto::sha256(body)); }
std::string payload_sha256_hex(std::string_view body) { return payload_sha256_hex(bytes_of(body)); }

// The host of a default endpoint and the signing scope both take the region from here, so a blank
// setting cannot make them disagree.
std::string region_or_default(const Profile& p) {
  std::string r = trimmed(p.region);
  return r.empty() ? "us-east-1" : r;
}

// A blank endpoint means Amazon's own host for the region over https. Otherwise the URL is parsed,
// and plain http is refused unless the profile allows it.
Result<ResolvedEndpoint> resolve_endpoint(const Profile& p) {
  const std::string text = trimmed(p.endpoint);
  if (text.empty()) return ResolvedEndpoint{"https", "s3." + region_or_default(p) + "." + std::string(kAmazonS3Domain), {}};
  auto url = http::parse_url(text);
  if (!url) return fail("bad endpoint URL: " + url.error().message());
  if (url->scheme == "http" && !p.allow_http)
    return fail("endpoint uses http:// but allow_http is not enabled for this profile");
  if (url->host.empty()) return fail("endpoint has no host");
  ResolvedEndpoint ep;
  ep.scheme = url->scheme;
  // A colon inside the host marks an IPv6 address, which needs brackets so that a port can follow
  // it.
  ep.host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port) {
    const auto n = digits_value(*url->port);
    if (!n || *n > 65535) return fail("bad endpoint URL: bad port " + *url->port);
    // A port that is the default for the scheme is left out, as is usual in a Host header: https
    // with 443 gives no port, https with 8443 keeps it.
    if (default_port(ep.scheme) != static_cast<uint16_t>(*n)) ep.port = static_cast<uint16_t>(*n);
  }
  return ep;
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. "a b/c" gives
// "a%20b/c" with keep_slash, as paths need, and "a%20b%2Fc" without, as query values need.
std::string sigv4_uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps the shift below within 0 to 15; a negative char would index outside
  // kHex.
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string canonical_query(const QueryPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(pairs.size());
  for (const auto& [n, v] : pairs) enc.emplace_back(sigv4_uri_encode(n, false), sigv4_uri_encode(v, false));
  // Sorting follows the encoding because the signing rules order the encoded names. An uploadId of
  // x and a partNumber of 5 become "partNumber=5&uploadId=x", whatever order they were given in.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [n, v] : enc) {
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

// With bucket b, host h and key k, path style gives host h and path "/b/k"; otherwise the host is
// "b.h" and the path "/k". Without a key the paths are "/b" and "/". The path is already encoded,
// so it must not be encoded again.
ObjectAddress object_address(const Profile& p, const ResolvedEndpoint& ep, std::optional<std::string_view> key) {
  ObjectAddress a;
  const std::string encoded = key ? sigv4_uri_encode(*key, true) : std::string();
  if (p.path_style) {
    a.host = host_with_port(ep.host, ep.port);
    a.path = "/" + p.bucket + (key ? "/" + encoded : std::string());
  } else {
    a.host = host_with_port(p.bucket + "." + ep.host, ep.port);
    a.path = "/" + encoded;
  }
  a.url = ep.scheme + "://" + a.host + a.path;
  return a;
}

// Returns the value of the authorization header. Host, path and query must be passed just as they
// will be sent, and the date stamp must belong to the same moment as amz_date.
std::string sign_v4(std::string_view access_key, std::string_view secret, std::string_view region,
                    std::string_view method, std::string_view host, std::string_view path, std::string_view query,
                    std::string_view payload_hash, std::string_view amz_date, std::string_view date_stamp,
                    const std::vector<http::Header>& extra) {
  std::vector<std::pair<std::string, std::string>> headers{{"host", std::string(host)},
                                                           {"x-amz-content-sha256", std::string(payload_hash)},
                                                           {"x-amz-date", std::string(amz_date)}};
  // The signing rules want header names in lower case, values without outer spaces and the whole
  // list sorted. Any header passed in extra is therefore signed too and must reach the server with
  // the same value.
  for (const auto& h : extra) {
    std::string name = h.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    headers.emplace_back(std::move(name), trimmed(h.value));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical, signed_names;
  canonical.append(method).append("\n").append(path).append("\n").append(query).append("\n");
  for (const auto& [n, v] : headers) {
    canonical.append(n).append(":").append(v).append("\n");
    if (!signed_names.empty()) signed_names += ';';
    signed_names += n;
  }
  // Each header line has already ended with a newline, so this one makes the blank line that
  // separates the headers from the list of their names.
  canonical.append("\n").append(signed_names).append("\n").append(payload_hash);
  return std::string(kAlgorithm) + " Credential=" + std::string(access_key) + "/" + scope_of(date_stamp, region) +
         ", SignedHeaders=" + signed_names + ", Signature=" + signature(secret, region, amz_date, date_stamp, canonical);
}

namespace {

std::string_view method_name(http::Method m) {
  switch (m) {
    case http::Method::Get: return "GET";
    case http::Method::Post: return "POST";
    case http::Method::Put: return "PUT";
    case http::Method::Delete: return "DELETE";
    case http::Method::Head: return "HEAD";
    case http::Method::Patch: return "PATCH";
  }
  return "GET";
}

}  // namespace

namespace {

// client and p are references and must outlive the awaited task; the other arguments are owned by
// it. extra is signed first and moved into the request afterwards.
rt::Task<Result<http::Response>> signed_request(const http::Client& client, const Profile& p, std::string secret,
                                                http::Method method, std::optional<std::string> key, QueryPairs query,
                                                std::string payload_hash, std::optional<ByteRange> range,
                                                std::optional<std::string> body, std::shared_ptr<http::BodySource> source,
                                                std::vector<http::Header> extra, std::shared_ptr<http::BodyPipe> pipe) {
  const std::string region = region_or_default(p);
  auto ep = resolve_endpoint(p);
  if (!ep) co_return fail(ep.error().message());
  const std::optional<std::string_view> key_view = key ? std::optional<std::string_view>(*key) : std::nullopt;
  const ObjectAddress addr = object_address(p, *ep, key_view);
  const std::string q = canonical_query(query);
  const AmzTime now = amz_timestamps();
  const std::string auth = sign_v4(trimmed(p.access_key), secret, region, method_name(method), addr.host, addr.path, q,
                                   payload_hash, now.amz_date, now.date_stamp, extra);
  http::Request req(method, q.empty() ? addr.url : addr.url + "?" + q);
  req.headers = {{"x-amz-date", now.amz_date}, {"x-amz-content-sha256", payload_hash}, {"authorization", auth}};
  for (auto& h : extra) req.headers.push_back(std::move(h));
  // Added after signing, so it is not among the signed headers. Both ends are inclusive in HTTP: 0
  // and 99 ask for the first 100 bytes.
  if (range) req.headers.push_back({"range", "bytes=" + std::to_string(range->start) + "-" + std::to_string(range->end)});
  req.body = std::move(body);
  req.body_source = std::move(source);
  if (pipe) pipe->attach(req);
  auto reply = idle_worded(client, co_await client.send(std::move(req)));
  // Only the message is passed on, with the key in front of it.
  if (!reply) co_return fail("request " + key.value_or("") + ": " + reply.error().message());
  co_return std::move(*reply);
}

}  // namespace

// For bodies held in memory, requests without a body and piped bodies; the overload below is for a
// body read from a source while it is sent.
rt::Task<Result<http::Response>> s3_request(const http::Client& client, const Profile& p, std::string secret,
                                            http::Method method, std::optional<std::string> key, QueryPairs query,
                                            std::string payload_hash, std::optional<ByteRange> range,
                                            std::optional<std::string> body, std::vector<http::Header> extra,
                                            std::shared_ptr<http::BodyPipe> pipe) {
  co_return co_await signed_request(client, p, std::move(secret), method, std::move(key), std::move(query),
                                    std::move(payload_hash), range, std::move(body), nullptr, std::move(extra),
                                    std::move(pipe));
}

rt::Task<Result<http::Response>> s3_request(const http::Client& client, const Profile& p, std::string secret,
                                            http::Method method, std::optional<std::string> key, QueryPairs query,
                                            std::string payload_hash, std::shared_ptr<http::BodySource> body,
                                            std::vector<http::Header> extra) {
  co_return co_await signed_request(client, p, std::move(secret), method, std::move(key), std::move(query),
                                    std::move(payload_hash), std::nullopt, std::nullopt, std::move(body), std::move(extra),
                                    nullptr);
}

Result<std::string> s3_check_status(const http::Response& reply, std::string_view op) {
  // Checked before the status, because a body that broke off must not be returned as if it were
  // complete.
  if (reply.body_error) return fail(std::string(op) + " body: " + *reply.body_error);
  if (reply.status < 200 || reply.status > 299)
    return fail(std::string(op) + " failed: " + http::status_text(reply.status) + " " + server_words(reply.body));
  return reply.body;
}

// Fails only when no reply arrives; the status of a reply is not examined.
rt::Task<Result<void>> s3_abort_multipart(const http::Client& client, const Profile& p, std::string secret,
                                          std::string key, std::string upload_id) {
  QueryPairs q{{"uploadId", std::move(upload_id)}};
  auto reply = co_await s3_request(client, p, std::move(secret), http::Method::Delete, std::move(key), std::move(q),
                                   std::string(kEmptyBodySha256));
  if (!reply) co_return fail(reply.error().message());
  co_return Result<void>{};
}

Result<std::string> presign_get(const Profile& p, std::string_view secret, std::string_view key, uint64_t expiry_s,
                                std::chrono::system_clock::time_point now) {
  const AmzTime t = amz_timestamps(now);
  const std::string access = trimmed(p.access_key);
  if (access.empty()) return fail("presign needs an access key");
  const std::string region = region_or_default(p);
  auto ep = resolve_endpoint(p);
  if (!ep) return fail(ep.error().message());
  const ObjectAddress addr = object_address(p, *ep, key);
  // Keeps the lifetime between one second and kMaxPresignSeconds, so 0 becomes 1.
  const uint64_t expiry = std::clamp<uint64_t>(expiry_s, 1, kMaxPresignSeconds);
  // The signature covers this query, so it cannot be one of its pairs and is appended to the
  // finished URL below.
  const std::string q = canonical_query({{"X-Amz-Algorithm", std::string(kAlgorithm)},
                                         {"X-Amz-Credential", access + "/" + scope_of(t.date_stamp, region)},
                                         {"X-Amz-Date", t.amz_date},
                                         {"X-Amz-Expires", std::to_string(expiry)},
                                         {"X-Amz-SignedHeaders", "host"}});
  // Host is the one signed header, so whoever opens the link needs no special headers. The payload
  // is marked unsigned in the canonical text, and addr.host includes a port if it is not the
  // default.
  const std::string canonical =
      "GET\n" + addr.path + "\n" + q + "\nhost:" + addr.host + "\n\nhost\n" + std::string(kUnsignedPayload);
  return addr.url + "?" + q + "&X-Amz-Signature=" + signature(secret, region, t.amz_date, t.date_stamp, canonical);
}

}  // namespace vorna::storage::s3
