// vorna-quic-peer: an independent QUIC peer (ngtcp2 + GnuTLS) as echo server or checking client.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/quic_peer/client.hpp"
#include "vorna/quic_peer/options.hpp"
#include "vorna/quic_peer/server.hpp"

// Turns the command line into one server or client run, whose result becomes the exit status;
// arguments that don't parse give 2.
int main(int argc, char** argv) {
  using namespace vorna::quic_peer;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = parse_command_line(args);
  if (!opts) {
    std::fprintf(stderr, "vorna-quic-peer: %s (see --help)\n", opts.error().text.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  // With the signal ignored, output to a closed pipe fails instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  return opts->mode == Mode::Server ? run_server(opts->server) : run_client(opts->client);
}
