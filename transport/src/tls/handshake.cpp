/*
 * Runs the TLS 1.3 handshake for either role as a state machine that does no I/O of its own.
 * on_data gathers bytes, cuts them into messages and hands each to handle, which lets through just
 * the types that fit state_. Results leave as an ordered queue of events (bytes to send, traffic
 * secrets, Done) that take_events hands over, with bytes queued ahead of the secret that replaces
 * the keys they go out under. Secrets, signatures and Finished values depend on the hash of
 * transcript_ at one exact point, so the order of add, hash and derive calls must be kept. The
 * first failure sticks and ends the handshake.
 */
#include "handshake.hpp"

#include "try.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <openssl/err.h>

#include "codec.hpp"
#include "host_name.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/tls/signing.hpp"

namespace vorna::transport::tls {
namespace {

namespace ext {
// Extension numbers from the TLS registry. kPreSharedKey and kEarlyData matter just to the
// server's parsing of a ClientHello: this side offers neither as a client.
inline constexpr uint16_t kServerName = 0;
inline constexpr uint16_t kSupportedGroups = 10;
inline constexpr uint16_t kSignatureAlgorithms = 13;
inline constexpr uint16_t kAlpn = 16;
inline constexpr uint16_t kPreSharedKey = 41;
inline constexpr uint16_t kEarlyData = 42;
inline constexpr uint16_t kSupportedVersions = 43;
inline constexpr uint16_t kCookie = 44;
inline constexpr uint16_t kKeyShare = 51;
inline constexpr uint16_t kQuicTransportParameters = 57;
}  // namespace ext

// The value for the legacy version fields, which stay at TLS 1.2 on the wire. The real version,
// kTls13, travels in supported_versions.
constexpr uint16_t kTls12 = 0x0303;
constexpr uint16_t kTls13 = 0x0304;

// A ServerHello with exactly this random is a HelloRetryRequest. The two share one message type,
// so on_server_hello tells them apart by comparing these 32 bytes, and the server puts them in
// when it asks for another share.
constexpr std::array<uint8_t, 32> kHrrRandom = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Signed as part of the CertificateVerify content. Separate strings per role keep a signature made
// by one side from being valid for the other.
constexpr std::string_view kServerContext = "TLS 1.3, server CertificateVerify";
constexpr std::string_view kClientContext = "TLS 1.3, client CertificateVerify";

// One extension of a block. The data points into the message it was parsed from, so an Ext must
// not outlive that message.
struct Ext {
  uint16_t type;
  std::span<const uint8_t> data;
};

// Malformed and Duplicate are kept apart because callers answer them with different alerts:
// decode_error for the first, illegal_parameter for the second.
enum class ExtParse { Ok, Malformed, Duplicate };

// Splits an extension block into type and data pairs, in wire order. The entries already in out
// serve as the duplicate check, so out must start empty; after a failure it holds the extensions
// read so far. An empty block is Ok and yields nothing.
ExtParse parse_extensions(std::span<const uint8_t> block, std::vector<Ext>& out) {
  wire::Reader r(block);
  while (!r.empty()) {
    uint16_t type;
    std::span<const uint8_t> data;
    if (!r.u16(type) || !r.vec16(data)) return ExtParse::Malformed;
    for (const Ext& e : out)
      if (e.type == type) return ExtParse::Duplicate;
    out.push_back({type, data});
  }
  return ExtParse::Ok;
}

// A non-empty list of u16 values inside a vector with a 2-byte length.
bool parse_u16_list(std::span<const uint8_t> data, std::vector<uint16_t>& out) {
  wire::Reader r(data);
  std::span<const uint8_t> list;
  // The vector must fill data exactly and hold whole values: the bytes 00 04 00 1D 00 17 give 29
  // and 23, while a list length of 3 or 0 is refused. Values are appended, so out should come in
  // empty.
  if (!r.vec16(list) || !r.empty() || list.empty() || list.size() % 2) return false;
  wire::Reader l(list);
  uint16_t v;
  while (l.u16(v)) out.push_back(v);
  return true;
}

bool contains(std::span<const uint16_t> list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Writes the list behind a 2-byte length that close fills in, the form parse_u16_list reads: two
// values take 6 bytes, the first two holding 4.
void put_u16_list(wire::Writer& w, std::span<const uint16_t> list) {
  auto m = w.open(2);
  for (uint16_t v : list) w.u16(v);
  w.close(m);
}

}  // namespace

// Tells whether a name is an IPv4 or IPv6 address, with or without square brackets; client_hello
// uses it to leave such names out of server_name, which carries DNS names. The error_code overload
// makes an ordinary host name come back as false rather than as an exception.
bool is_ip_literal(std::string_view name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  return !ec;
}

// A server is ready for on_data at once. A client stays in Start, where handle refuses every
// message, until start has sent its ClientHello.
Handshake::Handshake(Config cfg) : cfg_(std::move(cfg)) {
  state_ = cfg_.role == Role::Client ? State::Start : State::WaitClientHello;
}

Handshake::~Handshake() = default;

// Records the failure and returns it. The first one wins: if a later call fails with another alert
// and text, error_ and alert_ keep the earlier pair and the caller gets that earlier error again.
tl::unexpected<Error> Handshake::fail(uint8_t alert, std::string text, ErrorKind kind) {
  ERR_clear_error();  // libcrypto's queue must not leak into other users of the thread
  if (!error_) {
    error_ = Error(kind, std::move(text));
    alert_ = alert;
  }
  return tl::unexpected<Error>(*error_);
}

// Hands over the queued events and leaves the queue empty, so each event is seen once. The caller
// must act on them in order, because a secret applies from its place in the queue onwards.
std::vector<HandshakeEvent> Handshake::take_events() {
  std::vector<HandshakeEvent> out;
  out.swap(events_);
  return out;
}

// Queues bytes to be sent at the given level. Empty input queues nothing, so a Data event has at
// least one byte.
void Handshake::emit_data(Level level, std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  HandshakeEvent e;
  e.kind = HandshakeEvent::Kind::Data;
  e.level = level;
  e.data = std::move(bytes);
  events_.push_back(std::move(e));
}

// Queues a traffic secret with the suite it belongs to. ks_.suite must be set before the first
// call, which both hello paths do before they derive anything.
void Handshake::emit_secret(HandshakeEvent::Kind kind, Level level, const crypto::SecretBytes& secret) {
  HandshakeEvent e;
  e.kind = kind;
  e.level = level;
  e.secret = secret;
  e.cipher_suite = ks_.suite->id;
  events_.push_back(std::move(e));
}

// Appends one framed message to out and adds the same bytes to the transcript, so sending and
// hashing cannot drift apart. Messages must therefore be built in the order they are sent, and a
// message that was built must be sent.
Result<void> Handshake::add_message(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& body) {
  // The header has a 3-byte length, so the largest body is 2^24 - 1 bytes.
  if (body.size() >= (size_t(1) << 24)) return fail(alert::kInternalError, "handshake message too long", ErrorKind::Other);
  const size_t at = out.size();
  wire::Writer w(out);
  w.u8(type);
  w.u24(uint32_t(body.size()));
  w.bytes(body);
  // Hashes from the old end of out onwards: a flight may already hold earlier messages that were
  // hashed when they were added. A 32-byte body adds 36 bytes here, header included.
  transcript_.add(std::span<const uint8_t>(out).subspan(at));
  return {};
}

Result<std::vector<uint8_t>> Handshake::export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                               size_t length) const {
  // The exporter secret comes from the application stage of the key schedule, so the call is
  // refused until the handshake is complete.
  if (!complete()) return vorna::fail(ErrorKind::InvalidInput, "exporter: the handshake is not complete");
  // TLS 1.3 puts the 6-byte prefix "tls13 " before the label and stores the length of both in one
  // byte, which leaves 255 - 6 = 249.
  if (label.size() > 249) return vorna::fail(ErrorKind::InvalidInput, "exporter: label too long");
  // HKDF-Expand yields at most 255 blocks of hash size: with a 32-byte hash that is 8160 bytes.
  if (length == 0 || length > 255 * ks_.suite->hash_len)
    return vorna::fail(ErrorKind::InvalidInput, "exporter: length out of range");
  return tls::export_keying_material(*ks_.suite, ks_.exporter_master, label, context, length);
}

// Sends the client's first ClientHello. It does nothing for a server or when called again, because
// state_ has then left Start; after a failure it returns the stored error.
Result<void> Handshake::start() {
  if (error_) return tl::unexpected<Error>(*error_);
  if (cfg_.role != Role::Client || state_ != State::Start) return {};
  // Drawn once and kept in random_, since the ClientHello after a HelloRetryRequest has to repeat
  // the same random.
  random_.resize(32);
  crypto::random_bytes(random_);
  // Without an explicit list, shares go out for the first two configured groups, or for fewer if
  // fewer are configured. The other groups are still offered in supported_groups, and a server
  // that wants one of them asks with a HelloRetryRequest. An explicit empty list sends no share
  // and leaves the choice to such a retry.
  const std::vector<uint16_t> share_groups =
      cfg_.key_share_groups ? *cfg_.key_share_groups
                            : std::vector<uint16_t>(cfg_.groups.begin(), cfg_.groups.begin() + std::min<size_t>(2, cfg_.groups.size()));
  for (uint16_t g : share_groups) {
    auto s = kx::ClientShare::generate(g);
    if (!s) return fail(alert::kInternalError, "key share: " + s.error().text, ErrorKind::Other);
    shares_.push_back(std::move(*s));
  }
  auto ch = client_hello({});
  if (!ch) return tl::unexpected<Error>(ch.error());
  emit_data(Level::Initial, std::move(*ch));
  hello_seen_ = true;
  state_ = State::WaitServerHello;
  return {};
}

// Builds a ClientHello from cfg_, random_ and shares_, adds it to the transcript and returns it
// framed. The same code serves the first hello, with an empty cookie, and the one after a
// HelloRetryRequest; the two differ just in the cookie and in what shares_ holds by then.
Result<std::vector<uint8_t>> Handshake::client_hello(std::span<const uint8_t> cookie) {
  std::vector<uint8_t> body;
  wire::Writer w(body);
  w.u16(kTls12);
  w.bytes(random_);
  w.u8(0);  // legacy_session_id: empty (no middlebox compatibility mode)
  put_u16_list(w, cfg_.cipher_suites);
  w.u8(1);
  w.u8(0);  // compression: null only
  auto exts = w.open(2);
  if (!cfg_.server_name.empty() && !is_ip_literal(cfg_.server_name)) {
    w.u16(ext::kServerName);
    auto e = w.open(2);
    auto list = w.open(2);
    w.u8(0);  // host_name
    auto n = w.open(2);
    w.bytes(bytes_of(cfg_.server_name));
    w.close(n);
    w.close(list);
    w.close(e);
    // Remembered because a server may acknowledge server_name in EncryptedExtensions only if it
    // was sent.
    sni_sent_ = true;
  }
  w.u16(ext::kSupportedGroups);
  {
    auto e = w.open(2);
    put_u16_list(w, cfg_.groups);
    w.close(e);
  }
  w.u16(ext::kSignatureAlgorithms);
  {
    auto e = w.open(2);
    put_u16_list(w, cfg_.signature_schemes);
    w.close(e);
  }
  if (!cfg_.alpn.empty()) {
    w.u16(ext::kAlpn);
    auto e = w.open(2);
    auto list = w.open(2);
    for (const auto& p : cfg_.alpn) {
      w.u8(uint8_t(p.size()));
      w.bytes(bytes_of(p));
    }
    w.close(list);
    w.close(e);
  }
  w.u16(ext::kSupportedVersions);
  {
    auto e = w.open(2);
    // In a ClientHello the versions form a list with a 1-byte length, here 2 bytes for one
    // version. The ServerHello carries a bare 2-byte value instead.
    w.u8(2);
    w.u16(kTls13);
    w.close(e);
  }
  // The cookie goes back exactly as the HelloRetryRequest gave it, inside its own 2-byte length.
  if (!cookie.empty()) {
    w.u16(ext::kCookie);
    auto e = w.open(2);
    auto c = w.open(2);
    w.bytes(cookie);
    w.close(c);
    w.close(e);
  }
  w.u16(ext::kKeyShare);
  {
    auto e = w.open(2);
    auto list = w.open(2);
    // Writes group and public key for each share, in the order they were generated. The private
    // parts stay in shares_ until the ServerHello picks one.
    for (const auto& s : shares_) {
      w.u16(s->group());
      auto k = w.open(2);
      w.bytes(s->public_share());
      w.close(k);
    }
    w.close(list);
    w.close(e);
  }
  if (cfg_.quic) {
    w.u16(ext::kQuicTransportParameters);
    auto e = w.open(2);
    w.bytes(cfg_.quic_transport_parameters);
    w.close(e);
  }
  w.close(exts);
  // One check at the end covers all the nested lengths above, before anything enters the
  // transcript.
  if (!w.ok()) return fail(alert::kInternalError, "ClientHello too long", ErrorKind::InvalidInput);
  std::vector<uint8_t> out;
  TLS_CHECK(add_message(out, hs::kClientHello, body));
  return out;
}

// Takes handshake bytes in pieces of any size. A message is handled once it is complete: after 10
// bytes of a message with a 100-byte body, the loop stops with the bytes kept in in_ and goes on
// when the other 94 have come. One call can also handle several messages in a row.
Result<void> Handshake::on_data(Level level, std::span<const uint8_t> data) {
  if (error_) return tl::unexpected<Error>(*error_);
  if (data.empty()) return {};
  // Each level has its own keys, so bytes must come at the level the last handled message left in
  // read_level_. Without this, plaintext from the Initial level could pass for a message of the
  // encrypted part.
  if (level != read_level_) return fail(alert::kUnexpectedMessage, "handshake data at the wrong encryption level");
  if (in_pos_ > 0) {  // drop what earlier calls consumed
    in_.erase(in_.begin(), in_.begin() + ptrdiff_t(in_pos_));
    in_pos_ = 0;
  }
  in_.insert(in_.end(), data.begin(), data.end());
  while (!error_) {
    const size_t avail = in_.size() - in_pos_;
    if (avail < 4) break;
    const uint8_t* p = in_.data() + in_pos_;
    const size_t len = load_be24(p + 1);
    // Checked as soon as the 4-byte header is there, so an announced length over the limit fails
    // before its body is waited for.
    if (len > cfg_.max_handshake_message)
      return fail(alert::kDecodeError, "handshake message of " + std::to_string(len) + " bytes is too long");
    if (avail < 4 + len) break;
    // The copy includes the header, because the transcript hashes whole messages. The spans that
    // the handlers take point into it and are valid until handle returns.
    std::vector<uint8_t> whole(p, p + 4 + len);
    // Advanced before the message is handled, so that what remains in in_ is just what follows
    // this message.
    in_pos_ += 4 + len;
    const Level before = read_level_;
    TLS_CHECK(handle(whole[0], std::span<const uint8_t>(whole).subspan(4), whole));
    // Bytes left behind a message that changed the read level came in under the old keys. They
    // must not be taken as messages of the new level, so a ClientHello followed by more data in
    // the same buffer is an error.
    if (read_level_ != before && pending() != 0)
      return fail(alert::kUnexpectedMessage, "handshake message spans a key change");
  }
  if (in_pos_ == in_.size()) {
    in_.clear();
    in_pos_ = 0;
  }
  if (error_) return tl::unexpected<Error>(*error_);
  return {};
}

Result<void> Handshake::handle(uint8_t type, std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  auto unexpected = [&] {
    return fail(alert::kUnexpectedMessage, "unexpected handshake message " + std::to_string(type));
  };
  switch (state_) {
    case State::WaitServerHello:
      if (type != hs::kServerHello) return unexpected();
      return on_server_hello(body, whole);
    case State::WaitEncryptedExtensions:
      if (type != hs::kEncryptedExtensions) return unexpected();
      return on_encrypted_extensions(body, whole);
    case State::WaitCertificateOrRequest:
      if (type == hs::kCertificateRequest) return on_certificate_request(body, whole);
      if (type == hs::kCertificate) return on_certificate(body, whole);
      return unexpected();
    case State::WaitCertificate:
    case State::WaitClientCertificate:
      if (type != hs::kCertificate) return unexpected();
      return on_certificate(body, whole);
    case State::WaitCertificateVerify:
    case State::WaitClientCertificateVerify:
      if (type != hs::kCertificateVerify) return unexpected();
      return on_certificate_verify(body, whole);
    case State::WaitFinished:
    case State::WaitClientFinished:
      if (type != hs::kFinished) return unexpected();
      return on_finished(body, whole);
    case State::WaitClientHello:
      if (type != hs::kClientHello) return unexpected();
      return on_client_hello(body, whole);
    case State::Connected:
      return post_handshake(type, body);
    case State::Start:
      break;
  }
  return unexpected();
}

// Messages after Connected change neither state nor transcript. A client accepts well-formed
// tickets; all else ends in an error. KeyUpdate outside QUIC is handled by the read direction of
// the record layer and is not expected here.
Result<void> Handshake::post_handshake(uint8_t type, std::span<const uint8_t> body) {
  if (type == hs::kNewSessionTicket && cfg_.role == Role::Client) {
    // No resumption here: a ticket is checked for shape and dropped.
    wire::Reader r(body);
    uint32_t lifetime, age_add;
    std::span<const uint8_t> nonce, ticket, exts;
    if (!r.u32(lifetime) || !r.u32(age_add) || !r.vec8(nonce) || !r.vec16(ticket) || !r.vec16(exts) || !r.empty() ||
        ticket.empty())
      return fail(alert::kDecodeError, "malformed NewSessionTicket");
    return {};
  }
  if (type == hs::kKeyUpdate && cfg_.quic) return fail(alert::kUnexpectedMessage, "KeyUpdate is not allowed in QUIC");
  return fail(alert::kUnexpectedMessage, "unexpected handshake message " + std::to_string(type) + " after the handshake");
}

// ---------------------------------------------------------------- client

Result<void> Handshake::on_server_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  wire::Reader r(body);
  uint16_t version, suite_id;
  uint8_t compression;
  std::span<const uint8_t> random, session_id, ext_block;
  // The trailing empty check makes the extension block compulsory and allows nothing after it.
  if (!r.u16(version) || !r.bytes(32, random) || !r.vec8(session_id) || !r.u16(suite_id) || !r.u8(compression) ||
      !r.vec16(ext_block) || !r.empty())
    return fail(alert::kDecodeError, "malformed ServerHello");
  std::vector<Ext> exts;
  switch (parse_extensions(ext_block, exts)) {
    case ExtParse::Malformed: return fail(alert::kDecodeError, "malformed ServerHello extensions");
    case ExtParse::Duplicate: return fail(alert::kIllegalParameter, "duplicate ServerHello extension");
    case ExtParse::Ok: break;
  }
  // Needed before the extensions are looked at: a cookie is legal just in a HelloRetryRequest, and
  // key_share has a different layout there.
  const bool is_hrr = std::equal(random.begin(), random.end(), kHrrRandom.begin());
  std::optional<uint16_t> selected_version;
  const Ext* key_share = nullptr;
  const Ext* cookie = nullptr;
  // Notes where key_share and cookie are and leaves their content for later. The pointers refer to
  // elements of exts, which must not grow after this loop.
  for (const Ext& e : exts) {
    if (e.type == ext::kSupportedVersions) {
      wire::Reader v(e.data);
      uint16_t sv;
      if (!v.u16(sv) || !v.empty()) return fail(alert::kDecodeError, "malformed supported_versions");
      selected_version = sv;
    } else if (e.type == ext::kKeyShare) {
      key_share = &e;
    } else if (e.type == ext::kCookie && is_hrr) {
      cookie = &e;
    } else {
      return fail(alert::kUnsupportedExtension, "ServerHello carries extension " + std::to_string(e.type) + " that was not offered");
    }
  }
  // A server that speaks TLS 1.2 or older leaves supported_versions out, so its absence is
  // reported as a version problem and not as a missing extension.
  if (!selected_version) return fail(alert::kProtocolVersion, "peer does not support TLS 1.3");
  if (*selected_version != kTls13) return fail(alert::kIllegalParameter, "peer selected a version that was not offered");
  if (version != kTls12) return fail(alert::kProtocolVersion, "ServerHello has a wrong legacy_version");
  // The ClientHello went out with an empty legacy session id, and a server has to echo what it
  // got.
  if (!session_id.empty()) return fail(alert::kIllegalParameter, "ServerHello echoes a session id that was not sent");
  if (compression != 0) return fail(alert::kIllegalParameter, "ServerHello selects compression");
  if (!contains(cfg_.cipher_suites, suite_id)) return fail(alert::kIllegalParameter, "peer selected a cipher suite that was not offered");
  // The suite is one of the configured ones at this point. Configured ids must be known to
  // find_suite, since the result is dereferenced below.
  const SuiteInfo* suite = find_suite(suite_id);
  // The transcript has already been hashed with the suite of the HelloRetryRequest, so the
  // ServerHello that follows must keep it.
  if (hrr_ && suite_id != hrr_suite_) return fail(alert::kIllegalParameter, "ServerHello changes the suite of the HelloRetryRequest");

