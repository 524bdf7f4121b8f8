#pragma once
// The SAS commitment message: this side's 32-byte commitment to its ephemeral SAS key, with an
// optional announcement of the transport phase it is about to attempt.
//
// Written payload (keys in byte order): "commit" (44 characters of padded base64, always),
// "epoch" (only when not 0), "phase" (only when not empty).
// Read payload: "commit" required and decoding to exactly 32 bytes, "phase" default empty,
// "epoch" unsigned 32-bit default 0; object or array form (see records.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <vorna/base/result.hpp>
#include <vorna/signal/message.hpp>

namespace vorna::signal {

// The phase a side is about to attempt ("ice", "https", "https-relay", "relay") and the number
// of the attempt within its walk of the phase ladder, counted from 1.
struct PhaseAnnouncement {
  std::string phase;
  uint32_t epoch = 0;
  bool operator==(const PhaseAnnouncement&) const = default;
};

// A received commitment. The announcement is present exactly when "phase" was not empty.
struct SasCommit {
  std::array<uint8_t, 32> commit{};
  std::optional<PhaseAnnouncement> announcement;
  bool operator==(const SasCommit&) const = default;
};

Value sas_commit_payload(std::span<const uint8_t, 32> commit,
                         const std::optional<PhaseAnnouncement>& announcement);
// "sasCommit" envelope with the session's code and role.
Envelope sas_commit_envelope(std::string code, std::optional<SignalRole> role,
                             std::span<const uint8_t, 32> commit,
                             const std::optional<PhaseAnnouncement>& announcement);

Result<SasCommit> parse_sas_commit(const Value& payload);

}  // namespace vorna::signal
