// The NAT lab itself: each NAT kind behaves as named (checked with plain UDP and TCP between
// the lab's hosts), coturn, the signaling server and the relay answer hosts behind NATs,
// the placeholder counter counts, and a lab leaves nothing behind.
#include "vorna/testsupport/natlab.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::testsupport {
namespace {

using namespace std::chrono_literals;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used straight in a
// test body; in a helper it would end only the helper. The do/while makes it one statement. Pass a
// named spec: commas inside a braced initializer would be split into several macro arguments.
#define SKIP_UNLESS_LAB_POSSIBLE(spec)                                 \
  do {                                                                 \
    std::string why_;                                                  \
    if (!NatLab::available((spec), &why_)) GTEST_SKIP() << why_;       \
  } while (0)

// Records the failure with EXPECT and returns null, because a function that returns a value can't
// use ASSERT. Each caller must therefore stop on a null lab before using it. The error text is
// read only when the expectation fails, that is, when there is an error to read.
std::unique_ptr<NatLab> make_lab(const NatLabSpec& spec) {
  auto lab = NatLab::create(spec);
  EXPECT_TRUE(lab) << lab.error().text;
  return lab ? std::move(*lab) : nullptr;
}

// --- sockets inside the lab's namespaces -------------------------------------------------------

struct Endpoint {
  std::string ip;
  uint16_t port = 0;
  // Addresses are compared as text, so both sides must be in plain dotted form, which is what
  // from_sockaddr produces.
  bool operator==(const Endpoint&) const = default;
};

// Lets gtest print a readable address and port when an EXPECT_EQ on two endpoints fails.
std::ostream& operator<<(std::ostream& o, const Endpoint& e) { return o << e.ip << ":" << e.port; }

sockaddr_in to_sockaddr(const Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  // inet_pton takes numeric addresses only, so an empty string or a host name ends up here. An
  // exception is used because ASSERT doesn't compile in a function that returns a value.
  if (::inet_pton(AF_INET, e.ip.c_str(), &a.sin_addr) != 1) throw std::invalid_argument("bad address " + e.ip);
  return a;
}

Endpoint from_sockaddr(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return {buf, ntohs(a.sin_port)};
}

// Sole owner of a file descriptor, with -1 for none. Declaring the move constructor removes the
// copy operations, so no two objects can close the same descriptor.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, which closes it when it is destroyed.
  // Moving an object onto itself changes nothing.
  Socket& operator=(Socket&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

Endpoint local_endpoint(const Socket& s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  return from_sockaddr(a);
}

// A socket of type made on host and bound to port (0: any) on all its addresses.
Socket bound_socket(const NatLab& lab, const std::string& host, int type, uint16_t port) {
  // A Linux socket stays in the network namespace it was created in. Only its creation and bind
  // need to run on the host; the test can then send, connect and receive on it from its own thread
  // without entering the namespace again.
  return lab.in(host, [type, port] {
    Socket s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    // SO_REUSEADDR must be set before bind to have an effect on it. It lets a TCP port be bound
    // again while an earlier connection from that port is still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // This check also covers a failed socket(), because bind on descriptor -1 fails too. The
    // caller gets a Socket whose ok() is false, and s closes whatever was opened.
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Socket();
    return s;
  });
}

// A failed bind is recorded here but the bad socket is still returned, so the test goes on and its
// later sends fail as well.
Socket udp_on(const NatLab& lab, const std::string& host, uint16_t port = 0) {
  Socket s = bound_socket(lab, host, SOCK_DGRAM, port);
  EXPECT_TRUE(s.ok()) << "udp socket on " << host << ":" << port;
  return s;
}

// A failed ASSERT leaves only this helper, not the calling test. Success means that the kernel
// took the datagram, not that it arrived, so the tests follow it with a receive or a router
// counter.
void send_to(const Socket& s, const Endpoint& to, std::string_view payload) {
  const sockaddr_in a = to_sockaddr(to);
  const ssize_t n = ::sendto(s.fd(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ASSERT_EQ(n, ssize_t(payload.size())) << "sendto " << to << ": " << std::strerror(errno);
}

struct Datagram {
  Endpoint from;
  std::string payload;
};

// The next datagram, waiting at most the hang bound.
std::optional<Datagram> receive(const Socket& s) {
  pollfd p{s.fd(), POLLIN, 0};
  // Both a timeout (0) and an error (-1) give an empty result, so a lost datagram fails a test
  // instead of hanging it.
  if (::poll(&p, 1, int(kHangBound.count())) != 1) return std::nullopt;
  // A datagram longer than this would be cut to 2048 bytes without any sign of it; the payloads
  // sent in these tests are a few words.
  char buf[2048];
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const ssize_t n = ::recvfrom(s.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &len);
  if (n < 0) return std::nullopt;
  return Datagram{from_sockaddr(a), std::string(buf, size_t(n))};
}

// Where the datagram sent from s to `to` appears to come from, as the receiver r sees it.
Endpoint seen_as(const Socket& s, const Socket& r, const Endpoint& to, std::string_view payload) {
  // r takes whatever datagram is next in its queue, so it should have none waiting when this is
  // called; the payload check below exposes a stale one. With a NAT between s and r, the result is
  // the mapping, for example the router's public address and port 40000.
  send_to(s, to, payload);
  auto d = receive(r);
  EXPECT_TRUE(d) << "nothing arrived at " << to;
  // An empty endpoint with port 0 stands for nothing received; the failure has already been
  // recorded.
  if (!d) return {};
  EXPECT_EQ(d->payload, payload);
  return d->from;
}

bool nothing_pending(const Socket& s) {
  char c;
  // MSG_PEEK leaves a waiting datagram in the queue and MSG_DONTWAIT returns at once. The answer
  // covers only what has arrived so far, so the tests that expect a drop first wait for a router
  // counter to show it. An empty datagram returns 0 and counts as pending.
  return ::recv(s.fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

Socket tcp_listen(const NatLab& lab, const std::string& host, uint16_t port) {
  Socket s = bound_socket(lab, host, SOCK_STREAM, port);
  // The kernel completes handshakes into the backlog by itself, so a test can call tcp_connect and
  // only then accept_one on the same thread.
  EXPECT_TRUE(s.ok() && ::listen(s.fd(), 8) == 0) << "listen on " << host << ":" << port;
  return s;
}

// A TCP connection from host (from local port, 0: any) to `to`.
Socket tcp_connect(const NatLab& lab, const std::string& host, const Endpoint& to, uint16_t local_port = 0) {
  Socket s = bound_socket(lab, host, SOCK_STREAM, local_port);
  const sockaddr_in a = to_sockaddr(to);
  // connect runs outside lab.in because the socket already belongs to the host's namespace. It is
  // bound first, so the connection leaves from local_port when one is given.
  if (!s.ok() || ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "connect from " << host << " to " << to << ": " << std::strerror(errno);
    return Socket();
  }
  return s;
}

// Waits for one connection, at most the hang bound, and returns a Socket that is not ok when none
// comes. On that timeout *peer is left untouched; a null peer means that the caller doesn't want
// the address.
Socket accept_one(const Socket& l, Endpoint* peer) {
  pollfd p{l.fd(), POLLIN, 0};
  if (::poll(&p, 1, int(kHangBound.count())) != 1) return Socket();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  Socket s(::accept4(l.fd(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC));
  if (peer) *peer = from_sockaddr(a);
  return s;
}

bool send_all(const Socket& s, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // kill the whole test program. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Exactly n bytes, or what came before the stream ended or the hang bound passed.
std::string receive_exact(const Socket& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // The bound applies to each wait for more bytes, not to the whole transfer, so a large but
    // steady stream isn't cut off.
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, int(kHangBound.count())) != 1) break;
    // Asking for no more than is still missing keeps later bytes in the kernel for the next call.
    // The WebSocket and STUN over TCP readers depend on this to take a header first and its body
    // afterwards.
    const ssize_t got = ::recv(s.fd(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// Bytes up to and including the first occurrence of end.
std::string receive_until(const Socket& s, std::string_view end) {
  std::string out;
  while (out.find(end) == std::string::npos) {
    // Reading byte by byte is slow but never takes anything past the end marker. The first
    // WebSocket frame can arrive together with the HTTP head and must still be there for
    // receive_exact.
    std::string c = receive_exact(s, 1);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

// --- STUN and TURN messages ---------------------------------------------------------------------

constexpr uint32_t kMagic = 0x2112A442;
constexpr uint16_t kBinding = 0x0001, kAllocate = 0x0003;
// Class bits that are combined with a method by OR: a successful Allocate is 0x0003 | 0x0100 =
// 0x0103, and a refused one 0x0003 | 0x0110 = 0x0113.
constexpr uint16_t kSuccess = 0x0100, kError = 0x0110;
constexpr uint16_t kMappedAttr = 0x0020, kRelayedAttr = 0x0016, kErrorAttr = 0x0009, kRealmAttr = 0x0014,
                   kNonceAttr = 0x0015, kUserAttr = 0x0006, kIntegrityAttr = 0x0008, kTransportAttr = 0x0019;

// High byte first, the network order that STUN uses, whatever the byte order of the machine.
void put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xff);
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v >> 16));
  put16(s, uint16_t(v & 0xffff));
}
// The casts to uint8_t matter where char is signed: a byte such as 0xA4 would otherwise be widened
// to a negative number and spoil the high bits. Neither reader checks bounds, so callers make sure
// that enough bytes follow the offset.
uint16_t get16(std::string_view s, size_t at) { return uint16_t(uint8_t(s[at]) << 8 | uint8_t(s[at + 1])); }
uint32_t get32(std::string_view s, size_t at) { return uint32_t(get16(s, at)) << 16 | get16(s, at + 2); }

struct StunAttr {
  uint16_t type;
  std::string value;
};

// A parsed message with its attributes in the order they arrived and without their padding.
struct StunMessage {
  uint16_t type = 0;
  std::string txid;
  std::vector<StunAttr> attrs;

  // Returns the first attribute of the type, or null. The pointer leads into attrs, so it is valid
  // only while the message lives and stays unchanged.
  const std::string* find(uint16_t t) const {
    for (const auto& a : attrs)
      if (a.type == t) return &a.value;
    return nullptr;
  }
  // The XOR-MAPPED-ADDRESS or XOR-RELAYED-ADDRESS (IPv4).
  std::optional<Endpoint> address(uint16_t t) const {
    const std::string* v = find(t);
    // The value holds a reserved byte, the family (1 is IPv4), two bytes of port and four of
    // address. Other families and short values give nothing.
    if (!v || v->size() < 8 || (*v)[1] != 1) return std::nullopt;
    sockaddr_in a{};
    a.sin_port = htons(get16(*v, 2) ^ uint16_t(kMagic >> 16));
    a.sin_addr.s_addr = htonl(get32(*v, 4) ^ kMagic);
    return from_sockaddr(a);
  }
  int error_code() const {
    const std::string* v = find(kErrorAttr);
    // The code is sent in two parts, the hundreds in the low three bits of byte 2 and the rest in
    // byte 3: 4 and 1 make 401. The result is 0 when the message has no usable error attribute.
    return v && v->size() >= 4 ? (uint8_t((*v)[2]) & 7) * 100 + uint8_t((*v)[3]) : 0;
  }
};

std::string fresh_txid() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string t;
  // Twelve bytes is the size that ask and parse_stun expect at offset 8 of a message. Zero bytes
  // can occur, so an id must be handled by its size and never as a C string.
  for (int i = 0; i < 12; ++i) t += char(rng() & 0xff);
  return t;
}

// A request; with a key, MESSAGE-INTEGRITY (HMAC-SHA1 over the message with the length that
// includes it) goes last.
std::string stun_request(uint16_t type, const std::string& txid, const std::vector<StunAttr>& attrs,
                         const std::string& key = {}) {
  std::string body;
  for (const auto& a : attrs) {
    put16(body, a.type);
    // The length field holds the size without padding, while the value is filled up with zeros to
    // a multiple of four. A value of 5 bytes gets (4 - 1) % 4 = 3 more; one of 8 gets (4 - 0) % 4
    // = 0, which is what the outer modulo is for.
    put16(body, uint16_t(a.value.size()));
    body += a.value;
    body.append((4 - a.value.size() % 4) % 4, '\0');
  }
  // The length is a parameter because a signed message must announce the integrity attribute
  // before that attribute has been computed.
  auto header = [&](size_t len) {
    std::string h;
    put16(h, type);
    put16(h, uint16_t(len));
    put32(h, kMagic);
    return h + txid;
  };
  if (key.empty()) return header(body.size()) + body;
  // 24 is the attribute's 4-byte header plus the 20 bytes of an HMAC-SHA1. The server computes the
  // hash over a header with this length, so hashing with the plain body size would make every
  // signed request fail.
  std::string msg = header(body.size() + 24) + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac,
       &len);
  put16(msg, kIntegrityAttr);
  put16(msg, 20);
  msg.append(reinterpret_cast<const char*>(mac), len);
  return msg;
}

std::optional<StunMessage> parse_stun(std::string_view b) {
  // The message must fill the input exactly: 20 bytes of header plus the announced length. This
  // rejects truncated input, trailing bytes and anything without the magic number.
  if (b.size() < 20 || get32(b, 4) != kMagic || size_t(get16(b, 2)) + 20 != b.size()) return std::nullopt;
  StunMessage m;
  m.type = get16(b, 0);
  m.txid = std::string(b.substr(8, 12));
  for (size_t at = 20; at + 4 <= b.size();) {
    const uint16_t t = get16(b, at), len = get16(b, at + 2);
    // Guards the substr below against a length that points past the end of the message.
    if (at + 4 + len > b.size()) return std::nullopt;
    m.attrs.push_back({t, std::string(b.substr(at + 4, len))});
    // Steps over the 4-byte attribute header and the value rounded up to a multiple of four: a
    // length of 5 advances by 4 + 8 = 12. If the padding of the last attribute is missing, at
    // passes the end and the loop stops.
    at += 4 + (len + 3u) / 4 * 4;
  }
  return m;
}

// A STUN client on a host: over UDP (retransmitting until an answer comes) or TCP (framed by
// the header's length).
class StunClient {
 public:
  static StunClient udp(const NatLab& lab, const std::string& host, uint16_t local_port) {
    // The UDP socket stays unconnected, so the server's address is kept for each send. The TCP
    // client below is already connected and leaves server_ empty.
    return StunClient(udp_on(lab, host, local_port), false, {lab.turn_address(), lab.turn_port()});
  }
  static StunClient tcp(const NatLab& lab, const std::string& host, uint16_t local_port) {
    return StunClient(tcp_connect(lab, host, {lab.turn_address(), lab.turn_port()}, local_port), true, {});
  }

  uint16_t local_port() const { return local_endpoint(sock_).port; }

  // Sends a complete request and returns the answer with the same transaction id, or nothing if
  // none comes in time or the TCP stream breaks. An error response counts as an answer too, so
  // callers must look at its type or error code.
  std::optional<StunMessage> ask(const std::string& request) {
    const std::string txid = request.substr(8, 12);
    if (tcp_) {
      if (!send_all(sock_, request)) return std::nullopt;
      for (;;) {
        std::string head = receive_exact(sock_, 20);
        if (head.size() < 20) return std::nullopt;
        // A stream has no message borders, so the length in the 20-byte header says how much
        // belongs to this message. Reading exactly that much leaves the stream at the start of the
        // next one.
        std::string msg = head + receive_exact(sock_, get16(head, 2));
        auto m = parse_stun(msg);
        if (!m) return std::nullopt;
        // A message with another id belongs to some other exchange and is skipped.
        if (m->txid == txid) return m;
      }
    }
    const auto end = std::chrono::steady_clock::now() + kHangBound;
    while (std::chrono::steady_clock::now() < end) {
      // Each round sends the same bytes with the same id, so a late answer to an earlier copy is
      // accepted as well. If copies bring several answers, the extra ones stay queued and the next
      // ask discards them by their id.
      send_to(sock_, server_, request);
      pollfd p{sock_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 1000) != 1) continue;  // lost on the way: send it again
      char buf[2048];
      const ssize_t n = ::recv(sock_.fd(), buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = parse_stun(std::string_view(buf, size_t(n)));
      if (m && m->txid == txid) return m;
    }
    return std::nullopt;
  }

 private:
  StunClient(Socket s, bool tcp, Endpoint server) : sock_(std::move(s)), tcp_(tcp), server_(std::move(server)) {}
  Socket sock_;
  bool tcp_;
  Endpoint server_;
};

// The address and port the server saw the request come from, which behind a NAT is the router's
// mapping. No answer, an error response and a missing address all give nothing.
std::optional<Endpoint> stun_mapping(StunClient& c) {
  auto m = c.ask(stun_request(kBinding, fresh_txid(), {}));
  if (!m || m->type != (kBinding | kSuccess)) return std::nullopt;
  return m->address(kMappedAttr);
}

// Returns the 16 raw bytes of the digest, not hex text, because they serve directly as the HMAC
// key.
std::string md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(d), len);
}

// Both answers are kept so that a test can check the challenge as well as the outcome. The second
// stays empty when the first was not a 401 with a realm and a nonce, or when the second request
// got no reply.
struct AllocateResult {
  std::optional<StunMessage> challenge;  // the answer to the request without credentials
  std::optional<StunMessage> answer;     // the answer to the one with them
};

// A TURN Allocate (UDP relay) with long-term credentials: first without them, then with the
// realm and nonce of the 401 challenge.
AllocateResult allocate(StunClient& c, const TurnCredentials& creds) {
  // The length is given because the literal contains zero bytes and would otherwise be cut to one
  // character. 0x11 is 17, the protocol number of UDP, and three reserved bytes follow.
  const StunAttr udp_transport{kTransportAttr, std::string("\x11\0\0\0", 4)};
  AllocateResult r;
  r.challenge = c.ask(stun_request(kAllocate, fresh_txid(), {udp_transport}));
  if (!r.challenge || r.challenge->error_code() != 401) return r;
  const std::string* realm = r.challenge->find(kRealmAttr);
  const std::string* nonce = r.challenge->find(kNonceAttr);
  if (!realm || !nonce) return r;
  // The long-term key is the MD5 of username:realm:credential. The realm comes from the challenge,
  // so the key can't be computed before the first answer.
  const std::string key = md5(creds.username + ":" + *realm + ":" + creds.credential);
  // This is a new transaction and not a resend, so it gets an id of its own; with the old one, a
  // repeated 401 to the first request could be taken for its answer.
  r.answer = c.ask(stun_request(
      kAllocate, fresh_txid(),
      {udp_transport, {kUserAttr, creds.username}, {kRealmAttr, *realm}, {kNonceAttr, *nonce}}, key));
  return r;
}

// --- NAT kinds ----------------------------------------------------------------------------------

TEST(NatLabNat, PortRestrictedKeepsThePortAndFiltersByAddressAndPort) {
  // A site with several hosts names them with a number, o-1 to o-3, while a site with one host
  // uses the site's name alone.
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"o", Nat::Open, 3}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  Socket a = udp_on(*lab, "a", 40000);
  // y2 shares y's address but not its port, and z shares the port but not the address. Each
  // therefore tests one half of the router's filter.
  Socket x = udp_on(*lab, "o-1", 9000), y = udp_on(*lab, "o-2", 9000), y2 = udp_on(*lab, "o-2", 9001),
         z = udp_on(*lab, "o-3", 9000);
  const Endpoint ex{lab->address("o-1"), 9000}, ey{lab->address("o-2"), 9000};

  // These two sends also open the filter for x and y, so they have to come before the checks on
  // unsolicited packets.
  const Endpoint mx = seen_as(a, x, ex, "to x");
  const Endpoint my = seen_as(a, y, ey, "to y");
  EXPECT_EQ(mx, (Endpoint{lab->public_address("a"), 40000})) << "the source port is kept";
  EXPECT_EQ(my, mx) << "one mapping whatever the destination";

  // Packets from a port or an address the host never sent to are dropped by the router.
  for (const Socket* from : {&y2, &z}) {
    // The counter is read before sending, and its rise shows that the router has handled the
    // datagram. Only then does an empty queue on a mean that the datagram was dropped and is not
    // still on its way.
    const uint64_t before = lab->router_counter("a", "inbound_dropped");
    send_to(*from, mx, "unsolicited");
    ASSERT_TRUE(eventually([&] { return lab->router_counter("a", "inbound_dropped") >= before + 1; }));
    EXPECT_EQ(lab->router_counter("a", "inbound_dropped"), before + 1);
    EXPECT_TRUE(nothing_pending(a)) << "an unsolicited datagram from " << local_endpoint(*from).port << " arrived";
  }
  // The address and port the host sent to do get through.
  send_to(y, mx, "answer from y");
  auto d = receive(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "answer from y");
  EXPECT_EQ(d->from, ey);
}

TEST(NatLabNat, SymmetricGivesEachDestinationAMappingOfItsOwn) {
  const NatLabSpec spec{.sites = {{"b", Nat::Symmetric}, {"o", Nat::Open, 2}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  Socket b = udp_on(*lab, "b", 40000);
  Socket x = udp_on(*lab, "o-1", 9000), x2 = udp_on(*lab, "o-1", 9001), y = udp_on(*lab, "o-2", 9000);
  const Endpoint ex{lab->address("o-1"), 9000}, ex2{lab->address("o-1"), 9001}, ey{lab->address("o-2"), 9000};

  // The first two destinations differ only in port and the third in address, so a mapping is asked
  // for in both ways a destination can differ.
  const Endpoint m1 = seen_as(b, x, ex, "1"), m2 = seen_as(b, x2, ex2, "2"), m3 = seen_as(b, y, ey, "3");
  for (const Endpoint& m : {m1, m2, m3}) EXPECT_EQ(m.ip, lab->public_address("b"));
  // Random ports: three destinations all given one port would be a one-in-a-billion chance.
  EXPECT_GT((std::set<uint16_t>{m1.port, m2.port, m3.port}.size()), 1u) << m1 << " " << m2 << " " << m3;

  // Shows that the mapping works for the destination it was made for, so the drop tested
  // afterwards comes from the filter and not from a dead mapping.
  send_to(x, m1, "answer from x");
  auto d = receive(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, "answer from x");
  // x's mapping does not take packets from y.
  const uint64_t before = lab->router_counter("b", "inbound_dropped");
  send_to(y, m1, "from y to x's mapping");
  ASSERT_TRUE(eventually([&] { return lab->router_counter("b", "inbound_dropped") >= before + 1; }));
  EXPECT_TRUE(nothing_pending(b));
}

TEST(NatLabNat, UdpBlockedDropsUdpAndPassesTcp) {
  const NatLabSpec spec{.sites = {{"c", Nat::UdpBlocked}, {"o", Nat::Open}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  const Endpoint eo{lab->address("o"), 9000};
  Socket c = udp_on(*lab, "c", 40000), o = udp_on(*lab, "o", 9000);
  // As with the other drops, waiting for the counter makes the empty queue on o meaningful.
  const uint64_t before = lab->router_counter("c", "udp_dropped");
  send_to(c, eo, "udp");
  ASSERT_TRUE(eventually([&] { return lab->router_counter("c", "udp_dropped") >= before + 1; }));
  EXPECT_TRUE(nothing_pending(o));

  // TCP and UDP ports are separate, so this listener can use 9000 while the UDP socket o still
  // holds it.
  Socket l = tcp_listen(*lab, "o", 9000);
  Socket conn = tcp_connect(*lab, "c", eo);
  ASSERT_TRUE(conn.ok());
  Endpoint peer;
  Socket in = accept_one(l, &peer);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(peer.ip, lab->public_address("c"));
  ASSERT_TRUE(send_all(conn, "over tcp"));
  EXPECT_EQ(receive_exact(in, 8), "over tcp");
  ASSERT_TRUE(send_all(in, "and back"));
  EXPECT_EQ(receive_exact(conn, 8), "and back");
}

TEST(NatLabNat, FlatLanCarriesMulticastAndPrivateAddresses) {
  const NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 3}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  const Endpoint group{"239.255.42.99", 48999};
  std::vector<Socket> members;
  for (const std::string host : {"lan-1", "lan-2"}) {
    // Multicast is delivered by port as well as by group, so each member binds to the group's
    // port.
    members.push_back(udp_on(*lab, host, group.port));
    // The interface is chosen by the host's own LAN address, so the membership doesn't depend on
    // how the host's routes look.
    ip_mreq m{};
    ::inet_pton(AF_INET, group.ip.c_str(), &m.imr_multiaddr);
    ::inet_pton(AF_INET, lab->address(host).c_str(), &m.imr_interface);
    ASSERT_EQ(::setsockopt(members.back().fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
  }
  Socket sender = udp_on(*lab, "lan-3");
  // With a TTL of 1 no router forwards the datagram, so whatever reaches the members came across
  // the LAN itself.
  const int ttl = 1;
  ::setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  send_to(sender, group, "beacon");
  for (const Socket& m : members) {
    auto d = receive(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, "beacon");
    EXPECT_EQ(d->from.ip, lab->address("lan-3"));
  }
  // Unicast between the hosts goes straight across the LAN, private addresses unchanged.
  Socket u = udp_on(*lab, "lan-1", 9000);
  EXPECT_EQ(seen_as(sender, u, {lab->address("lan-1"), 9000}, "unicast").ip, lab->address("lan-3"));
}

// The shortest of a few UDP round trips from s to an echo on r.
std::chrono::microseconds shortest_round_trip(const Socket& s, const Socket& r, const Endpoint& to) {
  auto best = std::chrono::microseconds::max();
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    send_to(s, to, "ping");
    auto d = receive(r);
    if (!d) break;
    // The echo goes to the address r saw, which behind a NAT is the router's mapping and not the
    // sender's private address.
    send_to(r, d->from, "pong");
    if (!receive(s)) break;
    best = std::min(best, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0));
  }
  return best;
}

TEST(NatLabNat, DelayedSitesAddTheirDelayEachWayAndKeepTheBytes) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted, 1, 20ms}, {"d", Nat::Open, 1, 30ms}, {"o", Nat::Open}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  Socket a = udp_on(*lab, "a", 40000), o = udp_on(*lab, "o", 9000), d = udp_on(*lab, "d", 9000);
  // A delay only adds: a busy machine makes the round trip longer, never shorter. wirefilter
  // counts whole milliseconds and may pass a frame up to one early; a round trip to o passes
  // a delay twice, one to d four times.
  EXPECT_GE(shortest_round_trip(a, o, {lab->address("o"), 9000}), 40ms - 2 * 1500us);
  // One way passes a's 20 ms and d's 30 ms, so a round trip takes at least 100 ms. Allowing 1.5 ms
  // for each of four passes lowers the limit to 94 ms; for the trip to o it is 40 - 3 = 37 ms.
  EXPECT_GE(shortest_round_trip(a, d, {lab->address("d"), 9000}), 100ms - 4 * 1500us);

  // Bytes cross both delayed links unchanged.
  std::string data(1 << 20, '\0');
  // The fixed seed gives the same megabyte on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& c : data) c = char(rng());
  Socket l = tcp_listen(*lab, "d", 9100);
  Socket out = tcp_connect(*lab, "a", {lab->address("d"), 9100});
  ASSERT_TRUE(out.ok());
  Socket in = accept_one(l, nullptr);
  ASSERT_TRUE(in.ok());
  // The sender needs its own thread: a megabyte may not fit in the socket buffers, and a single
  // thread would then block in send before it ever got to receive.
  auto sent = std::async(std::launch::async, [&] { return send_all(out, data); });
  const std::string got = receive_exact(in, data.size());
  EXPECT_TRUE(sent.get());
  // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not a megabyte of binary
  // data.
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, changed or missing";
}

// --- the public services ------------------------------------------------------------------------

TEST(NatLabServices, StunAnswersHostsBehindEveryKind) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}, {"c", Nat::UdpBlocked},
                                  {"d", Nat::Open}},
                        .turn = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->stun_url(), "stun:203.0.113.20:3478");
  struct Case {
    std::string host;
    bool tcp;
    bool port_kept;
  };
  // Only the symmetric site is expected to change the port. The site that blocks UDP is asked over
  // TCP alone.
  const Case cases[] = {
      {"a", false, true}, {"a", true, true}, {"b", false, false}, {"c", true, true}, {"d", false, true},
  };
  // Raised before each use, so the cases run from ports 41001, 41002 and so on, and a mapping left
  // by one case can't affect the next.
  uint16_t port = 41000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + (c.tcp ? " over TCP" : " over UDP"));
    StunClient client = c.tcp ? StunClient::tcp(*lab, c.host, ++port) : StunClient::udp(*lab, c.host, ++port);
    auto mapped = stun_mapping(client);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->ip, lab->public_address(c.host));
    if (c.port_kept) {
      EXPECT_EQ(mapped->port, port);
    }
  }
}

