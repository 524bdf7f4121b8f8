#pragma once
// The secret behind the SAS: an ephemeral X25519 agreement per connection attempt (its public
// keys committed to over signaling), or 32 bytes exported from the peer TLS session.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/sas.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::transport {

inline constexpr size_t kSasKeySize = 32;
inline constexpr size_t kSasKeyingMaterialSize = 32;

// 32 secret bytes, overwritten with zeros when released; move-only.
class SasSecret {
 public:
  SasSecret() = default;
  explicit SasSecret(std::span<const uint8_t, kSasKeySize> bytes);
  SasSecret(SasSecret&& o) noexcept;
  SasSecret& operator=(SasSecret&& o) noexcept;
  SasSecret(const SasSecret&) = delete;
  SasSecret& operator=(const SasSecret&) = delete;
  ~SasSecret() { wipe(); }

  std::span<const uint8_t, kSasKeySize> bytes() const { return b_; }
  std::span<uint8_t, kSasKeySize> mutable_bytes() { return b_; }
  void wipe() { crypto::secure_wipe(std::span(b_)); }

 private:
  std::array<uint8_t, kSasKeySize> b_{};
};

// The ephemeral key pair: the private key is used for exactly one agreement.
struct SasKeyPair {
  SasSecret private_key;
  core::SasPublicKey public_key{};
};

// A fresh key pair from the OS random source (getrandom, else /dev/urandom). Errors:
// "sas x25519: keygen failed", "sas x25519: public-key derivation failed",
// "sas x25519: unexpected public-key length".
Result<SasKeyPair> sas_x25519_keygen();
// The key pair of a given private key (known-answer checks; keygen draws one and calls this).
Result<SasKeyPair> sas_x25519_keypair(SasSecret private_key);

// X25519 of the private key (consumed, gone whatever the outcome) with the peer's public key.
// A peer key of another length than 32, or one the agreement refuses (low order, giving the
// all-zero secret): "sas x25519: agreement failed (bad peer key)".
Result<SasSecret> sas_x25519_agree(SasSecret private_key, std::span<const uint8_t> peer_public_key);

// The exporter of an established TLS 1.3 session (RFC 8446, section 7.5): label, context and
// length in, the keying material or the TLS library's error out.
using KeyingMaterialExporter =
    std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context, size_t length)>;

// The 32 bytes of SAS keying material: the exporter with the SAS exporter label and an empty
// context. The exporter's error is passed on unchanged; output of another length is refused.
Result<std::array<uint8_t, kSasKeyingMaterialSize>> export_sas_keying_material(const KeyingMaterialExporter& exporter);

// The same on any connection with an export_keying_material(label, context, length) member.
template <class Connection>
  requires requires(const Connection& c, std::string_view l, std::span<const uint8_t> ctx, size_t n) {
    { c.export_keying_material(l, ctx, n) } -> std::convertible_to<Result<std::vector<uint8_t>>>;
  }
Result<std::array<uint8_t, kSasKeyingMaterialSize>> export_sas_keying_material(const Connection& connection) {
  return export_sas_keying_material(
      KeyingMaterialExporter([&connection](std::string_view label, std::span<const uint8_t> context, size_t length) {
        return connection.export_keying_material(label, context, length);
      }));
}

}  // namespace vorna::transport
