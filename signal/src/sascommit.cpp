/*
 * Writes and reads the payload that carries a 32-byte commitment as base64, with an optional phase
 * and epoch beside it. The writer leaves out an empty phase and a zero epoch, and the reader
 * starts from those same values, so an announcement with a phase survives the round trip.
 */
#include <vorna/signal/sascommit.hpp>

#include <algorithm>

#include <vorna/core/control.hpp>

#include "record_read.hpp"

namespace vorna::signal {

Value sas_commit_payload(std::span<const uint8_t, 32> commit, const std::optional<PhaseAnnouncement>& announcement) {
  Value o = Value::object();
  o["commit"] = base64_encode(commit);
  if (announcement && !announcement->phase.empty()) o["phase"] = announcement->phase;
  if (announcement && announcement->epoch != 0) o["epoch"] = announcement->epoch;
  return o;
}

Envelope sas_commit_envelope(std::string code, std::optional<SignalRole> role, std::span<const uint8_t, 32> commit,
                             const std::optional<PhaseAnnouncement>& announcement) {
  return Envelope{MessageType::SasCommit, std::move(code), role, sas_commit_payload(commit, announcement)};
}

Result<SasCommit> parse_sas_commit(const Value& payload) {
  static constexpr std::string_view kKeys[] = {"commit", "phase", "epoch"};
  std::string commit_text, phase;
  uint64_t epoch = 0;
  auto r = detail::read_record(payload, kKeys, 1, [&](size_t i, const Value& v) -> Result<void> {
    switch (i) {
      case 0: VORNA_SIG_FIELD(commit_text, detail::get_string(kKeys[i], v)); break;
      case 1: VORNA_SIG_FIELD(phase, detail::get_string(kKeys[i], v)); break;
      // This bound makes the later cast to uint32_t lossless: 4294967295 passes, 4294967296 is an
      // error.
      case 2: VORNA_SIG_FIELD(epoch, detail::get_unsigned(kKeys[i], v, UINT32_MAX, "an unsigned 32-bit integer")); break;
    }
    return {};
  });
  if (!r) return fail(std::move(r).error());
  auto bytes = base64_decode(commit_text);
  if (!bytes) return fail(detail::member_error("commit", bytes.error().text));
  // The copy below takes its length from the decoded bytes, so the length has to be settled first.
  if (bytes->size() != 32)
    return fail(detail::member_error("commit", "expected 32 bytes, found " + std::to_string(bytes->size())));
  SasCommit c;
  std::copy(bytes->begin(), bytes->end(), c.commit.begin());
  // The phase alone decides whether there is an announcement. An epoch that came without one is
  // range-checked above and then dropped.
  if (!phase.empty()) c.announcement = PhaseAnnouncement{std::move(phase), static_cast<uint32_t>(epoch)};
  return c;
}

}  // namespace vorna::signal
