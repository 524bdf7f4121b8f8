#pragma once
// Runs a shell command for a test (in the environment of child.hpp's children) and captures its
// standard output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "vorna/testsupport/child.hpp"

namespace vorna::testsupport {

struct CommandOutput {
  int exit_code = -1;  // -1 when the command could not be started or did not exit normally
  std::string out;
  bool ok() const { return exit_code == 0; }
};

inline CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  std::string line = "export";
  for (std::string_view v : kOwnTlsDefaults) line.append(" ").append(v);
  line.append("; ").append(cmd);
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = ::pclose(p);
  if (status != -1 && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// Drops trailing line breaks and spaces (the usual end of a tool's one-line answer).
inline std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The output of a command that must succeed (a failure is recorded), without its trailing line break.
inline std::string checked_output(const std::string& cmd) {
  CommandOutput r = run_command(cmd);
  EXPECT_TRUE(r.ok()) << cmd << " exited with " << r.exit_code;
  return trim_end(std::move(r.out));
}

// Single-quotes a word for /bin/sh.
inline std::string shell_quote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

}  // namespace vorna::testsupport
