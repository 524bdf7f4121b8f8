/*
 * Maps files to seed URLs through a fixed table keyed by relative path, or by name when that path
 * is empty.
 */
#include "vorna/catalog/seed_mirror.hpp"

namespace vorna::catalog {

std::string seed_mirror_key(const core::FileManifest& m) { return m.rel_path.empty() ? m.name : m.rel_path; }

// No entries means a null pointer, not an empty mirror.
std::shared_ptr<const SessionSeedMirror> SessionSeedMirror::make(std::map<std::string, std::string> by_key) {
  if (by_key.empty()) return nullptr;
  return std::shared_ptr<const SessionSeedMirror>(new SessionSeedMirror(std::move(by_key)));
}

std::string SessionSeedMirror::url_for(const core::FileManifest& m) const {
  auto it = by_key_.find(seed_mirror_key(m));
  return it == by_key_.end() ? std::string() : it->second;
}

// Unknown files keep an empty string, so out[i] belongs to files[i].
std::vector<std::string> SessionSeedMirror::urls(std::span<const core::FileManifest> files) const {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(url_for(f));
  return out;
}

}  // namespace vorna::catalog
