/*
 * Checks that exception_text gives the what() of a standard exception and "unknown failure" for a
 * thrown value of another type, here an int.
 */
#include "vorna/base/exception.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorna {
namespace {

TEST(ExceptionText, WhatOfAStandardExceptionOtherwiseUnknown) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::bad_alloc())), std::bad_alloc().what());
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown failure");
}

}  // namespace
}  // namespace vorna
