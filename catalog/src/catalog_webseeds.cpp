/*
 * Keeps one process-wide, replaceable callable that turns names into URLs; shared locking lets
 * lookups run side by side, while installing a replacement waits for them.
 */
#include "vorna/catalog/catalog_webseeds.hpp"

#include <mutex>
#include <shared_mutex>

namespace vorna::catalog {

WebSeedContext& WebSeedContext::process() {
  static WebSeedContext c;
  return c;
}

void WebSeedContext::install(std::shared_ptr<const WebSeedMirror> mirror) {
  std::unique_lock lk(mu_);
  mirror_ = std::move(mirror);
}

std::vector<std::string> WebSeedContext::urls(std::span<const std::string> names) const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  // Without a usable mirror the result is empty whatever was asked, so its length need not equal
  // that of names.
  if (!mirror_ || !*mirror_) return out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back((*mirror_)(n));
  return out;
}

void install_web_seed_mirror(std::shared_ptr<const WebSeedMirror> mirror) {
  WebSeedContext::process().install(std::move(mirror));
}

std::vector<std::string> web_seed_urls(std::span<const std::string> names) {
  return WebSeedContext::process().urls(names);
}

}  // namespace vorna::catalog
