// STUN and TURN URLs: the parser and the host name resolution.
#include "vorna/nat/ice_url.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "vorna/rt/oneshot.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::nat {
namespace {

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

tl::unexpected<Error> bad(std::string what) { return fail(ErrorKind::InvalidInput, std::move(what)); }

// Accepts 1 to 65535 in at most five digits. from_chars takes no plus sign or leading space, and p
// must reach the end, so "80x" is refused; "0080" gives 80.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Checks the character set, the total length and the first character only, not the length of each
// label. Underscores are allowed, and so is a trailing dot.
bool valid_host_name(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return s.front() != '.' && s.front() != '-';
}

}  // namespace

// Cuts the url from the outside in: scheme, then query, then host and port. For
// "turn:host:5000?transport=tcp" the kind starts as TurnUdp, the query is set aside, the rest
// splits into "host" and 5000, and the query then turns the kind into TurnTcp. Any failure is an
// InvalidInput error from bad.
Result<IceUrl> parse_ice_url(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  const std::string scheme = lower_copy(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  IceUrl out;
  if (scheme == "stun") {
    out.kind = IceServer::Kind::Stun;
  } else if (scheme == "turn") {
    out.kind = IceServer::Kind::TurnUdp;
  } else if (scheme == "turns" || scheme == "stuns") {
    return bad("TLS to a STUN or TURN server is not supported");
  } else {
    return bad("unsupported scheme \"" + scheme + "\"");
  }
  if (rest.substr(0, 2) == "//") return bad("unexpected \"//\" after the scheme");

  std::string_view query;
  // Cut off before the host is examined, so that a colon, bracket or "@" in the query is not taken
  // for part of the host or port.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('@') != std::string_view::npos) return bad("user information in the url");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 literal must stand in brackets, because its own colons could not be told from the one
  // before the port.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed \"[\"");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after \"]\"");
      port_text = after.substr(1);
      has_port = true;
    }
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(host), ec);
    // A literal with a nonzero scope id is refused as well.
    if (ec || a.scope_id() != 0) return bad("bad IPv6 literal");
  } else {
    // Splits at the first colon, so an unbracketed "a::1" becomes host "a" and port text ":1",
    // which parse_port refuses.
    const size_t c = rest.find(':');
    if (c != std::string_view::npos) {
      host = rest.substr(0, c);
      port_text = rest.substr(c + 1);
      has_port = true;
    } else {
      host = rest;
    }
    if (host.empty()) return bad("no host");
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec && !valid_host_name(host)) return bad("bad host");
  }
  if (host.empty()) return bad("no host");
  out.host = std::string(host);
  if (has_port) {
    // A colon with nothing after it still sets has_port and fails here as a bad port. Without a
    // colon, out.port keeps the default from IceUrl.
    auto p = parse_port(port_text);
    if (!p) return bad("bad port");
    out.port = *p;
  }

  // The search for "?" catches a query that is present but empty: it is refused for stun, and for
  // turn it fails as a bad transport.
  if (!query.empty() || url.find('?') != std::string_view::npos) {
    if (out.kind == IceServer::Kind::Stun) return bad("a stun url takes no query");
    const std::string q = lower_copy(query);
    // The whole query must match, so a second parameter is refused, even after a valid transport.
    if (q == "transport=udp") {
      out.kind = IceServer::Kind::TurnUdp;
    } else if (q == "transport=tcp") {
      out.kind = IceServer::Kind::TurnTcp;
    } else {
      return bad("bad transport (udp or tcp)");
    }
  }
  return out;
}

