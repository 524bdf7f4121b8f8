#pragma once
// Helpers of the end-to-end tests of vorna-transfer: a fixture per road, fresh codes, the
// checks of a clean run, and trees of test files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/transfer_fixture.hpp"

namespace vorna::transfertool::e2e {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TransferFixture;
using testsupport::TransferSide;

inline constexpr uint64_t kMiB = 1 << 20;

// A side's extra options, NAME=value settings and lab host.
inline TransferSide side(std::vector<std::string> args, std::vector<std::string> env = {}, std::string host = {}) {
  TransferSide s;
  s.args = std::move(args);
  s.env = std::move(env);
  s.host = std::move(host);
  return s;
}

// A fixture whose processes take this road ("quic" or "https").
inline std::unique_ptr<TransferFixture> make_fixture(const std::string& road) {
  auto f = std::make_unique<TransferFixture>(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT);
  f->common_args = {"--transport", road, "--timeout", "240"};
  return f;
}

inline std::string unique_code(const std::string& what) {
  static int n = 0;
  return "E2E-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

inline std::string direct_route(const std::string& road) { return road == "https" ? "https-direct" : "quic-direct"; }

// Waits for both processes and checks the lines both print.
inline void expect_clean_run(ChildProcess& send, ChildProcess& recv, const std::string& road) {
  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  const std::string route = direct_route(road);
  for (ChildProcess* c : {&send, &recv}) {
    EXPECT_TRUE(std::regex_search(c->out(), std::regex("(^|\n)route " + route + "(-v6)?\n"))) << c->transcript();
    EXPECT_TRUE(std::regex_search(c->out(), std::regex("(^|\n)sas [0-9]{8}\n"))) << c->transcript();
    EXPECT_EQ(c->err().find("closed before its preamble"), std::string::npos) << "a normal end warns of nothing\n"
                                                                             << c->transcript();
  }
  std::smatch a, b;
  const std::string so = send.out(), ro = recv.out();
  ASSERT_TRUE(std::regex_search(so, a, std::regex("sas ([0-9]{8})")));
  ASSERT_TRUE(std::regex_search(ro, b, std::regex("sas ([0-9]{8})")));
  EXPECT_EQ(a[1], b[1]) << "one security code on both sides";
  EXPECT_NE(so.find("session-end ok\n"), std::string::npos) << so;
  EXPECT_NE(ro.find("\ndone\n"), std::string::npos) << ro;
  EXPECT_EQ(testsupport::stats_lines(ro).size(), 1u) << ro;
}

// The one stats line of an output (a failure when there is not exactly one).
inline testsupport::StatsLine only_stats(const ChildProcess& c) {
  auto st = testsupport::stats_lines(c.out());
  if (st.size() != 1) {
    ADD_FAILURE() << "expected one stats line:\n" << c.transcript();
    return {};
  }
  return st[0];
}

inline int64_t stat(const testsupport::StatsLine& s, const std::string& key) {
  return s.count(key) ? testsupport::stats_number(s, key) : -1;
}

// The "notice ..." lines of an output.
inline std::vector<std::string> notice_lines(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = out.find("notice ", at)) != std::string::npos) {
    if (at == 0 || out[at - 1] == '\n') {
      const size_t end = out.find('\n', at);
      lines.push_back(out.substr(at, end - at));
    }
    at += 7;
  }
  return lines;
}

// Chunks the resume journal beside a partial file says are present (python reads its JSON),
// -1 when there is none to read.
inline int64_t journal_chunks(const fs::path& journal) {
  auto r = testsupport::run_command(
      "python3 -c 'import json,base64,sys; b=base64.b64decode(json.load(open(sys.argv[1]))[\"haveBitmap\"]); "
      "print(sum(bin(x).count(\"1\") for x in b))' " +
      testsupport::shell_quote(journal.string()) + " 2>/dev/null");
  return r.ok() ? std::stoll(r.out) : -1;
}

struct TreeFile {
  std::string rel;
  uint64_t size;
};

// Writes the files under root with distinct pattern contents.
inline void write_tree(const fs::path& root, const std::vector<TreeFile>& files, uint64_t seed = 1) {
  for (const TreeFile& f : files) testsupport::write_bytes(root / f.rel, testsupport::pattern_bytes(f.size, seed++));
}

}  // namespace vorna::transfertool::e2e
