/*
 * Signs a user in through the browser with the OAuth authorization code flow and PKCE, taking the
 * redirect on a loopback port. browser_sign_in drives it: it probes the token store, listens,
 * discovers the endpoints, opens the URL and waits while accept_loop and read_request pass the
 * redirect over a channel. finish_sign_in then checks the parameters, trades the code for tokens
 * and hands them to the AuthContext. The tab is answered last, so that its page can tell the real
 * outcome. The deadline bounds the wait for the redirect, not the exchange after it.
 */
#include "vorna/account/signin.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/crypto/sha2.hpp"
#include "vorna/http/text.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"

extern char** environ;

namespace vorna::account {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// --- settings and browser ----------------------------------------------------------------------

namespace {

// A variable that is unset, empty or blank gives the fallback. Trimming serves only that test:
// another value is returned as written.
std::string setting(const char* var, std::string_view fallback) {
  auto v = env_get(var);
  if (v && !utf8::trim_space(*v).empty()) return *v;
  return std::string(fallback);
}

// Cuts at runs of spaces and tabs and knows no quotes, so a quoted path with a space becomes two
// pieces. Leading or doubled blanks give no empty pieces. A carriage return is not a separator
// here, which read_request has to allow for.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// argv is taken by value because args points into its strings, which must live until posix_spawnp
// returns. It must not be empty, since args[0] names the program. True means that a process was
// started, not that it showed the page.
bool spawn_detached(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  // An exited child stays a zombie until it is waited for. A thread of its own does that, so the
  // caller does not block for as long as the browser runs.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

// Trailing slashes go because oidc_discover appends a path that begins with one; an issuer ending
// in realm/ would otherwise ask for realm//.well-known/openid-configuration.
SignInSettings sign_in_settings() {
  SignInSettings s{setting(kIssuerVar, kBuiltInIssuer), setting(kClientIdVar, kDefaultClientId)};
  while (!s.issuer.empty() && s.issuer.back() == '/') s.issuer.pop_back();
  return s;
}

// BROWSER is a colon-separated list of commands, tried in order until one starts. With "a -n:b
// %s", a is run with -n and the URL as its last argument; if it cannot be started, b gets the URL
// in place of %s. xdg-open is used when the variable is unset or empty or none of its commands
// starts.
void open_in_browser(const std::string& url) {
  if (auto browsers = env_get("BROWSER"); browsers && !browsers->empty()) {
    std::string_view rest = *browsers;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      auto argv = split_ws(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // An empty piece, as between the colons of a::b, has no program to run.
      if (argv.empty()) continue;
      bool placed = false;
      for (auto& a : argv) {
        // The search goes on behind the inserted URL. Starting again at its front would expand a
        // %s inside the URL itself, without end.
        for (size_t at = a.find("%s"); at != std::string::npos; at = a.find("%s", at + url.size())) {
          a.replace(at, 2, url);
          placed = true;
        }
      }
      if (!placed) argv.push_back(url);
      if (spawn_detached(std::move(argv))) return;
    }
  }
  spawn_detached({"xdg-open", url});
}

// --- secrets and the authorization URL ---------------------------------------------------------

std::string base64url_nopad(std::span<const uint8_t> bytes) {
  // 32 bytes encode to 44 characters with one = at the end, which leaves 43; 16 bytes give 24 with
  // two, which leaves 22. The remaining alphabet needs no escaping in a query.
  std::string s = base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The hash is taken over the verifier's text, not over the 32 random bytes behind it, because the
// text is what the token endpoint receives and hashes to compare. authorization_url announces this
// method as S256, so the two belong together.
std::string pkce_challenge(std::string_view verifier) {
  return base64url_nopad(crypto::sha256(verifier));
}

// The challenge and the state travel in the authorization URL, while the verifier is held back
// until the code exchange. The state is drawn separately, so that seeing it tells nothing about
// the verifier.
PkceSecrets make_pkce_secrets() {
  std::array<uint8_t, 32> v{};
  std::array<uint8_t, 16> st{};
  crypto::random_bytes(v);
  PkceSecrets s;
  s.verifier = base64url_nopad(v);
  crypto::secure_wipe(std::span<uint8_t>(v));
  s.challenge = pkce_challenge(s.verifier);
  crypto::random_bytes(st);
  s.state = base64url_nopad(st);
  return s;
}

// Either the action or the account chooser is asked for, not both. The verifier must not be added
// to these parameters: PKCE rests on its staying unseen until the token request.
Result<std::string> authorization_url(std::string_view endpoint, std::string_view client_id,
                                      std::string_view redirect_uri, const PkceSecrets& secrets,
                                      const std::optional<std::string>& action) {
  http::FormPairs q = {{"response_type", "code"},
                       {"client_id", std::string(client_id)},
                       {"redirect_uri", std::string(redirect_uri)},
                       {"scope", std::string(kScope)},
                       {"state", secrets.state},
                       {"code_challenge", secrets.challenge},
                       {"code_challenge_method", "S256"}};
  if (action)
    q.emplace_back("kc_action", *action);
  else
    q.emplace_back("prompt", "select_account");
  // Checked by the parser, then appended as written: the parser would rewrite the escapes.
  if (auto p = http::parse_url(endpoint); !p) return fail("bad authorization_endpoint: " + p.error().text);
  // The parameters go behind a query the endpoint already has and before its fragment:
  // /auth?x=1#top becomes /auth?x=1&response_type=code and so on, with #top at the end. Plain
  // /auth gets a question mark, while /auth? and /auth?x=1& need no joiner.
  std::string_view e = endpoint;
  const size_t hash = e.find('#');
  std::string url(e.substr(0, hash));
  const size_t qmark = url.find('?');
  if (qmark == std::string::npos)
    url += '?';
  else if (qmark + 1 < url.size() && url.back() != '&')
    url += '&';
  url += http::form_encode(q);
  if (hash != std::string_view::npos) url += e.substr(hash);
  return url;
}

// --- loopback replies --------------------------------------------------------------------------

std::string loopback_page(std::string_view title, std::string_view message) {
  // Both texts go into the HTML unescaped, so they must be fit for it as they are. page_for
  // supplies fixed texts only; words from the redirect or a server must not be passed in.
  std::string p = "<!doctype html><meta charset=utf-8><title>";
  p += title;
  p += "</title><body style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>";
  p += title;
  p += "</h2><p>";
  p += message;
  p += "</p></body>";
  return p;
}

std::string loopback_reply_text(std::string_view status, std::string_view body) {
  std::string r = "HTTP/1.1 ";
  r += status;
  r += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // The length has to be in bytes, which size() gives: the check mark in a title is one character
  // but three bytes in UTF-8.
  r += std::to_string(body.size());
  r += "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

rt::Task<void> write_loopback_reply(tcp::socket& socket, std::string_view status, std::string_view body) {
  // The text needs a name in this frame because asio::buffer only points at it while the write is
  // under way. as_tuple turns a write error into a value, dropped here, so a closed tab does not
  // fail the sign-in.
  std::string text = loopback_reply_text(status, body);
  co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

// --- the probe ---------------------------------------------------------------------------------

Result<void> probe_token_store(TokenStore& store) {
  // Sign-ins share one probe key. Without the lock, one could remove the value between another's
  // write and read.
  static std::mutex probe_lock;
  std::lock_guard lk(probe_lock);
  if (auto w = store.write(kProbeKey, "vorna"); !w) return fail(w.error());
  // The value is removed before the read is judged, so that a failed check does not skip the
  // cleanup. A store that takes a write but does not give it back is refused now, before the user
  // goes through a sign-in that could not be kept.
  auto back = store.read(kProbeKey);
  (void)store.remove(kProbeKey);
  if (!back) return fail(back.error());
  if (!*back || **back != "vorna") return fail(std::string(kProbeRefusal));
  return {};
}

// --- waiting for the redirect ------------------------------------------------------------------

namespace {

constexpr size_t kRequestLimit = 8192;
// Bounds the connections read at one time; without it, idle ones could pile up until the deadline.
constexpr size_t kMaxReaders = 32;

// The socket travels with the target so that browser_sign_in can answer the tab after the
// exchange.
struct Callback {
  std::shared_ptr<tcp::socket> socket;
  std::string target;
};
using Arrival = std::variant<Callback, std::string>;  // or the accept error's text

rt::Task<std::pair<boost::system::error_code, size_t>> read_some(tcp::socket& s, std::span<char> buf) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// The request target of a connection's first line: read up to the first line feed (at most
// 8192 bytes), never past the deadline. Anything but the callback path gets the 404 answer.
rt::Task<void> read_request(std::shared_ptr<tcp::socket> s, rt::Sender<Arrival> out, rt::Clock::time_point deadline) {
  // The line may come in pieces, so got collects them. Each read asks for no more than the room
  // left: with 3000 bytes there, at most 5192 more, which keeps got within the limit.
  std::string got;
  std::array<char, kRequestLimit> buf{};
  while (got.size() < kRequestLimit && got.find('\n') == std::string::npos) {
    auto r = co_await rt::select_until(deadline, read_some(*s, std::span<char>(buf.data(), kRequestLimit - got.size())));
    if (!r) co_return;  // the deadline: the sign-in ends with it
    auto [ec, n] = *r;
    got.append(buf.data(), n);
    if (ec) break;  // end of stream or a broken connection: what came is the request
  }
  std::string line = utf8::lossy(std::string_view(got).substr(0, got.find('\n')));
  auto fields = split_ws(line);
  // A carriage return ends the line's last field, not the target.
  std::string target = fields.size() >= 2 ? fields[1] : std::string();
  // This matters when the line has just two fields: "GET /callback" with CR LF would otherwise
  // leave the carriage return on the target.
  if (!target.empty() && target.back() == '\r') target.pop_back();
  // /callback has nine characters and is matched as a prefix because the query still hangs on it.
  // A browser's request for /favicon.ico ends here, and the wait goes on.
  if (target.size() < 9 || target.rfind("/callback", 0) != 0) {
    co_await write_loopback_reply(*s, "404 Not Found", "not found");
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  // The socket is passed on open and unanswered; the receiver now has to reply.
  out.try_send(Arrival(Callback{std::move(s), std::move(target)}));
}

// Each connection gets a reader of its own, so one that a browser opens and leaves idle cannot
// hold up the one with the redirect. The loop does not stop at a callback: it ends on an accept
// error or when browser_sign_in aborts it.
rt::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, rt::Sender<Arrival> out, rt::Clock::time_point deadline) {
  std::vector<rt::JoinHandle<void>> readers;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.try_send(Arrival(std::string("accept: " + ec.message())));
      co_return;
    }
    // Finished readers are dropped first, so that the limit counts those still running and not all
    // connections so far.
    std::erase_if(readers, [](const rt::JoinHandle<void>& h) { return h.is_finished(); });
    if (readers.size() >= kMaxReaders) continue;  // dropped: closes the connection
    readers.push_back(rt::spawn(ex, read_request(std::make_shared<tcp::socket>(std::move(sock)), out, deadline)));
  }
}

std::string trim_text(std::string s) { return std::string(utf8::trim_space(s)); }

struct Page {
  std::string title;
  std::string message;
};

// The order matters. An error parameter makes result a failure too, so it is tested first to get
// its own text, and action_status may be read only after a failed result has returned. An action
// without a reported status counts as done.
Page page_for(const std::optional<std::string>& action, bool error_param, const Result<SignInOutcome>& result) {
  const char* failed = action ? "Setup failed" : "Sign-in failed";
  if (error_param) return {failed, "You can close this tab."};
  if (!result) return {failed, "vorna could not finish the sign-in. You can close this tab."};
  if (!action) return {"Signed in ✓", "vorna has your sign-in. You can close this tab."};
  const auto& st = result->action_status;
  std::string title = !st || *st == "success" ? "Done ✓" : *st == "cancelled" ? "Setup cancelled" : "Setup failed";
  return {title, "You can return to vorna and close this tab."};
}

}  // namespace

// --- the flow ----------------------------------------------------------------------------------

namespace {

// Steps 9 to 11: the redirect's parameters checked, the code exchanged, the session stored.
rt::Task<Result<SignInOutcome>> finish_sign_in(AuthContext& auth, const SignInSettings& settings,
                                               const std::string& token_endpoint, const std::string& redirect_uri,
                                               const PkceSecrets& secrets, const http::FormPairs& pairs) {
  // A repeated parameter keeps its last value.
  std::map<std::string, std::string> q;
  for (const auto& [k, v] : pairs) q[k] = v;
  // Looked at before the code, since a refusal carries none and would be reported as kNoCode.
  // Without a description the joined text ends in a blank, which trim_text takes off.
  if (auto e = q.find("error"); e != q.end()) {
    auto d = q.find("error_description");
    co_return fail("authorization error: " + trim_text(e->second + " " + (d == q.end() ? "" : d->second)));
  }
  auto code = q.find("code");
  auto state = q.find("state");
  if (code == q.end() || state == q.end()) co_return fail(std::string(kNoCode));
  // The state ties the redirect to this run's URL. It is compared before the code is spent, so a
  // tab left from an earlier attempt cannot complete this one.
  if (state->second != secrets.state) co_return fail(std::string(kStateMismatch));
  std::optional<std::string> action_status;
  if (auto s = q.find("kc_action_status"); s != q.end()) action_status = s->second;

  auto client = auth_http_client();
  if (!client) co_return fail(client.error());
  // redirect_uri must be the very text sent in the authorization URL, port included, as the
  // provider compares the two. The verifier leaves the process here for the first time.
  http::FormPairs form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", code->second);
  form.emplace_back("redirect_uri", redirect_uri);
  form.emplace_back("client_id", settings.client_id);
  form.emplace_back("code_verifier", secrets.verifier);
  auto tokens = co_await token_request(*client, token_endpoint, std::move(form));
  if (!tokens) co_return fail(tokens.error());
  auto account = auth.refresh_session(*tokens, settings.issuer, settings.client_id, std::nullopt);
  if (!account) co_return fail(account.error());
  co_return SignInOutcome{std::move(*account), std::move(action_status)};
}

}  // namespace

// A context given in options.auth is held by reference and must outlive the task. The store, the
// listener and discovery are all settled before the browser opens, so their failures come without
// a tab left waiting.
rt::Task<Result<SignInOutcome>> browser_sign_in(std::optional<std::string> action, SignInOptions options) {
  AuthContext& auth = options.auth ? *options.auth : AuthContext::process();
  if (auto p = probe_token_store(auth.store()); !p) co_return fail(p.error());

  auto ex = co_await asio::this_coro::executor;
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, so the redirect URI can be built only after the bind,
  // from local_endpoint. ec keeps the first failure, as later steps are skipped once it is set.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc->open(loopback.protocol(), ec);
  if (!ec) acc->bind(loopback, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail("bind loopback listener: " + ec.message());
  auto bound = acc->local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(bound.port()) + "/callback";

  const SignInSettings settings = options.settings ? *options.settings : sign_in_settings();
  auto client = auth_http_client();
  if (!client) co_return fail(client.error());
  auto discovery = co_await oidc_discover(*client, settings.issuer);
  if (!discovery) co_return fail(discovery.error());

  const PkceSecrets secrets = make_pkce_secrets();
  auto url = authorization_url(discovery->authorization_endpoint, settings.client_id, redirect_uri, secrets, action);
  if (!url) co_return fail(url.error());

  // The URL is printed before the opener runs, and the opener's result is not looked at, so a user
  // whose browser stays shut can still copy it. The socket already listens: a quick redirect waits
  // in its queue until accept_loop runs.
  diag::line(action ? "Opening your browser to continue in your account…" : "Opening your browser to sign in…");
  diag::line("If it doesn't open, visit:");
  diag::line("  " + *url);
  if (options.open_browser)
    options.open_browser(*url);
  else
    open_in_browser(*url);

  // The deadline is set once; stray requests answered with 404 do not move it.
  const auto deadline = rt::deadline_after(options.redirect_wait);
  auto [tx, rx] = rt::unbounded_channel<Arrival>();
  rt::JoinHandle<void> acceptor_task = rt::spawn(ex, accept_loop(acc, tx, deadline));
  // Gives up this coroutine's own sender, so that the remaining ones belong to accept_loop and its
  // readers and the channel does not stay open on account of this one.
  tx.reset();
  auto arrival = co_await rt::select_until(deadline, rx.recv());
  acceptor_task.abort();
  co_await acceptor_task.join();
  // The outer optional is empty at the deadline, the inner one when the channel closed with
  // nothing in it; both are reported as the timeout. Only the first arrival is used.
  if (!arrival || !*arrival) co_return fail(std::string(kRedirectTimeout));
  if (auto* err = std::get_if<std::string>(&**arrival)) co_return fail(*err);
  Callback cb = std::get<Callback>(std::move(**arrival));

  // The target is just a path and query, so a host is put in front to make it a whole URL for the
  // parser. The port can be left out because only the query is used.
  auto parsed = http::parse_url("http://127.0.0.1" + cb.target);
  if (!parsed) co_return fail("bad redirect target: " + parsed.error().text);
  const http::FormPairs pairs = http::form_decode(parsed->query.value_or(""));
  const bool error_param = std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "error"; });

  // A failure is kept and not returned at once, since the tab is still waiting on cb.socket. The
  // reply is 200 even then; the page tells what happened.
  Result<SignInOutcome> result =
      co_await finish_sign_in(auth, settings, discovery->token_endpoint, redirect_uri, secrets, pairs);
  Page page = page_for(action, error_param, result);
  co_await write_loopback_reply(*cb.socket, "200 OK", loopback_page(page.title, page.message));
  cb.socket->shutdown(tcp::socket::shutdown_both, ec);
  co_return result;
}

// The plain sign-in has no action, so the outcome's action_status is dropped and only the account
// is returned.
rt::Task<Result<SignedInAccount>> sign_in(SignInOptions options) {
  auto r = co_await browser_sign_in(std::nullopt, std::move(options));
  if (!r) co_return fail(r.error());
  co_return std::move(r->account);
}

}  // namespace vorna::account
