#pragma once
// The one error value of the project: a kind (for callers that branch on it) and a text
// that grows into a chain of prefixes as it travels up ("connect: timeout").
#include <string>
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

}  // namespace vorna

// Evaluate a Result; on error return it (optionally prefixed) from the enclosing function,
// otherwise yield the value. GNU statement expressions (g++ and clang).
#define VORNA_TRY(expr)                                                   \
  ({                                                                      \
    auto&& vorna_try_r_ = (expr);                                         \
    if (!vorna_try_r_) return ::tl::unexpected<::vorna::Error>(std::move(vorna_try_r_).error()); \
    std::move(vorna_try_r_).value();                                      \
  })
#define VORNA_TRY_CTX(expr, prefix)                                       \
  ({                                                                      \
    auto&& vorna_try_r_ = (expr);                                         \
    if (!vorna_try_r_)                                                    \
      return ::tl::unexpected<::vorna::Error>(std::move(vorna_try_r_).error().context(prefix)); \
    std::move(vorna_try_r_).value();                                      \
  })
// Inside coroutines (co_return instead of return).
#define VORNA_CO_TRY(expr)                                                \
  ({                                                                      \
    auto&& vorna_try_r_ = (expr);                                         \
    if (!vorna_try_r_) co_return ::tl::unexpected<::vorna::Error>(std::move(vorna_try_r_).error()); \
    std::move(vorna_try_r_).value();                                      \
  })
