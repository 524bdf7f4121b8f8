#include <vorna/signal/dial.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vorna/base/diag.hpp>
#include <vorna/rt/channel.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/rt/time.hpp>
#include <vorna/signal/policy.hpp>
#include "vorna/base/text.hpp"

namespace vorna::signal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// --- Bearer token ------------------------------------------------------------------------------

SignalTokenContext& SignalTokenContext::process() {
  static SignalTokenContext c;
  return c;
}

std::optional<rt::Task<std::optional<std::string>>> SignalTokenContext::start_provider() const {
  std::shared_lock lk(provider_mu_);
  if (!provider_ || !*provider_) return std::nullopt;
  return (*provider_)();
}

void SignalTokenContext::set_token(std::optional<std::string> token) {
  std::optional<std::string> old;
  {
    std::unique_lock lk(token_mu_);
    old = std::exchange(token_, std::move(token));
  }
}

std::optional<std::string> SignalTokenContext::token() const {
  std::shared_lock lk(token_mu_);
  return token_;
}

void SignalTokenContext::set_provider(std::optional<SignalTokenProvider> provider) {
  std::optional<SignalTokenProvider> old;
  {
    std::unique_lock lk(provider_mu_);
    old = std::exchange(provider_, std::move(provider));
  }
}

bool SignalTokenContext::has_provider() const {
  std::shared_lock lk(provider_mu_);
  return provider_ && *provider_;
}

rt::Task<std::optional<std::string>> SignalTokenContext::fetch() {
  if (auto op = start_provider()) {
    std::optional<std::string> t = co_await std::move(*op);
    if (t) {
      set_token(*t);
      co_return t;
    }
  }
  co_return token();
}

rt::Task<std::optional<std::string>> SignalTokenContext::renewed() {
  if (auto op = start_provider()) {
    std::optional<std::string> t = co_await std::move(*op);
    if (t) set_token(*t);
    co_return t;
  }
  co_return token();
}

void set_signal_token(std::optional<std::string> token) { SignalTokenContext::process().set_token(std::move(token)); }
std::optional<std::string> signal_token() { return SignalTokenContext::process().token(); }
void set_signal_token_provider(std::optional<SignalTokenProvider> provider) {
  SignalTokenContext::process().set_provider(std::move(provider));
}
bool has_signal_token_provider() { return SignalTokenContext::process().has_provider(); }
rt::Task<std::optional<std::string>> fetch_signal_token() { return SignalTokenContext::process().fetch(); }
rt::Task<std::optional<std::string>> renewed_signal_token() { return SignalTokenContext::process().renewed(); }

bool is_valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

// --- Texts -------------------------------------------------------------------------------------

bool is_unauthorized_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.find("unauthorized") != std::string::npos ||
         lower.find("not authorized") != std::string::npos;
}

std::string dial_error_text(const WsHandshakeFailure& failure) {
  if (failure.http_status == 401) return std::string(kDialUnauthorized);
  return "signal dial: " + failure.description;
}

std::vector<tcp::endpoint> interleave_families(const std::vector<tcp::endpoint>& addrs) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& a : addrs) (a.address().is_v6() ? v6 : v4).push_back(a);
  out.reserve(addrs.size());
  for (std::size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream os;
  os << ep;
  return os.str();
}

// --- Connection attempts -----------------------------------------------------------------------

