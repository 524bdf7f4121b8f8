/*
 * Converts signalling envelopes between JSON text and the Envelope struct, and builds the
 * envelopes this side sends. parse_envelope looks at the kind of the outermost value and hands
 * over to the object or the array form; both fill the Envelope through read_member, so a member
 * follows the same rules in either. Reading works straight off one Reader, whose position advances
 * with every call, so the order of calls is the order of the text. write_envelope produces only
 * the object form.
 */
#include <vorna/signal/message.hpp>

#include <array>

#include <vorna/core/json.hpp>

#include "value_text.hpp"

namespace vorna::signal {

namespace {

using core::json::Reader;
using core::json::Type;

// Indexed by the numeric value of MessageType, and message_type_from_name casts an index back, so
// the order must be that of the enum. Raising kMessageTypeCount without adding a name still
// compiles and leaves an empty entry at the end.
constexpr std::array<std::string_view, kMessageTypeCount> kTypeNames = {
    "join",      "peerJoined", "offer",  "answer", "candidate", "fingerprint",
    "bye",       "error",      "relayData", "assign", "turn",   "limits",
    "stats",     "sasCommit",  "tagSub", "tagEvent", "auth",
};

Error invalid_type(Reader& r, size_t at, Type found, std::string_view expected) {
  return r.error_at(at,
                    "invalid type: " + std::string(core::json::type_name(found)) + ", expected " + std::string(expected));
}

// A name given as a string, or as an object with one member of that name whose value is null.
// `lookup` maps a name to its value; `what` names the kind for error texts. With
// `null_is_none`, a null reads as nothing.
template <class T, class Lookup>
Result<std::optional<T>> read_name(Reader& r, Lookup lookup, std::string_view what, bool null_is_none) {
  auto t = r.peek();
  if (!t) return fail(std::move(t).error());
  // Noted before anything is consumed, so that later errors can point at the start of the value.
  size_t at = r.value_offset();
  if (*t == Type::Null && null_is_none) {
    r.take_null();
    return std::optional<T>{};
  }
  if (*t == Type::String) {
    auto s = r.read_string();
    if (!s) return fail(std::move(s).error());
    auto v = lookup(*s);
    if (!v) return fail(r.error_at(at, "unknown " + std::string(what)));
    return std::optional<T>{*v};
  }
  if (*t == Type::Object) {
    if (auto b = r.begin_object(); !b) return fail(std::move(b).error());
    bool first = true;
    auto more = r.object_more(first);
    if (!more) return fail(std::move(more).error());
    // Accepted are "offer" and {"offer":null}. Refused are {}, here; {"offer":1}, by the null
    // check below; and an object with a second member, by the last object_more.
    if (!*more) return fail(r.error_at(at, "expected a " + std::string(what) + ", found an empty object"));
    // Taken now because reading on moves the reader past this key.
    size_t key_at = r.key_offset();
    auto v = lookup(r.key());
    if (!v) return fail(r.error_at(key_at, "unknown " + std::string(what)));
    auto vt = r.peek();
    if (!vt) return fail(std::move(vt).error());
    if (*vt != Type::Null) return fail(invalid_type(r, r.value_offset(), *vt, "null"));
    r.take_null();
    // This call also has to consume the closing brace; without it the caller would go on reading
    // from inside the object.
    more = r.object_more(first);
    if (!more) return fail(std::move(more).error());
    if (*more) return fail(r.error_at(r.key_offset(), "expected a " + std::string(what) + " as an object with one member"));
    return std::optional<T>{*v};
  }
  return fail(invalid_type(r, at, *t, "a " + std::string(what)));
}

Result<MessageType> read_type(Reader& r) {
  auto v = read_name<MessageType>(r, message_type_from_name, "message type", false);
  if (!v) return fail(std::move(v).error());
  // The inner optional holds a value here: with null_is_none false, each successful path of
  // read_name returns one.
  return **v;
}

// A null role is the same as no role at all, which lets the array form skip the role and still
// give a payload.
Result<std::optional<SignalRole>> read_role(Reader& r) {
  return read_name<SignalRole>(r, role_from_name, "role", true);
}

// A null payload gives the same Envelope as a missing one, so the difference does not survive
// parsing.
Result<std::optional<Value>> read_payload(Reader& r) {
  if (r.take_null()) return std::optional<Value>{};
  auto v = detail::read_value(r, 2);
  if (!v) return fail(std::move(v).error());
  return std::optional<Value>{std::move(*v)};
}

// The index is used in three ways: as the case in read_member, as the bit in read_object_form and
// as the position in the array form. The two required members must stay first, because the checks
// for missing members look at the first two only.
constexpr std::array<std::string_view, 4> kMembers = {"type", "code", "role", "payload"};

// Reads member i (0 type, 1 code, 2 role, 3 payload) into e.
Result<void> read_member(Reader& r, size_t i, Envelope& e) {
  switch (i) {
    case 0: {
      auto t = read_type(r);
      if (!t) return fail(std::move(t).error());
      e.type = *t;
      return {};
    }
    case 1: {
      auto s = r.read_string();
      if (!s) return fail(std::move(s).error());
      e.code = std::move(*s);
      return {};
    }
    case 2: {
      auto role = read_role(r);
      if (!role) return fail(std::move(role).error());
      e.role = *role;
      return {};
    }
    // Takes index 3. Both callers make sure that i is below kMembers.size(), so nothing else
    // arrives here.
    default: {
      auto p = read_payload(r);
      if (!p) return fail(std::move(p).error());
      e.payload = std::move(*p);
      return {};
    }
  }
}

Result<Envelope> read_object_form(Reader& r) {
  Envelope e;
  if (auto b = r.begin_object(); !b) return fail(std::move(b).error());
  unsigned seen = 0;
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    size_t i = 0;
    while (i < kMembers.size() && kMembers[i] != r.key()) ++i;
    if (i == kMembers.size()) {
      // An unknown member is ignored, but its value must still be read to bring the reader to the
      // next key, and a malformed one fails the whole envelope.
      auto skipped = detail::read_value(r, 2);
      if (!skipped) return fail(std::move(skipped).error());
      continue;
    }
    // One bit per member. After type and role, seen is 1 | 4 = 5; a second role tests 5 >> 2 & 1,
    // which is 1, and is refused instead of replacing the first.
    if (seen >> i & 1u)
      return fail(r.error_at(r.key_offset(), "duplicate field `" + std::string(kMembers[i]) + "`"));
    seen |= 1u << i;
    if (auto m = read_member(r, i, e); !m) return fail(std::move(m).error());
  }
  // Only type and code are required. The error points at the closing brace, since a missing member
  // has no position of its own.
  for (size_t i = 0; i < 2; ++i) {
    if (!(seen >> i & 1u))
      return fail(r.error_at(r.close_offset(), "missing field `" + std::string(kMembers[i]) + "`"));
  }
  return e;
}

// The position in the array decides the member, as in ["offer", "abc", null, {}], where the third
// place holds an absent role and the fourth the payload.
Result<Envelope> read_array_form(Reader& r) {
  Envelope e;
  if (auto b = r.begin_array(); !b) return fail(std::move(b).error());
  size_t n = 0;
  bool first = true;
  for (;;) {
    auto more = r.array_more(first);
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    // Must come before read_member, whose default case would take a fifth element as another
    // payload and overwrite the first.
    if (n == kMembers.size())
      return fail(r.error_at(r.value_offset(), "invalid length: more than 4 elements, expected an envelope of 2 to 4 elements"));
    if (auto m = read_member(r, n, e); !m) return fail(std::move(m).error());
    ++n;
  }
  if (n < 2)
    return fail(r.error_at(r.close_offset(), "invalid length " + std::to_string(n) +
                                                 ", expected an envelope of 2 to 4 elements"));
  return e;
}

}  // namespace