  if (is_hrr) {
    if (hrr_) return fail(alert::kUnexpectedMessage, "second HelloRetryRequest");
    std::optional<uint16_t> group;
    // In a HelloRetryRequest key_share is a bare group number without a key. It must name a group
    // that was offered but has no share yet, as anything else would make the retry pointless.
    if (key_share) {
      wire::Reader k(key_share->data);
      uint16_t g;
      if (!k.u16(g) || !k.empty()) return fail(alert::kDecodeError, "malformed HelloRetryRequest key_share");
      if (!contains(cfg_.groups, g)) return fail(alert::kIllegalParameter, "HelloRetryRequest selects a group that was not offered");
      for (const auto& s : shares_)
        if (s->group() == g) return fail(alert::kIllegalParameter, "HelloRetryRequest selects a group that already has a share");
      group = g;
    }
    std::vector<uint8_t> cookie_bytes;
    if (cookie) {
      wire::Reader c(cookie->data);
      std::span<const uint8_t> cb;
      if (!c.vec16(cb) || !c.empty() || cb.empty()) return fail(alert::kDecodeError, "malformed cookie");
      cookie_bytes.assign(cb.begin(), cb.end());
    }
    // A retry must ask for a new share, a cookie or both; otherwise the second ClientHello would
    // equal the first.
    if (!group && cookie_bytes.empty()) return fail(alert::kIllegalParameter, "HelloRetryRequest would change nothing");
    hrr_ = true;
    hrr_suite_ = suite_id;
    info_.hello_retry = true;
    info_.cipher_suite = suite_id;
    ks_.suite = suite;
    // The order matters here. The suite fixes the hash, the first ClientHello is then replaced by
    // its hash as TLS 1.3 prescribes, and the HelloRetryRequest follows. client_hello below adds
    // the second hello, so the transcript ends as message_hash, HelloRetryRequest, ClientHello.
    transcript_.set_suite(*suite);
    transcript_.replace_with_message_hash();
    transcript_.add(whole);
    // With a new group the old shares are dropped, so the second hello carries that one share. A
    // retry with just a cookie keeps the shares and sends them again.
    if (group) {
      hrr_group_ = *group;
      shares_.clear();
      auto s = kx::ClientShare::generate(*group);
      if (!s) return fail(alert::kInternalError, "key share: " + s.error().text, ErrorKind::Other);
      shares_.push_back(std::move(*s));
    }
    auto ch = client_hello(cookie_bytes);
    if (!ch) return tl::unexpected<Error>(ch.error());
    emit_data(Level::Initial, std::move(*ch));
    // state_ and read_level_ stay as they are: the next message is the real ServerHello, still at
    // the Initial level.
    return {};
  }

