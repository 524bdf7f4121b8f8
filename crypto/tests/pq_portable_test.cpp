// The two kernel paths of ML-KEM-768 and ML-DSA-65: each AVX2 kernel gives exactly the values of
// its portable form (both checked against the transforms computed from their definitions), the
// 4-way Keccak matches the scalar sponges, and every ML-KEM, ML-DSA, hybrid and Keccak test of
// this binary passes again with the portable path forced.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mldsa65_kernels.hpp"
#include "mlkem768_kernels.hpp"
#include "pq_simd.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/keccak.hpp"
#include "vorna/crypto/x25519mlkem768.hpp"

namespace vorna::crypto {
namespace {

// Set in the environment of a child run of this binary: every test there takes the portable path.
constexpr const char* kPortableEnv = "VORNA_TEST_PQ_PORTABLE";

// GoogleTest calls this SetUp once, before the first test of the run, so a child process is
// switched to the portable path before any kernel is tested. Only the presence of the variable
// counts: an empty value forces the path too.
class PortableEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (std::getenv(kPortableEnv)) detail::force_portable(true);
  }
};
// Registered during static initialization, so it is in place before the tests start. GoogleTest
// owns the object and deletes it; the pointer exists only to give the call an initializer to run
// in.
[[maybe_unused]] ::testing::Environment* const g_portable_env =
    ::testing::AddGlobalTestEnvironment(new PortableEnvironment);

// Asks the processor directly and not through use_avx2(), so the answer stays the same while a
// path is forced and can serve as the expected value for it.
bool cpu_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// Restores the processor's choice when a test that forced a path ends.
struct PathGuard {
  // Runs on early returns from a failed ASSERT too. It goes back to the state PortableEnvironment
  // set up: a plain force_portable(false) would put the later tests of a child run on the AVX2
  // kernels.
  ~PathGuard() { detail::force_portable(std::getenv(kPortableEnv) != nullptr); }
};

TEST(PqPaths, MlKemAndMlDsaFollowTheForcedPath) {
  // In a child run the path must already be portable, and nothing is changed. The parent looks for
  // this test's OK line in the child's output.
  if (std::getenv(kPortableEnv)) {
    EXPECT_FALSE(detail::use_avx2());
    return;
  }
  PathGuard guard;
  // Checked before anything is forced, so it covers the default choice; the last check shows that
  // lifting the force brings that choice back.
  EXPECT_EQ(detail::use_avx2(), cpu_avx2());
  detail::force_portable(true);
  EXPECT_FALSE(detail::use_avx2());
  detail::force_portable(false);
  EXPECT_EQ(detail::use_avx2(), cpu_avx2());
}

// ---- the suites again, on the portable path ----

struct Suites {
  const char* name;
  // Prefixes within one entry must not overlap: a suite matching two of them would be counted
  // twice in the expected number but run once.
  std::vector<std::string> prefixes;  // test suite names starting with these
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it the struct would be shown as raw bytes.
void PrintTo(const Suites& s, std::ostream* os) { *os << s.name; }

class PortableRun : public ::testing::TestWithParam<Suites> {};

TEST_P(PortableRun, AllTestsPassWithoutTheAvx2Kernels) {
  // The filter built below does not select this suite, so the skip matters when the whole binary
  // is started with the variable set: it keeps that run from starting further copies of itself.
  if (std::getenv(kPortableEnv)) GTEST_SKIP() << "this is the portable run itself";
  std::string filter;
  int expected = 0;  // tests of this binary that the filter selects
  const auto* unit = ::testing::UnitTest::GetInstance();
  for (const auto& p : GetParam().prefixes) {
    // Patterns in a filter are separated by colons. The hybrid entry gives
    // "X25519MlKem768*:Keccak*:" followed by the path test added after the loop.
    filter += p + "*:";
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const std::string suite = unit->GetTestSuite(i)->name();
      // rfind with position 0 is a starts-with test, the same rule as the "*" in the filter. The
      // total count does not depend on the filter the parent was started with, so running this
      // test alone still gives the right number.
      if (suite.rfind(p, 0) == 0) expected += unit->GetTestSuite(i)->total_test_count();
    }
  }
  filter += "PqPaths.MlKemAndMlDsaFollowTheForcedPath";
  ++expected;
  // The path test alone makes 1, so prefixes that no longer match a suite fail here and do not
  // pass as an almost empty run.
  ASSERT_GT(expected, 1);

