#pragma once
// What vorna-tls builds from its options: its certificate and signer, the engine configuration,
// the pin check and the report printed after the handshake; and the run itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/tlstool/options.hpp"
#include "vorna/transport/tls/config.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::tlstool {

// The certificate this side presents and the hook that signs with its key.
struct Identity {
  std::vector<uint8_t> cert_der;
  std::string fingerprint;  // lowercase hex SHA-256 of cert_der
  transport::tls::SignerHook signer;
};

// From --cert/--key, or a fresh session certificate: its P-256 key signs classically, or with
// --hybrid its hybrid key signs under 0xFE65.
Result<Identity> load_identity(const Options& o);

// Lowercase hex SHA-256 of a DER certificate.
std::string fingerprint_of(std::span<const uint8_t> der);

// Accepts der when it matches the pin (compared in constant time), or any der without a pin.
Result<void> check_pin(std::span<const uint8_t> der, const std::optional<std::string>& pin);

// The engine configuration for the options' role.
Result<transport::tls::Config> make_config(const Options& o, const Identity& id);

// The lines printed after the handshake; the exporter in openssl's -keymatexport layout.
std::string format_report(const transport::tls::SessionInfo& info, std::span<const uint8_t> exporter,
                          std::string_view label, uint16_t exporter_length = 32);

// Runs the tool; the process exit status.
int run(const Options& o);

}  // namespace vorna::tlstool
