// vorna-lanes: test data over the TLS-over-TCP lanes between two processes. See --help.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/lanes_tool/options.hpp"
#include "vorna/lanes_tool/session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = vorna::lanes_tool::parse_command_line(args);
  if (!opts) {
    std::fprintf(stderr, "vorna-lanes: %s (see --help)\n", opts.error().text.c_str());
    return 2;
  }
  if (opts->mode == vorna::lanes_tool::Mode::Help) {
    std::fputs(vorna::lanes_tool::usage_text().c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return vorna::lanes_tool::run(*opts);
}
