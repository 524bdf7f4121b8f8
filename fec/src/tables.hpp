#pragma once
#include <cstddef>
#include <cstdint>

namespace vorna::fec::detail {

struct SystematicRow {
  uint16_t k_prime, j, s, h, w;
};

// V0..V3 of the pseudo-random generator.
extern const uint32_t kRandTables[4][256];
// Cumulative degree distribution f[0..30] over 2^20.
extern const uint32_t kDegreeTable[31];
// Rows in increasing K'; the last is K' = 526.
inline constexpr size_t kSystematicRowCount = 76;
extern const SystematicRow kSystematicRows[kSystematicRowCount];

}  // namespace vorna::fec::detail
