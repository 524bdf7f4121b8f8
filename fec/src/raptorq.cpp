/*
 * Implements the RaptorQ block code: it derives block parameters, builds the constraint matrix,
 * and encodes and decodes single blocks. The encoder places the source symbols below S + H zero
 * rows, runs a cached plan over them to get the intermediate symbols, and makes each repair as an
 * XOR of some of those. The decoder collects distinct symbols until it has K, then tries to solve,
 * and tries again with each further symbol if the rank was too low. Both sides must build
 * identical tuples and matrix rows, so a change to the generator or the index arithmetic breaks
 * the match between them. The plan cache is shared by all blocks and guarded by a mutex.
 */
#include "vorna/fec/raptorq.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "codec.hpp"
#include "gf256.hpp"
#include "tables.hpp"

namespace vorna::fec {
namespace detail {

// Each byte of y, moved on by i and wrapped to 0..255, indexes its own table, and the four entries
// are XORed. The result lies in 0..m-1, so m must not be zero.
uint32_t rand_u32(uint32_t y, uint32_t i, uint32_t m) {
  const uint32_t x = kRandTables[0][(y + i) & 0xFF] ^ kRandTables[1][((y >> 8) + i) & 0xFF] ^
                     kRandTables[2][((y >> 16) + i) & 0xFF] ^ kRandTables[3][((y >> 24) + i) & 0xFF];
  return x % m;
}

// Returns the smallest d with v < kDegreeTable[d], for v in 0..2^20-1. The search stops at 30, the
// table's last index, and the result is capped at w - 2 for small blocks.
uint32_t degree(uint32_t v, uint32_t w) {
  uint32_t d = 1;
  while (d < 30 && v >= kDegreeTable[d]) ++d;
  return std::min(d, w - 2);
}

Tuple tuple(const BlockParams& p, uint32_t x) {
  uint32_t a_mul = 53591 + p.j * 997;
  // An odd multiplier maps different x to different y modulo 2^32. For j = 1, 53591 + 997 = 54588
  // is even and becomes 54589.
  if (a_mul % 2 == 0) ++a_mul;
  const uint32_t b_add = 10267 * (p.j + 1);
  const uint32_t y = b_add + x * a_mul;  // mod 2^32
  Tuple t;
  t.d = degree(rand_u32(y, 0, 1u << 20), p.w);
  // The step is at least 1 and below w, so the walk in tuple_columns moves to another column each
  // time.
  t.a = 1 + rand_u32(y, 1, p.w - 1);
  t.b = rand_u32(y, 2, p.w);
  // Only low-degree symbols (d below 4) may draw a third column from the last P; the others take
  // two. These last three draws use x itself, not y.
  t.d1 = t.d < 4 ? 2 + rand_u32(x, 3, 2) : 2;
  t.a1 = 1 + rand_u32(x, 4, p.p1 - 1);
  t.b1 = rand_u32(x, 5, p.p1);
  return t;
}

void tuple_columns(const BlockParams& p, uint32_t isi, std::vector<uint16_t>& out) {
  const Tuple t = tuple(p, isi);
  out.clear();
  uint32_t b = t.b;
  out.push_back(uint16_t(b));
  for (uint32_t j = 1; j < t.d; ++j) {
    b = (b + t.a) % p.w;
    out.push_back(uint16_t(b));
  }
  uint32_t b1 = t.b1;
  while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
  out.push_back(uint16_t(p.w + b1));
  for (uint32_t j = 1; j < t.d1; ++j) {
    b1 = (b1 + t.a1) % p.p1;
    while (b1 >= p.p) b1 = (b1 + t.a1) % p.p1;
    out.push_back(uint16_t(p.w + b1));
  }
}

// Row order is a contract: S LDPC rows, H HDPC rows, then the ISIs in the order given. Callers lay
// out their data rows and zero flags to match.
Matrix constraint_matrix(const BlockParams& p, const std::vector<uint32_t>& isis) {
  const uint32_t s = p.s, h = p.h, w = p.w, l = p.l, b_count = p.w - p.s;
  Matrix m(s + h + uint32_t(isis.size()), l);
  // LDPC: a circulant pattern over the first B columns, identity over the next S, then two
  // entries per row among the P columns.
  for (uint32_t i = 0; i < b_count; ++i) {
    // Column i gets ones in rows i % s, then a and 2a further on, modulo s. With s = 7 and i = 8,
    // a is 2 and the rows are 1, 3 and 5.
    const uint32_t a = 1 + i / s;
    uint32_t b = i % s;
    m.at(b, i) = 1;
    b = (b + a) % s;
    m.at(b, i) = 1;
    b = (b + a) % s;
    m.at(b, i) = 1;
  }
  for (uint32_t i = 0; i < s; ++i) m.at(i, b_count + i) = 1;
  for (uint32_t i = 0; i < s; ++i) {
    m.at(i, w + i % p.p) = 1;
    m.at(i, w + (i + 1) % p.p) = 1;
  }
  // HDPC: MT x GAMMA over the first K' + S columns, then identity over the last H.
  const uint32_t ks = p.k_prime + s;
  std::vector<uint8_t> mt(size_t(h) * ks, 0);
  for (uint32_t j = 0; j + 1 < ks; ++j) {
    const uint32_t i1 = rand_u32(j + 1, 6, h);
    // The added offset is in 1..h-1, so i2 always differs from i1 and the column holds two ones.
    // With h = 10, i1 = 9 and a draw of 0, i2 is 0.
    const uint32_t i2 = (i1 + rand_u32(j + 1, 7, h - 1) + 1) % h;
    mt[size_t(i1) * ks + j] = 1;
    mt[size_t(i2) * ks + j] = 1;
  }
  for (uint32_t i = 0; i < h; ++i) mt[size_t(i) * ks + ks - 1] = kOctExp[i];
  for (uint32_t r = 0; r < h; ++r) {
    uint8_t* row = m.row(s + r);
    const uint8_t* t = mt.data() + size_t(r) * ks;
    uint8_t acc = 0;
    // Computes the product with GAMMA without building it. Going from right to left, each entry is
    // t[j] plus twice the entry to its right, which sums t[k] * 2^(k-j) over all k >= j.
    for (uint32_t j = ks; j-- > 0;) {
      acc = t[j] ^ gf_mul(acc, 2);
      row[j] = acc;
    }
    row[ks + r] = 1;
  }
  // One LT row per ISI.
  std::vector<uint16_t> cols;
  for (size_t i = 0; i < isis.size(); ++i) {
    tuple_columns(p, isis[i], cols);
    uint8_t* row = m.row(s + h + uint32_t(i));
    // XOR makes a column listed twice cancel, just as it does in the sum that encode_symbol forms.
    for (uint16_t c : cols) row[c] ^= 1;
  }
  return m;
}

// The lock is not held while the plan is made, so other sizes are not blocked. Two threads may
// then build the same plan; emplace keeps the first, and both return that one. A failed build is
// not cached.
std::shared_ptr<const Plan> encoding_plan(const BlockParams& p) {
  static std::mutex mu;
  static std::map<uint32_t, std::shared_ptr<const Plan>> cache;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(p.k_prime);
    if (it != cache.end()) return it->second;
  }
  std::vector<uint32_t> isis(p.k_prime);
  for (uint32_t i = 0; i < p.k_prime; ++i) isis[i] = i;
  std::vector<bool> zero(p.s + p.h + p.k_prime, false);
  for (uint32_t i = 0; i < p.s + p.h; ++i) zero[i] = true;
  // Only the constraint rows are known zero: the padding rows depend on K, not K'.
  auto plan = make_plan(constraint_matrix(p, isis), zero);
  if (!plan) return nullptr;  // every K' row of the table is solvable
  auto shared = std::make_shared<const Plan>(std::move(*plan));
  std::lock_guard lock(mu);
  return cache.emplace(p.k_prime, shared).first->second;
}

namespace {

bool is_prime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// symbol = sum of the intermediate symbols of isi; symbol c is in row at(c) of rows.
template <class At>
void encode_symbol(const BlockParams& p, const uint8_t* rows, At at, uint32_t isi, uint8_t* out) {
  std::vector<uint16_t> cols;
  // This takes an ISI, not an ESI. tuple_columns always yields at least one column, so cols[0]
  // exists.
  tuple_columns(p, isi, cols);
  std::memcpy(out, rows + size_t(at(cols[0])) * kSymbolSize, kSymbolSize);
  for (size_t i = 1; i < cols.size(); ++i) xor_into(out, rows + size_t(at(cols[i])) * kSymbolSize, kSymbolSize);
}

// Up to this many missing sources the decoder solves through the encoding plan.
constexpr uint32_t kFewMissing = 64;

// Rounds up, and gives an empty input one symbol: with 1024-byte symbols, 0 bytes give 1 and 1025
// give 2.
size_t symbols_for(size_t bytes) { return std::max<size_t>(1, (bytes + kSymbolSize - 1) / kSymbolSize); }

}  // namespace
}  // namespace detail

