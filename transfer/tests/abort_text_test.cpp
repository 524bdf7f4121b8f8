#include "vorna/transfer/abort_text.hpp"

#include <gtest/gtest.h>

namespace vorna::transfer {
namespace {

TEST(AbortText, RoleAndHandler) {
  EXPECT_EQ(aborted_text(false, true).rfind("aborted send: the security code (SAS) was not confirmed", 0), 0u);
  EXPECT_EQ(aborted_text(true, false).rfind("aborted receive: no SAS confirmation handler is configured", 0), 0u);
}

}  // namespace
}  // namespace vorna::transfer
