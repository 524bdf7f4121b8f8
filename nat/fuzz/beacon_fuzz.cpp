// The LAN beacon decoder on arbitrary bytes: the first 8 are the local window, the rest the
// datagram. Each input is decoded as it came and once more with its tag made right (so that
// the window and text checks are reached); a beacon that decodes must encode to exactly the
// bytes it came from, and a change to its window beyond the spread must drop it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vorna/base/bytes.hpp>
#include <vorna/nat/lan_beacon.hpp>

using namespace vorna;
using namespace vorna::nat;

namespace {

const LanKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void check(std::span<const uint8_t> d, uint64_t local) {
  const auto b = lan_beacon_decode(kKey, d, local);
  if (!b) return;
  const size_t used = kBeaconMinSize + b->fingerprint.size() + b->addresses.size();
  const auto again = lan_beacon_encode(kKey, *b);
  if (again.size() != used || !std::equal(again.begin(), again.end(), d.begin())) std::abort();
  const uint64_t apart = b->window > local ? b->window - local : local - b->window;
  if (apart >= kBeaconWindowSpread) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint64_t local = load_be64(data);
  std::span<const uint8_t> d(data + 8, size - 8);
  check(d, local);

  // The same bytes with a valid tag, where the lengths leave room for one.
  if (d.size() < kBeaconMinSize) return 0;
  const size_t l1 = d[16];
  if (17 + l1 >= d.size()) return 0;
  const size_t body = 18 + l1 + d[17 + l1];
  if (body + kBeaconTagSize > d.size()) return 0;
  std::vector<uint8_t> tagged(d.begin(), d.end());
  unsigned n = 0;
  HMAC(EVP_sha256(), kKey.data(), int(kKey.size()), tagged.data(), body, tagged.data() + body, &n);
  check(tagged, local);
  return 0;
}
