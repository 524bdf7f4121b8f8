// vorna-relay: the rendezvous relay server. See tools/relay/README.md.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/relay/cli.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"

namespace {

// Suspends until the first SIGINT or SIGTERM, then winds the server down; main blocks on this
// coroutine, so the process serves for as long as it runs.
vorna::rt::Task<void> serve_until_signal(vorna::relay::RelayServer& server,
                                         boost::asio::signal_set& signals) {
  int sig = co_await signals.async_wait(boost::asio::use_awaitable);
  std::fprintf(stderr, "[relay] signal %d: stopping\n", sig);
  server.stop();
  // stop() only asks the tasks to abort, so this waits until the count of live tasks reaches zero.
  co_await server.wait_stopped();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto cfg = vorna::relay::parse_command_line(args);
  if (!cfg) {
    std::fprintf(stderr, "vorna-relay: %s (see --help)\n", cfg.error().text.c_str());
    // Status 2 marks a bad command line, 1 a server that could not start.
    return 2;
  }
  if (cfg->help) {
    std::fputs(vorna::relay::usage_text().c_str(), stdout);
    return 0;
  }
  // Writing to a pipe or socket whose reader has gone now returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  vorna::rt::Runtime runtime(cfg->workers, 1);
  auto server = vorna::relay::RelayServer::start(runtime.executor(), cfg->relay);
  if (!server) {
    std::fprintf(stderr, "vorna-relay: %s\n", server.error().text.c_str());
    return 1;
  }
  // Installed before the address is printed, so a script may signal as soon as it reads it.
  boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
  auto ep = (*server)->local_endpoint();
  // Brackets keep the colons of an IPv6 address apart from the port, as in [::]:7171.
  std::string host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]"
                                          : ep.address().to_string();
  std::fprintf(stderr, "[relay] listening on %s:%u\n", host.c_str(), unsigned(ep.port()));
  std::fflush(stderr);
  runtime.block_on(serve_until_signal(**server, signals));
  // Destroys the server while the runtime its tasks were spawned on still exists.
  server->reset();
  runtime.shutdown();
  std::fputs("[relay] stopped\n", stderr);
  return 0;
}
