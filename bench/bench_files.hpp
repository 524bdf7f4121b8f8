#pragma once
// File helpers the benchmarks share.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace vorna::bench {

// Whether two files hold the same bytes.
inline bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount()) return false;
    if (x.gcount() == 0) return true;
    if (!std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
}

}  // namespace vorna::bench
