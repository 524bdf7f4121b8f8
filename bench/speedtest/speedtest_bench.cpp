// bench_speedtest [SECS] [ROUNDS] [STREAMS]
// On loopback, in one run, best of ROUNDS each (defaults: 5 s per direction, 3 rounds, streams
// "1,4"):
//  - the speed test over the TLS-over-TCP plane against vorna-speedtest-server, download and
//    upload figures as the run reports them (its peak window rate);
//  - one TLS-over-TCP lane connection of bench_lanes moving 256 MiB per data lane over as many
//    lanes as the speed test has streams (both ends in this process);
//  - iperf3 with as many streams (plain TCP, the loopback's ceiling), when installed.
// Both TLS stacks are held to TLS_AES_128_GCM_SHA256. Goal: each speed-test figure within 10 %
// of the lanes figure for the same number of streams (ratio >= 0.90); exit status 3 when one is
// missed. Not a test; run it on a Release build without sanitizers.
#include <sstream>

#include "lane_bench_pieces.hpp"
#include "vorna/speedtest/run.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace {

using namespace vorna::bench;
namespace st = vorna::speedtest;

struct Figures {
  double down = 0, up = 0;
};

Figures speedtest_once(rt::Runtime& runtime, const std::string& base, uint64_t streams, uint64_t secs) {
  st::SpeedtestRequest req;
  req.server_url = base;
  req.tls_plane = true;
  req.streams = streams;
  req.secs = secs;
  req.http = st::http_client_getters();
  req.echo_url = base + "/";
  auto r = runtime.block_on(st::run_speedtest(std::move(req)));
  if (!r) die("speed test: " + r.error().text);
  if (r->streams != streams) die("the speed test ran another number of streams");
  return {r->download_bps * 8 / 1e9, r->upload_bps * 8 / 1e9};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t secs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<uint32_t> counts = {1, 4};
  if (argc > 3) {
    counts.clear();
    for (const char* p = argv[3]; *p;) {
      char* end = nullptr;
      counts.push_back(uint32_t(std::strtoul(p, &end, 10)));
      if (end == p || counts.back() == 0 || counts.back() > 16) die("bad STREAMS");
      p = *end == ',' ? end + 1 : end;
    }
  }
  bench_name = "bench_speedtest";
  if (secs == 0 || secs > 20 || rounds <= 0) die("usage: bench_speedtest [SECS 1..20] [ROUNDS] [STREAMS]");
  std::signal(SIGPIPE, SIG_IGN);
  tp::set_cipher_choice(tp::CipherChoice::Aes128);

  vorna::testsupport::TempDir dir("bench-speedtest");
  vorna::testsupport::ChildProcess server({VORNA_SPEEDTEST_SERVER}, vorna::testsupport::output_files(dir.path(), "server"));
  if (!server.wait_out("\n")) die("the server did not start: " + server.transcript());
  std::string http;
  {
    std::istringstream in(server.out());
    for (std::string w; in >> w;)
      if (w.rfind("http=", 0) == 0) http = w.substr(5);
  }
  if (http.empty()) die("the server's line: " + server.out());
  const std::string base = "http://127.0.0.1:" + http;

  rt::Runtime runtime;
  std::printf("bench_speedtest: loopback, %llu s per direction, best of %d; %zu runtime workers, %u cores\n",
              static_cast<unsigned long long>(secs), rounds, runtime.worker_count(), std::thread::hardware_concurrency());
  std::fflush(stdout);

  std::vector<uint8_t> data(kBuffer);
  vorna::crypto::random_bytes(data);
  const tp::SessionCert lcert = must(tp::generate_self_signed_cert(), "certificate");
  const tp::SessionCert dcert = must(tp::generate_self_signed_cert(), "certificate");
  LanePair pair = runtime.block_on(connect_pair(lcert, dcert));

  struct Row {
    uint32_t n;
    Figures st;
    double lanes = 0;
    std::optional<double> iperf;
  };
  std::vector<Row> rows;
  for (uint32_t n : counts) {
    Row row{n, {}, 0, std::nullopt};
    for (int r = 0; r < rounds; ++r) {
      const Figures f = speedtest_once(runtime, base, n, secs);
      row.st.down = std::max(row.st.down, f.down);
      row.st.up = std::max(row.st.up, f.up);
      row.lanes = std::max(row.lanes, runtime.block_on(lanes_once(pair, n, 256ull << 20, data)));
    }
    rows.push_back(row);
  }
  pair = LanePair{};
  for (auto& row : rows)
    if (row.n <= 4) row.iperf = iperf3_once(row.n, int(secs));

  std::printf("\ngoodput, Gbit/s (TLS_AES_128_GCM_SHA256):\n");
  std::printf("  streams  speedtest-down  speedtest-up  lanes  iperf3(TCP)\n");
  bool all = true;
  for (const auto& row : rows) {
    char ip[32] = "      n/a";
    if (row.iperf) std::snprintf(ip, sizeof ip, "%9.2f", *row.iperf);
    std::printf("  %7u  %14.2f  %12.2f  %5.2f  %s\n", row.n, row.st.down, row.st.up, row.lanes, ip);
  }
  std::printf("\n");
  for (const auto& row : rows) {
    for (auto [what, v] : {std::pair{"down", row.st.down}, std::pair{"up", row.st.up}}) {
      const double ratio = v / row.lanes;
      const bool pass = ratio >= 0.90;
      all = all && pass;
      std::printf("  speedtest-%s%u / lanes%u %6.3f (goal >= 0.90)  %s", what, row.n, row.n, ratio, pass ? "pass" : "MISS");
      if (row.iperf) std::printf("   / iperf3 %6.3f", v / *row.iperf);
      std::printf("\n");
    }
  }
  runtime.shutdown();
  return all ? 0 : 3;
}
