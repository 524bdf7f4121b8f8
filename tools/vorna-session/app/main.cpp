// vorna-session: establishes a session between two processes through a signaling room and
// checks a stream of data over the session's connection. See --help.
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/sessiontool/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto o = vorna::sessiontool::parse_command_line(args);
  if (!o) {
    std::fprintf(stderr, "vorna-session: %s\n%s", o.error().text.c_str(), vorna::sessiontool::usage_text().c_str());
    return 2;
  }
  if (o->help) {
    std::fputs(vorna::sessiontool::usage_text().c_str(), stdout);
    return 0;
  }
  return vorna::sessiontool::run(*o);
}