TEST(NatLabServices, TurnAllocatesForMintedCredentialsOnly) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}, {"c", Nat::UdpBlocked}},
                        .turn = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->turn_urls(), (std::vector<std::string>{"turn:203.0.113.20:3478?transport=udp",
                                                        "turn:203.0.113.20:3478?transport=tcp"}));
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string what, host;
    bool tcp;
    TurnCredentials creds;
    bool granted;
  };
  // The last two cases each break one thing. The expired one is minted by the lab itself with a
  // lifetime of minus one minute; the other keeps a current username but pairs it with a
  // credential made from a different secret.
  const Case cases[] = {
      {"behind pr over UDP", "a", false, lab->turn_credentials("alice"), true},
      {"behind sym over UDP, no name", "b", false, lab->turn_credentials(""), true},
      {"behind blk over TCP", "c", true, lab->turn_credentials("carol"), true},
      {"expired a minute ago", "a", false, lab->turn_credentials("alice", -1min, now), false},
      {"minted from another secret", "a", false,
       NatLab::mint_turn_credentials("not-" + lab->turn_secret(), lab->turn_credentials("alice").username), false},
  };
  uint16_t port = 42000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StunClient client = c.tcp ? StunClient::tcp(*lab, c.host, ++port) : StunClient::udp(*lab, c.host, ++port);
    const AllocateResult r = allocate(client, c.creds);
    // Every case gets this challenge first, refused ones included, because the first request
    // carries no credentials at all.
    ASSERT_TRUE(r.challenge);
    EXPECT_EQ(r.challenge->error_code(), 401);
    ASSERT_TRUE(r.challenge->find(kRealmAttr));
    EXPECT_EQ(*r.challenge->find(kRealmAttr), lab->turn_realm());
    ASSERT_TRUE(r.challenge->find(kNonceAttr));
    EXPECT_FALSE(r.challenge->find(kNonceAttr)->empty());
    ASSERT_TRUE(r.answer);
    // A refusal is a second 401, this time in answer to the signed request. There is no relayed
    // address to check after it.
    if (!c.granted) {
      EXPECT_EQ(r.answer->type, kAllocate | kError);
      EXPECT_EQ(r.answer->error_code(), 401);
      continue;
    }
    // An ASSERT, since the addresses read below exist only in a success response; the error code
    // in the message tells why it was refused.
    ASSERT_EQ(r.answer->type, kAllocate | kSuccess) << "error " << r.answer->error_code();
    auto relayed = r.answer->address(kRelayedAttr);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->ip, lab->turn_address());
    EXPECT_GE(relayed->port, 50000);
    EXPECT_LE(relayed->port, 59999);
    auto mapped = r.answer->address(kMappedAttr);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->ip, lab->public_address(c.host));
  }
}

