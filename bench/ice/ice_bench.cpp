// QUIC goodput over the ICE path against the same stream on plain UDP, between two hosts of a
// flat LAN in the NAT lab. Each round runs vorna-ice on both hosts with --compare-udp: the
// receiving side reports both goodputs of that round. Prints each round and the median ratio.
//
//   bench_ice [--rounds N] [--bytes B]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using vorna::testsupport::Nat;
using vorna::testsupport::NatLab;

// Takes a copy because it sorts. With an even count it gives the upper of the two middle values,
// so {1, 2, 3, 4} yields 3; an empty list yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string bytes = "400000000";
  // Arguments are read as pairs of option and value. Unknown pairs and a lone last argument are
  // passed over without a message.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--bytes") bytes = argv[i + 1];
  }
  // One site with two hosts, addressed below as lan-1 and lan-2. The signal server is requested
  // because both tools are given its URL.
  vorna::testsupport::NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) {
    std::fprintf(stderr, "bench_ice: no NAT lab here: %s\n", why.c_str());
    return 1;
  }
  auto lab = NatLab::create(spec);
  if (!lab) {
    std::fprintf(stderr, "bench_ice: %s\n", lab.error().text.c_str());
    return 1;
  }
  vorna::testsupport::TempDir dir("bench-ice");
  const std::regex line(R"(goodput path=(ice|udp) mbit=([0-9.]+))");
  std::vector<double> ice, udp, ratio;
  for (int r = 0; r < rounds; ++r) {
    // Both roles of a round share this code, and the round number keeps it distinct from the codes
    // of other rounds.
    const std::string code = "BENCHICE" + std::to_string(r);
    auto args = [&](const char* role) {
      return std::vector<std::string>{VORNA_ICE_TOOL, "--signal", (*lab)->signal_url(), "--code", code, "--role", role,
                                      "--bytes", bytes, "--compare-udp", "47000", "--timeout", "600"};
    };
    auto opts = [&](const std::string& name) {
      auto o = vorna::testsupport::output_files(dir.path(), name);
      // Longer than the 600 given to the tool as --timeout, so the tool can give up by itself
      // first.
      o.exit_wait = 900s;
      return o;
    };
    auto send = (*lab)->run("lan-1", args("send"), opts("send" + std::to_string(r)));
    auto recv = (*lab)->run("lan-2", args("recv"), opts("recv" + std::to_string(r)));
    // Both ends are started before either is waited for, as each needs its peer. Both exit codes
    // are collected before judging, so a failure prints two finished transcripts.
    const auto rs = send->wait_exit_code();
    const auto rr = recv->wait_exit_code();
    if (rs != 0 || rr != 0) {
      std::fprintf(stderr, "bench_ice: round %d failed\n%s\n%s\n", r, send->transcript().c_str(),
                   recv->transcript().c_str());
      return 1;
    }
    // Stays 0 for a path the receiver did not report. If a path appears more than once, its last
    // line wins.
    double gi = 0, gu = 0;
    const std::string out = recv->out();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
      ((*it)[1] == "ice" ? gi : gu) = std::stod((*it)[2]);
    std::printf("round %d: ice %.0f Mbit/s, plain udp %.0f Mbit/s, ratio %.2f\n", r + 1, gi, gu, gu > 0 ? gi / gu : 0);
    std::fflush(stdout);
    ice.push_back(gi);
    udp.push_back(gu);
    // A round without a UDP figure prints ratio 0 but stays out of the ratio median.
    if (gu > 0) ratio.push_back(gi / gu);
  }
  // The last figure is the median of the rounds' ratios, not the ratio of the two medians. Rounds
  // of 300/400, 500/1000 and 900/1000 give 0.75, while the medians 500 and 1000 would give 0.50.
  // The goal is just printed and does not affect the exit code.
  std::printf("median: ice %.0f Mbit/s, plain udp %.0f Mbit/s, ratio %.2f (goal >= 0.70)\n", median(ice), median(udp),
              median(ratio));
  return 0;
}
