// The public steps of LAN discovery and the attempt's common states: checking, preparing, the
// multicast socket, the timeout, and the connected state.
#include <sys/socket.h>

#include <cmath>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "attempt.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/nat/lan_code.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/signal/offer.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace vorna::nat {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using ip::udp;

LanSettings lan_settings_from_env() {
  LanSettings s;
  s.advertise = env_get("VORNA_LAN_ADVERTISE");
  return s;
}

// Requires a minimum count of characters and a minimum of estimated bits, which is the Shannon
// entropy per character times the length. For "aabb" each character has p = 0.5, so the entropy is
// 1 bit and the total 4 bits. One character repeated gives 0 bits at any length, so length alone
// does not pass.
Result<void> check_lan_code_strength(std::string_view code) {
  std::map<char32_t, size_t> counts;
  size_t length = 0;
  for (size_t i = 0; i < code.size();) {
    char32_t cp = 0;
    size_t bad = 0;
    size_t n = utf8::decode(code, i, cp, bad);
    if (n == 0) {  // a byte that is no character counts as one of its own
      // 0x110000 is the first value past the Unicode range, so such a byte cannot be counted
      // together with a real character: 0xff becomes 0x1100ff.
      cp = 0x110000 + static_cast<unsigned char>(code[i]);
      n = 1;
    }
    ++counts[cp];
    ++length;
    i += n;
  }
  if (length < kLanMinCodeChars) return fail(std::string(kLanWeakCodeText));
  double entropy = 0;
  for (const auto& [cp, count] : counts) {
    const double p = static_cast<double>(count) / static_cast<double>(length);
    entropy -= p * std::log2(p);
  }
  if (entropy * static_cast<double>(length) < kLanMinCodeBits) return fail(std::string(kLanWeakCodeText));
  return {};
}

// Takes the first IPv4 address in the order of lan_interfaces(), so 192.168.x.x wins over
// 10.x.x.x.
Result<ip::address_v4> choose_lan_address(const platform::AdapterLister& adapters) {
  for (const auto& a : lan_interfaces(adapters)) {
    if (a.is_v4()) return a.to_v4();
  }
  // lan_interfaces() cuts its list at kMaxLanInterfaces, and global IPv6 addresses rank before
  // public IPv4 ones, so an IPv4 address can be missing there and still be found in this uncut
  // list.
  for (const auto& r : ranked_local_addrs(adapters)) {
    if (r.addr.is_v4() && r.usable && !r.is_virtual) return r.addr.to_v4();
  }
  return fail(std::string(kNoLanInterfaceText));
}

