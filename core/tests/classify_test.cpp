/*
 * Pins how a free-form error text becomes a FailureKind and how kinds map to small numbers. The
 * first test walks the numeric codes from code to kind and back and ties them to their names. The
 * others feed texts to classify_error_text: first keywords for the different kinds, then texts
 * that hold several keywords, then near misses that must stay Unknown. The two tables compare
 * kinds by name, so a failing row prints words in place of numbers. A new kind needs an entry in
 * the name list, a keyword row and new values for the literal bounds 27 and 28.
 */
#include "vorna/core/classify.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorna::core {
namespace {

using K = FailureKind;

TEST(FailureKind, CodesAndNames) {
  // The position in this array is the numeric code, so the order must follow the enum's values:
  // HashMismatch is 0 and Unknown, the last, is 27. The static_assert stops the build when a kind
  // is added without a name.
  const char* names[] = {"HashMismatch",   "BadManifest",   "VersionMismatch",    "PqMismatch",
                         "BadCatalog",     "BadSelection",  "OutOfRange",         "InvalidName",
                         "InvalidFrame",   "Empty",         "NameCollisions",     "FingerprintChanged",
                         "Io",             "CodeInUse",     "PlanLimit",          "AuthRequired",
                         "SasRejected",    "ConnectionLost", "Timeout",           "Quic",
                         "PeerError",      "PeerGone",      "IncompleteTransfer", "ControlStream",
                         "Signal",         "Eof",           "RateLimited",        "Unknown"};
  static_assert(std::size(names) == kFailureKindCount);
  for (uint8_t code = 0; code < kFailureKindCount; ++code) {
    auto kind = failure_kind_from_code(code);
    ASSERT_TRUE(kind);
    EXPECT_EQ(static_cast<uint8_t>(*kind), code);
    EXPECT_EQ(failure_kind_name(*kind), names[code]);
  }
  EXPECT_EQ(static_cast<uint8_t>(K::Unknown), 27);
  // 28 is the first code past the end and 255 the largest a byte can hold; both must give an empty
  // result, not a cast to some kind.
  EXPECT_FALSE(failure_kind_from_code(28));
  EXPECT_FALSE(failure_kind_from_code(255));
}

struct Case {
  std::string text;
  K kind;
};

// Every keyword, in capitals and inside other words, reaches its kind.
TEST(ClassifyErrorText, EveryKeyword) {
  const Case cases[] = {
      {"HASH MISMATCH", K::HashMismatch},
      {"x hash_mismatch", K::HashMismatch},
      {"Root Hash", K::HashMismatch},
      {"root-hash bad", K::HashMismatch},
      {"peer said BAD_MANIFEST", K::BadManifest},
      {"bad manifest", K::BadManifest},
      {"Version Mismatch", K::VersionMismatch},
      {"version_mismatch", K::VersionMismatch},
      {"426 UpgradeRequired", K::VersionMismatch},
      {"post-quantum mismatch: peer refused", K::PqMismatch},
      {"bad_catalog", K::BadCatalog},
      {"Bad Catalog page", K::BadCatalog},
      {"bad_selection", K::BadSelection},
      {"bad selection", K::BadSelection},
      {"index Out Of Range", K::OutOfRange},
      {"invalid file name \"..\"", K::InvalidName},
      {"Invalid Frame type 99", K::InvalidFrame},
      {"no files to send", K::Empty},
      {"Nothing selected", K::Empty},
      {"too many name collisions", K::NameCollisions},
      {"peer fingerprint changed", K::FingerprintChanged},
      {"IO_ERROR", K::Io},
      {"io error: disk full", K::Io},
      {"code in use", K::CodeInUse},
      {"plan limit reached", K::PlanLimit},
      {"HTTP 401 Unauthorized", K::AuthRequired},
      {"unauthorized", K::AuthRequired},
      {"not authorized", K::AuthRequired},
      {"not signed in", K::AuthRequired},
      {"session expired", K::AuthRequired},
      {"security code did not match", K::SasRejected},
      {"SAS not confirmed", K::SasRejected},
      {"SAS was not confirmed", K::SasRejected},
      {"rate limited", K::RateLimited},
      {"connection lost", K::ConnectionLost},
      {"Connection Closed", K::ConnectionLost},
      {"connection reset", K::ConnectionLost},
      {"reset by peer", K::ConnectionLost},
      {"transfer aborted", K::ConnectionLost},
      {"closed before peer answered", K::ConnectionLost},
      {"timed out", K::Timeout},
      {"TIMEOUT", K::Timeout},
      {"QUIC handshake", K::Quic},
      {"no incoming stream", K::Quic},
      {"broken pipe", K::ConnectionLost},
      {"incomplete transfer", K::IncompleteTransfer},
      {"peer gone", K::PeerGone},
      {"peer error: disk", K::PeerError},
      {"control closed", K::ControlStream},
      {"read select", K::ControlStream},
      {"read resume", K::ControlStream},
      {"read hello", K::ControlStream},
      {"read catalog", K::ControlStream},
      {"send catalog", K::ControlStream},
      {"send hello", K::ControlStream},
      {"send resume", K::ControlStream},
      {"send select", K::ControlStream},
      {"signaling: 500", K::Signal},
      {"unexpected EOF", K::Eof},
  };
  // Collects the kinds the rows expect. Together they cover 27 kinds; Unknown has no keyword, so
  // it is added below from a text that matches nothing.
  std::set<K> reached;
  for (const Case& c : cases) {
    EXPECT_EQ(failure_kind_name(classify_error_text(c.text)), failure_kind_name(c.kind)) << c.text;
    reached.insert(c.kind);
  }
  reached.insert(classify_error_text("nothing known here"));
  EXPECT_EQ(reached.size(), kFailureKindCount);  // each of the 28 kinds is reachable
}

// Texts with several keywords get the kind of the earliest one in the table.
TEST(ClassifyErrorText, TableOrderDecides) {
  // Where a keyword stands in the text does not matter. In "read hello: timed out" the control
  // keyword comes first, yet the answer is Timeout, because the timeout entry is tried before it.
  // Moving an entry in the classifier's table can therefore change the kind of texts that hold two
  // keywords.
  const Case cases[] = {
      {"connection lost: root hash mismatch", K::HashMismatch},
      {"read hello: timed out", K::Timeout},
      {"quic: early eof", K::Quic},
      {"signal: connection closed", K::ConnectionLost},
      {"rate limit reached, then connection lost", K::RateLimited},
      {"bind: address already in use", K::CodeInUse},
      {"broken pipe after timeout", K::Timeout},
      {"signal: read hello", K::ControlStream},
      {"peer gone: eof", K::PeerGone},
      {"peer error: timeout", K::Timeout},
      {"send catalog: quic stream reset", K::Quic},
      {"io error: connection reset", K::Io},
      {"invalid frame: out of range", K::OutOfRange},
      {"signal: 401 unauthorized", K::AuthRequired},
      {"hash mismatch; bad manifest", K::HashMismatch},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure_kind_name(classify_error_text(c.text)), failure_kind_name(c.kind)) << c.text;
}

TEST(ClassifyErrorText, NothingFound) {
  // Near misses: "hash" alone is only part of a keyword, "time out" is neither "timeout" nor
  // "timed out", spaces inside "e o f" break the match, and an accented É does not count as E.
  for (std::string_view text : {"", "stream ended inside a frame", "hash", "e o f", "time out", "ÉOF"})
    EXPECT_EQ(classify_error_text(text), K::Unknown) << text;
  EXPECT_EQ(classify_error_text("early eof"), K::Eof);
}

}  // namespace
}  // namespace vorna::core
