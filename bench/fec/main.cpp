// bench_fec [ROUNDS]
// One 4 MiB chunk cut into 8 source blocks of 512 symbols (1024 bytes each), on one core, best
// of ROUNDS (default 5):
//   encode  intermediate symbols of every block, then its 512 source and 11 repair symbols
//           (what a sender sends up front for a 4 MiB chunk at 2 % overhead);
//   decode  every block from its source symbols with one in 20 replaced by a repair symbol;
//   decode, half lost  the same with every other source symbol replaced (the general solver).
// The same passes through the npm raptorq codec (fec/tests/raptorq_oracle.mjs) follow on the
// same bytes. Rates in MB/s (10^6 bytes per second) of chunk data.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "vorna/fec/raptorq.hpp"

namespace {

using namespace vorna::fec;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = size_t{4} << 20;
constexpr uint32_t kBlocks = 8;
constexpr uint32_t kRepairs = 11;

double best_ns(int rounds, const std::function<void()>& fn) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    fn();
    best = std::min(best, double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
  }
  return best;
}

double mbps(double ns) { return double(kChunk) / ns * 1e3; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<uint8_t> chunk(kChunk);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < kChunk; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(chunk.data() + i, &x, 8);
  }
  const auto blocks = partition_object(kChunk, kBlocks);
  auto block_span = [&](const SourceBlock& b) {
    return std::span<const uint8_t>(chunk.data() + b.offset, size_t(b.symbols) * kSymbolSize);
  };

  // Symbols each block's decoder gets: sources with every `drop`th left out, then repairs.
  using Feeds = std::vector<std::vector<std::pair<uint32_t, std::vector<uint8_t>>>>;
  Feeds feeds(blocks.size()), half_feeds(blocks.size());
  for (auto [out, drop, spare] : {std::tuple{&feeds, 20u, 64u}, std::tuple{&half_feeds, 2u, 300u}})
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto enc = BlockEncoder::create(block_span(blocks[i]));
    if (!enc) return std::fprintf(stderr, "encode: %s\n", enc.error().text.c_str()), 1;
    const uint32_t k = enc->params().k;
    for (uint32_t e = 0; e < k + spare; ++e) {
      if (e < k && e % drop == drop - 1) continue;
      std::vector<uint8_t> s(kSymbolSize);
      (void)enc->symbol(e, std::span<uint8_t, kSymbolSize>(s.data(), kSymbolSize));
      (*out)[i].emplace_back(e, std::move(s));
    }
  }

  std::vector<uint8_t> out(kSymbolSize);
  const double enc_ns = best_ns(rounds, [&] {
    for (const auto& b : blocks) {
      auto enc = BlockEncoder::create(block_span(b));
      for (uint32_t e = 0; e < b.symbols + kRepairs; ++e)
        (void)enc->symbol(e, std::span<uint8_t, kSymbolSize>(out.data(), kSymbolSize));
    }
  });
  size_t used = 0;
  bool ok = true;
  auto decode_all = [&](const Feeds& f) {
    used = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      auto dec = BlockDecoder::create(size_t(blocks[i].symbols) * kSymbolSize);
      for (const auto& [e, s] : f[i]) {
        ++used;
        if (*dec->add(e, s)) break;
      }
      ok = ok && dec->done() && std::memcmp(dec->block().data(), block_span(blocks[i]).data(), dec->block().size()) == 0;
    }
  };
  const double half_ns = best_ns(rounds, [&] { decode_all(half_feeds); });
  const double dec_ns = best_ns(rounds, [&] { decode_all(feeds); });
  if (!ok) return std::fprintf(stderr, "decode gave wrong bytes\n"), 1;
  std::printf("vorna   encode %8.1f MB/s   decode %8.1f MB/s   (%zu symbols for %u source symbols)\n",
              mbps(enc_ns), mbps(dec_ns), used, unsigned(kChunk / kSymbolSize));
  std::printf("vorna   decode, half the sources lost %8.1f MB/s\n", mbps(half_ns));

  const std::string dir = "/tmp/vorna-bench-fec";
  std::system(("mkdir -p " + dir).c_str());
  FILE* f = std::fopen((dir + "/chunk.bin").c_str(), "wb");
  if (!f || std::fwrite(chunk.data(), 1, kChunk, f) != kChunk || std::fclose(f) != 0)
    return std::fprintf(stderr, "cannot write %s/chunk.bin\n", dir.c_str()), 1;
  const std::string cmd = std::string("node ") + VORNA_REPO_ROOT + "/fec/tests/raptorq_oracle.mjs bench " + dir +
                          "/chunk.bin " + std::to_string(512 * kSymbolSize) + " " + std::to_string(rounds) + " " +
                          std::to_string(kRepairs);
  FILE* p = ::popen(cmd.c_str(), "r");
  char line[512] = {};
  if (!p || !std::fgets(line, sizeof line, p)) return std::fprintf(stderr, "oracle did not answer\n"), 1;
  ::pclose(p);
  double o_enc = 0, o_dec = 0;
  const char* e = std::strstr(line, "\"encode_ns\":");
  const char* d = std::strstr(line, "\"decode_ns\":");
  if (!e || !d) return std::fprintf(stderr, "oracle: %s", line), 1;
  o_enc = std::atof(e + 12);
  o_dec = std::atof(d + 12);
  std::printf("oracle  encode %8.1f MB/s   decode %8.1f MB/s\n", mbps(o_enc), mbps(o_dec));
  std::printf("ratio   encode %8.1fx       decode %8.1fx\n", o_enc / enc_ns, o_dec / dec_ns);
  return 0;
}
