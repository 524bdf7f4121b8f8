/*
 * Turns cloud storage operations into authorised HTTP requests and their JSON replies into typed
 * results. The request coroutines build a URL or a JSON body and hand it to cloud_send, which adds
 * the bearer header, sends, and turns transport failures and statuses outside 200 to 299 into a
 * CloudError. A reply that gets through still has to pass body_of before parsing, since a good
 * status can come with a broken body. The parse functions are synchronous and fill a fresh record
 * through tables of keys and setters. The coroutines hold the client by reference, so it must
 * outlive them.
 */
#include "vorna/cloud/api.hpp"

#include <nlohmann/json.hpp>

#include "records.hpp"
#include "vorna/http/text.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

// Fills a value-initialised T, so a key the reply leaves out keeps T's default. On a failed read
// the partly filled T is dropped and only the error goes back.
template <class T, class F>
Result<T> read_doc(std::string_view body, F&& read) {
  T out{};
  auto r = core::json::read_document(body, [&](Reader& rd) -> Result<void> { return read(rd, out); });
  if (!r) return fail(r.error());
  return out;
}

// Moves the parsed value out, or wraps the parser's text as a "bad response" so that a caller can
// tell it from the "network" failures cloud_send reports.
template <class T>
CloudResult<T> decoded(Result<T> r) {
  if (!r) return cloud_fail_text("bad response: " + r.error().text);
  return std::move(*r);
}

// Returns a copy of the body, or an error if it broke off. cloud_send judges the status only, so a
// caller that parses must come through here first or it could parse a truncated body.
CloudResult<std::string> body_of(const http::Response& r) {
  if (r.body_error) return cloud_fail_text("bad response: " + reply_body_error(r));
  return r.body;
}

// The flag in each row tells whether the key must be present. The setters hold references into
// `e`, so they write straight into it and values read before an error stay there.
Result<void> read_entry(Reader& r, Entry& e) {
  const Field f[] = {{"name", true, detail::text_field(e.name)},
                     {"size", false, detail::u64_field(e.size)},
                     {"modified", false, detail::opt_i64_field(e.modified)},
                     {"isDir", true, detail::bool_field(e.is_dir)}};
  return detail::read_record(r, f);
}

Result<void> read_share(Reader& r, ShareInfo& s) {
  const Field f[] = {{"token", true, detail::text_field(s.token)},
                     {"url", true, detail::text_field(s.url)},
                     {"path", true, detail::text_field(s.path)},
                     {"isDir", true, detail::bool_field(s.is_dir)},
                     {"hasPassword", true, detail::bool_field(s.has_password)},
                     {"expiresAt", false, detail::opt_i64_field(s.expires_at)},
                     {"maxDownloads", false, detail::opt_i64_field(s.max_downloads)},
                     {"downloads", true, detail::i64_field(s.downloads)},
                     {"createdAt", true, detail::i64_field(s.created_at)},
                     {"revoked", true, detail::bool_field(s.revoked)},
                     {"name", false, detail::opt_text_field(s.name)},
                     {"message", false, detail::opt_text_field(s.message)}};
  return detail::read_record(r, f);
}

Result<void> read_package(Reader& r, Package& p) {
  // An unknown status text becomes Other instead of an error, so one package in a state this
  // client does not know does not make the whole list unreadable. A value that is not a string
  // still fails.
  auto status = [&p](Reader& rd) -> Result<void> {
    auto v = rd.read_string();
    if (!v) return fail(v.error());
    p.status = *v == "uploading" ? PackageStatus::Uploading
               : *v == "complete" ? PackageStatus::Complete
               : *v == "abandoned" ? PackageStatus::Abandoned
                                   : PackageStatus::Other;
    return {};
  };
  const Field f[] = {{"id", true, detail::text_field(p.id)},
                     {"portalToken", true, detail::text_field(p.portal_token)},
                     {"portalName", false, detail::text_field(p.portal_name)},
                     {"senderName", false, detail::opt_text_field(p.sender_name)},
                     {"senderEmail", false, detail::opt_text_field(p.sender_email)},
                     {"packageName", false, detail::opt_text_field(p.package_name)},
                     {"message", false, detail::opt_text_field(p.message)},
                     {"tag", false, detail::opt_text_field(p.tag)},
                     {"folder", false, detail::opt_text_field(p.folder)},
                     {"path", false, detail::opt_text_field(p.path)},
                     {"status", true, status},
                     {"error", false, detail::opt_text_field(p.error)},
                     {"files", false, detail::u64_field(p.files)},
                     {"bytes", false, detail::u64_field(p.bytes)},
                     {"declaredFiles", false, detail::u64_field(p.declared_files)},
                     {"declaredBytes", false, detail::u64_field(p.declared_bytes)},
                     {"createdAt", false, detail::i64_field(p.created_at)},
                     {"completedAt", false, detail::opt_i64_field(p.completed_at)}};
  return detail::read_record(r, f);
}

