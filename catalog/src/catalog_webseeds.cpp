#include "vorna/catalog/catalog_webseeds.hpp"

#include <mutex>
#include <shared_mutex>

namespace vorna::catalog {

namespace {

std::shared_mutex g_mirror_m;
std::shared_ptr<const WebSeedMirror> g_mirror;

}  // namespace

void install_web_seed_mirror(std::shared_ptr<const WebSeedMirror> mirror) {
  std::unique_lock lk(g_mirror_m);
  g_mirror = std::move(mirror);
}

std::vector<std::string> web_seed_urls(std::span<const std::string> names) {
  std::shared_lock lk(g_mirror_m);
  std::vector<std::string> out;
  if (!g_mirror || !*g_mirror) return out;
  out.reserve(names.size());
  for (auto& n : names) out.push_back((*g_mirror)(n));
  return out;
}

}  // namespace vorna::catalog
