#pragma once
// The @tag event record carried by "tagEvent" messages.
//
// Strict typing: null is never accepted, not even for members with a default; unsigned members
// 0..2^64-1, signed members -2^63..2^63-1, no fractions or exponents; a rejected file entry
// rejects the event. Object or array form for both records ("files" entries as [name, size]).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

struct TagFile {
  std::string n;   // file name, required
  uint64_t s = 0;  // size in bytes, required
  bool operator==(const TagFile&) const = default;
};

struct TagEvent {
  std::string kind;  // required
  std::string id;
  std::string from;
  std::vector<TagFile> files;
  uint64_t total_bytes = 0;  // "totalBytes"
  std::string key;
  std::string room;
  int64_t expires_at = 0;  // "expiresAt"
  std::string body;
  int64_t ts = 0;
  bool replay = false;
  bool operator==(const TagEvent&) const = default;
};

Result<TagEvent> read_tag_event(const Value& payload);
// Nothing when the envelope has no payload or it does not read.
std::optional<TagEvent> parse_tag_event(const Envelope& envelope);

}  // namespace vorna::signal