  if (!key_share) return fail(alert::kMissingExtension, "ServerHello has no key_share");
  wire::Reader k(key_share->data);
  uint16_t g;
  std::span<const uint8_t> server_share;
  if (!k.u16(g) || !k.vec16(server_share) || !k.empty()) return fail(alert::kDecodeError, "malformed ServerHello key_share");
  const kx::ClientShare* mine = nullptr;
  // The server may answer just for a group whose private key is held here. After a retry for a new
  // group, that is the single share made for it.
  for (const auto& s : shares_)
    if (s->group() == g) mine = s.get();
  if (!mine) return fail(alert::kIllegalParameter, "peer selected a group without a share of ours");
  auto shared = mine->finish(server_share);
  if (!shared) return fail(alert::kIllegalParameter, "peer key share: " + shared.error().text);

  ks_.suite = suite;
  info_.cipher_suite = suite_id;
  info_.group = g;
  transcript_.set_suite(*suite);
  // The handshake secrets cover ClientHello to ServerHello inclusive, so the message must be added
  // before the hash is taken and nothing else may come between.
  transcript_.add(whole);
  ks_.derive_handshake(*shared, transcript_.hash());
  // The shared secret is in the key schedule now, so the private keys are no longer needed.
  shares_.clear();
  // Each secret is named after the side that sends with it: a client reads with the server's and
  // writes with its own. The server path emits the same pair the other way round.
  emit_secret(HandshakeEvent::Kind::ReadSecret, Level::Handshake, ks_.server_handshake);
  emit_secret(HandshakeEvent::Kind::WriteSecret, Level::Handshake, ks_.client_handshake);
  read_level_ = Level::Handshake;
  state_ = State::WaitEncryptedExtensions;
  return {};
}

