/*
 * Holds one process-wide list of capability words that are switched off. Setting it replaces the
 * whole list, and reading returns a copy made under the mutex, so a later change does not affect a
 * list already handed out.
 */
#include <vorna/core/servercaps.hpp>

#include <mutex>

namespace vorna::core {

ServerCapsContext& ServerCapsContext::process() {
  static ServerCapsContext c;
  return c;
}

std::vector<std::string> ServerCapsContext::disabled() const {
  std::lock_guard lock(mu_);
  return words_;
}

void ServerCapsContext::set_disabled(std::vector<std::string> words) {
  std::lock_guard lock(mu_);
  words_ = std::move(words);
}

std::vector<std::string> server_disabled_caps() { return ServerCapsContext::process().disabled(); }

void set_server_disabled_caps(std::vector<std::string> words) {
  ServerCapsContext::process().set_disabled(std::move(words));
}

}  // namespace vorna::core
