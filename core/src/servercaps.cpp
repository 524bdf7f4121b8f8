#include <vorna/core/servercaps.hpp>

#include <mutex>

namespace vorna::core {

namespace {
std::mutex g_caps_mu;
std::vector<std::string>& caps() {
  static std::vector<std::string> words;
  return words;
}
}  // namespace

std::vector<std::string> server_disabled_caps() {
  std::lock_guard lock(g_caps_mu);
  return caps();
}

void set_server_disabled_caps(std::vector<std::string> words) {
  std::lock_guard lock(g_caps_mu);
  caps() = std::move(words);
}

}  // namespace vorna::core