// Accepts the server's answers to what the ClientHello offered. An extension that was not offered
// is fatal, unlike in a ClientHello, where the server skips unknown ones.
Result<void> Handshake::on_encrypted_extensions(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  wire::Reader r(body);
  std::span<const uint8_t> ext_block;
  if (!r.vec16(ext_block) || !r.empty()) return fail(alert::kDecodeError, "malformed EncryptedExtensions");
  std::vector<Ext> exts;
  switch (parse_extensions(ext_block, exts)) {
    case ExtParse::Malformed: return fail(alert::kDecodeError, "malformed EncryptedExtensions");
    case ExtParse::Duplicate: return fail(alert::kIllegalParameter, "duplicate EncryptedExtensions extension");
    case ExtParse::Ok: break;
  }
  bool have_tp = false;
  for (const Ext& e : exts) {
    switch (e.type) {
      case ext::kAlpn: {
        if (cfg_.alpn.empty()) return fail(alert::kUnsupportedExtension, "peer selected ALPN that was not offered");
        wire::Reader a(e.data);
        std::span<const uint8_t> list, proto;
        if (!a.vec16(list) || !a.empty()) return fail(alert::kDecodeError, "malformed ALPN");
        // The server answers with the same list format the client used, but with exactly one
        // non-empty entry, which must match one of the configured names byte for byte.
        wire::Reader l(list);
        if (!l.vec8(proto) || !l.empty() || proto.empty()) return fail(alert::kDecodeError, "ALPN must select one protocol");
        std::string p(proto.begin(), proto.end());
        if (std::find(cfg_.alpn.begin(), cfg_.alpn.end(), p) == cfg_.alpn.end())
          return fail(alert::kIllegalParameter, "peer selected an application protocol that was not offered");
        info_.alpn = std::move(p);
        break;
      }
      case ext::kServerName:
        // An empty server_name is the server's sign that it used the name. It is wrong if none was
        // sent, for example because the configured name is an IP address.
        if (!sni_sent_ || !e.data.empty()) return fail(alert::kUnsupportedExtension, "unexpected server_name in EncryptedExtensions");
        break;
      case ext::kSupportedGroups:
        break;  // the server's preferences: informational only
      case ext::kQuicTransportParameters:
        if (!cfg_.quic) return fail(alert::kUnsupportedExtension, "QUIC transport parameters outside QUIC");
        peer_tp_.assign(e.data.begin(), e.data.end());
        have_tp = true;
        break;
      default:
        return fail(alert::kUnsupportedExtension,
                    "EncryptedExtensions carries extension " + std::to_string(e.type) + " that was not offered");
    }
  }
  // QUIC needs both transport parameters and an application protocol. Outside QUIC the protocol
  // may stay empty, meaning none was chosen.
  if (cfg_.quic && !have_tp) return fail(alert::kMissingExtension, "peer sent no QUIC transport parameters");
  if (cfg_.quic && info_.alpn.empty()) return fail(alert::kNoApplicationProtocol, "peer selected no application protocol");
  transcript_.add(whole);
  // CertificateRequest is optional, so the next state accepts either that or the Certificate.
  // There is no path without a Certificate, since no pre-shared key is offered.
  state_ = State::WaitCertificateOrRequest;
  return {};
}

