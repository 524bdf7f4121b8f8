#include "vorna/sessiontool/cli.hpp"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/text.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/session/security.hpp"

namespace vorna::sessiontool {

Result<bool> take_road_flag(std::string_view a, const std::function<Result<std::string_view>()>& value,
                            session::SessionOptions& s, uint8_t& level) {
  if (a == "--transport") {
    const std::string_view t = VORNA_TRY(value());
    if (t == "auto") s.transport = session::kTransportAuto;
    else if (t == "quic") s.transport = session::kTransportQuic;
    else if (t == "https") s.transport = session::kTransportHttps;
    else return fail("--transport is auto, quic or https");
  } else if (a == "--policy") {
    const std::string_view p = VORNA_TRY(value());
    if (p == "direct") s.no_relay_fallback = true;
    else if (p == "relay") s.relay_only = true;
    else if (p == "turn") s.turn_relay_only = true;
    else if (p != "auto") return fail("--policy is auto, direct, relay or turn");
  } else if (a == "--bond") {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(std::string(VORNA_TRY(value())), ec);
    if (ec) return fail("--bond takes a local IP address");
    s.vizezaradare = true;
    s.bond_addrs.push_back(addr);
  } else if (a == "--lan") {
    s.lan_mode = true;
  } else if (a == "--peer-wait") {
    auto n = digits_value(VORNA_TRY(value()));
    if (!n) return fail("--peer-wait takes milliseconds");
    s.peer_wait = std::chrono::milliseconds(*n);
  } else if (a == "--level") {
    auto l = session::security_level_from_word(VORNA_TRY(value()));
    if (!l) return fail("--level is simple, standard or paranoid");
    level = *l;
  } else {
    return false;
  }
  return true;
}

namespace {

using Line = std::optional<std::string>;

// The one read of stdin under way, and who waits for its line.
struct StdinReader {
  std::mutex mu;
  bool reading = false;
  std::optional<rt::OneshotSender<Line>> waiter;
};

StdinReader& stdin_reader() {
  static auto* reader = new StdinReader;  // the reading thread may outlive every other static
  return *reader;
}

void read_one_line() {
  std::string line;
  Line got;
  if (std::getline(std::cin, line)) got = std::move(line);
  StdinReader& r = stdin_reader();
  std::lock_guard lk(r.mu);
  r.reading = false;
  if (r.waiter) r.waiter->send(std::move(got));
  r.waiter.reset();
}

}  // namespace

rt::Task<std::optional<std::string>> read_stdin_line() {
  auto [tx, rx] = rt::oneshot<Line>();
  {
    StdinReader& r = stdin_reader();
    std::lock_guard lk(r.mu);
    r.waiter = std::move(tx);
    if (!r.reading) {
      r.reading = true;
      std::thread(read_one_line).detach();
    }
  }
  auto got = co_await rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

rt::Task<bool> ask_sas_on_stdin(session::SasPrompt prompt) {
  std::fputs(("sas-confirm " + prompt.sas + "\n").c_str(), stdout);
  std::fflush(stdout);
  const Line line = co_await read_stdin_line();
  co_return line && utf8::trim_space(*line) == "yes";
}

int exit_code_of(std::string_view tool, const Result<void>& r) {
  if (r) return 0;
  std::fprintf(stderr, "%.*s: %s\n", int(tool.size()), tool.data(), core::sanitize_peer_text(r.error().text, 4096).c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace vorna::sessiontool