TEST(NatLabServices, SignalServerTakesWebSocketsFromBehindANat) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}}, .signal = true, .signal_args = {"--plan", "labplan"}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->signal_url(), "ws://203.0.113.10:8080/ws");
  const Endpoint server{lab->signal_address(), lab->signal_port()};
  Socket ws = tcp_connect(*lab, "a", server);
  ASSERT_TRUE(ws.ok());
  ASSERT_TRUE(send_all(ws, "GET /ws HTTP/1.1\r\nHost: 203.0.113.10:8080\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n"));
  // Stops right after the blank line that ends the HTTP head, so the frame the server sends next
  // is still unread.
  const std::string head = receive_until(ws, "\r\n\r\n");
  ASSERT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  // The first message is the limits text frame, with the plan given to the server.
  const std::string frame = receive_exact(ws, 2);
  ASSERT_EQ(frame.size(), 2u);
  // 0x81 is a final frame (0x80) with the text opcode (1), so the message is not split over
  // several frames.
  EXPECT_EQ(uint8_t(frame[0]), 0x81);
  // The low seven bits hold the length itself up to 125. The value 126 means that the real length
  // follows in two bytes, so a text of 300 bytes arrives as 126, 0x01, 0x2C.
  size_t len = uint8_t(frame[1]) & 0x7f;
  if (len == 126) len = get16(receive_exact(ws, 2), 0);
  const std::string text = receive_exact(ws, len);
  EXPECT_NE(text.find("\"limits\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"labplan\""), std::string::npos) << text;

  // The control routes answer inside the services' namespace, and the server saw the
  // connection come from a's router.
  auto state = lab->signal_control("GET", "/_test/state");
  ASSERT_TRUE(state) << state.error().text;
  EXPECT_EQ(state->status, 200);
  EXPECT_NE(state->body.find("\"remote\":\"" + lab->public_address("a") + "\""), std::string::npos) << state->body;
  // The same route asked for from a's side of the network must be refused, although the control
  // call above got a 200.
  Socket probe = tcp_connect(*lab, "a", server);
  ASSERT_TRUE(send_all(probe, "GET /_test/state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(receive_until(probe, "\r\n").rfind("HTTP/1.1 403", 0), 0u);
}

TEST(NatLabServices, RelayJoinsHostsBehindTwoNats) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}}, .relay = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  EXPECT_EQ(lab->relay_endpoint(), "203.0.113.10:8443");
  const Endpoint relay{lab->relay_address(), lab->relay_port()};
  // 12 + 12 + 8 random bytes make the 32 that follow the 6-byte opening. Both sides send the same
  // token, which is how the relay can tell that they belong together.
  const std::string token = fresh_txid() + fresh_txid() + fresh_txid().substr(0, 8);
  ASSERT_EQ(token.size(), 32u);
  Socket parked = tcp_connect(*lab, "b", relay);
  ASSERT_TRUE(send_all(parked, std::string("VRNR\x01\x01", 6) + token));
  Socket dialler = tcp_connect(*lab, "a", relay);
  // The explicit length 6 keeps the zero byte at the end of the opening; a plain C string would
  // lose it. This byte is the one difference between the two openings. The first payload goes out
  // in the same write, so the relay must pass on bytes that arrive right behind the token.
  ASSERT_TRUE(send_all(dialler, std::string("VRNR\x01\x00", 6) + token + "from a"));
  EXPECT_EQ(receive_exact(parked, 6), "from a");
  ASSERT_TRUE(send_all(parked, "from b"));
  EXPECT_EQ(receive_exact(dialler, 6), "from b");
}