  char exe[4096];
  // readlink does not write a terminator. One byte is held back so that exe[n] is inside the array
  // even for a path that fills it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  // The assignment in front of the command sets the variable for the child only. Colour is off and
  // stderr is merged in, because the checks below search the output for literal markers.
  const std::string cmd = std::string(kPortableEnv) + "=1 '" + exe + "' --gtest_filter='" + filter +
                          "' --gtest_color=no 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << cmd;
  char buf[65536];
  // The output is read to its end before pclose, which waits for the child; a child still writing
  // into a full pipe could otherwise not finish.
  for (size_t r; (r = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, r);
  const int status = pclose(p);
  const std::string tail = out.size() > 6000 ? out.substr(out.size() - 6000) : out;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << "\n" << tail;
  EXPECT_NE(out.find("[       OK ] PqPaths.MlKemAndMlDsaFollowTheForcedPath"), std::string::npos) << tail;
  // The opening line has the word "Running" between the bracket and the number, so this matches
  // the closing summary only. As the number follows the bracket directly, 12 cannot match inside
  // 112.
  const std::string ran = "[==========] " + std::to_string(expected) + " test";
  EXPECT_NE(out.find(ran), std::string::npos) << "expected " << expected << " tests to run\n" << tail;
  EXPECT_EQ(out.find("[  FAILED  ]"), std::string::npos) << tail;
}

INSTANTIATE_TEST_SUITE_P(Crypto, PortableRun,
                         ::testing::Values(Suites{"MlKem", {"MlKem768"}}, Suites{"MlDsa", {"MlDsa65"}},
                                           Suites{"HybridAndKeccak", {"X25519MlKem768", "Keccak"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- kernels: AVX2 against portable, both against the definitions ----

int64_t pow_mod(int64_t b, uint64_t e, int64_t q) {
  int64_t r = 1;
  b = ((b % q) + q) % q;
  // Square and multiply: b holds b^(2^k) at bit k of e. For 3^5, e is binary 101, so r takes 3,
  // skips 9, then takes 81 and ends at 243 mod q. Factors stay below q, and even the larger q
  // squared is under 2^47, so int64_t does not overflow.
  for (; e; e >>= 1, b = b * b % q)
    if (e & 1) r = r * b % q;
  return r;
}
// The % operator keeps the sign of its left side, so q is added and a second reduction follows:
// with q = 3329, -1 gives 3328 and -3329 gives 0.
int64_t mod(int64_t x, int64_t q) { return ((x % q) + q) % q; }
// Reverses the lowest bits of x: bitrev(1, 7) is 64 and bitrev(3, 7) is 96.
uint32_t bitrev(uint32_t x, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1) << (bits - 1 - i);
  return r;
}

class PqKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the portable kernels exist here";
  }
  // Each test gets a new fixture and so the same fixed seed: a failing input comes back on the
  // next run, whatever other tests ran before.
  std::mt19937 rng_{20240611};
};

namespace kem = mlkem768::detail;
constexpr int64_t kKemQ = 3329;

using KemInput = std::function<int16_t(int i, std::mt19937& rng)>;
struct KemCase {
  const char* name;
  KemInput value;
};
// Inputs across the range the kernels accept: |x| <= q.
std::vector<KemCase> kem_inputs() {
  // r() is unsigned, so it is cast to int before the subtraction, which would wrap otherwise.
  // "random" maps 0..6658 to -3329..3329; "near +-q" gives magnitudes 3322..3329.
  return {
      {"random", [](int, std::mt19937& r) { return static_cast<int16_t>(int(r() % 6659) - 3329); }},
      {"all q", [](int, std::mt19937&) { return int16_t{3329}; }},
      {"all -q", [](int, std::mt19937&) { return int16_t{-3329}; }},
      {"alternating", [](int i, std::mt19937&) { return static_cast<int16_t>(i % 2 ? 3329 : -3329); }},
      {"small noise", [](int, std::mt19937& r) { return static_cast<int16_t>(int(r() % 5) - 2); }},
      {"near +-q", [](int, std::mt19937& r) {
         const int v = 3329 - int(r() % 8);
         return static_cast<int16_t>(r() % 2 ? v : -v);
       }},
  };
}
kem::WPoly kem_fill(const KemInput& f, std::mt19937& rng) {
  kem::WPoly p;
  for (int i = 0; i < 256; ++i) p.c[i] = f(i, rng);
  return p;
}
// NTT from its definition: f-hat[2i + b] = sum_j f[2j + b] zeta^((2 BitRev7(i) + 1) j).
std::vector<int64_t> kem_ntt_ref(const kem::WPoly& f) {
  std::vector<int64_t> out(256);
  for (int i = 0; i < 128; ++i) {
    // Even and odd coefficients are transformed separately at the same root g. For i = 0, g is 17;
    // for i = 1 the exponent is 2 * 64 + 1 = 129 and g is -17, that is 3312. The plain double sum
    // shares no butterfly or table with the kernels it checks.
    const int64_t g = pow_mod(17, 2 * bitrev(i, 7) + 1, kKemQ);
    for (int b = 0; b < 2; ++b) {
      int64_t acc = 0, gp = 1;
      for (int j = 0; j < 128; ++j, gp = gp * g % kKemQ) acc = (acc + mod(f.c[2 * j + b], kKemQ) * gp) % kKemQ;
      out[2 * i + b] = acc;
    }
  }
  return out;
}
// ASSERT in a helper leaves only the helper: the first differing coefficient is reported and the
// calling test goes on. The comparison is of raw values, so two results that are equal only modulo
// q fail.
void expect_kem_same(const kem::WPoly& a, const kem::WPoly& b, const char* what, const char* input) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(a.c[i], b.c[i]) << what << ", " << input << ", coefficient " << i;
}
void expect_kem_below(const kem::WPoly& a, int bound, const char* what, const char* input) {
  for (int i = 0; i < 256; ++i) ASSERT_LT(std::abs(int{a.c[i]}), bound) << what << ", " << input << ", coefficient " << i;
}

TEST_F(PqKernels, MlKemTransforms) {
  // q is prime, so x^(q-2) is the inverse of x. Here R = 65536 is 2285 mod q and its inverse is
  // 169, as 2285 * 169 = 116 * 3329 + 1.
  const int64_t r_inv = pow_mod(65536, kKemQ - 2, kKemQ);
  for (const auto& c : kem_inputs()) {
    const kem::WPoly in = kem_fill(c.value, rng_);
    kem::WPoly p = in, v = in;
    kem::ntt_portable(p.c);
    kem::ntt_avx2(v.c);
    expect_kem_same(p, v, "ntt", c.name);
    // The bound is exclusive: forward outputs lie in -1664..1664, the centred residues of q.
    expect_kem_below(p, 1665, "ntt", c.name);
    const auto ref = kem_ntt_ref(in);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(p.c[i], kKemQ), ref[i]) << "ntt, " << c.name << ", coefficient " << i;

    // The inverse of X gives R * INTT(X): its transform times R^-1 is X again.
    kem::WPoly x = in;
    // The remainder keeps its sign: 3322 stays 3322 and -3322 stays -3322, while 3329 and -3329
    // both become 0.
    for (auto& e : x.c) e = static_cast<int16_t>(e % 3329);  // below q for the inverse
    kem::WPoly ip = x, iv = x;
    kem::inv_ntt_portable(ip.c);
    kem::inv_ntt_avx2(iv.c);
    expect_kem_same(ip, iv, "inv_ntt", c.name);
    expect_kem_below(ip, 3329, "inv_ntt", c.name);
    kem::WPoly back;
    for (int i = 0; i < 256; ++i) back.c[i] = static_cast<int16_t>(mod(ip.c[i], kKemQ) * r_inv % kKemQ);
    const auto again = kem_ntt_ref(back);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(again[i], mod(x.c[i], kKemQ)) << "inv_ntt, " << c.name << ", coefficient " << i;
  }
}

