#pragma once
// Gaussian elimination over GF(256) that records its row operations, so a plan made once for a
// matrix can be replayed on any data with the same rows.
#include <cstdint>
#include <optional>
#include <vector>

namespace vorna::fec::detail {

struct RowOp {
  enum Kind : uint8_t { kMulAdd, kCopyScaled, kScale };
  Kind kind;
  uint8_t coef;
  uint16_t dst;
  uint16_t src;
};

struct Plan {
  uint32_t rows = 0;
  uint32_t cols = 0;
  std::vector<RowOp> ops;
  std::vector<uint16_t> row_of_col;  // after the ops, column c's value is in this row
};

// Dense row-major rows x cols matrix.
struct Matrix {
  uint32_t rows = 0, cols = 0;
  std::vector<uint8_t> a;
  Matrix(uint32_t r, uint32_t c) : rows(r), cols(c), a(size_t(r) * c, 0) {}
  uint8_t* row(uint32_t r) { return a.data() + size_t(r) * cols; }
  uint8_t& at(uint32_t r, uint32_t c) { return a[size_t(r) * cols + c]; }
};

// zero_rows[r]: the data of row r is known to be zero, so operations on it can be left out.
// Empty when the matrix does not have full column rank.
std::optional<Plan> make_plan(Matrix m, const std::vector<bool>& zero_rows);

// Runs the plan on data (plan.rows symbols of size bytes each).
void run_plan(const Plan& plan, uint8_t* data, size_t size);

}  // namespace vorna::fec::detail
