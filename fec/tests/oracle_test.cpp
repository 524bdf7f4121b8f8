// Conformance against an independent RFC 6330 codec (npm raptorq, driven by raptorq_oracle.mjs):
// identical encoding symbols, and each side decoding the other's symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vorna/fec/raptorq.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::fec {
namespace {

namespace fs = std::filesystem;
using testsupport::run_command;
using testsupport::shell_quote;

constexpr size_t kPacket = 4 + kSymbolSize;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Packet {
  uint32_t esi;
  std::vector<uint8_t> symbol;
};

std::vector<uint8_t> serialise(const std::vector<Packet>& ps) {
  std::vector<uint8_t> out;
  for (const Packet& p : ps) {
    out.push_back(0);  // SBN: the oracle sees each block as an object of its own
    out.push_back(uint8_t(p.esi >> 16));
    out.push_back(uint8_t(p.esi >> 8));
    out.push_back(uint8_t(p.esi));
    out.insert(out.end(), p.symbol.begin(), p.symbol.end());
  }
  return out;
}

// The oracle numbers a repair symbol by its internal symbol index (K' + j) where RFC 6330 gives
// it the ESI K + j; the symbols are the same. These translate between the two.
uint32_t from_oracle_esi(uint32_t esi, const BlockParams& p) {
  return esi < p.k ? esi : esi - (p.k_prime - p.k);
}
uint32_t to_oracle_esi(uint32_t esi, const BlockParams& p) {
  return esi < p.k ? esi : esi + (p.k_prime - p.k);
}

class Oracle {
 public:
  Oracle() : script_(fs::path(VORNA_REPO_ROOT) / "fec/tests/raptorq_oracle.mjs") {}

  // All packets the oracle makes for one block: K sources then `repairs` repairs.
  std::vector<Packet> encode(const std::vector<uint8_t>& data, uint32_t repairs, const BlockParams& params) {
    write_file(dir_.path() / "in", data);
    auto r = run_command("node " + shell_quote(script_.string()) + " encode " + shell_quote((dir_.path() / "in").string()) +
                         " " + std::to_string(repairs) + " " + shell_quote((dir_.path() / "out").string()));
    EXPECT_TRUE(r.ok()) << r.out;
    auto raw = read_file(dir_.path() / "out");
    EXPECT_EQ(raw.size() % kPacket, 0u);
    std::vector<Packet> out;
    for (size_t i = 0; i + kPacket <= raw.size(); i += kPacket) {
      EXPECT_EQ(raw[i], 0) << "the oracle split a block of " << data.size() << " bytes";
      out.push_back({from_oracle_esi(uint32_t(raw[i + 1]) << 16 | uint32_t(raw[i + 2]) << 8 | raw[i + 3], params),
                     std::vector<uint8_t>(raw.begin() + long(i) + 4, raw.begin() + long(i + kPacket))});
    }
    return out;
  }

  // The oracle's decode of packets (fed in order) of a block of `length` bytes.
  std::optional<std::vector<uint8_t>> decode(size_t length, std::vector<Packet> ps, const BlockParams& params) {
    for (Packet& p : ps) p.esi = to_oracle_esi(p.esi, params);
    write_file(dir_.path() / "in", serialise(ps));
    fs::remove(dir_.path() / "out");
    auto r = run_command("node " + shell_quote(script_.string()) + " decode " + std::to_string(length) + " " +
                         shell_quote((dir_.path() / "in").string()) + " " + shell_quote((dir_.path() / "out").string()));
    if (r.exit_code == 3) return std::nullopt;
    EXPECT_TRUE(r.ok()) << r.out;
    return read_file(dir_.path() / "out");
  }

