#pragma once
// Key shares of the supported groups: x25519, secp256r1, secp384r1 and X25519MLKEM768.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::transport::tls::kx {

bool supported(uint16_t group);

// A client's private key share, kept until the server answers.
class ClientShare {
 public:
  static Result<std::unique_ptr<ClientShare>> generate(uint16_t group);
  virtual ~ClientShare() = default;
  uint16_t group() const { return group_; }
  const std::vector<uint8_t>& public_share() const { return public_; }
  // The shared secret from the server's share; InvalidData for a malformed or weak share.
  virtual Result<crypto::SecretBytes> finish(std::span<const uint8_t> server_share) const = 0;

 protected:
  uint16_t group_ = 0;
  std::vector<uint8_t> public_;
};

struct ServerShare {
  std::vector<uint8_t> share;
  crypto::SecretBytes secret;
};
// The server's share and the shared secret for a client's share; InvalidData when it is malformed.
Result<ServerShare> respond(uint16_t group, std::span<const uint8_t> client_share);

}  // namespace vorna::transport::tls::kx
