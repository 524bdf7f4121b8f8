#pragma once
// The command line of vorna-quic-peer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::quic_peer {

enum class Mode { Server, Client };
enum class KeyType { P256, Ed25519 };
enum class CongestionControl { Cubic, Reno, Bbr, Bbr2 };

// What both modes share: TLS choices and the QUIC knobs.
struct Common {
  std::vector<std::string> alpn{"vorna/1"};  // client: offered in this order; server: accepted
  // GnuTLS priority keywords in order of preference (the classical groups, x25519 first).
  std::vector<std::string> groups{"GROUP-X25519", "GROUP-SECP256R1", "GROUP-SECP384R1", "GROUP-SECP521R1", "GROUP-X448"};
  std::vector<std::string> ciphers;          // GnuTLS priority keywords, e.g. "AES-128-GCM"; empty: defaults
  CongestionControl cc = CongestionControl::Cubic;
  bool verbose = false;                      // ngtcp2's own log on stderr
};

struct ServerOptions : Common {
  std::string listen = "127.0.0.1";
  uint16_t port = 0;                         // 0: a free port, printed on the "listening" line
  std::string cert_file, key_file;           // PEM or DER; neither: a fresh self-signed certificate
  KeyType key_type = KeyType::P256;          // of the fresh certificate
  std::optional<std::string> client_pin;     // demand a client certificate with this SHA-256
  bool once = false;                         // exit after the first connection ends
};

struct ClientOptions : Common {
  std::string host;
  uint16_t port = 0;
  std::string sni = "vorna";
  std::optional<std::string> pin;            // lowercase hex SHA-256 of the server's DER certificate
  std::string client_cert_file, client_key_file;
  uint64_t bytes = 65536;                    // per stream
  unsigned streams = 1;
  unsigned uni = 0;                          // unidirectional streams, N bytes each, not echoed
  size_t datagram = 0;                       // 0: no datagram
  uint64_t close_code = 0;
  std::string close_reason;
  unsigned timeout_s = 30;                   // the whole run
};

struct Options {
  bool help = false;
  Mode mode = Mode::Server;
  ServerOptions server;
  ClientOptions client;
};

// The largest datagram the client sends: it has to fit one 1200-byte QUIC packet.
inline constexpr size_t kMaxDatagram = 1150;

// Parses the arguments after the program name. Errors name the offending argument.
Result<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

}  // namespace vorna::quic_peer
