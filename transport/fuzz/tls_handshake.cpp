// Arbitrary handshake messages into each role's state machine through the QUIC face, which
// takes them without record protection at every level: a client after its real ClientHello,
// and a server from its first byte.
// Input: [flags u8] then chunks of [level u8][length u16][bytes].
#include <cstdint>

#include "tls_fuzz_common.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/tls/quic.hpp"

using namespace vorna::transport::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const Role role = flags & 0x80 ? Role::Server : Role::Client;
  Config cfg = fuzz::config(role, flags | 2);  // QUIC needs ALPN
  cfg.quic_transport_parameters = {0x01, 0x02, 0x03};
  auto q = QuicTls::create(cfg);
  if (!q) return 0;
  if (!(*q)->start()) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  while (in.size() >= 3) {
    const Level level = Level(in[0] % 3);
    size_t len = vorna::load_be16(in.data() + 1);
    in = in.subspan(3);
    len = std::min(len, in.size());
    auto r = (*q)->provide_data(level, in.first(len));
    in = in.subspan(len);
    (void)(*q)->take_events();
    if (!r) break;
  }
  if ((*q)->handshake_complete()) (void)(*q)->export_keying_material("EXPORTER-fuzz", {}, 32);
  return 0;
}
