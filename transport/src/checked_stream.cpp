/*
 * Sends a byte count, that many random bytes and their BLAKE3 hash over a two-way stream, and gets
 * a one-byte verdict back. The two functions are the two ends of one exchange and must keep the
 * same order: 8-byte big-endian size, payload, hash and end of sending, then verdict and end of
 * sending the other way. Both hash while they move the data, so memory stays at one chunk whatever
 * the size.
 */
#include "vorna/transport/checked_stream.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::transport {
namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

rt::Task<Result<void>> send_checked_stream(BiStream s, uint64_t size) {
  std::array<uint8_t, 8> head{};
  store_be64(head.data(), size);
  VORNA_CO_CHECK(co_await rt::write_all(*s.send, head));
  crypto::Blake3 hash;
  std::vector<uint8_t> chunk(kChunk);
  // 150000 bytes go out as 65536, 65536 and 18928. A size of 0 skips the loop, and the hash of the
  // empty input is still sent and checked.
  for (uint64_t left = size; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    crypto::random_bytes(std::span(chunk).first(n));
    hash.update(std::span<const uint8_t>(chunk).first(n));
    VORNA_CO_CHECK(co_await rt::write_all(*s.send, std::span<const uint8_t>(chunk).first(n)));
    left -= n;
  }
  VORNA_CO_CHECK(co_await rt::write_all(*s.send, hash.finalize()));
  VORNA_CO_CHECK(co_await s.send->finish());
  uint8_t verdict = 0;
  VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, std::span(&verdict, 1)));
  if (verdict != 1) co_return fail("the receiver found the stream damaged");
  uint8_t more = 0;
  // A read of 0 bytes is the receiver's end of stream, so success also means that it finished its
  // side.
  VORNA_CO_TRY_ASSIGN(size_t extra, co_await s.recv->read_some(std::span(&more, 1)));
  if (extra != 0) co_return fail("the receiver sent more than its verdict");
  co_return Result<void>{};
}

rt::Task<Result<uint64_t>> receive_checked_stream(BiStream s) {
  std::array<uint8_t, 8> head{};
  VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, head));
  const uint64_t size = load_be64(head.data());
  crypto::Blake3 hash;
  std::vector<uint8_t> chunk(kChunk);
  for (uint64_t left = size; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, std::span(chunk).first(n)));
    hash.update(std::span<const uint8_t>(chunk).first(n));
    left -= n;
  }
  crypto::Blake3Hash sent{};
  VORNA_CO_CHECK(co_await rt::read_exact(*s.recv, sent));
  const bool intact = hash.finalize() == sent;
  const uint8_t verdict = intact ? 1 : 0;
  // The verdict goes out before the local failure is returned, so the sender learns of the damage
  // too.
  VORNA_CO_CHECK(co_await rt::write_all(*s.send, std::span(&verdict, 1)));
  VORNA_CO_CHECK(co_await s.send->finish());
  if (!intact) co_return fail("received " + std::to_string(size) + " bytes with a wrong blake3");
  co_return size;
}

}  // namespace vorna::transport