Result<BlockParams> block_params(uint32_t k) {
  if (k == 0 || k > kMaxBlockSymbols) return fail("raptorq: block of " + std::to_string(k) + " symbols");
  // The scan for the first K' >= k has no end test. It relies on the rows being in increasing
  // order and on the last one covering kMaxBlockSymbols.
  const detail::SystematicRow* row = detail::kSystematicRows;
  while (row->k_prime < k) ++row;
  BlockParams p;
  p.k = k;
  p.k_prime = row->k_prime;
  p.j = row->j;
  p.s = row->s;
  p.h = row->h;
  p.w = row->w;
  p.l = p.k_prime + p.s + p.h;
  p.p = p.l - p.w;
  // P1 is the smallest prime not below P, as the column walk in tuple_columns requires.
  p.p1 = p.p;
  while (!detail::is_prime(p.p1)) ++p.p1;
  return p;
}

std::vector<SourceBlock> partition_object(uint64_t length, uint32_t z) {
  const uint64_t kt = std::max<uint64_t>(1, (length + kSymbolSize - 1) / kSymbolSize);
  // The first zl blocks take one symbol more than the rest. For 4097 symbols in 9 blocks, kl =
  // 456, ks = 455 and zl = 4097 - 4095 = 2. z must not be zero.
  const uint64_t kl = (kt + z - 1) / z, ks = kt / z, zl = kt - ks * z;
  std::vector<SourceBlock> out;
  uint64_t off = 0;
  for (uint32_t b = 0; b < z; ++b) {
    const uint32_t n = uint32_t(b < zl ? kl : ks);
    out.push_back({off, n});
    off += uint64_t(n) * kSymbolSize;
  }
  return out;
}

