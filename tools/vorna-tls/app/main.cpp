// vorna-tls: the TLS 1.3 engine as a client or server over TCP. See --help.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/tlstool/options.hpp"
#include "vorna/tlstool/session.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = vorna::tlstool::parse_command_line(args);
  if (!opts) {
    std::fprintf(stderr, "vorna-tls: %s (see --help)\n", opts.error().text.c_str());
    return 2;
  }
  if (opts->help) {
    std::fputs(vorna::tlstool::usage_text().c_str(), stdout);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  return vorna::tlstool::run(*opts);
}
