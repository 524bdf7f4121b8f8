#pragma once
// A relay server on loopback for the tests: started with the options a test gives, its log lines
// collected, stopped (every task ended) at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay_client.hpp"
#include "vorna/relay/server.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::relay::testing {

class RelayFixture : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void stop() {
    if (!server_) return;
    server_->stop();
    rt_.block_on(server_->wait_stopped());
    server_.reset();
    std::lock_guard lk(log_m_);
    log_.clear();
  }

  // Loopback, any port, these limits, every log line collected.
  RelayOptions options_with(std::chrono::milliseconds hold, std::chrono::milliseconds preamble,
                            std::chrono::milliseconds idle) {
    RelayOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.hold_time = hold;
    o.preamble_timeout = preamble;
    o.idle_timeout = idle;
    o.log_sink = [this](std::string_view line) {
      std::lock_guard lk(log_m_);
      log_.emplace_back(line);
    };
    return o;
  }

  void start(RelayOptions o) {
    auto s = RelayServer::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().text;
    server_ = std::move(*s);
    ep_ = server_->local_endpoint();
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lk(log_m_);
    return log_;
  }

  bool logged(std::string_view part) {
    std::lock_guard lk(log_m_);
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // Expects the client's connection to end without the relay having sent a byte.
  static void expect_closed_silently(Client& c, const std::string& what) {
    std::vector<std::uint8_t> got;
    End e = c.until_end(got);
    EXPECT_TRUE(e == End::Eof || e == End::Reset) << what << ": " << end_name(e);
    EXPECT_TRUE(got.empty()) << what << ": relay sent " << got.size() << " bytes";
  }

  rt::Runtime rt_{2, 1};
  std::unique_ptr<RelayServer> server_;
  boost::asio::ip::tcp::endpoint ep_;
  std::mutex log_m_;
  std::vector<std::string> log_;
};

}  // namespace vorna::relay::testing