Result<void> Handshake::on_certificate_request(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  wire::Reader r(body);
  std::span<const uint8_t> context, ext_block;
  if (!r.vec8(context) || !r.vec16(ext_block) || !r.empty()) return fail(alert::kDecodeError, "malformed CertificateRequest");
  if (!context.empty()) return fail(alert::kIllegalParameter, "CertificateRequest context must be empty in the handshake");
  std::vector<Ext> exts;
  switch (parse_extensions(ext_block, exts)) {
    case ExtParse::Malformed: return fail(alert::kDecodeError, "malformed CertificateRequest extensions");
    case ExtParse::Duplicate: return fail(alert::kIllegalParameter, "duplicate CertificateRequest extension");
    case ExtParse::Ok: break;
  }
  bool have_schemes = false;
  for (const Ext& e : exts) {
    if (e.type != ext::kSignatureAlgorithms) continue;  // CA names, OID filters: not used
    // Fills request_schemes_, which client_flight passes to the signer and
    // write_certificate_and_verify checks the signer's choice against. Duplicate extensions were
    // refused above, so the list is filled once.
    if (!parse_u16_list(e.data, request_schemes_)) return fail(alert::kDecodeError, "malformed signature_algorithms");
    have_schemes = true;
  }
  if (!have_schemes) return fail(alert::kMissingExtension, "CertificateRequest without signature_algorithms");
  transcript_.add(whole);
  certificate_requested_ = true;
  state_ = State::WaitCertificate;
  return {};
}

// Sends the client's closing messages: a certificate part if the server asked for one, then
// Finished. on_finished calls it after the application secrets are derived, so what is added to
// the transcript here does not affect them.
Result<void> Handshake::client_flight() {
  std::vector<uint8_t> flight;
  if (certificate_requested_) {
    std::optional<Signer> signer;
    if (cfg_.signer) signer = cfg_.signer(request_schemes_);
    // With no signer, or none that fits the server's schemes, an empty Certificate is sent without
    // a CertificateVerify, and the server decides whether to go on.
    if (signer) {
      TLS_CHECK(write_certificate_and_verify(flight, *signer, kClientContext));
    } else {
      std::vector<uint8_t> body{0, 0, 0, 0};  // empty context, empty list
      TLS_CHECK(add_message(flight, hs::kCertificate, body));
    }
  }
  write_finished(flight, ks_.client_handshake);
  // The flight is protected with the handshake keys, so it must be queued before the secret that
  // switches writing to the application keys.
  emit_data(Level::Handshake, std::move(flight));
  emit_secret(HandshakeEvent::Kind::WriteSecret, Level::Application, ks_.client_application);
  return {};
}

// ---------------------------------------------------------------- both

Result<void> Handshake::on_certificate(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  wire::Reader r(body);
  std::span<const uint8_t> context, list;
  if (!r.vec8(context) || !r.vec24(list) || !r.empty()) return fail(alert::kDecodeError, "malformed Certificate");
  if (!context.empty()) return fail(alert::kIllegalParameter, "Certificate context must be empty in the handshake");
  wire::Reader l(list);
  std::span<const uint8_t> first;
  size_t count = 0;
  // Every entry is checked for shape, but just the first, the peer's own certificate, is kept and
  // given to the verifier. Further chain certificates are not passed on.
  while (!l.empty()) {
    std::span<const uint8_t> cert, exts;
    if (!l.vec24(cert) || !l.vec16(exts) || cert.empty()) return fail(alert::kDecodeError, "malformed Certificate entry");
    // No status_request or SCT was asked for, so entries carry no extensions.
    if (!exts.empty()) return fail(alert::kUnsupportedExtension, "Certificate entry carries extensions that were not requested");
    if (count++ == 0) first = cert;
  }
  // Added before the CertificateVerify arrives, because that signature covers the transcript up to
  // and including this message.
  transcript_.add(whole);
  const bool server_role = cfg_.role == Role::Server;
  // An empty list is a syntax error from a server. From a client it is a legal way to decline,
  // refused here with certificate_required because a server asks just when it needs one.
  if (count == 0) {
    if (!server_role) return fail(alert::kDecodeError, "peer sent no certificate");
    return fail(alert::kCertificateRequired, "peer sent no certificate");
  }
  info_.peer_certificate.assign(first.begin(), first.end());
  if (!cfg_.verify_certificate) return fail(alert::kInternalError, "no certificate verifier configured", ErrorKind::InvalidInput);
  auto ok = cfg_.verify_certificate(info_.peer_certificate);
  // The prefix marks the text as coming from a configured hook, as it does for the signature check
  // and the signer below.
  if (!ok) return fail(alert::kBadCertificate, std::string(kHookErrorPrefix) + ok.error().text);
  state_ = server_role ? State::WaitClientCertificateVerify : State::WaitCertificateVerify;
  return {};
}

// Builds the bytes that a CertificateVerify signs: 64 spaces, the role's context string, a zero
// byte and the current transcript hash. With a 32-byte hash and the 33-character strings above
// that is 64 + 33 + 1 + 32 = 130 bytes. Signer and verifier must call it at the same point, right
// after the Certificate was added.
std::vector<uint8_t> Handshake::verify_content(std::string_view context_string) const {
  std::vector<uint8_t> content(64, 0x20);
  content.insert(content.end(), context_string.begin(), context_string.end());
  content.push_back(0);
  const auto h = transcript_.hash();
  content.insert(content.end(), h.begin(), h.end());
  return content;
}

Result<void> Handshake::on_certificate_verify(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  wire::Reader r(body);
  uint16_t scheme_id;
  std::span<const uint8_t> signature;
  if (!r.u16(scheme_id) || !r.vec16(signature) || !r.empty()) return fail(alert::kDecodeError, "malformed CertificateVerify");
  if (!contains(cfg_.signature_schemes, scheme_id))
    return fail(alert::kIllegalParameter, "peer signed with a scheme that was not offered");
  const bool server_role = cfg_.role == Role::Server;
  // The peer signed the transcript up to its Certificate, with its own role's context string.
  const auto content = verify_content(server_role ? kClientContext : kServerContext);
  // A configured hook replaces the built-in check entirely. Either way the key comes from the
  // certificate that on_certificate stored and had verified.
  Result<void> ok = cfg_.verify_signature
                        ? cfg_.verify_signature(info_.peer_certificate, scheme_id, content, signature)
                        : verify_classical(info_.peer_certificate, scheme_id, content, signature);
  if (!ok) return fail(alert::kDecryptError, std::string(kHookErrorPrefix) + ok.error().text);
  info_.peer_signature_scheme = scheme_id;
  // Added after the content was built, since a signature cannot cover itself; the peer's Finished
  // does cover it.
  transcript_.add(whole);
  state_ = server_role ? State::WaitClientFinished : State::WaitFinished;
  return {};
}

