// vorna-ice: connects two processes across NATs through a signaling room and checks a stream
// of data over QUIC on the path found. See --help.
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/icetool/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto o = vorna::icetool::parse_command_line(args);
  if (!o) {
    std::fprintf(stderr, "vorna-ice: %s\n%s", o.error().text.c_str(), vorna::icetool::usage_text().c_str());
    return 2;
  }
  if (o->help) {
    std::fputs(vorna::icetool::usage_text().c_str(), stdout);
    return 0;
  }
  return vorna::icetool::run(*o);
}