TEST_F(PqKernels, MlKemProducts) {
  const int64_t r_inv = pow_mod(65536, kKemQ - 2, kKemQ);
  const auto inputs = kem_inputs();
  for (int n = 1; n <= 3; ++n)
    for (const auto& c : inputs) {
      // a below q (matrix entries, decoded keys), b up to q (transform outputs); b is random in
      // every other term, so that extremes meet random values and each other.
      kem::WPoly a[3], b[3], gp[3], gv[3];
      for (int j = 0; j < n; ++j) {
        a[j] = kem_fill(c.value, rng_);
        for (auto& e : a[j].c) e = static_cast<int16_t>(e % 3329);
        // Term 0 and term 2 take random b and term 1 takes the case's own input, so with n = 1 b
        // is always random.
        b[j] = kem_fill(j % 2 ? c.value : inputs[0].value, rng_);
        kem::basemul_prepare_portable(b[j].c, gp[j].c);
        kem::basemul_prepare_avx2(b[j].c, gv[j].c);
        expect_kem_same(gp[j], gv[j], "basemul_prepare", c.name);
      }
      const int16_t* ap[3] = {a[0].c, a[1].c, a[2].c};
      const int16_t* bp[3] = {b[0].c, b[1].c, b[2].c};
      // Both products get the portable prepared values, already shown equal to the AVX2 ones, so a
      // difference below points to basemul_acc itself.
      const int16_t* gpp[3] = {gp[0].c, gp[1].c, gp[2].c};
      kem::WPoly op, ov;
      kem::basemul_acc_portable(op.c, ap, bp, gpp, n);
      kem::basemul_acc_avx2(ov.c, ap, bp, gpp, n);
      expect_kem_same(op, ov, "basemul_acc", c.name);
      expect_kem_below(op, 3329, "basemul_acc", c.name);
      // (a0 + a1 X)(b0 + b1 X) mod X^2 - gamma_i, summed, times R^-1.
      for (int i = 0; i < 128; ++i) {
        const int64_t g = pow_mod(17, 2 * bitrev(i, 7) + 1, kKemQ);
        int64_t c0 = 0, c1 = 0;
        for (int j = 0; j < n; ++j) {
          const int64_t a0 = a[j].c[2 * i], a1 = a[j].c[2 * i + 1], b0 = b[j].c[2 * i], b1 = b[j].c[2 * i + 1];
          // X^2 equals g in this pair's ring, so a1 * b1 goes into the constant term times g. The
          // kernels leave a single factor R^-1 on the whole sum, not one per term, which is why
          // r_inv is applied once after the loop.
          c0 = mod(c0 + a0 * b0 + mod(a1 * b1, kKemQ) * g, kKemQ);
          c1 = mod(c1 + a0 * b1 + a1 * b0, kKemQ);
        }
        ASSERT_EQ(mod(op.c[2 * i], kKemQ), c0 * r_inv % kKemQ) << c.name << ", n " << n << ", pair " << i;
        ASSERT_EQ(mod(op.c[2 * i + 1], kKemQ), c1 * r_inv % kKemQ) << c.name << ", n " << n << ", pair " << i;
      }
    }
}

