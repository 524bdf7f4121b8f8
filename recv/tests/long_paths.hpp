#pragma once
// Catalog files of long paths, for the tests of what a catalog costs the receiver.
#include <algorithm>
#include <cstdint>
#include <string>

#include "vorna/core/manifest.hpp"

namespace vorna::recv {

// File `i` of a catalog whose paths have `path_bytes` bytes: folders of 200-byte names, then
// the file's own name.
inline core::FileManifest long_path_entry(uint64_t i, size_t path_bytes) {
  core::FileManifest m;
  m.name = "n" + std::to_string(i) + ".txt";
  std::string rel;
  while (rel.size() + m.name.size() + 201 <= path_bytes) rel += std::string(200, char('a' + rel.size() % 26)) + "/";
  rel += std::string(path_bytes - std::min(path_bytes, rel.size() + m.name.size() + 1), 'p');
  m.rel_path = (rel.empty() || rel.back() == '/' ? rel : rel + "/") + m.name;
  m.size = 1;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  m.root_hash[0] = 1;
  return m;
}

}  // namespace vorna::recv
