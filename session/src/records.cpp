#include "vorna/session/records.hpp"

#include <array>

namespace vorna::session {

namespace {

struct PhaseNames {
  std::string_view short_name;
  std::string_view diagnostic;
};

constexpr std::array<PhaseNames, kPhaseCount> kPhaseNames{{
    {"ice", "UDP/ICE"},
    {"https", "HTTPS direct"},
    {"https-relay", "the HTTPS rendezvous relay"},
    {"relay", "the WS relay"},
}};

}  // namespace

std::string_view phase_short_name(Phase phase) { return kPhaseNames[static_cast<size_t>(phase)].short_name; }

std::string_view phase_diagnostic_name(Phase phase) { return kPhaseNames[static_cast<size_t>(phase)].diagnostic; }

std::optional<Phase> phase_from_short_name(std::string_view name) {
  for (size_t i = 0; i < kPhaseCount; ++i)
    if (kPhaseNames[i].short_name == name) return static_cast<Phase>(i);
  return std::nullopt;
}

std::optional<Phase> phase_from_code(uint8_t code) {
  if (code >= kPhaseCount) return std::nullopt;
  return static_cast<Phase>(code);
}

Phase start_phase_for(const LastPathHint& hint) {
  if (is_quic_transport(hint.transport)) return hint.relayed ? Phase::Relay : Phase::Ice;
  return hint.relayed ? Phase::HttpsRelay : Phase::Https;
}

std::vector<TurnServer> turn_servers_for_attempt(const SessionOptions& options) {
  if (options.turn_source) return options.turn_source();
  return options.turn_servers;
}

}  // namespace vorna::session
