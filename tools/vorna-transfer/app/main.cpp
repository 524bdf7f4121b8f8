// vorna-transfer: sends files and folders to another process by code, or receives them into a
// folder. See --help.
#include <cstdio>
#include <string_view>
#include <vector>

#include "vorna/transfertool/tool.hpp"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto o = vorna::transfertool::parse_command_line(args);
  if (!o) {
    std::fprintf(stderr, "vorna-transfer: %s\n%s", o.error().text.c_str(), vorna::transfertool::usage_text().c_str());
    return 2;
  }
  if (o->help) {
    std::fputs(vorna::transfertool::usage_text().c_str(), stdout);
    return 0;
  }
  return vorna::transfertool::run(*o);
}
