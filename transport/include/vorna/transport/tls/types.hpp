#pragma once
// Code points, alerts, encryption levels and the negotiated facts of a TLS 1.3 connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/crypto/secure.hpp"

namespace vorna::transport::tls {

enum class Role : uint8_t { Client, Server };

// Cipher suites (IANA).
namespace suite {
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChacha20Poly1305Sha256 = 0x1303;
}  // namespace suite

// Key-exchange groups (IANA).
namespace group {
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kX25519 = 0x001D;
inline constexpr uint16_t kX25519MlKem768 = 0x11EC;
}  // namespace group

// Signature schemes (IANA); kHybrid is the private-use point the peers sign with.
namespace scheme {
inline constexpr uint16_t kEcdsaSecp256r1Sha256 = 0x0403;
inline constexpr uint16_t kEcdsaSecp384r1Sha384 = 0x0503;
inline constexpr uint16_t kRsaPssRsaeSha256 = 0x0804;
inline constexpr uint16_t kRsaPssRsaeSha384 = 0x0805;
inline constexpr uint16_t kRsaPssRsaeSha512 = 0x0806;
inline constexpr uint16_t kEd25519 = 0x0807;
inline constexpr uint16_t kHybrid = 0xFE65;
}  // namespace scheme

// Alert descriptions.
namespace alert {
inline constexpr uint8_t kCloseNotify = 0;
inline constexpr uint8_t kUnexpectedMessage = 10;
inline constexpr uint8_t kBadRecordMac = 20;
inline constexpr uint8_t kRecordOverflow = 22;
inline constexpr uint8_t kHandshakeFailure = 40;
inline constexpr uint8_t kBadCertificate = 42;
inline constexpr uint8_t kUnsupportedCertificate = 43;
inline constexpr uint8_t kCertificateRevoked = 44;
inline constexpr uint8_t kCertificateExpired = 45;
inline constexpr uint8_t kCertificateUnknown = 46;
inline constexpr uint8_t kIllegalParameter = 47;
inline constexpr uint8_t kUnknownCa = 48;
inline constexpr uint8_t kAccessDenied = 49;
inline constexpr uint8_t kDecodeError = 50;
inline constexpr uint8_t kDecryptError = 51;
inline constexpr uint8_t kProtocolVersion = 70;
inline constexpr uint8_t kInsufficientSecurity = 71;
inline constexpr uint8_t kInternalError = 80;
inline constexpr uint8_t kInappropriateFallback = 86;
inline constexpr uint8_t kUserCanceled = 90;
inline constexpr uint8_t kMissingExtension = 109;
inline constexpr uint8_t kUnsupportedExtension = 110;
inline constexpr uint8_t kUnrecognizedName = 112;
inline constexpr uint8_t kBadCertificateStatusResponse = 113;
inline constexpr uint8_t kUnknownPskIdentity = 115;
inline constexpr uint8_t kCertificateRequired = 116;
inline constexpr uint8_t kNoApplicationProtocol = 120;
}  // namespace alert

// "bad_record_mac", ...; "unknown alert N" for codes without a name.
std::string alert_name(uint8_t description);
// "TLS_AES_128_GCM_SHA256", ...; "0x1234" otherwise.
std::string suite_name(uint16_t suite);

// The prefix of every error that a caller's hook raised inside a handshake.
inline constexpr std::string_view kHookErrorPrefix = "unexpected error: ";

// Encryption levels of the handshake (QUIC names them packet number spaces).
enum class Level : uint8_t { Initial = 0, Handshake = 1, Application = 2 };

// What the handshake produced, in the order it must be acted on: handshake bytes to send at a
// level, a traffic secret to install for receiving or sending at a level, the end of the handshake.
struct HandshakeEvent {
  enum class Kind : uint8_t { Data, ReadSecret, WriteSecret, Done };
  Kind kind = Kind::Data;
  Level level = Level::Initial;
  std::vector<uint8_t> data;    // Data
  crypto::SecretBytes secret;   // ReadSecret / WriteSecret
  uint16_t cipher_suite = 0;    // the suite the secret belongs to
};

// The facts a finished handshake agreed on.
struct SessionInfo {
  uint16_t cipher_suite = 0;
  uint16_t group = 0;                         // IANA code of the key exchange
  uint16_t peer_signature_scheme = 0;         // 0 when the peer presented no certificate
  std::string alpn;                           // empty when none was negotiated
  std::vector<uint8_t> peer_certificate;      // end-entity DER; empty when none
  std::string server_name;                    // server role: the SNI the client sent
  bool hello_retry = false;                   // a HelloRetryRequest was part of the handshake
};

}  // namespace vorna::transport::tls
