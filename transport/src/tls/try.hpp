#pragma once
// Early return for Result<void> (VORNA_TRY yields a value and so needs a non-void Result).
#include <utility>

#include "vorna/base/result.hpp"

#define TLS_CHECK(expr)                                                        \
  do {                                                                         \
    auto&& tls_check_r_ = (expr);                                              \
    if (!tls_check_r_) return ::tl::unexpected<::vorna::Error>(std::move(tls_check_r_).error()); \
  } while (0)
