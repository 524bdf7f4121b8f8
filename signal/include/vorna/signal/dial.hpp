#pragma once
// Opening the signaling WebSocket, and the two process-wide places the bearer token lives in:
// the token store and the slot of the token provider that the application registers.
//
// The dial sends the token only where is_trusted_signal_url allows it; it races staggered TCP
// attempts over the resolved addresses (IPv6 and IPv4 interleaved, 250 ms apart, 8 s each),
// runs TLS for wss:// against the built-in roots and upgrades with the connection's message
// limits. Each TCP attempt has its time limit, and TLS with the upgrade another; waiting for
// the token provider and resolving are bounded by the caller. Every failure is one text
// beginning "signal dial".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include <vorna/base/result.hpp>
#include <vorna/rt/stream.hpp>
#include <vorna/signal/ws.hpp>

namespace vorna::signal {

// --- Bearer token ------------------------------------------------------------------------------

// Yields the signed-in account's current access token, or nothing. Awaited without a time
// limit of the caller's own.
using SignalTokenProvider = std::function<rt::Task<std::optional<std::string>>()>;

// The stored token and the registered provider, each behind its own lock. The process has one,
// which the free functions below use; a test may make its own (which outlives its tasks).
class SignalTokenContext {
 public:
  static SignalTokenContext& process();

  void set_token(std::optional<std::string> token);
  std::optional<std::string> token() const;
  void set_provider(std::optional<SignalTokenProvider> provider);
  bool has_provider() const;
  rt::Task<std::optional<std::string>> fetch();
  rt::Task<std::optional<std::string>> renewed();

 private:
  // Calls the provider under the read lock; the operation is awaited after the lock is gone.
  std::optional<rt::Task<std::optional<std::string>>> start_provider() const;

  mutable std::shared_mutex token_mu_;
  std::optional<std::string> token_;
  mutable std::shared_mutex provider_mu_;
  std::optional<SignalTokenProvider> provider_;
};

// Replaces the stored token (without the "Bearer " prefix); none clears it (sign-out).
void set_signal_token(std::optional<std::string> token);
// A copy of the stored token.
std::optional<std::string> signal_token();

// Registers the provider; none unregisters it (sign-out).
void set_signal_token_provider(std::optional<SignalTokenProvider> provider);
bool has_signal_token_provider();

// The token for a dial: the provider's, which is also stored, else a copy of the stored one.
rt::Task<std::optional<std::string>> fetch_signal_token();
// The token for a re-authentication: the provider's (also stored) whenever a provider is
// registered, even when it yields nothing; the stored one only when there is no provider.
rt::Task<std::optional<std::string>> renewed_signal_token();

// True when every byte is a horizontal tab, or at least 0x20 and not 0x7F.
bool is_valid_header_value(std::string_view value);

// --- Dial --------------------------------------------------------------------------------------

inline constexpr std::string_view kDialUnauthorized =
    "signal dial: 401 Unauthorized — your session expired or you are not signed in. Sign out and "
    "sign in again, then retry.";

// Whether an error text reports a refused sign-in ("unauthorized", "not authorized"), in any
// letter case, so that "signal dial: 401 Unauthorized — ..." is seen as well as a server's
// "not authorized for this room".
bool is_unauthorized_error(std::string_view text);

struct SignalConnection {
  std::shared_ptr<WsConn> ws;
  bool token_attached = false;  // the upgrade request carried an Authorization field
};

// The dial's text for a failed TLS handshake or upgrade.
std::string dial_error_text(const WsHandshakeFailure& failure);

// IPv6 and IPv4 addresses interleaved, IPv6 first, each family in its own order; the rest of
// the longer family follows.
std::vector<boost::asio::ip::tcp::endpoint> interleave_families(
    const std::vector<boost::asio::ip::tcp::endpoint>& addrs);
// 192.0.2.10:443, [2001:db8::10]:443
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

struct DialTiming {
  std::chrono::milliseconds stagger{250};         // between the starts of two attempts
  std::chrono::milliseconds connect_timeout{8000};  // per attempt, from the end of its wait
  std::chrono::milliseconds upgrade_timeout{20000};  // TLS and the WebSocket upgrade together
};

// Resolves the URL's host, connects (connect_first) and runs TLS and the upgrade; a server that
// does not finish those within `timing.upgrade_timeout` fails the dial with "signal dial: the
// server did not answer the upgrade within {limit}" (or "... did not complete the TLS
// handshake ..."). A scheme other than exactly "ws" or "wss" fails, once connected, with
// "signal dial: URL scheme not supported".
rt::Task<Result<SignalConnection>> dial_signal(std::string url, DialTiming timing = {});

// Races one connection attempt per address (in the given order, attempt i starting i ×
// stagger after the first) and gives the first connected socket, with TCP_NODELAY set. The
// other attempts are cancelled, and sockets they opened meanwhile are closed. Fails with the
// error of the attempt that finished last, or "signal dial: no address for {host}".
rt::Task<Result<boost::asio::ip::tcp::socket>> connect_first(
    std::vector<boost::asio::ip::tcp::endpoint> addrs, std::string host, DialTiming timing = {});

}  // namespace vorna::signal