Result<BlockEncoder> BlockEncoder::create(std::span<const uint8_t> data) {
  if (data.size() > size_t(kMaxBlockSymbols) * kSymbolSize)
    return fail("raptorq: block of " + std::to_string(data.size()) + " bytes");
  BlockEncoder e;
  e.params_ = VORNA_TRY(block_params(uint32_t(detail::symbols_for(data.size()))));
  const BlockParams& p = e.params_;
  // The zero fill pads the last symbol when the data ends inside it.
  e.source_.assign(size_t(p.k) * kSymbolSize, 0);
  std::memcpy(e.source_.data(), data.data(), data.size());
  auto plan = detail::encoding_plan(p);
  if (!plan) return fail("raptorq: no plan for K' " + std::to_string(p.k_prime));
  // The plan leaves intermediate symbol c in row row_of_col[c] of the work rows.
  e.intermediate_.assign(size_t(plan->rows) * kSymbolSize, 0);
  // The sources follow the S + H constraint rows. Rows for ISI K..K'-1 stay zero and act as
  // padding symbols.
  std::memcpy(e.intermediate_.data() + size_t(p.s + p.h) * kSymbolSize, e.source_.data(), e.source_.size());
  detail::run_plan(*plan, e.intermediate_.data(), kSymbolSize);
  // symbol() still needs the plan's row_of_col to find the intermediate symbols, so the encoder
  // keeps a share of it.
  e.plan_ = std::move(plan);
  return e;
}

Result<void> BlockEncoder::symbol(uint32_t esi, std::span<uint8_t, kSymbolSize> out) const {
  if (esi > kMaxEsi) return fail("raptorq: ESI " + std::to_string(esi) + " out of range");
  if (esi < params_.k) {
    std::memcpy(out.data(), source_.data() + size_t(esi) * kSymbolSize, kSymbolSize);
    return {};
  }
  // Repairs skip the ISIs taken by padding. With K = 8 and K' = 10, ESI 8 becomes ISI 10.
  const auto* map = plan_->row_of_col.data();
  detail::encode_symbol(params_, intermediate_.data(), [map](uint16_t c) { return map[c]; },
                        esi + params_.k_prime - params_.k, out.data());
  return {};
}

Result<BlockDecoder> BlockDecoder::create(size_t block_size) {
  if (block_size == 0 || block_size > size_t(kMaxBlockSymbols) * kSymbolSize)
    return fail("raptorq: block of " + std::to_string(block_size) + " bytes");
  BlockDecoder d;
  d.params_ = VORNA_TRY(block_params(uint32_t(detail::symbols_for(block_size))));
  d.size_ = block_size;
  d.seen_source_.assign(d.params_.k, 0);
  return d;
}

BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;
BlockDecoder::~BlockDecoder() = default;

// Empty until decoding is done. Afterwards it is a view into the decoder's own buffer, cut to the
// real block size so that the padding is left out.
std::span<const uint8_t> BlockDecoder::block() const {
  if (!done_) return {};
  return std::span<const uint8_t>(block_.data(), size_);
}

