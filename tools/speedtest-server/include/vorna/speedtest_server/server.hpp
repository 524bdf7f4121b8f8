#pragma once
// vorna-speedtest-server: serves until SIGTERM or SIGINT; the process exit status.
#include "vorna/speedtest_server/options.hpp"

namespace vorna::speedtest_server {

int run_server(const Options& opts);

}  // namespace vorna::speedtest_server