// Verifies the peer's Finished, which proves that both sides saw the same messages, and completes
// the handshake. The expected value uses the peer's handshake secret and the transcript before
// this message. A client still has its own flight to send from here, while a server sent its part
// in respond_to_client_hello.
Result<void> Handshake::on_finished(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  const bool server_role = cfg_.role == Role::Server;
  const auto expected = ks_.finished(server_role ? ks_.client_handshake : ks_.server_handshake, transcript_.hash());
  if (body.size() != expected.size()) return fail(alert::kDecodeError, "Finished of the wrong length");
  // Compared in constant time, so timing does not tell how many leading bytes of a wrong value
  // match.
  if (!crypto::ct_equal(body, expected)) return fail(alert::kDecryptError, "peer Finished does not verify");
  transcript_.add(whole);
  peer_finished_ = true;
  if (server_role) {
    // Outside QUIC the server gets the key for application data just now, once the client has
    // proved itself. In QUIC the secret was already queued with the server's flight.
    if (!cfg_.quic) emit_secret(HandshakeEvent::Kind::ReadSecret, Level::Application, ks_.client_application);
    read_level_ = Level::Application;
  } else {
    // The application secrets cover the transcript up to the server's Finished. This must come
    // after that message is added and before client_flight adds the client's own, or the two sides
    // would derive different keys.
    ks_.derive_application(transcript_.hash());
    emit_secret(HandshakeEvent::Kind::ReadSecret, Level::Application, ks_.server_application);
    read_level_ = Level::Application;
    TLS_CHECK(client_flight());
  }
  // Comes after client_flight, which still needs the client handshake secret for its Finished.
  ks_.wipe_handshake();
  state_ = State::Connected;
  // Queued last, so a caller working through the events has all keys and outgoing bytes before it
  // sees Done.
  HandshakeEvent done;
  done.kind = HandshakeEvent::Kind::Done;
  done.level = Level::Application;
  events_.push_back(std::move(done));
  return {};
}

// Appends Certificate and CertificateVerify to the flight, for a server or for a client that was
// asked. The signer is caller-supplied, so its scheme, certificate and signature are checked here,
// and a bad one is reported as a local error instead of being sent.
Result<void> Handshake::write_certificate_and_verify(std::vector<uint8_t>& flight, const Signer& signer,
                                                     std::string_view context_string) {
  // request_schemes_: the client's signature_algorithms, or the server's CertificateRequest list.
  if (!contains(request_schemes_, signer.scheme))
    return fail(alert::kInternalError, "the signer chose a scheme the peer did not offer", ErrorKind::InvalidInput);
  if (signer.certificate_der.empty() || signer.certificate_der.size() >= (size_t(1) << 24) || !signer.sign)
    return fail(alert::kInternalError, "the signer gave no certificate or signing function", ErrorKind::InvalidInput);
  std::vector<uint8_t> body;
  {
    wire::Writer w(body);
    w.u8(0);  // empty certificate_request_context
    auto list = w.open(3);
    auto cert = w.open(3);
    w.bytes(signer.certificate_der);
    w.close(cert);
    w.u16(0);  // no entry extensions
    w.close(list);
  }
  TLS_CHECK(add_message(flight, hs::kCertificate, body));
  // Has to follow the Certificate's add_message, so that the hash includes it, and to precede the
  // CertificateVerify.
  const auto content = verify_content(context_string);
  auto sig = signer.sign(content);
  if (!sig) return fail(alert::kInternalError, std::string(kHookErrorPrefix) + sig.error().text, ErrorKind::Other);
  // The signature goes behind a 2-byte length, so 65535 bytes is the most that fits.
  if (sig->empty() || sig->size() > 0xFFFF)
    return fail(alert::kInternalError, "the signer gave a signature of impossible length", ErrorKind::Other);
  body.clear();
  {
    wire::Writer w(body);
    w.u16(signer.scheme);
    auto s = w.open(2);
    w.bytes(*sig);
    w.close(s);
  }
  return add_message(flight, hs::kCertificateVerify, body);
}

// Appends the Finished for all that is in the transcript so far, so it must be the last message of
// a flight. The result of add_message can be ignored because a body of hash size is far below the
// length limit.
void Handshake::write_finished(std::vector<uint8_t>& flight, std::span<const uint8_t> base_secret) {
  const auto verify = ks_.finished(base_secret, transcript_.hash());
  (void)add_message(flight, hs::kFinished, verify);
}

// ---------------------------------------------------------------- server

// What a ClientHello offers; the spans point into the message.
struct Handshake::ClientOffer {
  uint16_t version = 0;
  std::span<const uint8_t> session_id;
  std::vector<uint16_t> suites;
  std::span<const uint8_t> compression;
  // Set if any entry of supported_versions is TLS 1.3. The flags below record that an extension
  // was present, which an empty list alone cannot show: an empty key_share is legal and leads to a
  // HelloRetryRequest, a missing one is an error.
  bool tls13 = false;
  bool have_groups = false;
  bool have_shares = false;
  bool have_schemes = false;
  bool have_alpn = false;
  bool have_tp = false;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> schemes;
  std::vector<std::pair<uint16_t, std::span<const uint8_t>>> shares;
  std::vector<std::string> alpn;
  // The first host name of the server_name list; empty if the client sent none.
  std::string sni;
};

// What this side takes of the offer: a cipher suite, an application protocol (empty: none),
// and either the client's key share for a group or, when none fits, the group a
// HelloRetryRequest asks for.
struct Handshake::ServerChoice {
  uint16_t suite_id = 0;
  const SuiteInfo* suite = nullptr;
  uint16_t group = 0;  // 0: ask for retry_group
  std::span<const uint8_t> client_share;
  uint16_t retry_group = 0;
  std::string alpn;
};

// Handles the first ClientHello and, after a HelloRetryRequest, the second in the same three
// steps: parse, choose, answer. The transcript and key schedule change just in the last step. The
// offer's spans point into the message, which on_data keeps alive for the whole call.
Result<void> Handshake::on_client_hello(std::span<const uint8_t> body, std::span<const uint8_t> whole) {
  const ClientOffer offer = VORNA_TRY(parse_client_hello(body));
  const ServerChoice choice = VORNA_TRY(select_for(offer));
  return respond_to_client_hello(offer, choice, whole);
}

Result<Handshake::ClientOffer> Handshake::parse_client_hello(std::span<const uint8_t> body) {
  ClientOffer o;
  wire::Reader r(body);
  std::span<const uint8_t> random, suites_bytes, ext_block;
  if (!r.u16(o.version) || !r.bytes(32, random) || !r.vec8(o.session_id) || !r.vec16(suites_bytes) ||
      !r.vec8(o.compression))
    return fail(alert::kDecodeError, "malformed ClientHello");
  // A hello that ends after the compression methods is still well formed, as older versions allow.
  // It then has no extensions and fails below with protocol_version, which tells an old client
  // more than decode_error would.
  if (!r.empty() && (!r.vec16(ext_block) || !r.empty())) return fail(alert::kDecodeError, "malformed ClientHello");
  if (o.session_id.size() > 32 || suites_bytes.empty() || suites_bytes.size() % 2 || o.compression.empty())
    return fail(alert::kDecodeError, "malformed ClientHello");
  hello_seen_ = true;
  std::vector<Ext> exts;
  switch (parse_extensions(ext_block, exts)) {
    case ExtParse::Malformed: return fail(alert::kDecodeError, "malformed ClientHello extensions");
    case ExtParse::Duplicate: return fail(alert::kIllegalParameter, "duplicate ClientHello extension");
    case ExtParse::Ok: break;
  }
  // The last argument is true for the final extension, which pre_shared_key needs to know. The
  // checks on combinations wait until the loop is done, because extensions may come in any order.
  for (size_t i = 0; i < exts.size(); ++i)
    TLS_CHECK(parse_client_extension(exts[i].type, exts[i].data, i + 1 == exts.size(), o));

  // The version check comes before the checks for missing extensions, so an older client hears
  // about its version first.
  if (!o.tls13) return fail(alert::kProtocolVersion, "peer does not support TLS 1.3");
  if (o.version < kTls12) return fail(alert::kProtocolVersion, "peer does not support TLS 1.3");
  if (o.compression.size() != 1 || o.compression[0] != 0)
    return fail(alert::kIllegalParameter, "ClientHello offers compression");
  if (!o.have_schemes) return fail(alert::kMissingExtension, "ClientHello has no signature_algorithms");
  if (!o.have_groups || !o.have_shares)
    return fail(alert::kMissingExtension, "ClientHello has no supported_groups or key_share");
  if (cfg_.quic && !o.have_tp) return fail(alert::kMissingExtension, "peer sent no QUIC transport parameters");
  // Runs after all extensions are read, as key_share may stand before supported_groups.
  for (const auto& s : o.shares)
    if (!contains(o.groups, s.first)) return fail(alert::kIllegalParameter, "key share for a group that is not offered");

  wire::Reader s(suites_bytes);
  uint16_t v;
  while (s.u16(v)) o.suites.push_back(v);
  return o;
}