// `fill` writes only keys and values; the braces are added here. It runs before this returns,
// which is why the callers' lambdas may capture their arguments by reference.
std::string json_body(const std::function<void(core::json::Writer&)>& fill) {
  core::json::Writer w;
  w.begin_object();
  fill(w);
  w.end_object();
  return w.take();
}

http::Request json_request(http::Method m, std::string url, std::string body) {
  return http::Request(m, std::move(url), {{"Content-Type", "application/json"}}, std::move(body));
}

rt::Task<CloudResult<void>> send_expect_json(const CloudClient& client, http::Request req) {
  auto r = co_await cloud_send(client, std::move(req));
  if (!r) co_return cloud_fail(std::move(r).error());
  co_return expect_json_document(*r);
}

}  // namespace

// The base URL is checked before the token is fetched, so for a refused URL no token is asked for.
// A failed token fetch is reported as not signed in, with the fetch's text, and not as a network
// error.
rt::Task<CloudResult<std::string>> bearer_header(const CloudClient& client) {
  if (auto allowed = http::check_bearer_url(client.base_url); !allowed) co_return cloud_fail_text(allowed.error().text);
  auto token = co_await client_token(client);
  if (!token) co_return cloud_fail(CloudError::not_signed_in(token.error().text));
  co_return "Bearer " + *token;
}

rt::Task<CloudResult<http::Response>> cloud_send(const CloudClient& client, http::Request req) {
  auto auth = co_await bearer_header(client);
  if (!auth) co_return cloud_fail(std::move(auth).error());
  req.headers.insert(req.headers.begin(), http::Header{"Authorization", std::move(*auth)});
  if (!client.http) co_return cloud_fail_text("network: no HTTP client");
  auto r = co_await send_recorded(client, std::move(req));
  if (!r) co_return cloud_fail_text("network: " + r.error().text);
  // A 204 passes and a 304 does not: both ends of the range count as success. Only the status is
  // judged here; a body error is left in the response for the caller.
  if (r->status < 200 || r->status > 299) co_return cloud_fail(cloud_error_from_response(*r));
  co_return std::move(*r);
}

CloudResult<void> expect_json_document(const http::Response& r) {
  auto body = body_of(r);
  if (!body) return cloud_fail(std::move(body).error());
  auto ok = core::json::read_document(*body, [](Reader& rd) { return rd.skip_value(); });
  if (!ok) return cloud_fail_text("bad response: " + ok.error().text);
  return {};
}

// Each nested object has its own reader lambda that sets up a table over the same `s`, so one pass
// over the body fills the whole status. All keys here are required, so a reply lacking even one
// limit fails as a whole.
Result<CloudStatus> parse_cloud_status(std::string_view body) {
  return read_doc<CloudStatus>(body, [](Reader& r, CloudStatus& s) -> Result<void> {
    auto usage = [&s](Reader& rd) -> Result<void> {
      const Field f[] = {{"objects", true, detail::u64_field(s.usage.objects)},
                         {"bytes", true, detail::u64_field(s.usage.bytes)}};
      return detail::read_record(rd, f);
    };
    auto limits = [&s](Reader& rd) -> Result<void> {
      const Field f[] = {{"storageBytes", true, detail::u64_field(s.limits.storage_bytes)},
                         {"egressBytes", true, detail::u64_field(s.limits.egress_bytes)},
                         {"ingressBytes", true, detail::u64_field(s.limits.ingress_bytes)}};
      return detail::read_record(rd, f);
    };
    auto traffic = [&s](Reader& rd) -> Result<void> {
      const Field f[] = {{"month", true, detail::text_field(s.traffic.month)},
                         {"egress", true, detail::u64_field(s.traffic.egress)},
                         {"ingress", true, detail::u64_field(s.traffic.ingress)}};
      return detail::read_record(rd, f);
    };
    const Field f[] = {{"plan", true, detail::text_field(s.plan)},
                       {"usage", true, usage},
                       {"limits", true, limits},
                       {"traffic", true, traffic}};
    return detail::read_record(r, f);
  });
}

