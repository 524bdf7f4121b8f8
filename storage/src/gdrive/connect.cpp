// The browser sign-in of a Drive integration (authorization code with PKCE on a loopback
// redirect) and the about request that names the account.
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorna/account/signin.hpp"
#include "vorna/base/text.hpp"
#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The redirect is read once into a buffer of this size and just its first line is used, so headers
// beyond the limit do not matter.
constexpr size_t kReadLimit = 16384;

std::string page(std::string_view message) {
  return "<!doctype html><meta charset=utf-8><title>vorna</title><body "
         "style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>vorna</h2><p>" +
         std::string(message) + "</p></body>";
}

// The error comes back as a value instead of an exception, so the caller can tell a failed accept
// from a deadline that ran out. The acceptor is held by reference and must outlive the task.
rt::Task<std::pair<boost::system::error_code, tcp::socket>> accept_one(tcp::acceptor& acc) {
  auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, std::move(s)};
}

rt::Task<std::pair<boost::system::error_code, size_t>> read_once(tcp::socket& s, std::string& buf) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// Takes the second word of the first line: "GET /callback?code=x HTTP/1.1" gives
// "/callback?code=x". Empty input or a line of a single word gives an empty string, which
// drive_connect answers with 404.
std::string request_target(std::string_view bytes) {
  const std::string line = utf8::lossy(bytes.substr(0, bytes.find('\n')));
  size_t i = line.find_first_not_of(" \t\r");
  if (i == std::string::npos) return {};
  i = line.find_first_of(" \t\r", i);
  if (i == std::string::npos) return {};
  i = line.find_first_not_of(" \t\r", i);
  if (i == std::string::npos) return {};
  // With nothing after the target, find_first_of gives npos; npos - i still exceeds what is left,
  // so substr takes the rest of the line.
  return line.substr(i, line.find_first_of(" \t\r", i) - i);
}

// The status is checked before the body, so an HTTP error is not reported as a parse error. A cut
// body becomes empty text, which fails in the parser below.
Result<std::string> read_about(const http::Response& r) {
  if (auto s = drive_check_status(r, "about.get"); !s) return fail(s.error());
  const std::string text = r.body_error ? std::string() : utf8::lossy(r.body);
  // Malformed text, a missing key and a value that is not a string all throw types derived from
  // this one exception, so a single catch covers them.
  try {
    auto j = nlohmann::json::parse(text);
    return j.at("user").at("emailAddress").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("about.get parse: ") + e.what() + " " + body_snippet(text));
  }
}

}  // namespace

// The URL carries the challenge, while the matching verifier stays in drive_connect until the
// token exchange. Offline access and forced consent ask for a refresh token, without which
// drive_connect fails.
std::string drive_authorization_url(const DriveEndpoints& ep, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view state, std::string_view challenge) {
  return ep.authorize + "?" +
         http::form_encode({{"response_type", "code"},
                            {"client_id", std::string(client_id)},
                            {"redirect_uri", std::string(redirect_uri)},
                            {"scope", "https://www.googleapis.com/auth/drive.file"},
                            {"state", std::string(state)},
                            {"code_challenge", std::string(challenge)},
                            {"code_challenge_method", "S256"},
                            {"access_type", "offline"},
                            {"prompt", "consent"}});
}

