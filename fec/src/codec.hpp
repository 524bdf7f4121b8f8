#pragma once
// RFC 6330 building blocks shared by the encoder, the decoder and their tests.
#include <cstdint>
#include <memory>
#include <vector>

#include "solver.hpp"
#include "vorna/fec/raptorq.hpp"

namespace vorna::fec::detail {

uint32_t rand_u32(uint32_t y, uint32_t i, uint32_t m);
uint32_t degree(uint32_t v, uint32_t w);

struct Tuple {
  uint32_t d, a, b, d1, a1, b1;
};
Tuple tuple(const BlockParams& p, uint32_t isi);
// The intermediate symbols that make up encoding symbol `isi`.
void tuple_columns(const BlockParams& p, uint32_t isi, std::vector<uint16_t>& out);

// The S + H constraint rows followed by one row per ISI.
Matrix constraint_matrix(const BlockParams& p, const std::vector<uint32_t>& isis);

// The plan that turns the S + H zero rows and the K' source rows (ISI 0..K'-1) into the
// intermediate symbols; made once per K'.
std::shared_ptr<const Plan> encoding_plan(const BlockParams& p);

}  // namespace vorna::fec::detail