// Checks one extension and stores what it offers in o. Most cases must use up their data exactly.
// The transport parameters are the exception to storing in o: they go straight to peer_tp_.
Result<void> Handshake::parse_client_extension(uint16_t type, std::span<const uint8_t> data, bool last,
                                               ClientOffer& o) {
  wire::Reader x(data);
  switch (type) {
    case ext::kSupportedVersions: {
      std::span<const uint8_t> list;
      if (!x.vec8(list) || !x.empty() || list.empty() || list.size() % 2)
        return fail(alert::kDecodeError, "malformed supported_versions");
      wire::Reader l(list);
      // Reads the whole list, so unknown versions before or after TLS 1.3 do no harm.
      uint16_t v;
      while (l.u16(v)) o.tls13 = o.tls13 || v == kTls13;
      break;
    }
    case ext::kSupportedGroups:
      if (!parse_u16_list(data, o.groups)) return fail(alert::kDecodeError, "malformed supported_groups");
      o.have_groups = true;
      break;
    case ext::kSignatureAlgorithms:
      if (!parse_u16_list(data, o.schemes)) return fail(alert::kDecodeError, "malformed signature_algorithms");
      o.have_schemes = true;
      break;
    case ext::kKeyShare: {
      std::span<const uint8_t> list;
      if (!x.vec16(list) || !x.empty()) return fail(alert::kDecodeError, "malformed key_share");
      wire::Reader l(list);
      // An empty list passes: the client then leaves the group to the server, and select_for asks
      // for a share.
      while (!l.empty()) {
        uint16_t g;
        std::span<const uint8_t> k;
        if (!l.u16(g) || !l.vec16(k) || k.empty()) return fail(alert::kDecodeError, "malformed key_share entry");
        for (const auto& s : o.shares)
          if (s.first == g) return fail(alert::kIllegalParameter, "two key shares for one group");
        o.shares.emplace_back(g, k);
      }
      o.have_shares = true;
      break;
    }
    case ext::kServerName: {
      std::span<const uint8_t> list;
      if (!x.vec16(list) || !x.empty() || list.empty()) return fail(alert::kDecodeError, "malformed server_name");
      wire::Reader l(list);
      while (!l.empty()) {
        uint8_t name_type;
        std::span<const uint8_t> name;
        if (!l.u8(name_type) || !l.vec16(name)) return fail(alert::kDecodeError, "malformed server_name");
        // Just the first name of type 0 counts. Later ones, and names of other types, are read
        // over by their length.
        if (name_type == 0 && o.sni.empty()) {
          if (name.empty()) return fail(alert::kDecodeError, "empty server name");
          o.sni.assign(name.begin(), name.end());
          if (!is_host_name(o.sni)) return fail(alert::kIllegalParameter, "server name is not a host name");
        }
      }
      break;
    }
    case ext::kAlpn: {
      std::span<const uint8_t> list;
      if (!x.vec16(list) || !x.empty() || list.empty()) return fail(alert::kDecodeError, "malformed ALPN");
      wire::Reader l(list);
      while (!l.empty()) {
        std::span<const uint8_t> p;
        if (!l.vec8(p) || p.empty()) return fail(alert::kDecodeError, "malformed ALPN");
        o.alpn.emplace_back(p.begin(), p.end());
      }
      o.have_alpn = true;
      break;
    }
    case ext::kQuicTransportParameters:
      if (!cfg_.quic) return fail(alert::kUnsupportedExtension, "QUIC transport parameters outside QUIC");
      peer_tp_.assign(data.begin(), data.end());
      o.have_tp = true;
      break;
    case ext::kEarlyData:
      return fail(alert::kIllegalParameter, "early data is not supported");
    case ext::kPreSharedKey:
      if (!last) return fail(alert::kIllegalParameter, "pre_shared_key is not the last extension");
      break;  // no resumption: a full handshake follows
    default:
      break;  // unknown extensions are ignored
  }
  return {};
}

// Picks suite, group and protocol from the offer, or fails if there is nothing in common.
// server_preference affects the suite alone: group and protocol follow this side's configured
// order in either case.
Result<Handshake::ServerChoice> Handshake::select_for(const ClientOffer& o) {
  ServerChoice c;
  // Cipher suite.
  if (cfg_.server_preference) {
    for (uint16_t s : cfg_.cipher_suites)
      if (contains(o.suites, s)) { c.suite_id = s; break; }
  } else {
    for (uint16_t s : o.suites)
      if (contains(cfg_.cipher_suites, s)) { c.suite_id = s; break; }
  }
  if (!c.suite_id) return fail(alert::kHandshakeFailure, "no cipher suite in common");
  // After a retry the transcript already uses the hash of the first suite, so the same one has to
  // come out again.
  if (hrr_ && c.suite_id != hrr_suite_) return fail(alert::kIllegalParameter, "second ClientHello changes the cipher suite");
  c.suite = find_suite(c.suite_id);

  // Group: the server's order among the client's shares; otherwise a HelloRetryRequest for the
  // server's first group the client supports.
  for (uint16_t g : cfg_.groups) {
    for (const auto& s : o.shares)
      if (s.first == g) { c.group = g; c.client_share = s.second; break; }
    if (c.group) break;
  }
  // The second hello must carry one share, for the group named in the HelloRetryRequest. That also
  // rules out a second retry.
  if (hrr_ && (o.shares.size() != 1 || c.group != hrr_group_))
    return fail(alert::kIllegalParameter, "second ClientHello lacks the share that was asked for");
  if (!c.group) {
    for (uint16_t g : cfg_.groups)
      if (contains(o.groups, g)) { c.retry_group = g; break; }
    if (!c.retry_group) return fail(alert::kHandshakeFailure, "no key exchange group in common");
  }

  // Application protocol.
  if (!cfg_.alpn.empty() && o.have_alpn) {
    // A client that sent no ALPN goes on without a protocol, and so does any client if none is
    // configured here; the check after this block forbids both in QUIC. If both sides have lists,
    // they must share an entry.
    for (const auto& p : cfg_.alpn)
      if (std::find(o.alpn.begin(), o.alpn.end(), p) != o.alpn.end()) { c.alpn = p; break; }
    if (c.alpn.empty()) return fail(alert::kNoApplicationProtocol, "no application protocol in common");
  }
  if (cfg_.quic && c.alpn.empty()) return fail(alert::kNoApplicationProtocol, "no application protocol in common");
  return c;
}

