// vorna-signal: joins a signaling room and prints every event that arrives, one line each. See --help.
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/signaltool/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto o = vorna::signaltool::parse_command_line(args);
  if (!o) {
    std::fputs(vorna::signaltool::usage_text().c_str(), stderr);
    return 2;
  }
  if (o->help) {
    std::fputs(vorna::signaltool::usage_text().c_str(), stdout);
    return 0;
  }
  return vorna::signaltool::run(*o);
}