// Programs on a host resolve as on a network without NAT64: ipv4only.arpa gives its two IPv4
// addresses and nothing else; another name is not found (the machine's own name server,
// unreachable from the lab, is never asked).
TEST(NatLabServices, HostsResolveAsANetworkWithoutNat64) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"d", Nat::Open}}};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  for (const std::string host : {"a", "d"}) {
    SCOPED_TRACE(host);
    // getent ahosts prints an address once for each socket type, so the first column is cut out
    // and sorted without duplicates.
    const CommandOutput known = lab->sh(host, "getent ahosts ipv4only.arpa | cut -d' ' -f1 | sort -u");
    ASSERT_TRUE(known.ok()) << known.out;
    EXPECT_EQ(known.out, "192.0.0.170\n192.0.0.171\n");
    // The semicolon makes the shell print the status even though getent fails. Status 2 is
    // getent's code for a name that was not found; a lookup that printed an address would also
    // fail the comparison.
    const CommandOutput other = lab->sh(host, "getent ahosts vorna-lab-nowhere.example; echo status $?");
    EXPECT_EQ(other.out, "status 2\n");
    EXPECT_TRUE(lab->sh(host, "getent hosts localhost").ok());
  }
  // ip netns exec places the files of this directory over those in /etc, which is how programs on
  // the host get the lab's resolver settings.
  EXPECT_TRUE(std::filesystem::exists("/etc/netns/" + lab->ns("a") + "/resolv.conf"));
}

