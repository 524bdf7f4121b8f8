#pragma once
// Cipher suite parameters, HKDF, the transcript hash and the TLS 1.3 key schedule.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::transport::tls {

using crypto::SecretBytes;

struct SuiteInfo {
  uint16_t id;
  const EVP_MD* (*md)();
  const EVP_CIPHER* (*cipher)();
  size_t key_len;
  size_t hash_len;
  uint64_t record_limit;  // records sealed under one key before a KeyUpdate is due
};

// nullptr for a suite this engine does not have.
const SuiteInfo* find_suite(uint16_t id);

SecretBytes hkdf_extract(const SuiteInfo& s, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
SecretBytes hkdf_expand_label(const SuiteInfo& s, std::span<const uint8_t> secret, std::string_view label,
                              std::span<const uint8_t> context, size_t length);
// Derive-Secret(secret, label, messages) given Transcript-Hash(messages).
SecretBytes derive_secret(const SuiteInfo& s, std::span<const uint8_t> secret, std::string_view label,
                          std::span<const uint8_t> transcript_hash);
std::vector<uint8_t> hash_of(const SuiteInfo& s, std::span<const uint8_t> data);
std::vector<uint8_t> hmac(const SuiteInfo& s, std::span<const uint8_t> key, std::span<const uint8_t> data);

// The running hash of the handshake messages. Messages before the suite is known are kept and
// hashed once set_suite() names the hash.
class Transcript {
 public:
  Transcript();
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void set_suite(const SuiteInfo& s);
  void add(std::span<const uint8_t> message);
  std::vector<uint8_t> hash() const;
  // After a HelloRetryRequest: the transcript so far (ClientHello1) becomes message_hash.
  void replace_with_message_hash();

 private:
  const SuiteInfo* suite_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
  std::vector<uint8_t> pending_;
};

// The secrets of one full handshake without PSK.
struct KeySchedule {
  const SuiteInfo* suite = nullptr;
  SecretBytes handshake_secret;
  SecretBytes client_handshake;
  SecretBytes server_handshake;
  SecretBytes master_secret;
  SecretBytes client_application;
  SecretBytes server_application;
  SecretBytes exporter_master;

  // From the (EC)DHE secret and Transcript-Hash(ClientHello..ServerHello).
  void derive_handshake(std::span<const uint8_t> shared_secret, std::span<const uint8_t> hello_hash);
  // From Transcript-Hash(ClientHello..server Finished).
  void derive_application(std::span<const uint8_t> server_finished_hash);
  // verify_data of a Finished message under a handshake traffic secret.
  std::vector<uint8_t> finished(std::span<const uint8_t> base_secret, std::span<const uint8_t> transcript_hash) const;
  // Drops every secret but the exporter master once the traffic secrets were handed out.
  void wipe_handshake();
};

// The next application traffic secret (KeyUpdate).
SecretBytes next_traffic_secret(const SuiteInfo& s, std::span<const uint8_t> secret);

// RFC 8446 section 7.5.
std::vector<uint8_t> export_keying_material(const SuiteInfo& s, std::span<const uint8_t> exporter_master,
                                            std::string_view label, std::span<const uint8_t> context, size_t length);

}  // namespace vorna::transport::tls