// A value outside the table gives "join" rather than reading past its end.
std::string_view message_type_name(MessageType t) {
  auto i = static_cast<size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("join");
}

std::optional<MessageType> message_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<MessageType>(i);
  }
  return std::nullopt;
}

std::string_view role_name(SignalRole r) { return r == SignalRole::Receiver ? "receiver" : "sender"; }

std::optional<SignalRole> role_from_name(std::string_view name) {
  if (name == "sender") return SignalRole::Sender;
  if (name == "receiver") return SignalRole::Receiver;
  return std::nullopt;
}

std::string write_envelope(const Envelope& e) {
  core::json::Writer w;
  w.begin_object();
  // Type and code are written unconditionally because read_object_form refuses an envelope that
  // lacks either; role and payload are left out when unset.
  w.key("type").string(message_type_name(e.type));
  w.key("code").string(e.code);
  if (e.role) w.key("role").string(role_name(*e.role));
  if (e.payload) {
    w.key("payload");
    detail::write_value(w, *e.payload);
  }
  w.end_object();
  return w.take();
}

Result<Envelope> parse_envelope(std::string_view text) {
  Reader r(text);
  auto t = r.peek();
  if (!t) return fail(std::move(t).error());
  Result<Envelope> e;
  if (*t == Type::Object) e = read_object_form(r);
  else if (*t == Type::Array) e = read_array_form(r);
  else {
    // Judge the kind only of a well-formed value.
    size_t at = r.value_offset();
    if (auto v = detail::read_value(r, 1); !v) return fail(std::move(v).error());
    return fail(invalid_type(r, at, *t, "an envelope object or array"));
  }
  if (!e) return e;
  // Checked only once an envelope has been read, so an error inside it is the one reported.
  if (auto f = r.finish(); !f) return fail(std::move(f).error());
  return e;
}

