/*
 * Checks a TLS configuration before a connection is built on it and turns alert and suite numbers
 * into text for messages. validate stops at the first broken rule and returns an InvalidInput
 * error naming it; Connection::create calls it before anything else.
 */
#include "vorna/transport/tls/config.hpp"

#include <algorithm>
#include <cstdio>

#include "handshake.hpp"
#include "host_name.hpp"
#include "key_schedule.hpp"
#include "kx.hpp"

namespace vorna::transport::tls {
namespace {

std::string hex16(uint16_t v) {
  // Seven bytes are needed at most: "0x", four digits and the terminating zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// Compares every pair, so the cost grows with the square of the length; validate therefore limits
// the signature schemes to 1000, about 500,000 comparisons, before it calls this.
template <class T>
bool has_duplicates(const std::vector<T>& v) {
  for (size_t i = 0; i < v.size(); ++i)
    for (size_t j = i + 1; j < v.size(); ++j)
      if (v[i] == v[j]) return true;
  return false;
}

}  // namespace

std::string alert_name(uint8_t d) {
  switch (d) {
    case alert::kCloseNotify: return "close_notify";
    case alert::kUnexpectedMessage: return "unexpected_message";
    case alert::kBadRecordMac: return "bad_record_mac";
    case alert::kRecordOverflow: return "record_overflow";
    case alert::kHandshakeFailure: return "handshake_failure";
    case alert::kBadCertificate: return "bad_certificate";
    case alert::kUnsupportedCertificate: return "unsupported_certificate";
    case alert::kCertificateRevoked: return "certificate_revoked";
    case alert::kCertificateExpired: return "certificate_expired";
    case alert::kCertificateUnknown: return "certificate_unknown";
    case alert::kIllegalParameter: return "illegal_parameter";
    case alert::kUnknownCa: return "unknown_ca";
    case alert::kAccessDenied: return "access_denied";
    case alert::kDecodeError: return "decode_error";
    case alert::kDecryptError: return "decrypt_error";
    case alert::kProtocolVersion: return "protocol_version";
    case alert::kInsufficientSecurity: return "insufficient_security";
    case alert::kInternalError: return "internal_error";
    case alert::kInappropriateFallback: return "inappropriate_fallback";
    case alert::kUserCanceled: return "user_canceled";
    case alert::kMissingExtension: return "missing_extension";
    case alert::kUnsupportedExtension: return "unsupported_extension";
    case alert::kUnrecognizedName: return "unrecognized_name";
    case alert::kBadCertificateStatusResponse: return "bad_certificate_status_response";
    case alert::kUnknownPskIdentity: return "unknown_psk_identity";
    case alert::kCertificateRequired: return "certificate_required";
    case alert::kNoApplicationProtocol: return "no_application_protocol";
  }
  // Numbers without a case end up here, so 200 reads "unknown alert 200".
  return "unknown alert " + std::to_string(d);
}

std::string suite_name(uint16_t s) {
  switch (s) {
    case suite::kAes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case suite::kAes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case suite::kChacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  // Any other suite is shown by number, such as 0x1304.
  return hex16(s);
}

Result<void> validate(const Config& cfg) {
  auto bad = [](std::string t) { return fail(ErrorKind::InvalidInput, std::move(t)); };
  if (cfg.cipher_suites.empty()) return bad("no usable cipher suites configured");
  for (uint16_t s : cfg.cipher_suites)
    if (!find_suite(s)) return bad("cipher suite " + hex16(s) + " is not supported");
  if (has_duplicates(cfg.cipher_suites)) return bad("a cipher suite is listed twice");
  if (cfg.groups.empty()) return bad("no kx groups configured");
  for (uint16_t g : cfg.groups)
    if (!kx::supported(g)) return bad("key exchange group " + hex16(g) + " is not supported");
  if (has_duplicates(cfg.groups)) return bad("a key exchange group is listed twice");
  // An unset list is accepted and skips these checks, while a list that is set but empty is
  // refused. Each entry must also be in groups, because a client may send key shares only for
  // groups it offers.
  if (cfg.key_share_groups) {
    if (cfg.key_share_groups->empty()) return bad("no key share groups configured");
    for (uint16_t g : *cfg.key_share_groups)
      if (std::find(cfg.groups.begin(), cfg.groups.end(), g) == cfg.groups.end())
        return bad("key share group " + hex16(g) + " is not among the groups");
    if (has_duplicates(*cfg.key_share_groups)) return bad("a key share group is listed twice");
  }
  if (cfg.signature_schemes.empty()) return bad("no signature schemes configured");
  if (cfg.signature_schemes.size() > 1000) return bad("too many signature schemes configured");
  if (has_duplicates(cfg.signature_schemes)) return bad("a signature scheme is listed twice");
  if (cfg.role == Role::Server && !cfg.signer) return bad("a server needs a signer");
  // A client must always be able to check the server's certificate; a server needs a verifier only
  // when it demands a client certificate.
  if ((cfg.role == Role::Client || cfg.require_client_certificate) && !cfg.verify_certificate)
    return bad("no certificate verifier configured");
  size_t alpn_total = 0;
  for (const auto& p : cfg.alpn) {
    if (p.empty() || p.size() > 255) return bad("ALPN protocol names must be 1 to 255 bytes");
    // Counts the wire form, in which one length byte precedes each name: "h2" and "http/1.1" take
    // 3 + 9 = 12 bytes. That single byte is also why a name cannot exceed 255.
    alpn_total += 1 + p.size();
  }
  // Stays below the 65535 bytes that an extension's two-byte length can express; the transport
  // parameters below have the same limit.
  if (alpn_total > 60000) return bad("ALPN list too long");
  // An empty name and an IP literal both pass without the host name check.
  if (!cfg.server_name.empty() && !is_ip_literal(cfg.server_name)) {
    if (!is_host_name(cfg.server_name)) return bad("server name is not a host name");
  }
  if (cfg.quic) {
    if (cfg.alpn.empty()) return bad("QUIC needs an application protocol");
    if (cfg.quic_transport_parameters.size() > 60000) return bad("QUIC transport parameters too long");
  } else if (!cfg.quic_transport_parameters.empty()) {
    // Refused rather than ignored, so parameters set without the quic flag show up as a
    // configuration error.
    return bad("QUIC transport parameters outside QUIC");
  }
  // The length field of a handshake message has 24 bits, so 16777215 is the largest size it can
  // state.
  if (cfg.max_handshake_message < 4096 || cfg.max_handshake_message >= (size_t(1) << 24))
    return bad("max_handshake_message must be 4096 to 2^24-1");
  return {};
}

}  // namespace vorna::transport::tls