namespace dsa = mldsa65::detail;
constexpr int64_t kDsaQ = 8380417;

using DsaInput = std::function<int32_t(int i, std::mt19937& rng)>;
struct DsaCase {
  const char* name;
  DsaInput value;
};
std::vector<DsaCase> dsa_inputs() {
  return {
      {"random", [](int, std::mt19937& r) { return static_cast<int32_t>(int64_t(r() % 16760835) - 8380417); }},
      {"all q", [](int, std::mt19937&) { return int32_t{8380417}; }},
      {"all -q", [](int, std::mt19937&) { return int32_t{-8380417}; }},
      {"alternating", [](int i, std::mt19937&) { return i % 2 ? int32_t{8380417} : int32_t{-8380417}; }},
      {"canonical", [](int, std::mt19937& r) { return static_cast<int32_t>(r() % 8380417); }},
      {"near +-q", [](int, std::mt19937& r) {
         const int32_t v = 8380417 - static_cast<int32_t>(r() % 8);
         return r() % 2 ? v : -v;
       }},
  };
}
dsa::NPoly dsa_fill(const DsaInput& f, std::mt19937& rng) {
  dsa::NPoly p;
  for (int i = 0; i < 256; ++i) p.c[i] = f(i, rng);
  return p;
}
// w-hat[i] = sum_j w[j] zeta^((2 BitRev8(i) + 1) j) for zeta = 1753.
std::vector<int64_t> dsa_ntt_ref(const dsa::NPoly& w) {
  std::vector<int64_t> out(256);
  for (int i = 0; i < 256; ++i) {
    // Here each output has its own root, with no pairs: i = 0 uses 1753, and i = 1 uses exponent
    // 257, which gives -1753, or 8378664.
    const int64_t g = pow_mod(1753, 2 * bitrev(i, 8) + 1, kDsaQ);
    int64_t acc = 0, gp = 1;
    for (int j = 0; j < 256; ++j, gp = gp * g % kDsaQ) acc = (acc + mod(w.c[j], kDsaQ) * gp) % kDsaQ;
    out[i] = acc;
  }
  return out;
}
void expect_dsa_same(const dsa::NPoly& a, const dsa::NPoly& b, const char* what, const char* input) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(a.c[i], b.c[i]) << what << ", " << input << ", coefficient " << i;
}
void expect_dsa_below(const dsa::NPoly& a, int64_t bound, const char* what, const char* input) {
  for (int i = 0; i < 256; ++i) ASSERT_LT(std::abs(int64_t{a.c[i]}), bound) << what << ", " << input << ", coefficient " << i;
}