 private:
  fs::path script_;
  testsupport::TempDir dir_{"vorna-fec-oracle"};
};

std::vector<uint8_t> our_symbol(const BlockEncoder& e, uint32_t esi) {
  std::vector<uint8_t> s(kSymbolSize);
  EXPECT_TRUE(e.symbol(esi, std::span<uint8_t, kSymbolSize>(s.data(), kSymbolSize)));
  return s;
}

uint32_t block_count(uint64_t length) {
  const uint64_t kt = std::max<uint64_t>(1, (length + kSymbolSize - 1) / kSymbolSize);
  return uint32_t(std::min<uint64_t>(255, std::max<uint64_t>(1, (kt + 511) / 512)));
}

std::vector<uint8_t> block_bytes(const std::vector<uint8_t>& object, const SourceBlock& b) {
  const size_t end = std::min<size_t>(object.size(), b.offset + size_t(b.symbols) * kSymbolSize);
  return std::vector<uint8_t>(object.begin() + long(b.offset), object.begin() + long(end));
}

// Every source block of each object length, and blocks whose symbol counts sit on and beside
// rows of the systematic-index table: every encoding symbol equal to the oracle's.
TEST(RaptorqOracle, EncodingSymbolsMatchForLengthTable) {
  Oracle oracle;
  std::vector<std::vector<uint8_t>> blocks;
  const uint64_t kKiB = 1024, kMiB = 1024 * 1024;
  for (uint64_t len : {uint64_t(1), uint64_t(100), uint64_t(1023), uint64_t(1024), uint64_t(1025), 511 * kKiB,
                       512 * kKiB - 1, 512 * kKiB, 512 * kKiB + 1, kMiB, 4 * kMiB - 1, 4 * kMiB}) {
    auto object = random_bytes(len, uint32_t(len));
    auto parts = partition_object(len, block_count(len));
    if (len == 4 * kMiB) {
      EXPECT_EQ(parts.size(), 8u);
    }
    for (const auto& b : parts) blocks.push_back(block_bytes(object, b));
  }
  for (uint32_t k : {10u, 11u, 12u, 13u, 18u, 19u, 20u, 26u, 27u, 55u, 101u, 257u, 511u})
    blocks.push_back(random_bytes(size_t(k) * kSymbolSize - 7, k));
  for (const auto& data : blocks) {
    SCOPED_TRACE("block of " + std::to_string(data.size()) + " bytes");
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    const uint32_t k = enc->params().k, repairs = 12;
    auto theirs = oracle.encode(data, repairs, enc->params());
    ASSERT_EQ(theirs.size(), k + repairs);
    for (uint32_t i = 0; i < theirs.size(); ++i) {
      ASSERT_EQ(theirs[i].esi, i);
      ASSERT_EQ(our_symbol(*enc, i), theirs[i].symbol) << "ESI " << i << " of K " << k;
    }
  }
}

struct DecodeCase {
  const char* name;
  uint32_t k;
  // The ESIs sent, from K and a generator.
  std::vector<uint32_t> (*esis)(uint32_t k, std::mt19937& rng);
};

std::vector<uint32_t> random_loss(uint32_t k, std::mt19937& rng) {
  // A fifth of the sources lost, repairs make up with two to spare, all shuffled.
  std::vector<uint32_t> v;
  for (uint32_t e = 0; e < k; ++e)
    if (rng() % 5 != 0) v.push_back(e);
  for (uint32_t e = k; v.size() < k + 2; ++e) v.push_back(e);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}
std::vector<uint32_t> only_repair(uint32_t k, std::mt19937& rng) {
  std::vector<uint32_t> v(k + 2);
  std::iota(v.begin(), v.end(), k);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}
std::vector<uint32_t> high_repair(uint32_t k, std::mt19937&) {
  std::vector<uint32_t> v;
  for (uint32_t e = 0; e < k / 2; ++e) v.push_back(e);
  for (uint32_t j = 10000; v.size() < k + 2; ++j) v.push_back(k + j);
  return v;
}
std::vector<uint32_t> top_esis(uint32_t k, std::mt19937&) {
  // The highest K + 2 ESIs whose oracle numbering still fits in 24 bits.
  const uint32_t top = kMaxEsi - (block_params(k)->k_prime - k);
  std::vector<uint32_t> v;
  for (uint32_t e = top - (k + 1); e <= top; ++e) v.push_back(e);
  return v;
}

const DecodeCase kDecodeCases[] = {
    {"random loss K=10", 10, random_loss},       {"random loss K=293", 293, random_loss},
    {"random loss K=512", 512, random_loss},     {"only repair K=1", 1, only_repair},
    {"only repair K=257", 257, only_repair},     {"high repair K=100", 100, high_repair},
    {"high repair K=512", 512, high_repair},     {"top ESIs K=26 (K' = K)", 26, top_esis},
    {"top ESIs K=512", 512, top_esis},
};

// The oracle decodes our symbols.
TEST(RaptorqOracle, OracleDecodesOurSymbols) {
  Oracle oracle;
  std::mt19937 rng(7);
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    auto data = random_bytes(size_t(c.k) * kSymbolSize - 3, c.k + 1);
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    std::vector<Packet> ps;
    for (uint32_t e : c.esis(c.k, rng)) ps.push_back({e, our_symbol(*enc, e)});
    auto out = oracle.decode(data.size(), ps, enc->params());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, data);
  }
}