std::vector<ip::address_v4> advertised_addresses(const std::optional<std::string>& advertise,
                                                 const platform::AdapterLister& adapters,
                                                 ip::address_v4 lan_address) {
  std::vector<ip::address_v4> out;
  if (advertise && !utf8::trim_space(*advertise).empty()) {
    std::string_view rest = *advertise;
    for (;;) {
      const size_t comma = rest.find(',');
      boost::system::error_code ec;
      // For the last item comma is npos, and substr(0, npos) then takes all the rest.
      const auto a = ip::make_address_v4(std::string(utf8::trim_space(rest.substr(0, comma))), ec);
      if (!ec) out.push_back(a);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else {
    for (const auto& a : lan_interfaces(adapters)) {
      if (a.is_v4()) out.push_back(a.to_v4());
    }
  }
  if (out.empty()) out.push_back(lan_address);
  return out;
}

std::string advertise_text(std::span<const ip::address_v4> addresses, uint16_t port) {
  std::string out;
  for (const auto& a : addresses) {
    const std::string item = a.to_string() + ":" + std::to_string(port);
    const size_t grown = out.size() + (out.empty() ? 0 : 1) + item.size();
    if (grown > kBeaconMaxText) continue;
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

namespace {

std::optional<uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep v at 99999 or below, so the sum cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Reads "[v6]:port" or "v4:port"; a missing port, a bad port or a host name gives nullopt.
std::optional<udp::endpoint> parse_socket_address(std::string_view s) {
  boost::system::error_code ec;
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[fe80::1]:5000" close is 8, so the address is the 7 characters from index 1 and the
    // port starts at index 10.
    const auto a = ip::make_address_v6(std::string(s.substr(1, close - 1)), ec);
    const auto port = parse_port(s.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return udp::endpoint(a, *port);
  }
  // An IPv6 address without brackets is split at its last colon too, and make_address_v4 then
  // refuses the left part, so it is never mistaken for an address with a port.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = ip::make_address_v4(std::string(s.substr(0, colon)), ec);
  const auto port = parse_port(s.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return udp::endpoint(a, *port);
}

}  // namespace

// Items that do not parse are dropped and the others keep their order, which is the order dial()
// tries them in. Empty text yields one empty item and so an empty list.
std::vector<udp::endpoint> parse_announced_addresses(std::string_view text) {
  std::vector<udp::endpoint> out;
  for (;;) {
    const size_t comma = text.find(',');
    if (auto ep = parse_socket_address(utf8::trim_space(text.substr(0, comma)))) out.push_back(*ep);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool is_native_ipv6(const udp::endpoint& ep) { return ep.address().is_v6() && !ep.address().to_v6().is_v4_mapped(); }

rt::Task<Result<LanLink>> lan_discovery(std::chrono::milliseconds time_limit, std::string code,
                                        const transport::SessionCert& identity, bool is_receiver,
                                        LanSettings settings) {
  lan_detail::LanAttempt attempt(time_limit, std::move(code), identity, is_receiver, std::move(settings));
  // The attempt lives in this coroutine's frame, so its task must be awaited here; handing the
  // task to the caller would leave it working on a destroyed object.
  co_return co_await attempt.run();
}

namespace lan_detail {

// The brackets keep the port apart from the colons of an IPv6 address, and parse_socket_address()
// reads the same form.
std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

LanAttempt::LanAttempt(std::chrono::milliseconds time_limit, std::string code, const transport::SessionCert& identity,
                       bool is_receiver, LanSettings settings)
    : time_limit_(time_limit),
      code_(std::move(code)),
      identity_(identity),
      is_receiver_(is_receiver),
      settings_(std::move(settings)) {}

// The key is wiped however the attempt ends, also when the frame that holds it is destroyed before
// run() has finished.
LanAttempt::~LanAttempt() { crypto::secure_wipe(std::span(key_)); }

// Each step relies on state left by the one before: check() sets lan_ip_, prepare() opens the
// sockets and derives key_, and discovery sets peer_fp_, which accept() and dial() pin the
// connection to.
rt::Task<Result<LanLink>> LanAttempt::run() {
  VORNA_CO_CHECK(check());
  VORNA_CO_CHECK(co_await prepare());
  if (is_receiver_) {
    VORNA_CO_CHECK(co_await discover_listening());
    VORNA_CO_TRY_ASSIGN(auto conn, co_await accept());
    co_return connected(std::move(conn));
  }
  VORNA_CO_CHECK(co_await discover_dialling());
  co_await claim();
  VORNA_CO_TRY_ASSIGN(auto conn, co_await dial());
  co_return connected(std::move(conn));
}

Result<void> LanAttempt::check() {
  VORNA_TRY(check_lan_code_strength(code_));
  lan_ip_ = VORNA_TRY(choose_lan_address(settings_.adapters));
  return {};
}

// The QUIC socket is bound first on the receiving side, since the announcement needs its port. The
// dialling side has no use for it and creates its endpoint in dial().
rt::Task<Result<void>> LanAttempt::prepare() {
  ex_ = co_await asio::this_coro::executor;
  if (is_receiver_) VORNA_CO_CHECK(bind_quic_socket());
  auto opened = open_multicast();
  if (!opened) {
    // Gives the bound port back at once; on the dialling side this does nothing.
    quic_socket_.reset();
    co_return fail(std::move(opened).error());
  }
  // The job owns what it reads: cancelling this task does not stop it. (A named job: g++ 12
  // destroys some temporaries of a co_await expression twice.)
  auto derive = [cache = settings_.key_cache, code = code_] { return cache ? cache->get(code) : derive_lan_key(code); };
  key_ = co_await rt::spawn_blocking(std::move(derive));
  // Started after the key derivation, so that a slow derivation does not use up the time limit.
  // The first announcement is timed from here as well.
  clock_start_ = rt::Clock::now();
  co_return Result<void>{};
}

Result<void> LanAttempt::bind_quic_socket() {
  const transport::BondedInterface any{std::nullopt, std::nullopt, ip::address_v4::any()};
  auto s = transport::udp_socket_at(ex_, any);
  if (!s) return fail(std::move(s).error().context("bind LAN QUIC socket"));
  boost::system::error_code ec;
  // The announcement must carry the port the socket really got, so it is read back from the
  // socket.
  const auto local = s->local_endpoint(ec);
  if (ec) return fail(Error(ec.message()).context("LAN QUIC addr"));
  quic_socket_.emplace(std::move(*s));
  const auto addrs = advertised_addresses(settings_.advertise, settings_.adapters, lan_ip_);
  advertised_ = advertise_text(addrs, local.port());
  diag::linef("[lan] receiver accepting on 0.0.0.0:%u; advertising %s", unsigned(local.port()), advertised_.c_str());
  return {};
}

Result<void> LanAttempt::open_multicast() {
  platform::MulticastOptions opts;
  opts.group = settings_.group.address().to_v4();
  opts.port = settings_.group.port();
  opts.iface = lan_ip_;
  auto fd = platform::open_multicast_socket(opts);
  if (!fd) return fail(std::move(fd).error().context("bind LAN multicast"));
  udp::socket s(ex_);
  boost::system::error_code ec;
  s.assign(udp::v4(), fd->get(), ec);
  if (ec) return fail(Error(ec.message()).context("multicast socket"));
  // Released only after assign() has succeeded: from here the asio socket owns the descriptor, and
  // with two owners it would be closed twice.
  fd->release();
  multicast_.emplace(std::move(s));
  return {};
}

bool LanAttempt::time_is_up() const { return rt::Clock::now() - clock_start_ > time_limit_; }

// A version mismatch seen at any time during discovery takes precedence over the plain message for
// either role.
Error LanAttempt::timeout_error() const {
  if (incompatible_version_)
    return Error(ErrorKind::TimedOut,
                 "LAN discovery timed out — a peer is here but running a different vorna version; both devices "
                 "need a compatible version (update at " +
                     std::string(signal::kDownloadPageUrl) + ")");
  return Error(ErrorKind::TimedOut, std::string("LAN discovery timed out — ") +
                                        (is_receiver_ ? "no peer answered on this network" : "no host found on this network"));
}

// The lowest and highest version are the same, so a peer accepts this beacon only if its own
// version equals kLanProtocolVersion. The time window is taken at the call, so a beacon built
// later carries a fresh one.
LanBeacon LanAttempt::own_beacon(BeaconKind kind, std::string addresses) const {
  return LanBeacon{kind, lan_time_window(), kLanProtocolVersion, kLanProtocolVersion, identity_.fingerprint,
                   std::move(addresses)};
}

void LanAttempt::send_beacon(std::span<const uint8_t> datagram) {
  // After a reset of multicast_ sending quietly does nothing. A lost beacon matters little,
  // because announcements are repeated at every interval and claims in a series.
  if (!multicast_) return;
  boost::system::error_code ec;  // a send error is ignored
  multicast_->send_to(asio::buffer(datagram.data(), datagram.size()), settings_.group, 0, ec);
}

namespace {

// Waits for readiness without reading, so a wait cut off by the timeout takes no datagram with it.
// as_tuple returns the error as a value instead of throwing.
rt::Task<bool> readable(udp::socket& s) {
  auto [ec] = co_await s.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace

// Gives nullopt alike for a timeout, a socket error, an oversized datagram and one that does not
// decode; the discovery loops treat them all as a reason to go round again. Without a socket it
// returns at once, with no wait.
rt::Task<std::optional<LanBeacon>> LanAttempt::next_beacon(std::chrono::milliseconds wait) {
  if (!multicast_) co_return std::nullopt;
  const auto ready = co_await rt::select_timeout(wait, readable(*multicast_));
  if (!ready || !*ready) co_return std::nullopt;
  std::vector<uint8_t> buf(settings_.beacon_buffer);
  // MSG_TRUNC gives the datagram's full length, so that a longer one is dropped, not cut.
  const ssize_t n = ::recv(multicast_->native_handle(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
  // A 2000-byte datagram in a 1500-byte buffer gives n = 2000 and is dropped. A negative n also
  // covers a socket that was reported readable but has nothing to read, where MSG_DONTWAIT keeps
  // recv from blocking the thread.
  if (n < 0 || static_cast<size_t>(n) > buf.size()) co_return std::nullopt;
  co_return lan_beacon_decode(key_, std::span(buf).first(static_cast<size_t>(n)), lan_time_window());
}

// Turns the raw connection into the link both roles return. The code for comparison is derived
// first, while conn is still owned here and can be closed on failure.
Result<LanLink> LanAttempt::connected(Conn conn) {
  auto code = lan_sas_keying(*conn, code_, identity_.fingerprint, peer_fp_);
  if (!code) {
    conn->close(0, "export keying material failed");
    return fail(std::move(code).error());
  }
  LanLink link;
  link.peer_fingerprint = peer_fp_;
  link.sas_code = std::move(*code);
  link.listener = is_receiver_;
  link.ipv6 = is_native_ipv6(conn->remote_address());
  // conn is moved away here, so the remote address has to be read before this line. The endpoint
  // and its socket go along because the attempt itself is gone once lan_discovery() returns.
  link.conn = std::make_shared<transport::QuicPeerConn>(
      std::move(conn), transport::PathResources{endpoint_, endpoint_->socket(), std::nullopt, nullptr});
  return link;
}

}  // namespace lan_detail
}  // namespace vorna::nat