// --- the placeholder counter --------------------------------------------------------------------

TEST(NatLabPlaceholder, CountsEachProbeOnceFromEverySite) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"b", Nat::Symmetric}, {"c", Nat::UdpBlocked},
                                  {"d", Nat::Open}, {"lan", Nat::PortRestricted, 2}},
                        .turn = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  // Ordinary traffic is not counted.
  StunClient stun = StunClient::udp(*lab, "a", 0);
  ASSERT_TRUE(stun_mapping(stun));
  EXPECT_EQ(lab->placeholder_packets(), 0u);

  const Endpoint placeholder{NatLab::kPlaceholder, 9};
  // The count runs on across the sites, so after the third host it must be exactly 3. Waiting for
  // at least that many gives the packet time to arrive, and the equality check then catches one
  // that was counted twice.
  uint64_t sent = 0;
  for (const std::string host : {"a", "b", "c", "d", "lan-2"}) {
    SCOPED_TRACE(host);
    Socket s = udp_on(*lab, host);
    send_to(s, placeholder, "must never leave");
    ++sent;
    ASSERT_TRUE(eventually([&] { return lab->placeholder_packets() >= sent; }));
    EXPECT_EQ(lab->placeholder_packets(), sent);
  }
}

// --- building and removing labs -----------------------------------------------------------------

