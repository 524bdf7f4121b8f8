#include "vorna/core/classify.hpp"

#include <array>
#include <string>
#include "vorna/base/text.hpp"

namespace vorna::core {
namespace {

struct Keyword {
  std::string_view word;
  FailureKind kind;
};

using K = FailureKind;
// Searched in this order: the earliest entry found wins, wherever it sits in the text.
constexpr Keyword kKeywords[] = {
    {"hash mismatch", K::HashMismatch},
    {"hash_mismatch", K::HashMismatch},
    {"root hash", K::HashMismatch},
    {"root-hash", K::HashMismatch},
    {"bad_manifest", K::BadManifest},
    {"bad manifest", K::BadManifest},
    {"version mismatch", K::VersionMismatch},
    {"version_mismatch", K::VersionMismatch},
    {"upgraderequired", K::VersionMismatch},
    {"post-quantum mismatch", K::PqMismatch},
    {"bad_catalog", K::BadCatalog},
    {"bad catalog", K::BadCatalog},
    {"bad_selection", K::BadSelection},
    {"bad selection", K::BadSelection},
    {"out of range", K::OutOfRange},
    {"invalid file name", K::InvalidName},
    {"invalid frame", K::InvalidFrame},
    {"no files to send", K::Empty},
    {"nothing selected", K::Empty},
    {"too many name collisions", K::NameCollisions},
    {"fingerprint changed", K::FingerprintChanged},
    {"io_error", K::Io},
    {"io error", K::Io},
    {"in use", K::CodeInUse},
    {"plan limit", K::PlanLimit},
    {"401 unauthorized", K::AuthRequired},
    {"unauthorized", K::AuthRequired},
    {"not authorized", K::AuthRequired},
    {"not signed in", K::AuthRequired},
    {"session expired", K::AuthRequired},
    {"security code", K::SasRejected},
    {"sas not confirmed", K::SasRejected},
    {"sas was not confirmed", K::SasRejected},
    {"rate limit", K::RateLimited},
    {"connection lost", K::ConnectionLost},
    {"connection closed", K::ConnectionLost},
    {"connection reset", K::ConnectionLost},
    {"reset by peer", K::ConnectionLost},
    {"aborted", K::ConnectionLost},
    {"closed before peer", K::ConnectionLost},
    {"timed out", K::Timeout},
    {"timeout", K::Timeout},
    {"quic", K::Quic},
    {"no incoming", K::Quic},
    {"broken pipe", K::ConnectionLost},
    {"incomplete transfer", K::IncompleteTransfer},
    {"peer gone", K::PeerGone},
    {"peer error", K::PeerError},
    {"control closed", K::ControlStream},
    {"read select", K::ControlStream},
    {"read resume", K::ControlStream},
    {"read hello", K::ControlStream},
    {"read catalog", K::ControlStream},
    {"send catalog", K::ControlStream},
    {"send hello", K::ControlStream},
    {"send resume", K::ControlStream},
    {"send select", K::ControlStream},
    {"signal", K::Signal},
    {"eof", K::Eof},
};
static_assert(std::size(kKeywords) == 59);

constexpr std::array<std::string_view, kFailureKindCount> kNames = {
    "HashMismatch",   "BadManifest",     "VersionMismatch", "PqMismatch",         "BadCatalog",
    "BadSelection",   "OutOfRange",      "InvalidName",     "InvalidFrame",       "Empty",
    "NameCollisions", "FingerprintChanged", "Io",           "CodeInUse",          "PlanLimit",
    "AuthRequired",   "SasRejected",     "ConnectionLost",  "Timeout",            "Quic",
    "PeerError",      "PeerGone",        "IncompleteTransfer", "ControlStream",   "Signal",
    "Eof",            "RateLimited",     "Unknown",
};

}  // namespace

std::string_view failure_kind_name(FailureKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kNames.size() ? kNames[i] : kNames.back();
}

std::optional<FailureKind> failure_kind_from_code(uint8_t code) {
  if (code >= kFailureKindCount) return std::nullopt;
  return static_cast<FailureKind>(code);
}

FailureKind classify_error_text(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  for (const Keyword& k : kKeywords)
    if (lowered.find(k.word) != std::string::npos) return k.kind;
  return FailureKind::Unknown;
}

}  // namespace vorna::core
