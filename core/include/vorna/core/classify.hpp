#pragma once
// Classification of error texts by keywords: whether to reconnect, fall back, how to show a
// failure and how to record it all start from the kind an error text maps to.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorna::core {

enum class FailureKind : uint8_t {
  HashMismatch = 0,
  BadManifest = 1,
  VersionMismatch = 2,
  PqMismatch = 3,
  BadCatalog = 4,
  BadSelection = 5,
  OutOfRange = 6,
  InvalidName = 7,
  InvalidFrame = 8,
  Empty = 9,
  NameCollisions = 10,
  FingerprintChanged = 11,
  Io = 12,
  CodeInUse = 13,
  PlanLimit = 14,
  AuthRequired = 15,
  SasRejected = 16,
  ConnectionLost = 17,
  Timeout = 18,
  Quic = 19,
  PeerError = 20,
  PeerGone = 21,
  IncompleteTransfer = 22,
  ControlStream = 23,
  Signal = 24,
  Eof = 25,
  RateLimited = 26,
  Unknown = 27,
};

inline constexpr size_t kFailureKindCount = 28;

// The kind's name ("HashMismatch", ...), also its text in diagnostics.
std::string_view failure_kind_name(FailureKind kind);
// The kind with this code, none for a code above 27.
std::optional<FailureKind> failure_kind_from_code(uint8_t code);

// The kind of the first keyword of the ordered table that occurs anywhere in the text
// (ASCII case ignored); Unknown when none does.
FailureKind classify_error_text(std::string_view text);

}  // namespace vorna::core