std::string write_value(const Value& v) {
  core::json::Writer w;
  detail::write_value(w, v);
  return w.take();
}

// --- Outgoing payloads -----------------------------------------------------------------------

Value join_payload(const JoinPayload& j) {
  Value o = Value::object();
  o["allowFanout"] = j.allow_fanout;
  o["appVersion"] = std::string(kAppVersion);
  o["code"] = j.code;
  o["platform"] = std::string(platform_name());
  o["role"] = std::string(role_name(j.role));
  o["sigRev"] = kSigRev;
  o["wireRev"] = kJoinWireRev;
  return o;
}

Envelope join_envelope(std::string code, SignalRole role, bool allow_fanout) {
  // The payload takes its own copy of code and has to be built first: the next line moves code
  // away.
  Value payload = join_payload(JoinPayload{code, role, allow_fanout});
  return Envelope{MessageType::Join, std::move(code), role, std::move(payload)};
}

Envelope bye_envelope(std::string code, std::optional<SignalRole> role) {
  Value payload = Value::object();
  payload["message"] = "";
  return Envelope{MessageType::Bye, std::move(code), role, std::move(payload)};
}

Envelope candidate_envelope(std::string code, std::optional<SignalRole> role, std::string candidate) {
  Value payload = Value::object();
  payload["candidate"] = std::move(candidate);
  return Envelope{MessageType::Candidate, std::move(code), role, std::move(payload)};
}

// Carries the token in the payload only; it belongs to no role, so write_envelope leaves that
// member out.
Envelope auth_envelope(std::string token) {
  Value payload = Value::object();
  payload["token"] = std::move(token);
  return Envelope{MessageType::Auth, std::string(), std::nullopt, std::move(payload)};
}

Envelope tag_sub_envelope() { return Envelope{MessageType::TagSub, std::string(), std::nullopt, std::nullopt}; }

}  // namespace vorna::signal
