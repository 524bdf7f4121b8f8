/*
 * Builds the JSON requests for portals and shares and decodes their replies. Each call goes
 * through cloud_send, whose errors are passed on as they are, while a list or creation reply that
 * cannot be decoded becomes a "bad response: " error. Calls that only change or delete something
 * check that a JSON document came back and return no data from it. The client is held by reference
 * across suspension points, so it must outlive the returned task.
 */
#include "vorna/cloud/portals.hpp"

#include <nlohmann/json.hpp>

#include "records.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

// The order of this table is part of the format, because read_record also accepts a portal as an
// array of values in this order; a field inserted in the middle shifts all those after it. When an
// optional key is absent the member keeps the value it had, and expiresAt may also be null.
Result<void> read_portal(Reader& r, Portal& p) {
  const Field f[] = {{"token", true, detail::text_field(p.token)},
                     {"url", true, detail::text_field(p.url)},
                     {"name", true, detail::text_field(p.name)},
                     {"message", false, detail::text_field(p.message)},
                     {"destPath", true, detail::text_field(p.dest_path)},
                     {"requireEmail", false, detail::bool_field(p.require_email)},
                     {"hasPassword", false, detail::bool_field(p.has_password)},
                     {"maxPackageBytes", false, detail::u64_field(p.max_package_bytes)},
                     {"maxDailyBytes", false, detail::u64_field(p.max_daily_bytes)},
                     {"notifyEmails", false, detail::text_field(p.notify_emails)},
                     {"expiresAt", false, detail::opt_i64_field(p.expires_at)},
                     {"enabled", false, detail::bool_field(p.enabled)},
                     {"revoked", false, detail::bool_field(p.revoked)},
                     {"createdAt", false, detail::i64_field(p.created_at)},
                     {"packages", false, detail::u64_field(p.packages)},
                     {"bytes", false, detail::u64_field(p.bytes)}};
  return detail::read_record(r, f);
}

// Shared by creation and duplication, whose replies both carry a token and a url.
rt::Task<CloudResult<PortalCreated>> created_reply(const CloudClient& client, http::Request req) {
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  // Tested before parsing, so a body that could not be read is reported with its own reason and
  // not as a JSON syntax error.
  if (r->body_error) co_return cloud_fail_text("bad response: " + reply_body_error(*r));
  auto c = parse_created(r->body);
  if (!c) co_return cloud_fail_text("bad response: " + c.error().text);
  co_return std::move(*c);
}

}  // namespace

