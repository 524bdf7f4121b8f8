#pragma once
// The capability words that the signaling server named as disabled in its last limits message.
#include <string>
#include <vector>

namespace vorna::core {

// A copy of the words, empty until a limits message arrived. Never fails.
std::vector<std::string> server_disabled_caps();

// Replaces the words; called by the signaling client for each limits message.
void set_server_disabled_caps(std::vector<std::string> words);

}  // namespace vorna::core
