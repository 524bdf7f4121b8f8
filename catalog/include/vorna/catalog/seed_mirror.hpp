#pragma once
// The web-seed mirror of one send session: a URL per offered file (a presigned GET of its copy
// in the session's storage), keyed by the file's relative path (a lone file by its name), so
// two files of the same name in different folders keep their own copies. The session holds it
// and hands it to its catalog writers; another session never sees its URLs.
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vorna/core/manifest.hpp"

namespace vorna::catalog {

// The key of a file in a mirror: its relative path, or its name when it has none.
std::string seed_mirror_key(const core::FileManifest& m);

class SessionSeedMirror {
 public:
  // Null for an empty map: no mirror, and no "webSeeds" in the catalog.
  static std::shared_ptr<const SessionSeedMirror> make(std::map<std::string, std::string> by_key);

  // The file's URL, or an empty text when the mirror has none for it.
  std::string url_for(const core::FileManifest& m) const;
  // One text per file, in order.
  std::vector<std::string> urls(std::span<const core::FileManifest> files) const;
  size_t size() const { return by_key_.size(); }

 private:
  explicit SessionSeedMirror(std::map<std::string, std::string> m) : by_key_(std::move(m)) {}
  std::map<std::string, std::string> by_key_;
};
using SessionSeedMirrorPtr = std::shared_ptr<const SessionSeedMirror>;

}  // namespace vorna::catalog
