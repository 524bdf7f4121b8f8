// Names of key-exchange groups and which of them are post-quantum.
#include <gtest/gtest.h>

#include "vorna/transport/trust/groups.hpp"

namespace vorna::transport {
namespace {

// Fixes the display names of known key-exchange group codes, the zero-padded lowercase hex form
// used for the rest (30 becomes 0x001e), and which codes count as post-quantum.
TEST(KxGroupName, KnownCodesByNameOthersInFourHexDigits) {
  struct Row {
    uint16_t code;
    const char* name;
  };
  const Row rows[] = {
      {23, "secp256r1"},          {24, "secp384r1"},       {29, "X25519"},
      {513, "MLKEM768"},          {514, "MLKEM1024"},      {4587, "SecP256r1MLKEM768"},
      {4588, "X25519MLKEM768"},   {4589, "SecP384r1MLKEM1024"}, {30, "group 0x001e"},
      {0, "group 0x0000"},        {0x11EA, "group 0x11ea"}, {65535, "group 0xffff"},
  };
  for (const Row& r : rows) EXPECT_EQ(kx_group_name(r.code), r.name) << r.code;
}

TEST(PqGroup, HybridAndPureMlKemOnly) {
  for (uint16_t code : {0x11EB, 0x11EC, 0x11ED, 0x0201, 0x0202}) EXPECT_TRUE(is_pq_group(code)) << code;
  // Includes the nearest neighbours of both accepted ranges, such as 0x0200 and 0x0203 or 0x11EA
  // and 0x11EE, to catch a range check off by one.
  for (uint16_t code : {0x0200, 0x0203, 0x001D, 0x0017, 0x0018, 0x11EA, 0x11EE, 0x0000})
    EXPECT_FALSE(is_pq_group(code)) << code;
}

}  // namespace
}  // namespace vorna::transport