Result<std::vector<Entry>> parse_listing(std::string_view body) {
  return read_doc<std::vector<Entry>>(body, [](Reader& r, std::vector<Entry>& out) -> Result<void> {
    const Field f[] = {{"entries", true, detail::array_field(out, read_entry)}};
    return detail::read_record(r, f);
  });
}

// Neither key is required: a reply of {} is accepted and leaves both numbers at their defaults.
Result<OpCount> parse_op_count(std::string_view body) {
  return read_doc<OpCount>(body, [](Reader& r, OpCount& c) -> Result<void> {
    const Field f[] = {{"count", false, detail::u64_field(c.count)}, {"bytes", false, detail::u64_field(c.bytes)}};
    return detail::read_record(r, f);
  });
}

Result<std::vector<ShareInfo>> parse_shares(std::string_view body) {
  return read_doc<std::vector<ShareInfo>>(body, [](Reader& r, std::vector<ShareInfo>& out) -> Result<void> {
    const Field f[] = {{"shares", true, detail::array_field(out, read_share)}};
    return detail::read_record(r, f);
  });
}

// `now` comes from the server in the same reply and is required along with the list, so a
// successful result has both.
Result<PackagesSince> parse_packages_since(std::string_view body) {
  return read_doc<PackagesSince>(body, [](Reader& r, PackagesSince& p) -> Result<void> {
    const Field f[] = {{"packages", true, detail::array_field(p.packages, read_package)},
                       {"now", true, detail::i64_field(p.now)}};
    return detail::read_record(r, f);
  });
}

// The failure order is the same in the other reading calls: request or status first, then a broken
// body, then JSON that does not fit.
rt::Task<CloudResult<CloudStatus>> cloud_status(const CloudClient& client) {
  auto r = co_await cloud_send(client, http::Request(http::Method::Get, client.base_url + "/status"));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto body = body_of(*r);
  if (!body) co_return cloud_fail(std::move(body).error());
  co_return decoded(parse_cloud_status(*body));
}

// The path goes into the query string, so it has to be encoded; a raw & or # in a folder name
// would otherwise end the value early.
rt::Task<CloudResult<std::vector<Entry>>> cloud_list(const CloudClient& client, std::string path) {
  auto r = co_await cloud_send(client,
                               http::Request(http::Method::Get, client.base_url + "/list?path=" + encode_query_value(path)));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto body = body_of(*r);
  if (!body) co_return cloud_fail(std::move(body).error());
  co_return decoded(parse_listing(*body));
}

rt::Task<CloudResult<void>> cloud_mkdir(const CloudClient& client, std::string path) {
  auto body = json_body([&](core::json::Writer& w) { w.key("path").string(path); });
  co_return co_await send_expect_json(client, json_request(http::Method::Post, client.base_url + "/mkdir", body));
}

rt::Task<CloudResult<void>> cloud_delete(const CloudClient& client, std::string path, bool is_dir) {
  std::string url = client.base_url + "/file?path=" + encode_query_value(path);
  if (is_dir) url += "&dir=1";
  co_return co_await send_expect_json(client, http::Request(http::Method::Delete, std::move(url)));
}

rt::Task<CloudResult<void>> rename_item(const CloudClient& client, std::string from, std::string to) {
  auto body = json_body([&](core::json::Writer& w) { w.key("from").string(from).key("to").string(to); });
  co_return co_await send_expect_json(client, json_request(http::Method::Post, client.base_url + "/rename", body));
}