// The field table writes straight into the local list through a reference. If one portal fails to
// decode, the whole call fails and the portals already read are dropped.
Result<std::vector<Portal>> parse_portals(std::string_view body) {
  std::vector<Portal> out;
  auto r = core::json::read_document(body, [&](Reader& rd) -> Result<void> {
    const Field f[] = {{"portals", true, detail::array_field(out, read_portal)}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return out;
}

Result<PortalCreated> parse_created(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("expected value");
  // Writing the parsed value out again leaves each key once, with its last value. read_record
  // refuses a known key that appears twice, so without this step
  // {"token":"a","token":"b","url":"u"} would be an error; with it the token is "b".
  const std::string once = j.dump();
  PortalCreated c;
  auto r = core::json::read_document(once, [&](Reader& rd) -> Result<void> {
    const Field f[] = {{"token", true, detail::text_field(c.token)}, {"url", true, detail::text_field(c.url)}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return c;
}

// The name is written even when empty; the other keys appear only when their optional is set.
std::string new_portal_body(const NewPortal& p) {
  core::json::Writer w;
  w.begin_object().key("name").string(p.name);
  if (p.dest_path) w.key("destPath").string(*p.dest_path);
  if (p.message) w.key("message").string(*p.message);
  if (p.require_email) w.key("requireEmail").boolean(*p.require_email);
  if (p.password) w.key("password").string(*p.password);
  if (p.max_package_bytes) w.key("maxPackageBytes").u64(*p.max_package_bytes);
  if (p.max_daily_bytes) w.key("maxDailyBytes").u64(*p.max_daily_bytes);
  if (p.notify_emails) w.key("notifyEmails").string(*p.notify_emails);
  if (p.expires_secs) w.key("expiresSecs").u64(*p.expires_secs);
  return w.end_object().take();
}

// An unset optional leaves its key out, which differs from one set to an empty string: that is
// sent as "password":"". With nothing set the body is {}.
std::string portal_changes_body(const PortalChanges& c) {
  core::json::Writer w;
  w.begin_object();
  if (c.name) w.key("name").string(*c.name);
  if (c.dest_path) w.key("destPath").string(*c.dest_path);
  if (c.message) w.key("message").string(*c.message);
  if (c.require_email) w.key("requireEmail").boolean(*c.require_email);
  if (c.password) w.key("password").string(*c.password);
  if (c.max_package_bytes) w.key("maxPackageBytes").u64(*c.max_package_bytes);
  if (c.max_daily_bytes) w.key("maxDailyBytes").u64(*c.max_daily_bytes);
  if (c.notify_emails) w.key("notifyEmails").string(*c.notify_emails);
  if (c.expires_secs) w.key("expiresSecs").u64(*c.expires_secs);
  if (c.enabled) w.key("enabled").boolean(*c.enabled);
  return w.end_object().take();
}

// Follows the same rule as portal_changes_body: setting only max_downloads to 5 gives
// {"maxDownloads":5}.
std::string share_changes_body(const ShareChanges& c) {
  core::json::Writer w;
  w.begin_object();
  if (c.expires_secs) w.key("expiresSecs").u64(*c.expires_secs);
  if (c.max_downloads) w.key("maxDownloads").u64(*c.max_downloads);
  if (c.password) w.key("password").string(*c.password);
  if (c.name) w.key("name").string(*c.name);
  if (c.message) w.key("message").string(*c.message);
  return w.end_object().take();
}

rt::Task<CloudResult<std::vector<Portal>>> list_portals(const CloudClient& client) {
  http::Request req(http::Method::Get, client.base_url + "/portals");
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  if (r->body_error) co_return cloud_fail_text("bad response: " + reply_body_error(*r));
  auto p = parse_portals(r->body);
  if (!p) co_return cloud_fail_text("bad response: " + p.error().text);
  co_return std::move(*p);
}

// The portal is taken by value, so the coroutine owns the data it builds the body from.
rt::Task<CloudResult<PortalCreated>> create_portal(const CloudClient& client, NewPortal portal) {
  http::Request req(http::Method::Post, client.base_url + "/portals", {{"Content-Type", "application/json"}},
                    new_portal_body(portal));
  co_return co_await created_reply(client, std::move(req));
}

namespace {

// The path is appended to the base URL unchanged, so callers must encode any token in it first, as
// update_portal and edit_share do.
rt::Task<CloudResult<void>> patch_json(const CloudClient& client, std::string path, std::string body) {
  http::Request req(http::Method::Patch, client.base_url + path, {{"Content-Type", "application/json"}}, std::move(body));
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  co_return expect_json_document(*r);
}

}  // namespace

rt::Task<CloudResult<void>> update_portal(const CloudClient& client, std::string token, PortalChanges changes) {
  co_return co_await patch_json(client, "/portals/" + encode_query_value(token), portal_changes_body(changes));
}

rt::Task<CloudResult<void>> set_portal_enabled(const CloudClient& client, std::string token, bool enabled) {
  PortalChanges only;
  // Only this optional is set, so the body is just {"enabled":true} or {"enabled":false} and names
  // no other setting.
  only.enabled = enabled;
  co_return co_await update_portal(client, std::move(token), std::move(only));
}

rt::Task<CloudResult<void>> edit_share(const CloudClient& client, std::string token, ShareChanges changes) {
  co_return co_await patch_json(client, "/share/" + encode_query_value(token), share_changes_body(changes));
}

rt::Task<CloudResult<void>> delete_portal(const CloudClient& client, std::string token) {
  http::Request req(http::Method::Delete, client.base_url + "/portals/" + encode_query_value(token));
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  co_return expect_json_document(*r);
}

rt::Task<CloudResult<PortalCreated>> duplicate_portal(const CloudClient& client, std::string token) {
  // Sent without a body; the encoded token in the path is all that names the portal to duplicate.
  http::Request req(http::Method::Post, client.base_url + "/portals/" + encode_query_value(token) + "/duplicate");
  co_return co_await created_reply(client, std::move(req));
}

}  // namespace vorna::cloud
