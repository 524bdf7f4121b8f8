/*
 * Starts the Node peer for a test, waits until it reports its port and builds loopback URLs for
 * it.
 */
#pragma once
// The Node test peer of the HTTP client as a child process on loopback.
#include <string>

#include <gtest/gtest.h>

#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::http::test {

class HttpPeer {
 public:
  HttpPeer()
      : child_({"node", std::string(VORNA_REPO_ROOT) + "/http/tests/js/http-peer.mjs"},
               testsupport::output_files(dir_.path(), "http-peer")) {
    auto at = child_.wait_out("listening ");
    if (!at) throw std::runtime_error("http peer did not start: " + child_.transcript());
    auto out = child_.out();
    // Skips the 10 characters of "listening "; stoi then stops at the first non-digit.
    port_ = std::stoi(out.substr(*at + 10));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  // Declared before child_, whose output files lie in it, so it is removed only after the child
  // object is gone.
  testsupport::TempDir dir_;
  testsupport::ChildProcess child_;
  int port_ = 0;
};

}  // namespace vorna::http::test