// Returns true once the block is decoded, and false for a duplicate or while more symbols are
// needed. After success the arguments are no longer checked.
Result<bool> BlockDecoder::add(uint32_t esi, std::span<const uint8_t> symbol) {
  if (done_) return true;
  if (symbol.size() != kSymbolSize)
    return fail("raptorq: symbol of " + std::to_string(symbol.size()) + " bytes");
  if (esi > kMaxEsi) return fail("raptorq: ESI " + std::to_string(esi) + " out of range");
  if (esi < params_.k) {
    if (seen_source_[esi]) return false;
    seen_source_[esi] = 1;
    ++have_source_;
  } else if (std::find(esis_.begin(), esis_.end(), esi) != esis_.end()) {
    return false;
  }
  // esis_ and symbols_ run in parallel: the data of esis_[i] starts at i * kSymbolSize.
  esis_.push_back(esi);
  symbols_.insert(symbols_.end(), symbol.begin(), symbol.end());
  // Fewer than K symbols cannot give full rank, so no attempt is made before that.
  if (esis_.size() < params_.k) return false;
  return try_solve();
}

// With M the missing source symbols, the intermediate symbols are C0 + A^-1 E x_M, where C0 is
// what the encoding plan makes with the missing symbols taken as zero and column j of A^-1 E is
// the plan's answer to a unit in source row M[j]. Each received repair y = Enc(C) then gives
// one equation Enc(A^-1 E) x_M = y - Enc(C0) in the missing symbols alone. The plan run on
// one byte per missing symbol yields all of A^-1 E at once.
bool BlockDecoder::solve_through_encoding_plan() {
  const BlockParams& p = params_;
  auto plan = detail::encoding_plan(p);
  if (!plan) return false;
  const uint32_t fixed = p.s + p.h;
  std::vector<uint32_t> missing;
  for (uint32_t e = 0; e < p.k; ++e)
    if (!seen_source_[e]) missing.push_back(e);
  const size_t m = missing.size();
  // Rounding up to a multiple of 32 lets the vector kernels cover a row without a bytewise tail:
  // 33 missing symbols give a width of 64.
  const size_t width = (m + 31) / 32 * 32;
  std::vector<uint8_t> unit(size_t(plan->rows) * width, 0);
  // Source rows may hold any data here, because the encoding plan assumes zeros only in the first
  // S + H rows.
  for (size_t j = 0; j < m; ++j) unit[size_t(fixed + missing[j]) * width + j] = 1;
  detail::run_plan(*plan, unit.data(), width);

  // Missing sources and padding rows are left zero, which makes the result C0.
  std::vector<uint8_t> work(size_t(plan->rows) * kSymbolSize, 0);
  for (size_t i = 0; i < esis_.size(); ++i)
    if (esis_[i] < p.k)
      std::memcpy(work.data() + size_t(fixed + esis_[i]) * kSymbolSize, symbols_.data() + i * kSymbolSize,
                  kSymbolSize);
  detail::run_plan(*plan, work.data(), kSymbolSize);

  // One equation per repair: coefficients (m bytes) and right-hand side (a symbol).
  const auto* map = plan->row_of_col.data();
  std::vector<uint8_t> coef, rhs;
  std::vector<uint16_t> cols;
  size_t n = 0;
  for (size_t i = 0; i < esis_.size(); ++i) {
    const uint32_t e = esis_[i];
    if (e < p.k) continue;
    const uint32_t isi = e + p.k_prime - p.k;
    detail::tuple_columns(p, isi, cols);
    coef.resize((n + 1) * width, 0);
    rhs.resize((n + 1) * kSymbolSize);
    uint8_t* row = coef.data() + n * width;
    // Adding the unit answers of the repair's columns gives its coefficient for every missing
    // symbol at once.
    for (uint16_t c : cols) detail::xor_into(row, unit.data() + size_t(map[c]) * width, width);
    uint8_t* y = rhs.data() + n * kSymbolSize;
    detail::encode_symbol(p, work.data(), [map](uint16_t c) { return map[c]; }, isi, y);
    // Subtraction in GF(256) is XOR, so this turns Enc(C0) into y - Enc(C0).
    detail::xor_into(y, symbols_.data() + i * kSymbolSize, kSymbolSize);
    ++n;
  }
  // Gauss-Jordan on the n x m system; rank m or wait for more symbols.
  std::vector<size_t> pivot_of(m);
  for (size_t j = 0, next = 0; j < m; ++j) {
    size_t r = next;
    while (r < n && coef[r * width + j] == 0) ++r;
    // Only local copies were changed, so the received symbols are intact and the next add() starts
    // over with one equation more.
    if (r == n) return false;
    if (r != next) {
      std::swap_ranges(coef.begin() + long(r * width), coef.begin() + long((r + 1) * width),
                       coef.begin() + long(next * width));
      std::swap_ranges(rhs.begin() + long(r * kSymbolSize), rhs.begin() + long((r + 1) * kSymbolSize),
                       rhs.begin() + long(next * kSymbolSize));
    }
    uint8_t* pr = coef.data() + next * width;
    uint8_t* py = rhs.data() + next * kSymbolSize;
    // The pivot is scaled to 1, so a row's own entry f is exactly the multiple of the pivot row
    // that clears it.
    const uint8_t inv = detail::gf_div(1, pr[j]);
    detail::scale(pr, inv, width);
    detail::scale(py, inv, kSymbolSize);
    for (size_t t = 0; t < n; ++t) {
      const uint8_t f = coef[t * width + j];
      if (t == next || f == 0) continue;
      detail::muladd_into(coef.data() + t * width, pr, f, width);
      detail::muladd_into(rhs.data() + t * kSymbolSize, py, f, kSymbolSize);
    }
    // Every column must find a pivot, and once all have, the right-hand side in this row is the
    // symbol missing[j].
    pivot_of[j] = next++;
  }
  block_.assign(size_t(p.k) * kSymbolSize, 0);
  for (size_t i = 0; i < esis_.size(); ++i)
    if (esis_[i] < p.k)
      std::memcpy(block_.data() + size_t(esis_[i]) * kSymbolSize, symbols_.data() + i * kSymbolSize, kSymbolSize);
  for (size_t j = 0; j < m; ++j)
    std::memcpy(block_.data() + size_t(missing[j]) * kSymbolSize, rhs.data() + pivot_of[j] * kSymbolSize,
                kSymbolSize);
  done_ = true;
  return true;
}