std::vector<std::string> namespaces_with_prefix(const std::string& prefix) {
  std::vector<std::string> v;
  std::istringstream in(run_command("ip netns list").out);
  for (std::string line; std::getline(in, line);) {
    // ip may print an id after the name, as in "name (id: 3)", so the line is cut at the first
    // space. A line without a space is kept whole, since find then returns npos.
    if (line.rfind(prefix, 0) == 0) v.push_back(line.substr(0, line.find(' ')));
  }
  return v;
}

// A process as (pid, start time), so that a pid used again later does not count as the same.
using ProcessKey = std::pair<pid_t, std::string>;

std::optional<ProcessKey> process_key(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or a ')', so fields can
  // be counted reliably only from the last one.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 2));
  std::string f;
  // The text after the name begins with field 3. The empty loop reads on to field 22, the start
  // time, and leaves it in f.
  for (int i = 3; i <= 22 && fields >> f; ++i) {
  }
  return ProcessKey{pid, f};
}

bool still_running(const ProcessKey& k) {
  const auto now = process_key(k.first);
  // A pid that now belongs to a different process has another start time and counts as gone.
  return now && *now == k;
}

// Every process inside one of the lab's namespaces.
std::vector<ProcessKey> processes_in_lab(const NatLab& lab) {
  // A named namespace and the ns/net entry of a process inside it have the same inode, so
  // comparing inodes finds the members without entering any namespace.
  std::set<ino_t> inodes;
  for (const auto& ns : namespaces_with_prefix("vl-" + lab.id() + "-")) {
    struct stat st;
    if (::stat(("/run/netns/" + ns).c_str(), &st) == 0) inodes.insert(st.st_ino);
  }
  std::vector<ProcessKey> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Entries of /proc that are not purely digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    // A process can exit during the scan; its stat then fails and it is passed over.
    if (::stat((e.path() / "ns/net").c_str(), &st) != 0 || !inodes.count(st.st_ino)) continue;
    if (auto k = process_key(pid_t(std::stoi(name)))) found.push_back(*k);
  }
  return found;
}