// We decode the oracle's symbols (it makes ESIs up to K + repairs only, so no high ones here;
// those are covered by the oracle decoding ours).
TEST(RaptorqOracle, WeDecodeOracleSymbols) {
  Oracle oracle;
  std::mt19937 rng(11);
  for (const DecodeCase& c : kDecodeCases) {
    if (c.esis == high_repair || c.esis == top_esis) continue;
    SCOPED_TRACE(c.name);
    auto data = random_bytes(size_t(c.k) * kSymbolSize - 5, c.k + 2);
    auto dec = BlockDecoder::create(data.size());
    ASSERT_TRUE(dec);
    auto theirs = oracle.encode(data, c.k + 4, dec->params());
    ASSERT_EQ(theirs.size(), 2 * c.k + 4);
    for (uint32_t e : c.esis(c.k, rng)) {
      auto r = dec->add(e, theirs[e].symbol);
      ASSERT_TRUE(r);
    }
    ASSERT_TRUE(dec->done());
    EXPECT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data);
  }
}

// Exactly K, K + 1 and K + 2 symbols after random loss: K may fail, but both codecs agree on
// the bytes whenever they decode, and K + 2 decodes on both.
TEST(RaptorqOracle, MinimalSymbolSetsAgree) {
  Oracle oracle;
  std::mt19937 rng(5);
  for (uint32_t k : {12u, 100u, 512u}) {
    auto data = random_bytes(size_t(k) * kSymbolSize, k + 3);
    auto enc = BlockEncoder::create(data);
    ASSERT_TRUE(enc);
    for (uint32_t extra : {0u, 1u, 2u}) {
      SCOPED_TRACE("K " + std::to_string(k) + " + " + std::to_string(extra));
      std::vector<uint32_t> esis;
      for (uint32_t e = 0; e < k + 40; ++e) esis.push_back(e);
      std::shuffle(esis.begin(), esis.end(), rng);
      esis.resize(k + extra);
      std::vector<Packet> ps;
      for (uint32_t e : esis) ps.push_back({e, our_symbol(*enc, e)});
      auto dec = BlockDecoder::create(data.size());
      for (const Packet& p : ps) ASSERT_TRUE(dec->add(p.esi, p.symbol));
      auto out = oracle.decode(data.size(), ps, enc->params());
      if (dec->done()) {
        EXPECT_EQ(std::vector<uint8_t>(dec->block().begin(), dec->block().end()), data);
      }
      if (out) {
        EXPECT_EQ(*out, data);
      }
      if (extra == 2) {
        EXPECT_TRUE(dec->done());
        EXPECT_TRUE(out.has_value());
      }
    }
  }
}

}  // namespace
}  // namespace vorna::fec
