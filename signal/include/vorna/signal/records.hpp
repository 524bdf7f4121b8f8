#pragma once
// The small payload records that the server sends: candidate, fingerprint, relayData, assign
// and turn.
//
// Common reading rules (also those of the offer, limits, error, sasCommit and tagEvent records):
// the payload is an object whose unknown members are ignored, or an array giving the members
// by position in declared order (trailing members with a default may be left out, more
// elements than members fail); a required member that is missing, or a member of another JSON
// type (null included), fails the record; integers must be non-negative where unsigned and fit
// the field's width. Base64 is the standard alphabet with "=" padding, read strictly.
#include <cstdint>
#include <string>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

struct Candidate {
  std::string candidate;  // "candidate", required
  bool operator==(const Candidate&) const = default;
};
struct Fingerprint {
  std::string fingerprint;  // "fingerprint", required
  bool operator==(const Fingerprint&) const = default;
};
struct RelayData {
  std::vector<uint8_t> data;  // "data", required, decoded from strict base64
  bool operator==(const RelayData&) const = default;
};
struct Assign {
  std::string room;  // "room", required
  bool operator==(const Assign&) const = default;
};
struct TurnConfig {
  std::vector<std::string> urls;  // "urls", required, array of strings
  std::string username;           // "username", required
  std::string credential;         // "credential", required
  bool operator==(const TurnConfig&) const = default;
};

Result<Candidate> parse_candidate(const Value& payload);
Result<Fingerprint> parse_fingerprint(const Value& payload);
Result<RelayData> parse_relay_data(const Value& payload);
Result<Assign> parse_assign(const Value& payload);
Result<TurnConfig> parse_turn_config(const Value& payload);

}  // namespace vorna::signal