// Whether process pid has joined namespace ns.
bool in_namespace(pid_t pid, const std::string& ns) {
  struct stat a, b;
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &a) == 0 &&
         ::stat(("/run/netns/" + ns).c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

TEST(NatLabTeardown, RemovesEveryNamespaceAndProcess) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"lan", Nat::Symmetric, 2}, {"d", Nat::Open, 1, 5ms}},
                        .turn = true, .signal = true, .relay = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  // Taken before the lab exists, so that the comparison at the end shows any link left behind in
  // the root namespace.
  const std::string root_links = run_command("ip -o link show | cut -d: -f2").out;
  TempDir tmp("natlab-teardown");
  auto lab = make_lab(spec);
  ASSERT_TRUE(lab);
  const std::string prefix = "vl-" + lab->id() + "-";
  // inet, pub, two routers, four hosts.
  EXPECT_EQ(namespaces_with_prefix(prefix).size(), 8u);
  // coturn, the signaling server and the relay; the shell of the delayed link.
  std::vector<ProcessKey> started;
  for (pid_t p : lab->service_pids()) started.push_back(process_key(p).value());
  ASSERT_EQ(started.size(), 4u);
  // Relies on service_pids listing the three services before the shell of the delayed link, which
  // is not checked for being in this namespace.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(in_namespace(started[i].first, lab->pub_ns())) << started[i].first;
  auto sleeper = lab->run("lan-2", {"sleep", "600"}, ChildOptions(tmp / "sleep.out"));
  // The child may not have joined the namespace yet when run returns. Without this wait the scan
  // below could miss it and count five processes.
  ASSERT_TRUE(eventually([&] { return in_namespace(sleeper->pid(), lab->ns("lan-2")); }));
  // The services, the delay's vde_switch and wirefilter, and the sleeper.
  const std::vector<ProcessKey> inside = processes_in_lab(*lab);
  EXPECT_EQ(inside.size(), 6u);
  // The services are now listed twice, which only means that they are checked twice. The shell
  // comes from the first list alone.
  started.insert(started.end(), inside.begin(), inside.end());

  lab.reset();
  EXPECT_TRUE(namespaces_with_prefix(prefix).empty());
  EXPECT_EQ(run_command("ls -d /etc/netns/" + prefix + "* 2>/dev/null").out, "") << "the hosts' resolver files stay";
  // 128 + SIGTERM is 143: the sleeper was ended by a signal and did not run out its 600 seconds.
  // The wait also comes before the process check because a child that has exited but not been
  // waited for still has an entry in /proc.
  EXPECT_EQ(sleeper->wait_exit_code(kHangBound), std::optional<int>(128 + SIGTERM));
  for (const auto& k : started) EXPECT_FALSE(still_running(k)) << "process " << k.first << " is still there";
  EXPECT_EQ(run_command("ip -o link show | cut -d: -f2").out, root_links) << "the root namespace was changed";
}

