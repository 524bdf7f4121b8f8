// The LAN security code: vectors computed outside this code (Python's hashlib:
// sha256(label + be32(len)+code + be32(len)+smaller fp + be32(len)+larger fp + be32(32)+ekm),
// first 8 bytes big-endian mod 10^8), and the code of a real QUIC connection on loopback,
// equal on both sides.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/nat/lan_code.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/udp.hpp"

namespace vorna::nat {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Checks the eight-digit code that two people compare, first against fixed vectors and then over a
// live connection. The code hashes the connection's keying material, the transfer code and both
// fingerprints. Since the fingerprints are sorted first, either side may pass them in its own
// order and still get the same digits.
constexpr std::string_view kCode = "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345";
constexpr std::string_view kFpA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// Sorts before kFpA, because '0' is less than '9', so the calls with kFpA first need the swap.
const std::string kFpB(64, '0');

// Expects hex for at most 32 bytes, as the copy has no bound of its own; shorter input leaves
// zeros at the end.
std::array<uint8_t, 32> ekm_of(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  const auto b = *from_hex(hex);
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(LanSasCode, MatchesIndependentVectorsWhicheverSideAsks) {
  std::array<uint8_t, 32> counting{};
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = uint8_t(i);
  struct Row {
    const char* name;
    std::array<uint8_t, 32> ekm;
    std::string code, fp1, fp2, want;
  };
  // The result is text, padded to eight digits: a remainder of 80037 must read "00080037". When
  // one fingerprint is a prefix of the other, the shorter counts as the smaller.
  const std::vector<Row> rows = {
      {"base", counting, std::string(kCode), std::string(kFpA), kFpB, "75078864"},
      {"other transfer code", counting, "abcdefghijklmnopqrstuvwxyz2345", std::string(kFpA), kFpB, "09709670"},
      {"a prefix sorts first", counting, std::string(kCode), "abc", "abcd", "52745636"},
      {"leading zeros kept",
       ekm_of("f41402685b762cff61a6dad9dac45a082caf10fe83ea67ab8849bf8f8cb29451"), std::string(kCode),
       std::string(kFpA), kFpB, "00080037"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(lan_sas_code(r.ekm, r.code, r.fp1, r.fp2), r.want) << r.name;
    EXPECT_EQ(lan_sas_code(r.ekm, r.code, r.fp2, r.fp1), r.want) << r.name << ", fingerprints swapped";
  }
}

TEST(LanSasCode, BothEndsOfAQuicConnectionShowTheSameCode) {
  rt::Runtime runtime(2, 1);
  auto a = transport::generate_self_signed_cert();
  auto b = transport::generate_self_signed_cert();
  ASSERT_TRUE(a && b);
  auto fp = [](const transport::SessionCert& c) { return bytes_of(c.fingerprint); };
  const transport::BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
  auto server_sock = transport::udp_socket_at(runtime.executor(), lo);
  ASSERT_TRUE(server_sock);
  // Each side gets its own certificate and the other's fingerprint: b is the server, a the client.
  auto server_ep = transport::quic_endpoint_on(std::move(*server_sock), *transport::peer_quic_server_config(*b, fp(*a)));
  auto client_ep = transport::quic_endpoint(runtime.executor(), std::nullopt);
  ASSERT_TRUE(server_ep && client_ep);

  // The coroutine reaches its captures through this lambda object, so the lambda must be a named
  // local that outlives block_on.
  auto run = [&]() -> rt::Task<void> {
    auto dialled = co_await (*client_ep)->dial(*transport::peer_quic_client_config(*a, fp(*b)),
                                                (*server_ep)->local_endpoint(), "vorna");
    auto accepted = co_await (*server_ep)->accept();
    // ASSERT macros contain a plain return, which a coroutine may not use, hence the explicit
    // co_return.
    if (!dialled || !accepted) {
      ADD_FAILURE() << "no connection";
      co_return;
    }
    auto up = co_await accepted->established();
    EXPECT_TRUE(up) << up.error().text;
    // Each side names its own fingerprint first, so the two calls pass them in opposite order.
    auto at_client = lan_sas_keying(**dialled, kCode, a->fingerprint, b->fingerprint);
    auto at_server = lan_sas_keying(*accepted, kCode, b->fingerprint, a->fingerprint);
    auto other_code = lan_sas_keying(*accepted, "abcdefghijklmnopqrstuvwxyz2345", b->fingerprint, a->fingerprint);
    EXPECT_TRUE(at_client && at_server && other_code);
    if (!at_client || !at_server || !other_code) co_return;
    EXPECT_EQ(at_client->size(), 8u);
    EXPECT_EQ(*at_client, *at_server);
    EXPECT_NE(*at_client, *other_code);
  };
  // The time limit turns a stuck handshake into a failure instead of a hang.
  ASSERT_TRUE(runtime.block_on(rt::select_timeout(120s, run())));
}

}  // namespace
}  // namespace vorna::nat
