#pragma once
// Signaling envelopes: the one JSON object of every text message between the application and
// the signaling server, with its compact writer and its strict reader, and the payloads of the
// small outgoing messages (join, bye, candidate, auth, tagSub).
//
// Writing: compact JSON, members "type", "code" (always), "role" (when present) and "payload"
// (when present) in that order; payload objects in ascending byte order of their keys; strings
// escaped only as \" \\ \b \t \n \f \r and \u00xx (lower case) for the other characters below
// U+0020, everything else as its UTF-8 bytes; floats in the shortest form that reads back
// (an integral float keeps ".0"), non-finite floats as null.
//
// Reading: an object (envelope members given twice fail, unknown members are skipped) or an
// array of 2 to 4 elements (type, code, role, payload); "type" and "role" also in the form
// {"name":null}; a payload may nest down to the 127th level counting the envelope as the first.
// Inside the payload a key given twice keeps its last value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <vorna/base/result.hpp>

namespace vorna::signal {

// A JSON value tree. Objects are maps kept in ascending byte order of their keys, so a payload
// built in any order is written the same way. Parsed integers are held as unsigned when not
// negative and as signed when negative; numbers with a fraction or an exponent, and integers
// beyond 64 bits, as double ("-0" reads as the double -0.0).
using Value = nlohmann::json;

enum class MessageType : uint8_t {
  Join,
  PeerJoined,
  Offer,
  Answer,
  Candidate,
  Fingerprint,
  Bye,
  Error,
  RelayData,
  Assign,
  Turn,
  Limits,
  Stats,
  SasCommit,
  TagSub,
  TagEvent,
  Auth,
};
inline constexpr size_t kMessageTypeCount = 17;

// "join", "peerJoined", ..., "auth".
std::string_view message_type_name(MessageType t);
// Exact, case-sensitive.
std::optional<MessageType> message_type_from_name(std::string_view name);

enum class SignalRole : uint8_t { Sender, Receiver };
std::string_view role_name(SignalRole r);  // "sender" / "receiver"
std::optional<SignalRole> role_from_name(std::string_view name);

struct Envelope {
  MessageType type = MessageType::Join;
  std::string code;                 // room name; may be empty
  std::optional<SignalRole> role;   // none: not written
  std::optional<Value> payload;     // none: not written (a null payload reads as none)

  friend bool operator==(const Envelope& a, const Envelope& b) {
    return a.type == b.type && a.code == b.code && a.role == b.role &&
           a.payload.has_value() == b.payload.has_value() && (!a.payload || *a.payload == *b.payload);
  }
};

// Deepest nesting of arrays and objects in an envelope text, the envelope itself being level 1.
inline constexpr size_t kMaxEnvelopeDepth = 127;

// The compact text of an envelope. Never fails; bytes of a text that are not UTF-8 are written
// as U+FFFD, so the output is always valid JSON.
std::string write_envelope(const Envelope& e);
// Reads one envelope; the error text says why the text is not one and where
// (" at line L column C").
Result<Envelope> parse_envelope(std::string_view text);

// The compact text of a value tree, by the envelope's rules.
std::string write_value(const Value& v);

// --- Outgoing payloads -------------------------------------------------------------------------

inline constexpr std::string_view kAppVersion = "0.34.0";
inline constexpr int kSigRev = 1;     // signaling protocol revision announced in the join
inline constexpr int kJoinWireRev = 2;  // peer wire revision announced in the join

// The platform that the program runs on: "windows", "macos" or "linux".
constexpr std::string_view platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

struct JoinPayload {
  std::string code;
  SignalRole role = SignalRole::Sender;
  bool allow_fanout = false;
};
// {"allowFanout":..,"appVersion":"0.34.0","code":..,"platform":..,"role":..,"sigRev":1,"wireRev":2}
Value join_payload(const JoinPayload& j);
// "join" with the code and role in the envelope and in the payload.
Envelope join_envelope(std::string code, SignalRole role, bool allow_fanout);
// "bye" with the payload {"message":""}.
Envelope bye_envelope(std::string code, std::optional<SignalRole> role);
// "candidate" with the payload {"candidate":text}.
Envelope candidate_envelope(std::string code, std::optional<SignalRole> role, std::string candidate);
// "auth": empty code, no role, payload {"token":token}. The text carries the bearer token: it
// goes on the outgoing queue and nowhere else (never into a log line).
Envelope auth_envelope(std::string token);
// "tagSub": empty code, no role, no payload; written as {"type":"tagSub","code":""}.
Envelope tag_sub_envelope();

}  // namespace vorna::signal
