// Arbitrary bytes against the record layer: protected records under a known key (padding,
// inner content types, alerts, KeyUpdate and tickets after the handshake), and plain records
// into a server and a client connection before any key exists.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/tls/halves.hpp"
#include "tls_fuzz_common.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/transport/tls/connection.hpp"

using namespace vorna::transport::tls;

namespace {

// Input: records of [type u8][padding u8][length u16][payload], sealed under the reader's key.
// A type of 0xFF puts the payload on the wire unprotected instead.
void protected_records(std::span<const uint8_t> in) {
  if (in.size() < 2) return;
  const SuiteInfo& suite = *find_suite(uint16_t(0x1301 + in[0] % 3));
  const Role role = in[1] & 1 ? Role::Server : Role::Client;
  in = in.subspan(2);
  vorna::crypto::SecretBytes secret(suite.hash_len);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = uint8_t(i * 7 + 1);

  ReadHalf::Impl rd;
  rd.role = role;
  rd.max_message = 16384;
  rd.set_key(suite, secret);
  rd.app = true;
  auto sealer = RecordCipher::create(suite, secret, true);
  uint64_t generation = 0;

  while (in.size() >= 4) {
    const uint8_t type = in[0];
    const uint8_t pad = in[1];
    size_t len = vorna::load_be16(in.data() + 2);
    in = in.subspan(4);
    len = std::min(len, in.size());
    const auto payload = in.first(len);
    in = in.subspan(len);
    std::vector<uint8_t> wire;
    if (type == 0xFF) {
      wire.assign(payload.begin(), payload.end());
    } else {
      // inner = payload || type || zeros; sealed with a zero "type" so the padding is ours.
      std::vector<uint8_t> inner(payload.begin(), payload.end());
      inner.push_back(type);
      inner.insert(inner.end(), pad, 0);
      if (inner.size() > kMaxPlaintext) inner.resize(kMaxPlaintext);
      if (!sealer->seal(0, inner, wire)) return;
    }
    rd.feed(wire);
    auto st = rd.poll(true);
    uint8_t sink[4096];
    while (rd.available()) {
      const size_t n = std::min(sizeof sink, rd.available());
      std::memcpy(sink, rd.plain.data() + rd.plain_pos, n);
      rd.plain_pos += n;
    }
    if (!st) return;
    if (rd.generation != generation) {  // the reader followed a KeyUpdate: so does the sealer
      generation = rd.generation;
      secret = next_traffic_secret(suite, secret);
      sealer = RecordCipher::create(suite, secret, true);
    }
  }
}

void plain_records(Role role, std::span<const uint8_t> in) {
  if (in.empty()) return;
  auto conn = Connection::create(fuzz::config(role, in[0]));
  if (!conn) return;
  if (role == Role::Client && !(*conn)->start()) return;
  in = in.subspan(1);
  // Two deliveries, split where the input says, to cross record and message boundaries.
  const size_t cut = in.empty() ? 0 : in[0] % (in.size() + 1);
  (void)(*conn)->receive(in.first(cut));
  (void)(*conn)->receive(in.subspan(cut));
  (void)(*conn)->take_output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: protected_records(in); break;
    case 1: plain_records(Role::Server, in); break;
    default: plain_records(Role::Client, in); break;
  }
  return 0;
}
