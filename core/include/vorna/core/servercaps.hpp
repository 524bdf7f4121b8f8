#pragma once
// The capability words that the signaling server named as disabled in its last limits message.
#include <mutex>
#include <string>
#include <vector>

namespace vorna::core {

// The words of the last limits message. The process has one, which the free functions use; a
// test may make its own. Its lock is a leaf: nothing else is locked while it is held.
class ServerCapsContext {
 public:
  static ServerCapsContext& process();
  std::vector<std::string> disabled() const;
  void set_disabled(std::vector<std::string> words);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> words_;
};

// A copy of the words, empty until a limits message arrived. Never fails.
std::vector<std::string> server_disabled_caps();

// Replaces the words; called by the signaling client for each limits message.
void set_server_disabled_caps(std::vector<std::string> words);

}  // namespace vorna::core
