#pragma once
// The process-wide web-seed mirror that catalog pages and deltas look file names up in.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::catalog {

// The mirror's URL for a file name, or an empty text when it has none.
using WebSeedMirror = std::function<std::string(std::string_view name)>;

// The installed mirror. The process has one, which the free functions use; a test may make its
// own.
class WebSeedContext {
 public:
  static WebSeedContext& process();
  void install(std::shared_ptr<const WebSeedMirror> mirror);
  std::vector<std::string> urls(std::span<const std::string> names) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const WebSeedMirror> mirror_;
};

// Installs the mirror (null removes it).
void install_web_seed_mirror(std::shared_ptr<const WebSeedMirror> mirror);

// One text per name, in order, while a mirror is installed; an empty list otherwise.
std::vector<std::string> web_seed_urls(std::span<const std::string> names);

}  // namespace vorna::catalog