// Builds the body of a ServerHello, or of a HelloRetryRequest if retry is set. session_id_ must
// hold the client's value by then, as it is echoed.
std::vector<uint8_t> Handshake::server_hello_body(std::span<const uint8_t> random, uint16_t suite_id, uint16_t group,
                                                  std::span<const uint8_t> share, bool retry) const {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u16(kTls12);
  w.bytes(random);
  w.u8(uint8_t(session_id_.size()));
  w.bytes(session_id_);
  w.u16(suite_id);
  w.u8(0);
  auto e = w.open(2);
  w.u16(ext::kSupportedVersions);
  w.u16(2);
  w.u16(kTls13);
  w.u16(ext::kKeyShare);
  auto k = w.open(2);
  w.u16(group);
  // A HelloRetryRequest names just the group, so its key_share data is 2 bytes. A real answer adds
  // the key behind its own length: a 32-byte share gives 2 + 2 + 32 = 36.
  if (!retry) {
    auto kk = w.open(2);
    w.bytes(share);
    w.close(kk);
  }
  w.close(k);
  w.close(e);
  return b;
}

namespace {

// Writes the server's answers to the client's offer. The block's length is written even if there
// is nothing in it, so the smallest body is two zero bytes.
std::vector<uint8_t> encrypted_extensions_body(const Config& cfg, const std::string& alpn) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  auto e = w.open(2);
  if (!alpn.empty()) {
    w.u16(ext::kAlpn);
    auto x = w.open(2);
    auto l = w.open(2);
    w.u8(uint8_t(alpn.size()));
    w.bytes(bytes_of(alpn));
    w.close(l);
    w.close(x);
  }
  if (cfg.quic) {
    w.u16(ext::kQuicTransportParameters);
    auto x = w.open(2);
    w.bytes(cfg.quic_transport_parameters);
    w.close(x);
  }
  w.close(e);
  return b;
}

// Asks for a client certificate signed with one of the configured schemes, the same list that
// on_certificate_verify checks the answer against.
std::vector<uint8_t> certificate_request_body(const Config& cfg) {
  std::vector<uint8_t> b;
  wire::Writer w(b);
  w.u8(0);  // empty certificate_request_context
  auto e = w.open(2);
  w.u16(ext::kSignatureAlgorithms);
  auto x = w.open(2);
  put_u16_list(w, cfg.signature_schemes);
  w.close(x);
  w.close(e);
  return b;
}

}  // namespace

// Answers a parsed hello, either with a HelloRetryRequest or with the server's whole flight up to
// Finished. All hashes and secrets depend on the messages added so far, so the steps below cannot
// be reordered.
Result<void> Handshake::respond_to_client_hello(const ClientOffer& o, const ServerChoice& c,
                                                std::span<const uint8_t> whole) {
  session_id_.assign(o.session_id.begin(), o.session_id.end());
  transcript_.set_suite(*c.suite);
  ks_.suite = c.suite;
  info_.cipher_suite = c.suite_id;

  if (!c.group) {
    if (hrr_) return fail(alert::kIllegalParameter, "second ClientHello lacks the share that was asked for");
    // The first hello is added and at once replaced by its hash, ahead of the retry message. The
    // client builds the same transcript in on_server_hello.
    transcript_.add(whole);
    transcript_.replace_with_message_hash();
    std::vector<uint8_t> out;
    TLS_CHECK(add_message(out, hs::kServerHello, server_hello_body(kHrrRandom, c.suite_id, c.retry_group, {}, true)));
    emit_data(Level::Initial, std::move(out));
    // Remembered for the second hello, which select_for holds to this suite and group. state_
    // stays WaitClientHello and the level stays Initial, so that hello takes the same path.
    hrr_ = true;
    hrr_suite_ = c.suite_id;
    hrr_group_ = c.retry_group;
    info_.hello_retry = true;
    return {};
  }

  if (!cfg_.signer) return fail(alert::kInternalError, "no signer configured", ErrorKind::InvalidInput);
  request_schemes_ = o.schemes;
  // The signer is asked before anything is sent, so a client whose schemes fit no certificate gets
  // an alert instead of a half-finished flight.
  signer_ = cfg_.signer(o.schemes);
  if (!signer_) return fail(alert::kHandshakeFailure, "no certificate for the peer's signature schemes");

  auto answer = kx::respond(c.group, c.client_share);
  if (!answer) return fail(alert::kIllegalParameter, "peer key share: " + answer.error().text);
  info_.group = c.group;
  info_.alpn = c.alpn;
  info_.server_name = o.sni;
  // After a retry this is the second hello, added behind the message hash and the
  // HelloRetryRequest.
  transcript_.add(whole);

  std::vector<uint8_t> rnd(32);
  crypto::random_bytes(rnd);
  std::vector<uint8_t> out;
  TLS_CHECK(add_message(out, hs::kServerHello, server_hello_body(rnd, c.suite_id, c.group, answer->share, false)));
  emit_data(Level::Initial, std::move(out));
  // Taken right after the ServerHello, so the hash covers just the hellos, as on the client's
  // side. The ServerHello itself was queued before the new write secret because it goes out
  // unencrypted.
  ks_.derive_handshake(answer->secret, transcript_.hash());
  emit_secret(HandshakeEvent::Kind::WriteSecret, Level::Handshake, ks_.server_handshake);
  emit_secret(HandshakeEvent::Kind::ReadSecret, Level::Handshake, ks_.client_handshake);
  read_level_ = Level::Handshake;

  std::vector<uint8_t> flight;
  TLS_CHECK(add_message(flight, hs::kEncryptedExtensions, encrypted_extensions_body(cfg_, c.alpn)));
  if (cfg_.require_client_certificate)
    TLS_CHECK(add_message(flight, hs::kCertificateRequest, certificate_request_body(cfg_)));
  // The signature covers all messages up to the Certificate, so EncryptedExtensions and any
  // CertificateRequest must be in the transcript by now.
  TLS_CHECK(write_certificate_and_verify(flight, *signer_, kServerContext));
  signer_.reset();
  write_finished(flight, ks_.server_handshake);
  emit_data(Level::Handshake, std::move(flight));
  // Derived as soon as the server's Finished is added and before any client message, the same
  // point the client uses. The server can therefore send application data before the client's
  // Finished arrives.
  ks_.derive_application(transcript_.hash());
  emit_secret(HandshakeEvent::Kind::WriteSecret, Level::Application, ks_.server_application);
  // QUIC receives the read secret early, yet read_level_ stays at Handshake until on_finished has
  // checked the client's Finished.
  if (cfg_.quic) emit_secret(HandshakeEvent::Kind::ReadSecret, Level::Application, ks_.client_application);
  request_schemes_.clear();
  // The client's next message is a Certificate if one was asked for, otherwise its Finished.
  state_ = cfg_.require_client_certificate ? State::WaitClientCertificate : State::WaitClientFinished;
  return {};
}

}  // namespace vorna::transport::tls
