/*
 * Turns signalling payloads into typed records, either whole or not at all. Each parser gives
 * read_record its list of keys and requires all of them, so {"room":"x"} and ["x"] read the same
 * and a missing member is an error. Records with a single string share one_string; relay data then
 * also decodes its string from base64.
 */
#include <vorna/signal/records.hpp>

#include <vorna/core/control.hpp>

#include "record_read.hpp"

namespace vorna::signal {

namespace {

// A record of one required string member.
Result<std::string> one_string(const Value& payload, const std::string_view (&keys)[1]) {
  // The parameter type fixes the list at one key, so in array form both [] and ["a","b"] fail on
  // their length, while an object may carry further keys.
  std::string out;
  auto r = detail::read_record(payload, keys, 1, [&](size_t, const Value& v) -> Result<void> {
    VORNA_SIG_FIELD(out, detail::get_string(keys[0], v));
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return out;
}

}  // namespace

Result<Candidate> parse_candidate(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"candidate"};
  auto s = one_string(payload, kKeys);
  if (!s) return fail(std::move(s).error());
  return Candidate{std::move(*s)};
}

Result<Fingerprint> parse_fingerprint(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"fingerprint"};
  auto s = one_string(payload, kKeys);
  if (!s) return fail(std::move(s).error());
  return Fingerprint{std::move(*s)};
}

Result<RelayData> parse_relay_data(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"data"};
  auto s = one_string(payload, kKeys);
  if (!s) return fail(std::move(s).error());
  auto bytes = base64_decode(*s);
  // The decoder's error doesn't know the member, so its text is wrapped again to name `data`.
  if (!bytes) return fail(detail::member_error("data", bytes.error().text));
  return RelayData{std::move(*bytes)};
}

Result<Assign> parse_assign(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"room"};
  auto s = one_string(payload, kKeys);
  if (!s) return fail(std::move(s).error());
  return Assign{std::move(*s)};
}

Result<TurnConfig> parse_turn_config(const Value& payload) {
  // This order is also the array form's order and the source of the case numbers below; change
  // them together.
  static constexpr std::string_view kKeys[] = {"urls", "username", "credential"};
  TurnConfig t;
  auto r = detail::read_record(payload, kKeys, 3, [&](size_t i, const Value& v) -> Result<void> {
    switch (i) {
      case 0: VORNA_SIG_FIELD(t.urls, detail::get_string_array(kKeys[i], v)); break;
      case 1: VORNA_SIG_FIELD(t.username, detail::get_string(kKeys[i], v)); break;
      case 2: VORNA_SIG_FIELD(t.credential, detail::get_string(kKeys[i], v)); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  return t;
}

}  // namespace vorna::signal