TEST(NatLabTeardown, TwoLabsSideBySideNeverMeet) {
  const NatLabSpec spec{.sites = {{"a", Nat::PortRestricted}, {"d", Nat::Open}}, .turn = true};
  SKIP_UNLESS_LAB_POSSIBLE(spec);
  // Both labs are built at the same time, so a clash over names or links during setup would show
  // up here.
  auto second = std::async(std::launch::async, [&] { return make_lab(spec); });
  auto one = make_lab(spec);
  auto two = second.get();
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->id(), two->id());
  EXPECT_NE(one->ns("a"), two->ns("a"));
  // The labs use the same addresses on purpose. Only their namespaces keep them apart, which is
  // what the datagrams below test.
  EXPECT_EQ(one->address("d"), two->address("d"));

  // The same address and port in each lab; each datagram reaches its own lab's socket.
  Socket d1 = udp_on(*one, "d", 9000), d2 = udp_on(*two, "d", 9000);
  Socket a1 = udp_on(*one, "a"), a2 = udp_on(*two, "a");
  const Endpoint d{one->address("d"), 9000};
  // The returned endpoint is not needed. seen_as itself checks that the payload matches, so a
  // datagram from the wrong lab would be noticed here.
  seen_as(a1, d1, d, "lab one");
  seen_as(a2, d2, d, "lab two");
  EXPECT_TRUE(nothing_pending(d1));
  EXPECT_TRUE(nothing_pending(d2));

  // Each coturn has a secret of its own: one lab's credentials are refused by the other.
  StunClient c2 = StunClient::udp(*two, "a", 0);
  // The username is still valid in time, so the refusal comes from the secret and not from an
  // expired credential.
  const AllocateResult r = allocate(c2, one->turn_credentials("alice"));
  ASSERT_TRUE(r.answer);
  EXPECT_EQ(r.answer->error_code(), 401);

  // Removing one leaves the other working.
  one.reset();
  // A new client with a new port makes the router and coturn of the second lab do fresh work,
  // where an old mapping could prove less.
  StunClient again = StunClient::udp(*two, "a", 0);
  auto mapped = stun_mapping(again);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->ip, two->public_address("a"));
}

TEST(NatLabTeardown, AFailedBuildSaysWhyAndLeavesNothing) {
  struct Case {
    std::string what;
    NatLabSpec spec;
    std::string text;
  };
  // The first case gets as far as starting a program that then exits, so there is something to
  // clean up. The other two are faults in the spec itself.
  const Case cases[] = {
      {"a relay that will not start",
       {.sites = {{"a", Nat::PortRestricted}}, .turn = true, .relay = true, .relay_args = {"--no-such-option"}},
       "relay exited"},
      {"a bad site name", {.sites = {{"A!", Nat::PortRestricted}}}, "bad site name"},
      {"a site given twice", {.sites = {{"a", Nat::Open}, {"a", Nat::Symmetric}}}, "site a given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    if (!NatLab::available(c.spec, &why)) GTEST_SKIP() << why;
    auto lab = NatLab::create(c.spec);
    ASSERT_FALSE(lab);
    EXPECT_NE(lab.error().text.find(c.text), std::string::npos) << lab.error().text;
    // A failed create returns no lab to ask for its id, so the search uses the part of the name
    // that holds this process's pid. Labs of other test programs running at the same time are not
    // counted.
    EXPECT_TRUE(namespaces_with_prefix("vl-p" + std::to_string(::getpid()) + "n").empty());
  }
}

}  // namespace
}  // namespace vorna::testsupport
