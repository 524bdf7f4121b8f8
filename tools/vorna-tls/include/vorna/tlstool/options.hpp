#pragma once
// The command line of vorna-tls.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/transport/tls/types.hpp"

namespace vorna::tlstool {

struct Options {
  bool help = false;
  transport::tls::Role role = transport::tls::Role::Client;
  std::string host = "127.0.0.1";  // client: where to connect; server: where to listen
  uint16_t port = 0;               // server: 0 picks a free port (printed on "Listening on")

  std::vector<uint16_t> suites;    // empty: the engine's default order
  std::vector<uint16_t> groups;    // empty: the engine's default order
  std::vector<std::string> alpn;
  std::string sni;                 // client: the server name sent
  bool server_preference = false;

  std::string cert_file;           // PEM certificate and key; neither: a fresh session certificate
  std::string key_file;
  bool hybrid = false;             // sign and verify with the hybrid scheme only

  std::optional<std::string> pin;  // lowercase hex SHA-256 of the peer's DER certificate
  bool require_client_cert = false;  // a server with a pin requires one in any case
  std::chrono::milliseconds handshake_limit{10000};  // from the TCP connection to a finished handshake

  std::string export_label = "EXPORTER-vorna-tool";
  bool stdio = false;              // copy stdin to the peer and the peer's data to stdout
};

// Parses the arguments after the program name. Errors name the offending argument.
Result<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

// Names of suites ("TLS_AES_128_GCM_SHA256", "aes128", "0x1301") and groups ("x25519",
// "X25519MLKEM768", "secp256r1"/"P-256", ...), case-insensitive, comma-separated.
Result<std::vector<uint16_t>> parse_suites(std::string_view list);
Result<std::vector<uint16_t>> parse_groups(std::string_view list);

}  // namespace vorna::tlstool