// Runs the sign-in in a fixed order: listen, open the browser, wait for a redirect with the right
// state, trade its code for tokens, then ask for the account's address. Nothing is stored here;
// the refresh token and the email go back to the caller.
rt::Task<Result<DriveConnected>> drive_connect(DriveConnectOptions options) {
  auto config = drive_client_config();
  if (!config) co_return fail(config.error());
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acc(ex);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, so the redirect address can be built only after the
  // bind, from local_endpoint.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc.open(loopback.protocol(), ec);
  if (!ec) acc.bind(loopback, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("bind loopback listener: " + ec.message());
  auto bound = acc.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  // This string goes into both the authorization URL and the token request; OAuth requires the two
  // to be identical.
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";
  const account::PkceSecrets secrets = account::make_pkce_secrets();
  const std::string url =
      drive_authorization_url(options.endpoints, config->client_id, redirect_uri, secrets.state, secrets.challenge);
  // The listener is already open here, so a browser that redirects at once finds the port ready.
  if (options.open_browser)
    options.open_browser(url);
  else
    account::open_in_browser(url);

  // Set once: stray requests answered with 404 do not move it.
  const auto deadline = rt::deadline_after(options.redirect_wait);
  std::string code;
  for (;;) {
    auto got = co_await rt::select_until(deadline, accept_one(acc));
    if (!got) co_return fail("timed out waiting for the browser sign-in");
    auto& [aec, sock] = *got;
    if (aec) co_return fail("accept: " + aec.message());
    // One read, bounded in time so that a silent connection cannot hold the sign-in.
    std::string buf(kReadLimit, '\0');
    // The shorter limit wins: with 3 s left for the sign-in and a read limit of 10 s, the read
    // gets 3 s.
    const auto read_deadline = std::min(deadline, rt::deadline_after(options.read_wait));
    auto rd = co_await rt::select_until(read_deadline, read_once(sock, buf));
    if (!rd) {
      // Either limit may have ended the read. If it was the overall one the sign-in is over;
      // otherwise just this connection is given up.
      if (rt::Clock::now() >= deadline) co_return fail("timed out waiting for the browser sign-in");
      continue;  // a connection that sent nothing in time is dropped
    }
    // End of stream is not an error here: it leaves zero bytes, so the target is empty and the 404
    // branch takes it.
    if (rd->first && rd->first != asio::error::eof) co_return fail("read: " + rd->first.message());
    buf.resize(rd->second);
    const std::string target = request_target(buf);
    if (target.rfind("/callback", 0) != 0) {
      co_await account::write_loopback_reply(sock, "404 Not Found", "not found");
      continue;
    }
    // The request line holds just a path and query, so a scheme and host are put in front to make
    // a full URL for the parser.
    auto parsed = http::parse_url("http://127.0.0.1" + target);
    if (!parsed) co_return fail("bad redirect target: " + parsed.error().text);
    std::map<std::string, std::string> q;
    // A key that occurs twice keeps its last value.
    for (auto& [k, v] : http::form_decode(parsed->query.value_or(""))) q[k] = v;
    if (auto e = q.find("error"); e != q.end()) {
      co_await account::write_loopback_reply(sock, "200 OK", page("Authorization failed."));
      auto d = q.find("error_description");
      // Without a description the text would end in a space, which the trim removes.
      co_return fail(std::string(
          utf8::trim_space("Google authorization error: " + e->second + " " + (d == q.end() ? "" : d->second))));
    }
    auto c = q.find("code");
    auto s = q.find("state");
    if (c == q.end() || s == q.end()) {
      co_await account::write_loopback_reply(sock, "200 OK", page("Authorization failed — return to vorna and try again."));
      co_return fail("no authorization code in the redirect");
    }
    // The state ties the redirect to the URL built above. A redirect with another value ends the
    // sign-in before its code is used.
    if (s->second != secrets.state) {
      co_await account::write_loopback_reply(sock, "200 OK", page("Authorization failed — return to vorna and try again."));
      co_return fail("state mismatch on the OAuth redirect (possible CSRF) — aborted");
    }
    co_await account::write_loopback_reply(sock, "200 OK",
                                           page("Google Drive is connected — you can close this tab and return to vorna."));
    code = c->second;
    break;
  }
  // The port is released before the token exchange, as no further redirect is expected.
  acc.close(ec);

  auto http = storage_http_client(options.endpoints.ca_file);
  if (!http) co_return fail(http.error());
  auto client = std::make_unique<DriveClient>();
  client->http = std::make_shared<http::Client>(std::move(*http));
  client->shared = std::make_shared<DriveShared>();
  client->endpoints = options.endpoints;
  http::FormPairs form{{"grant_type", "authorization_code"}, {"code", code},
                       {"redirect_uri", redirect_uri},       {"client_id", config->client_id},
                       {"client_secret", config->client_secret}, {"code_verifier", secrets.verifier}};
  auto reply = co_await drive_token_request(*client, std::move(form), "Google token exchange");
  if (!reply) co_return fail(reply.error());
  // The refresh token is what the caller gets to keep, so a reply with just an access token counts
  // as a failure.
  if (!reply->refresh_token)
    co_return fail("Google returned no refresh token — expected with access_type=offline&prompt=consent");
  // The access token just received is set by hand and the request goes straight to the HTTP
  // client, not through send_drive_request as in drive_about.
  http::Request about(http::Method::Get, client->api_base() + "/about?fields=user(emailAddress)",
                      {{"Authorization", "Bearer " + reply->access_token}});
  auto r = co_await client->http->send(std::move(about));
  if (!r) co_return fail("about.get: " + r.error().text);
  auto email = read_about(*r);
  if (!email) co_return fail(email.error());
  co_return DriveConnected{std::move(*reply->refresh_token), std::move(*email)};
}

// Asks the same question as the end of drive_connect, but for a client that is already set up, and
// shares read_about for the answer.
rt::Task<Result<std::string>> drive_about(const DriveClient& client) {
  const std::string url = client.api_base() + "/about?fields=user(emailAddress)";
  // The lambda owns a copy of the URL and makes a fresh request on each call, so it can be called
  // more than once.
  auto build = [url] { return http::Request(http::Method::Get, url); };
  auto r = co_await send_drive_request(client, "about.get", std::chrono::milliseconds(60s), build);
  if (!r) co_return fail(r.error());
  co_return read_about(*r);
}

}  // namespace vorna::storage::gdrive