TEST_F(PqKernels, MlDsaTransforms) {
  const int64_t r_inv = pow_mod(pow_mod(2, 32, kDsaQ), kDsaQ - 2, kDsaQ);
  for (const auto& c : dsa_inputs()) {
    const dsa::NPoly in = dsa_fill(c.value, rng_);
    dsa::NPoly p = in, v = in;
    dsa::ntt_portable(p.c);
    dsa::ntt_avx2(v.c);
    expect_dsa_same(p, v, "ntt", c.name);
    // Unlike the ML-KEM transform, this one may leave its outputs only partly reduced. 9q is
    // 75423753, which fits in int32_t, and MlDsaProducts feeds the product kernels values up to
    // that size.
    expect_dsa_below(p, 9 * kDsaQ, "ntt", c.name);
    const auto ref = dsa_ntt_ref(in);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(mod(p.c[i], kDsaQ), ref[i]) << "ntt, " << c.name << ", coefficient " << i;

    dsa::NPoly x = in;
    for (auto& e : x.c) e %= 8380417;  // below q for the inverse
    dsa::NPoly ip = x, iv = x;
    dsa::inv_ntt_portable(ip.c);
    dsa::inv_ntt_avx2(iv.c);
    expect_dsa_same(ip, iv, "inv_ntt", c.name);
    expect_dsa_below(ip, kDsaQ, "inv_ntt", c.name);
    dsa::NPoly back;
    for (int i = 0; i < 256; ++i) back.c[i] = static_cast<int32_t>(mod(ip.c[i], kDsaQ) * r_inv % kDsaQ);
    const auto again = dsa_ntt_ref(back);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(again[i], mod(x.c[i], kDsaQ)) << "inv_ntt, " << c.name << ", coefficient " << i;
  }
}

TEST_F(PqKernels, MlDsaProducts) {
  const int64_t r_inv = pow_mod(pow_mod(2, 32, kDsaQ), kDsaQ - 2, kDsaQ);
  const auto inputs = dsa_inputs();
  for (int n : {1, 5, 6})
    for (const auto& c : inputs) {
      // a below q, b below 9q (a transform output): the largest products the callers form; b is
      // random in every other term.
      dsa::NPoly a[6], b[6];
      for (int j = 0; j < n; ++j) {
        a[j] = dsa_fill(c.value, rng_);
        for (auto& e : a[j].c) e %= 8380417;
        b[j] = dsa_fill(j % 2 ? c.value : inputs[0].value, rng_);
        // Stretches -q..q to just inside 9q: q becomes 9q - 9 = 75423744, -q becomes its negative,
        // and 0 stays 0.
        for (auto& e : b[j].c) e = static_cast<int32_t>(int64_t{e} * 9 - (e > 0 ? 9 : e < 0 ? -9 : 0));
      }
      const int32_t* ap[6];
      const int32_t* bp[6];
      for (int j = 0; j < n; ++j) ap[j] = a[j].c, bp[j] = b[j].c;
      dsa::NPoly op, ov;
      dsa::pointwise_acc_portable(op.c, ap, bp, n);
      dsa::pointwise_acc_avx2(ov.c, ap, bp, n);
      expect_dsa_same(op, ov, "pointwise_acc", c.name);
      expect_dsa_below(op, kDsaQ, "pointwise_acc", c.name);
      for (int i = 0; i < 256; ++i) {
        int64_t acc = 0;
        for (int j = 0; j < n; ++j) acc = mod(acc + mod(int64_t{a[j].c[i]} * b[j].c[i], kDsaQ), kDsaQ);
        ASSERT_EQ(mod(op.c[i], kDsaQ), acc * r_inv % kDsaQ) << c.name << ", n " << n << ", coefficient " << i;
      }
    }
}

