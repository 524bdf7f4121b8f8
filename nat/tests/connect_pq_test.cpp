// Display names of key-exchange groups.
#include <gtest/gtest.h>

#include "vorna/nat/kx_group.hpp"

namespace vorna::nat {
namespace {

// Checks both outcomes of kx_group_name: a known code gives its name, any other its value in
// lower-case hex, zero-padded to four digits, so 30 becomes 0x001e and 65535, the largest
// uint16_t, 0xffff.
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

}  // namespace
}  // namespace vorna::nat
