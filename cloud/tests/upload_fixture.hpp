#pragma once
// Local files for uploads, a fresh configuration root (so the uploads journal is the test's
// own), and what the server stored.
#include <fstream>
#include <random>

#include "fixture.hpp"
#include "vorna/cloud/upload.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::cloud::test {

using testsupport::ScopedEnv;

// Pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen();
    for (size_t j = 0; j < 8 && i + j < n; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) { return testsupport::read_text(p); }

// The part checksum text of bytes, computed here (16 MiB parts).
inline std::string partsum_of(const std::string& bytes, uint64_t part = 16777216) {
  core::PartsumHasher h(part);
  h.update(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return core::partsum_to_text(h.finish());
}

struct ConfigRoot {
  TempDir dir;
  ScopedEnv env{"VORNA_CONFIG_ROOT", dir.path().string()};
};

}  // namespace vorna::cloud::test