// ---- 4-way Keccak ----

TEST(PqKeccakX4, PermutationMatchesFourScalarOnes) {
  if (!cpu_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3; ++round) {
    std::array<std::array<uint64_t, 25>, 4> one;
    // The four states are interleaved: word i of state k is at 4 * i + k, so word 2 of state 3 is
    // at index 11. The alignment is that of a 256-bit register.
    alignas(32) uint64_t four[100];
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 25; ++i) one[k][i] = four[4 * i + k] = rng();
    for (auto& s : one) keccak_f1600(s);
    detail::keccak_f1600_x4_avx2(four);
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 25; ++i) ASSERT_EQ(four[4 * i + k], one[k][i]) << "state " << k << " lane " << i;
  }
}

// Each lane of ShakeX4 is the SHAKE stream of its own input, on both paths, for inputs that end
// anywhere in the first blocks and outputs squeezed in two calls.
TEST(PqKeccakX4, LanesAreTheScalarShakeStreams) {
  // The loop ends with the portable path forced, so without the guard the tests after this one
  // would keep it.
  PathGuard guard;
  for (bool portable : {false, true}) {
    detail::force_portable(portable);
    for (size_t rate : {detail::ShakeX4::kShake128Rate, detail::ShakeX4::kShake256Rate})
      for (int lanes = 1; lanes <= 4; ++lanes)
        for (size_t len : {size_t{0}, size_t{1}, size_t{33}, size_t{66}, rate - 1, rate, rate + 1, 2 * rate + 5}) {
          std::vector<std::vector<uint8_t>> in(lanes, std::vector<uint8_t>(len)), out(lanes, std::vector<uint8_t>(3 * rate));
          // Only the first "lanes" pointers are set; the others stay uninitialized and must not be
          // read.
          const uint8_t* in_p[4];
          uint8_t* out_p[4];
          uint8_t* rest_p[4];
          for (int k = 0; k < lanes; ++k) {
            // The k * 101 term gives each lane its own data, so swapped lanes show up for every
            // length but 0.
            for (size_t i = 0; i < len; ++i) in[k][i] = static_cast<uint8_t>(i * 31 + k * 101 + len);
            in_p[k] = in[k].data();
            out_p[k] = out[k].data();
            // The second squeeze must continue the stream where the first stopped, so its block
            // goes behind the two already written and the whole is compared with one scalar call.
            rest_p[k] = out[k].data() + 2 * rate;
          }
          detail::ShakeX4 x(rate, lanes);
          x.absorb_once(in_p, len);
          x.squeeze_blocks(out_p, 2);
          x.squeeze_blocks(rest_p, 1);
          for (int k = 0; k < lanes; ++k) {
            std::vector<uint8_t> expect(3 * rate);
            if (rate == Shake128::kRate) shake128(in[k], expect); else shake256(in[k], expect);
            ASSERT_EQ(to_hex(out[k]), to_hex(expect)) << (portable ? "portable" : "default") << " path, rate " << rate
                                                       << ", " << lanes << " lanes, lane " << k << ", " << len << " bytes";
          }
        }
  }
}

// ---- the hybrid group's X25519 key ----

// client_finish rebuilds its X25519 key from the private half and the public half kept in the
// share; without a usable share it recomputes the public half. The secret is the same each way.
TEST(X25519MlKem768Keys, ClientSecretDependsOnlyOnThePrivateKey) {
  auto client = x25519mlkem768::client_keygen();
  ASSERT_TRUE(client) << client.error().text;
  auto server = x25519mlkem768::server_encapsulate(client->share);
  ASSERT_TRUE(server) << server.error().text;
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
  };
  const Case cases[] = {
      {"share as sent", [](std::vector<uint8_t>&) {}},
      {"share gone", [](std::vector<uint8_t>& s) { s.clear(); }},
      {"share cut short", [](std::vector<uint8_t>& s) { s.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, as the change edits the share in place and must not carry over
    // to the next one.
    x25519mlkem768::ClientKey key = *client;
    c.change(key.share);
    auto secret = x25519mlkem768::client_finish(key, server->share);
    ASSERT_TRUE(secret) << c.name << ": " << secret.error().text;
    EXPECT_EQ(to_hex(*secret), to_hex(server->shared_secret)) << c.name;
  }
}

}  // namespace
}  // namespace vorna::crypto
