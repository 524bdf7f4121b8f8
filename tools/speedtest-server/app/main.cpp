// vorna-speedtest-server: the speed-test service for tests. See --help.
#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/speedtest_server/options.hpp"
#include "vorna/speedtest_server/server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = vorna::speedtest_server::parse_command_line(args);
  if (!opts) {
    std::fprintf(stderr, "vorna-speedtest-server: %s\n%s", opts.error().text.c_str(),
                 vorna::speedtest_server::usage_text().c_str());
    return 2;
  }
  // A test that dies leaves no server behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (opts->help) {
    std::fputs(vorna::speedtest_server::usage_text().c_str(), stdout);
    return 0;
  }
  return vorna::speedtest_server::run_server(*opts);
}
