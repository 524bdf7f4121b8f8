#pragma once
// The command line of vorna-relay.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/relay/server.hpp"

namespace vorna::relay {

struct CliConfig {
  RelayOptions relay;
  std::size_t workers = 0;  // 0: one per processor
  bool help = false;
};

// Parses the arguments after the program name ("--name value" or "--name=value").
Result<CliConfig> parse_command_line(std::span<const std::string_view> args);

std::string usage_text();

}  // namespace vorna::relay
