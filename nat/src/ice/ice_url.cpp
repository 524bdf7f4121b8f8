// STUN and TURN URLs: the parser and the host name resolution.
#include "vorna/nat/ice_url.hpp"

#include <charconv>
#include <optional>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace vorna::nat {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lower_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

tl::unexpected<Error> bad(std::string what) { return fail(ErrorKind::InvalidInput, std::move(what)); }

std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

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
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('@') != std::string_view::npos) return bad("user information in the url");

  std::string_view host;
  std::string_view port_text;
  bool has_port = false;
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
    if (ec || a.scope_id() != 0) return bad("bad IPv6 literal");
  } else {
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
    auto p = parse_port(port_text);
    if (!p) return bad("bad port");
    out.port = *p;
  }

  if (!query.empty() || url.find('?') != std::string_view::npos) {
    if (out.kind == IceServer::Kind::Stun) return bad("a stun url takes no query");
    const std::string q = lower_copy(query);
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

rt::Task<Result<IceServer>> resolve_ice_server(IceUrl url, std::string username, std::string credential) {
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
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] = co_await resolver.async_resolve(url.host, std::to_string(url.port),
                                                        asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail(ErrorKind::NotFound, "resolve " + url.host + ": " + rec.message());
  std::optional<udp::endpoint> pick;
  for (const auto& e : results) {
    if (e.endpoint().address().is_v4()) {
      pick = e.endpoint();
      break;
    }
    if (!pick) pick = e.endpoint();
  }
  if (!pick) co_return fail(ErrorKind::NotFound, "resolve " + url.host + ": no address");
  s.address = udp::endpoint(pick->address(), url.port);
  co_return s;
}

}  // namespace vorna::nat