// getaddrinfo blocks, so it runs on a thread of its own while the coroutine waits on the oneshot.
// The thread owns copies of what it needs and may outlive the caller.
rt::Task<Result<std::vector<boost::asio::ip::address>>> system_host_lookup(std::string host) {
  using Addresses = std::vector<boost::asio::ip::address>;
  auto [tx, rx] = rt::oneshot<Result<Addresses>>();
  try {
    // Detached: a lookup nobody waits for any more ends on its own and drops its answer.
    std::thread([host, tx = std::move(tx)]() mutable {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Naming one socket type keeps getaddrinfo from listing each address once per type.
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
      if (rc != 0) {
        (void)tx.send(fail(ErrorKind::NotFound, ::gai_strerror(rc)));
        return;
      }
      Addresses out;
      for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
          boost::asio::ip::address_v4::bytes_type b;
          // sin_addr is in network byte order, which is also the order of bytes_type, so the bytes
          // are copied without a swap.
          std::memcpy(b.data(), &in->sin_addr, b.size());
          out.emplace_back(boost::asio::ip::address_v4(b));
        } else if (a->ai_family == AF_INET6) {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
          boost::asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &in6->sin6_addr, b.size());
          // The scope id is kept, since a link-local address cannot be reached without it.
          out.emplace_back(boost::asio::ip::address_v6(b, in6->sin6_scope_id));
        }
      }
      ::freeaddrinfo(list);
      (void)tx.send(std::move(out));
    }).detach();
  } catch (const std::system_error& e) {
    co_return fail(ErrorKind::Other, std::string("no thread for the lookup: ") + e.what());
  }
  auto got = co_await rx.recv();
  if (!got) co_return fail(ErrorKind::Other, "the lookup ended without an answer");
  co_return std::move(*got);
}

// Turns a parsed url into a server with a numeric address. A literal is used at once; a name goes
// to the given lookup, or to system_host_lookup if that is empty, for at most wait. A STUN server
// gets no username or credential, even if the caller passed them.
rt::Task<Result<IceServer>> resolve_ice_server(IceUrl url, std::string username, std::string credential,
                                               IceHostLookup lookup, std::chrono::milliseconds wait) {
  namespace asio = boost::asio;
  using udp = asio::ip::udp;
  IceServer s;
  s.kind = url.kind;
  if (url.kind != IceServer::Kind::Stun) {
    s.username = std::move(username);
    s.credential = std::move(credential);
  }
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) {
    s.address = udp::endpoint(literal, url.port);
    co_return s;
  }
  auto looking = lookup ? lookup(url.host) : system_host_lookup(url.host);
  auto answer = co_await rt::select_timeout(wait, std::move(looking));
  // Three layers: answer is empty on a timeout, *answer holds the lookup's error or its list, and
  // **answer is the list.
  if (!answer)
    co_return fail(ErrorKind::TimedOut,
                   "resolve " + url.host + ": no answer within " + std::to_string(wait.count()) + " ms");
  if (!*answer) co_return fail(ErrorKind::NotFound, "resolve " + url.host + ": " + answer->error().text);
  // The first IPv4 address wins, else the first of all: [v6a, v4b, v4c] picks v4b, [v6a, v6b]
  // picks v6a. An empty list leaves pick unset and ends in NotFound.
  std::optional<asio::ip::address> pick;
  for (const auto& a : **answer) {
    if (a.is_v4()) {
      pick = a;
      break;
    }
    if (!pick) pick = a;
  }
  if (!pick) co_return fail(ErrorKind::NotFound, "resolve " + url.host + ": no address");
  s.address = udp::endpoint(*pick, url.port);
  co_return s;
}

// Starts every lookup before waiting for any, so the waits overlap: three silent servers with a
// wait of 5000 ms take about 5 s together, not 15.
rt::Task<std::vector<Result<IceServer>>> resolve_ice_servers(std::vector<IceServerRequest> requests,
                                                             std::chrono::milliseconds wait, IceHostLookup lookup) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<Result<IceServer>>> running;
  running.reserve(requests.size());
  for (IceServerRequest& r : requests)
    running.push_back(rt::spawn(ex, resolve_ice_server(std::move(r.url), std::move(r.username),
                                                       std::move(r.credential), lookup, wait)));
  std::vector<Result<IceServer>> out;
  out.reserve(running.size());
  // Joined in the order of the requests, whichever finishes first. A task that failed to join also
  // adds an entry, so out[i] belongs to requests[i].
  for (auto& h : running) {
    auto joined = co_await h.join();
    if (!joined) out.push_back(fail(std::move(joined.error())));
    else out.push_back(std::move(*joined));
  }
  co_return out;
}

}  // namespace vorna::nat