// Takes the cheapest way that applies: copy when all sources are present, solve for a few missing
// ones through the cached plan, or else eliminate over a matrix built for exactly the symbols
// received.
bool BlockDecoder::try_solve() {
  const BlockParams& p = params_;
  block_.assign(size_t(p.k) * kSymbolSize, 0);
  auto place_sources = [&] {
    for (size_t i = 0; i < esis_.size(); ++i)
      if (esis_[i] < p.k)
        std::memcpy(block_.data() + size_t(esis_[i]) * kSymbolSize, symbols_.data() + i * kSymbolSize,
                    kSymbolSize);
  };
  if (have_source_ == p.k) {
    place_sources();
    done_ = true;
    return true;
  }
  // A few sources missing: solve for just those through the cached plan.
  if (p.k - have_source_ <= detail::kFewMissing) return solve_through_encoding_plan();
  // Rows: constraints, padding ISIs K..K'-1 (zero), then the received symbols.
  std::vector<uint32_t> isis;
  const uint32_t pad = p.k_prime - p.k;
  isis.reserve(pad + esis_.size());
  for (uint32_t i = p.k; i < p.k_prime; ++i) isis.push_back(i);
  // Sources keep their index and repairs move up past the padding, as in the encoder.
  for (uint32_t e : esis_) isis.push_back(e < p.k ? e : e + pad);
  const uint32_t fixed = p.s + p.h;
  std::vector<bool> zero(fixed + isis.size(), false);
  // Padding rows are known zero in this plan, as it is used for this K alone and never cached.
  for (uint32_t i = 0; i < fixed + pad; ++i) zero[i] = true;
  auto plan = detail::make_plan(detail::constraint_matrix(p, isis), zero);
  // The rank is too low. The symbols are kept, and the next new one triggers another attempt.
  if (!plan) {
    block_.clear();
    return false;
  }
  std::vector<uint8_t> work(size_t(plan->rows) * kSymbolSize, 0);
  // The received symbols lie in arrival order, the same order in which their ISIs were added to
  // the matrix rows.
  std::memcpy(work.data() + size_t(fixed + pad) * kSymbolSize, symbols_.data(), symbols_.size());
  detail::run_plan(*plan, work.data(), kSymbolSize);
  place_sources();
  const auto* map = plan->row_of_col.data();
  // A missing source is re-encoded from the intermediate symbols; its ISI equals its ESI.
  for (uint32_t e = 0; e < p.k; ++e)
    if (!seen_source_[e])
      detail::encode_symbol(p, work.data(), [map](uint16_t c) { return map[c]; }, e,
                            block_.data() + size_t(e) * kSymbolSize);
  done_ = true;
  return true;
}

}  // namespace vorna::fec
