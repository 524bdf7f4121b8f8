/*
 * Reads and changes a branding record and its logo over the cloud API. Changes go through
 * branding_reply, which merges repeated keys in the reply before the strict parse; the plain read
 * in get_branding gives the body straight to parse_branding. get_branding fetches the record first
 * and downloads the logo only when the record says there is one and the caller's copy is not known
 * to be current. The logo itself is sent and received as raw bytes, not JSON.
 */
#include "vorna/cloud/branding.hpp"

#include <nlohmann/json.hpp>

#include "records.hpp"
#include "vorna/base/env.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

// Keeps a reference to `out`, so the returned setter may only be used while `out` lives. An
// explicit null clears a value set earlier; it has to be tried before read_u64, which expects a
// number.
auto opt_u64_field(std::optional<uint64_t>& out) {
  return [&out](Reader& r) -> Result<void> {
    if (r.take_null()) {
      out.reset();
      return {};
    }
    auto v = r.read_u64();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}

// A record out of a reply parsed as a generic document, where the last of a repeated key won.
Result<Branding> branding_from_document(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("expected value");
  if (!j.is_object()) return fail("invalid type: expected struct Branding");
  // Written back compactly (one value per key) and read by the strict reader.
  return parse_branding(j.dump());
}

rt::Task<CloudResult<Branding>> branding_reply(const CloudClient& client, http::Request req) {
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  if (r->body_error) co_return cloud_fail_text("bad response: " + reply_body_error(*r));
  auto b = branding_from_document(r->body);
  if (!b) co_return cloud_fail_text("bad response: " + b.error().text);
  co_return std::move(*b);
}

}  // namespace

// No key is required, so {} yields a Branding with its defaults.
Result<Branding> parse_branding(std::string_view body) {
  Branding b;
  auto r = core::json::read_document(body, [&](Reader& rd) -> Result<void> {
    const Field f[] = {{"allowed", false, detail::bool_field(b.allowed)},
                       {"name", false, detail::text_field(b.name)},
                       {"hasLogo", false, detail::bool_field(b.has_logo)},
                       {"logoMime", false, detail::opt_text_field(b.logo_mime)},
                       {"logoBytes", false, opt_u64_field(b.logo_bytes)},
                       {"updatedAt", false, detail::opt_i64_field(b.updated_at)}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return b;
}

rt::Task<CloudResult<std::optional<BrandLogo>>> get_brand_logo(const CloudClient& client) {
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());
  http::Request req(http::Method::Get, client.base_url + "/branding/logo", {{"Authorization", *auth}});
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) co_return cloud_fail_text("network: " + r.error().text);
  // This request does not use cloud_send, because a 404 here means there is no logo and is
  // returned as an empty optional, not as an error; it has to be tested before the range check.
  if (r->status == 404) co_return std::optional<BrandLogo>{};
  if (r->status < 200 || r->status > 299) co_return cloud_fail(cloud_error_from_response(*r));
  if (r->body_error) co_return cloud_fail_text("logo: " + reply_body_error(*r));
  BrandLogo logo;
  logo.bytes = std::move(r->body);
  if (auto ct = r->header("content-type")) {
    // A type with control or non-ASCII bytes is ignored and the logo is kept without one.
    // Otherwise parameters are cut off at the first semicolon: "image/png; q=1" gives "image/png".
    bool visible = true;
    for (unsigned char c : *ct)
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) visible = false;
    if (visible) logo.content_type = std::string(utf8::trim_space(ct->substr(0, ct->find(';'))));
  }
  co_return std::optional<BrandLogo>(std::move(logo));
}

rt::Task<CloudResult<BrandingWithLogo>> get_branding(const CloudClient& client, std::optional<int64_t> held_updated_at) {
  auto r = co_await cloud_send(client, http::Request(http::Method::Get, client.base_url + "/branding"));
  if (!r) co_return cloud_fail(std::move(r).error());
  if (r->body_error) co_return cloud_fail_text("bad response: " + reply_body_error(*r));
  auto b = parse_branding(r->body);
  if (!b) co_return cloud_fail_text("bad response: " + b.error().text);
  BrandingWithLogo out{std::move(*b), std::nullopt};
  if (!out.branding.has_logo) co_return out;
  // Equal timestamps mean the caller's logo is current, so the record comes back with has_logo set
  // but no bytes. If either timestamp is missing, the logo is fetched.
  if (held_updated_at && out.branding.updated_at && *held_updated_at == *out.branding.updated_at) co_return out;
  auto logo = co_await get_brand_logo(client);
  // A failed logo download does not fail the call: the record is returned without bytes.
  if (logo && *logo) out.logo = std::move((*logo)->bytes);
  co_return out;
}

rt::Task<CloudResult<Branding>> set_brand_name(const CloudClient& client, std::string name) {
  core::json::Writer w;
  w.begin_object().key("name").string(name).end_object();
  http::Request req(http::Method::Put, client.base_url + "/branding", {{"Content-Type", "application/json"}}, w.take());
  co_return co_await branding_reply(client, std::move(req));
}

rt::Task<CloudResult<Branding>> upload_brand_logo(const CloudClient& client, std::string bytes, std::string content_type) {
  const std::string type(utf8::trim_space(content_type));
  if (type != "image/png" && type != "image/jpeg" && type != "image/webp") {
    // Writing the type as a JSON string quotes it and escapes control characters in the message.
    core::json::Writer q;
    q.string(type);
    co_return cloud_fail_text("unsupported image type " + q.take() + " (use PNG, JPEG or WebP)");
  }
  if (bytes.size() > kMaxLogoBytes)
    co_return cloud_fail_text("logo too large (" + cloud_bytes_text(bytes.size()) + "; max " + cloud_bytes_text(kMaxLogoBytes) + ")");
  // Read before `bytes` is moved into the request; afterwards its size could no longer be relied
  // on.
  const uint64_t size = bytes.size();
  http::Request req(http::Method::Put, client.base_url + "/branding/logo", {{"Content-Type", type}}, std::move(bytes));
  insert_size_header(req, size);
  co_return co_await branding_reply(client, std::move(req));
}

rt::Task<CloudResult<Branding>> delete_brand_logo(const CloudClient& client) {
  http::Request req(http::Method::Delete, client.base_url + "/branding/logo");
  co_return co_await branding_reply(client, std::move(req));
}

}  // namespace vorna::cloud
