#pragma once
// The status bar's connection indicators as plain data: the network kind of the connection,
// its post-quantum state, whether the account summary has room, and the Vizezaradare rates
// with the link count.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/frame.hpp"
#include "vorna/app/theme.hpp"

namespace vorna::app {

struct IndicatorLook {
  std::optional<Rgba> dot;       // none: no dot
  std::string label;
  bool weak = false;             // the label in weak text
  std::optional<Rgba> text;      // the label in this colour
  std::string extra;             // a further weak label ("IPv6")
  std::string tip;               // the indicator's own hover text, when it has one
  bool operator==(const IndicatorLook&) const = default;
};

struct NetKindInputs {
  uint8_t phase = 0;
  bool lan = false, relayed = false;
  uint8_t transport = 0;  // 0 negotiating, 1 QUIC, other HTTPS
  bool ipv6 = false;
  bool cloud_in_front = false;
  std::optional<std::string> cloud_protocol;
};
NetKindInputs net_kind_inputs(const AppState& app, const StatusBarInputs& in);
IndicatorLook net_kind_look(const NetKindInputs& in);

enum class PqKind : uint8_t { NoSession, NoGroup, Group };
struct PqState {
  PqKind kind = PqKind::NoSession;
  uint16_t group = 0;
  bool operator==(const PqState&) const = default;
};
// A one-to-many send summarised over its receivers: none gives no session; one without a
// group gives no group; one with a group outside the post-quantum set gives that group;
// otherwise the first receiver's group.
PqState pq_state_of_receivers(const std::vector<KxPair>& receivers);
// From the inputs alone: the status bar copied them under one lock.
PqState pq_state_of(const StatusBarInputs& in);
// `env_pq` is the VORNA_PQ override when it is set.
IndicatorLook pq_look(const PqState& state, settings::SecurityLevel level, settings::PqPolicy setting,
                      std::optional<settings::PqPolicy> env_pq);
// The process's override, from the session policy.
std::optional<settings::PqPolicy> pq_env_override();

// The account summary is drawn when more than 40 points remain after keeping 240 free.
inline constexpr float kAccountKeepFree = 240;
inline bool account_indicator_fits(float width_left) { return width_left - kAccountKeepFree > 40; }
// The summary text, none while the account status is not known.
std::optional<std::string> account_summary(const AppState& app);

struct VizezaradareLook {
  std::string down, up;
  uint32_t links = 1;  // at least one
  bool operator==(const VizezaradareLook&) const = default;
};
VizezaradareLook vizezaradare_look(const StatusBarInputs& in);

}  // namespace vorna::app