namespace {

struct AttemptOutcome {
  std::optional<tcp::socket> socket;
  std::string error;
};

rt::Task<boost::system::error_code> connect_socket(tcp::socket& s, tcp::endpoint ep) {
  auto [ec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

rt::Task<void> connect_attempt(std::size_t index, tcp::endpoint ep, DialTiming timing,
                               rt::Sender<AttemptOutcome> tx) {
  AttemptOutcome out;
  try {
    co_await rt::sleep_for(timing.stagger * static_cast<long>(index));
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    auto r = co_await rt::select_timeout(timing.connect_timeout, connect_socket(s, ep));
    if (!r) {
      out.error = "signal dial " + endpoint_text(ep) + ": connect timed out";
    } else if (*r) {
      out.error = "signal dial " + endpoint_text(ep) + ": " + r->message();
    } else {
      out.socket.emplace(std::move(s));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the dial let go of it
    out.error = std::string("signal dial: ") + e.what();
  } catch (const std::exception& e) {
    out.error = std::string("signal dial: ") + e.what();
  }
  // Once the dial has its stream (or is gone) nobody takes this; the socket closes with it.
  (void)tx.try_send(std::move(out));
}

}  // namespace

rt::Task<Result<tcp::socket>> connect_first(std::vector<tcp::endpoint> addrs, std::string host,
                                            DialTiming timing) {
  std::string last_error = "signal dial: no address for " + host;
  if (addrs.empty()) co_return fail(ErrorKind::NotFound, last_error);
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<AttemptOutcome>();
  // The task set: dropping it (when this coroutine returns or is dropped) cancels every
  // attempt still waiting or connecting.
  std::vector<rt::JoinHandle<void>> attempts;
  attempts.reserve(addrs.size());
  for (std::size_t i = 0; i < addrs.size(); ++i)
    attempts.push_back(rt::spawn(ex, connect_attempt(i, addrs[i], timing, tx)));
  tx.reset();
  for (std::size_t done = 0; done < addrs.size(); ++done) {
    auto out = co_await rx.recv();
    if (!out) break;  // every attempt ended without a word
    if (out->socket) {
      tcp::socket s = std::move(*out->socket);
      boost::system::error_code ec;
      s.set_option(tcp::no_delay(true), ec);  // a failure is of no consequence
      co_return s;
    }
    last_error = std::move(out->error);
  }
  co_return fail(ErrorKind::ConnectionRefused, last_error);
}

// --- Dial --------------------------------------------------------------------------------------

namespace {

rt::Task<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, const std::string& bare,
                                                    uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(bare, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  // The system resolver runs on the resolver's own thread, off the caller's.
  auto [rec, results] = co_await resolver.async_resolve(bare, std::to_string(port),
                                                        tcp::resolver::numeric_service,
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(ErrorKind::NotFound, "signal dial: resolve " + host + ": " + rec.message());
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

}  // namespace

rt::Task<Result<SignalConnection>> dial_signal(std::string url_text, DialTiming timing) {
  auto parsed = parse_signal_url(url_text);
  if (!parsed) co_return fail(ErrorKind::InvalidInput, "signal dial: bad url: " + parsed.error().text);
  const SignalUrl url = std::move(*parsed);
  if (url.host.empty()) co_return fail(ErrorKind::InvalidInput, "signal dial: bad url: no host");
  const bool tls = url.scheme == "wss";

  WsUpgradeRequest req;
  req.host_field = url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
  req.target = url.target;
  bool token_attached = false;
  if (is_trusted_signal_url(url)) {
    std::optional<std::string> token = co_await fetch_signal_token();
    if (token) {
      std::string value = "Bearer " + *token;
      if (is_valid_header_value(value)) {
        req.authorization = std::move(value);
        token_attached = true;
      }
    }
  } else {
    bool have_token = signal_token().has_value();
    if (have_token || has_signal_token_provider()) {
      diag::line("[signal] refusing to attach bearer token to untrusted or cleartext signal URL (" + url.text() +
                 "): dialing without Authorization. Set VORNA_SIGNAL_TRUSTED_HOSTS to allow a "
                 "self-hosted wss:// server.");
    }
  }

  const std::string bare = url.bare_host();
  const uint16_t port = url.port ? *url.port : (tls ? 443 : 80);
  VORNA_CO_TRY_ASSIGN(auto addrs, co_await resolve(url.host, bare, port));
  VORNA_CO_TRY_ASSIGN(auto sock, co_await connect_first(interleave_families(addrs), url.host, timing));

  // The WebSocket client speaks only these two (the scheme compared as written).
  if (!tls && url.scheme != "ws") co_return fail(ErrorKind::InvalidInput, "signal dial: URL scheme not supported");
  std::optional<std::string> server_name;
  if (tls) server_name = bare;
  auto conn = co_await ws_client_handshake(std::move(sock), std::move(server_name), std::move(req),
                                           timing.upgrade_timeout);
  if (!conn) co_return fail(ErrorKind::ConnectionRefused, dial_error_text(conn.error()));
  co_return SignalConnection{std::move(*conn), token_attached};
}

}  // namespace vorna::signal
