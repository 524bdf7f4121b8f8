#pragma once
// The one error value of the project: a kind (for callers that branch on it) and a text
// that grows into a chain of prefixes as it travels up ("connect: timeout").
#include <string>
#include <type_traits>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace vorna {

enum class ErrorKind {
  Other,
  InvalidInput,
  InvalidData,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  TimedOut,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  Unsupported,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  AddrInUse,
  WouldBlock,
  FilesystemLoop,
};

// The kind's own text, used when an error carries no text of its own.
constexpr std::string_view kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other: return "other error";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::ConnectionAborted: return "connection aborted";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::FilesystemLoop: return "too many levels of symbolic links";
  }
  return "other error";
}

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {
    if (text.empty()) text = std::string(kind_text(k));
  }
  static Error of_kind(ErrorKind k) { return Error(k, std::string(kind_text(k))); }

  // "prefix: text", keeping the kind.
  Error context(std::string_view prefix) const& {
    return Error(kind, std::string(prefix) + ": " + text);
  }
  Error context(std::string_view prefix) && {
    text.insert(0, std::string(prefix) + ": ");
    return std::move(*this);
  }
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return tl::unexpected<Error>(Error(kind, std::move(text)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

namespace detail {
// The value of a successful Result (nothing for Result<void>), for the TRY macros.
template <class R>
auto try_take(R&& r) -> typename std::remove_cvref_t<R>::value_type {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::move(*r);
}
}  // namespace detail

}  // namespace vorna

// Evaluate a Result; on error return it (optionally prefixed) from the enclosing function,
// otherwise yield the value. GNU statement expressions (g++ and clang).
#define VORNA_TRY(expr)                                                   \
  ({                                                                      \
    auto&& vorna_try_r_ = (expr);                                         \
    if (!vorna_try_r_) return ::tl::unexpected<::vorna::Error>(std::move(vorna_try_r_).error()); \
    ::vorna::detail::try_take(std::move(vorna_try_r_));                   \
  })
#define VORNA_TRY_CTX(expr, prefix)                                       \
  ({                                                                      \
    auto&& vorna_try_r_ = (expr);                                         \
    if (!vorna_try_r_)                                                    \
      return ::tl::unexpected<::vorna::Error>(std::move(vorna_try_r_).error().context(prefix)); \
    ::vorna::detail::try_take(std::move(vorna_try_r_));                   \
  })
// Inside coroutines. g++ 12 cannot compile co_await inside a statement expression, so these
// are plain statements:
//   VORNA_CO_TRY_ASSIGN(auto n, co_await read(...));   // declares n, or co_returns the error
//   VORNA_CO_CHECK(co_await flush());                   // co_returns the error, if any
#define VORNA_TRY_CONCAT_(a, b) a##b
#define VORNA_TRY_CONCAT(a, b) VORNA_TRY_CONCAT_(a, b)
#define VORNA_CO_TRY_ASSIGN(lhs, expr) VORNA_CO_TRY_ASSIGN_(VORNA_TRY_CONCAT(vorna_co_try_, __LINE__), lhs, expr)
#define VORNA_CO_TRY_ASSIGN_(tmp, lhs, expr)                                       \
  auto tmp = (expr);                                                              \
  if (!tmp) co_return ::tl::unexpected<::vorna::Error>(std::move(tmp).error());   \
  lhs = ::vorna::detail::try_take(std::move(tmp))
#define VORNA_CO_CHECK(expr)                                                      \
  do {                                                                            \
    auto vorna_co_check_ = (expr);                                                \
    if (!vorna_co_check_)                                                         \
      co_return ::tl::unexpected<::vorna::Error>(std::move(vorna_co_check_).error()); \
  } while (0)
