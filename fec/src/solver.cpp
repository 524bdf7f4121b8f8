/*
 * Turns a matrix into a list of row operations by sparse-first elimination, and replays that list
 * on symbol data. make_plan works on matrix coefficients and never sees the data; run_plan needs
 * only the recorded list. Forward elimination picks one pivot per column, back substitution then
 * clears the remaining entries, and row_of_col tells where each column's value ends up. The data
 * given to run_plan must have the row order of the matrix, with zeros in the rows that were
 * declared zero.
 */
#include "solver.hpp"

#include <cstring>
#include <limits>

#include "gf256.hpp"

namespace vorna::fec::detail {

std::optional<Plan> make_plan(Matrix m, const std::vector<bool>& zero_rows) {
  const uint32_t rows = m.rows, cols = m.cols;
  // Fewer rows than columns cannot reach full column rank, and the operations store row numbers in
  // 16 bits.
  if (rows < cols || rows > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  Plan plan;
  plan.rows = rows;
  plan.cols = cols;
  plan.row_of_col.assign(cols, 0);

  std::vector<uint8_t> zero(rows, 0);
  for (uint32_t r = 0; r < rows && r < zero_rows.size(); ++r) zero[r] = zero_rows[r];
  std::vector<uint8_t> col_done(cols, 0), active(rows, 1);
  std::vector<uint32_t> weight(rows, 0), col_count(cols, 0), seen(rows, 0);
  // Rows holding each column (may also name rows that since lost it, or twice).
  std::vector<std::vector<uint32_t>> col_rows(cols);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* pr = m.row(r);
    for (uint32_t c = 0; c < cols; ++c)
      if (pr[c]) ++weight[r], ++col_count[c], col_rows[c].push_back(r);
  }
  std::vector<uint32_t> act(rows);  // rows not yet chosen as pivots
  std::vector<uint32_t> pos(rows);  // index of each row in act
  for (uint32_t r = 0; r < rows; ++r) act[r] = r, pos[r] = r;

  struct Entry {
    uint16_t col;
    uint8_t v;
  };
  std::vector<uint32_t> pivot_row(cols);
  std::vector<std::vector<Entry>> pivot_rest(cols);
  std::vector<uint16_t> nz, step_col(cols);

  // Records an operation on the data only; the caller updates the matrix. A zero source adds
  // nothing, and a zero target can be overwritten by a copy, after which it counts as nonzero.
  auto mul_add = [&](uint32_t dst, uint32_t src, uint8_t coef) {
    if (zero[src]) return;
    if (zero[dst]) {
      plan.ops.push_back({RowOp::kCopyScaled, coef, uint16_t(dst), uint16_t(src)});
      zero[dst] = 0;
    } else {
      plan.ops.push_back({RowOp::kMulAdd, coef, uint16_t(dst), uint16_t(src)});
    }
  };

  for (uint32_t step = 0; step < cols; ++step) {
    // The active row with the fewest entries left picks the column.
    uint32_t best = rows, best_w = std::numeric_limits<uint32_t>::max();
    for (uint32_t r : act)
      if (weight[r] > 0 && weight[r] < best_w) {
        best = r, best_w = weight[r];
        if (best_w == 1) break;
      }
    if (best == rows) return std::nullopt;
    const uint32_t r = best;
    uint8_t* pr = m.row(r);
    nz.clear();
    uint32_t c = cols, c_count = std::numeric_limits<uint32_t>::max();
    for (uint32_t j = 0; j < cols; ++j) {
      if (!pr[j] || col_done[j]) continue;
      nz.push_back(uint16_t(j));
      // Among the row's columns, take the one held by the fewest active rows, which leaves the
      // fewest rows to eliminate.
      if (col_count[j] < c_count) c = j, c_count = col_count[j];
    }
    // Unit pivot.
    const uint8_t inv = gf_div(1, pr[c]);
    if (inv != 1) {
      if (!zero[r]) plan.ops.push_back({RowOp::kScale, inv, uint16_t(r), uint16_t(r)});
      for (uint16_t j : nz) pr[j] = gf_mul(pr[j], inv);
    }
    // r leaves the active rows.
    const uint32_t last = act.back();
    // Removes r in constant time by moving the last row into its place: {0, 1, 2, 3} without 1
    // becomes {0, 3, 2}.
    act[pos[r]] = last;
    pos[last] = pos[r];
    act.pop_back();
    active[r] = 0;
    col_done[c] = 1;
    for (uint16_t j : nz) --col_count[j];
    // seen starts at 0, so stamps start at 1. They skip rows that col_rows lists twice.
    const uint32_t stamp = step + 1;
    for (uint32_t t : col_rows[c]) {
      if (t == r || seen[t] == stamp) continue;
      seen[t] = stamp;
      uint8_t* pt = m.row(t);
      const uint8_t f = pt[c];
      if (!f || !active[t]) continue;
      mul_add(t, r, f);
      const uint8_t* mf = gf_mul_row(f);
      // nz includes c itself. There pr[c] is 1, so the entry becomes f ^ f = 0 and nothing is
      // appended to col_rows[c], the list being walked.
      for (uint16_t j : nz) {
        const uint8_t old = pt[j];
        const uint8_t now = old ^ mf[pr[j]];
        pt[j] = now;
        if (!old && now) ++weight[t], ++col_count[j], col_rows[j].push_back(t);
        if (old && !now) --weight[t], --col_count[j];
      }
    }
    col_rows[c] = {};
    pivot_row[c] = r;
    step_col[step] = uint16_t(c);
    auto& rest = pivot_rest[step];
    for (uint16_t j : nz)
      if (j != c) rest.push_back({j, pr[j]});
    weight[r] = 0;
  }
  // Back substitution: each pivot row keeps only its own column.
  for (uint32_t step = cols; step-- > 0;) {
    const uint32_t r = pivot_row[step_col[step]];
    for (const Entry& e : pivot_rest[step]) mul_add(r, pivot_row[e.col], e.v);
  }
  for (uint32_t c = 0; c < cols; ++c) plan.row_of_col[c] = uint16_t(pivot_row[c]);
  return plan;
}

void run_plan(const Plan& plan, uint8_t* data, size_t size) {
  const Kernels& k = kernels();
  for (const RowOp& op : plan.ops) {
    uint8_t* d = data + size_t(op.dst) * size;
    const uint8_t* s = data + size_t(op.src) * size;
    switch (op.kind) {
      case RowOp::kMulAdd:
        // The muladd and scale kernels take coefficients from 2 up, so 1 is handled apart.
        if (op.coef == 1) k.xor_into(d, s, size);
        else k.muladd(d, s, op.coef, size);
        break;
      case RowOp::kCopyScaled:
        std::memcpy(d, s, size);
        if (op.coef != 1) k.scale(d, op.coef, size);
        break;
      case RowOp::kScale:
        if (op.coef != 1) k.scale(d, op.coef, size);
        break;
    }
  }
}

}  // namespace vorna::fec::detail