// `op` is used as the last part of the URL, so it picks the endpoint, while the flags and both
// paths travel in the JSON body. The result is the count and bytes the server reports.
rt::Task<CloudResult<OpCount>> copy_or_move(const CloudClient& client, std::string op, std::string from,
                                            std::string to, bool is_dir, bool overwrite) {
  auto body = json_body([&](core::json::Writer& w) {
    w.key("dir").boolean(is_dir).key("from").string(from).key("overwrite").boolean(overwrite).key("to").string(to);
  });
  auto r = co_await cloud_send(client, json_request(http::Method::Post, client.base_url + "/" + op, body));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto text = body_of(*r);
  if (!text) co_return cloud_fail(std::move(text).error());
  co_return decoded(parse_op_count(*text));
}

// Optional settings are written as explicit nulls when unset, so all seven keys are present in
// each body. An optional holding 0 or empty text is sent as that value, not as null.
std::string new_share_body(const NewShare& s) {
  return json_body([&](core::json::Writer& w) {
    w.key("dir").boolean(s.dir);
    w.key("expiresSecs");
    s.expires_secs ? w.u64(*s.expires_secs) : w.null();
    w.key("maxDownloads");
    s.max_downloads ? w.u64(*s.max_downloads) : w.null();
    w.key("message");
    s.message ? w.string(*s.message) : w.null();
    w.key("name");
    s.name ? w.string(*s.name) : w.null();
    w.key("password");
    s.password ? w.string(*s.password) : w.null();
    w.key("path").string(s.path);
  });
}

rt::Task<CloudResult<std::vector<ShareInfo>>> list_shares(const CloudClient& client) {
  auto r = co_await cloud_send(client, http::Request(http::Method::Get, client.base_url + "/share"));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto body = body_of(*r);
  if (!body) co_return cloud_fail(std::move(body).error());
  co_return decoded(parse_shares(*body));
}

rt::Task<CloudResult<ShareCreated>> create_share(const CloudClient& client, NewShare share) {
  auto r = co_await cloud_send(client,
                               json_request(http::Method::Post, client.base_url + "/share", new_share_body(share)));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto body = body_of(*r);
  if (!body) co_return cloud_fail(std::move(body).error());
  // Read as a generic document first: a repeated key counts once, with its last value.
  auto doc = nlohmann::json::parse(*body, nullptr, false);
  // Text that is not JSON is passed on unchanged so that read_doc produces the error. For a body
  // such as {"token":"a","token":"b"} dump gives a single token, "b".
  const std::string once = doc.is_discarded() ? *body : doc.dump();
  co_return decoded(read_doc<ShareCreated>(once, [](Reader& rd, ShareCreated& c) -> Result<void> {
    const Field f[] = {{"token", true, detail::text_field(c.token)}, {"url", true, detail::text_field(c.url)}};
    return detail::read_record(rd, f);
  }));
}

rt::Task<CloudResult<void>> revoke_share(const CloudClient& client, std::string token) {
  co_return co_await send_expect_json(
      client, http::Request(http::Method::Delete, client.base_url + "/share/" + encode_query_value(token)));
}

rt::Task<CloudResult<PackagesSince>> packages_since(const CloudClient& client, int64_t since) {
  auto r = co_await cloud_send(
      client, http::Request(http::Method::Get, client.base_url + "/portals/packages?since=" + std::to_string(since)));
  if (!r) co_return cloud_fail(std::move(r).error());
  auto body = body_of(*r);
  if (!body) co_return cloud_fail(std::move(body).error());
  co_return decoded(parse_packages_since(*body));
}

rt::Task<CloudResult<void>> delete_package(const CloudClient& client, std::string id) {
  co_return co_await send_expect_json(
      client, http::Request(http::Method::Delete, client.base_url + "/portals/packages/" + encode_query_value(id)));
}

// Gives the folder part without a trailing slash: "a/b/c/" becomes "a/b". A path with no folder
// gives empty text, and so does "/a", whose only slash is at index 0.
std::string parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  return std::string(path.substr(0, slash));
}

// Trailing slashes of the folder are dropped so that just one separates the parts: "a/" and "b"
// give "a/b". An empty folder, or one of slashes only, gives the bare name with no leading slash.
std::string join_path(std::string_view folder, std::string_view name) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string(name);
  return std::string(folder) + "/" + std::string(name);
}

}  // namespace vorna::cloud
