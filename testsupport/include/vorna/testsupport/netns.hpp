#pragma once
// Network namespaces for a test: made with `ip netns`, joined per thread with setns, removed
// when the lab goes. Namespace names carry the process id so that parallel tests never meet.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vorna/platform/fsdir.hpp"
#include "vorna/testsupport/command.hpp"

namespace vorna::testsupport {

class NetnsLab {
 public:
  NetnsLab() : prefix_("vpeer" + std::to_string(::getpid()) + "-") {}
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() {
    for (const auto& n : made_) run_command("ip netns del " + n + " 2>/dev/null");
  }

  // Whether this process may make namespaces at all (root, a kernel that has them).
  static bool available(std::string* why) {
    const std::string probe = "vpeer" + std::to_string(::getpid()) + "-probe";
    auto r = run_command("ip netns add " + probe + " 2>&1 && ip netns del " + probe + " 2>&1");
    if (!r.ok() && why) *why = trim_end(r.out);
    return r.ok();
  }

  // The full name of namespace short (made on first use).
  std::string ns(const std::string& short_name) {
    const std::string full = prefix_ + short_name;
    for (const auto& n : made_) {
      if (n == full) return full;
    }
    if (sh("ip netns add " + full)) made_.push_back(full);
    return full;
  }

  // Runs a shell command; a failure is recorded with its output.
  bool sh(const std::string& cmd) {
    auto r = run_command(cmd + " 2>&1");
    if (!r.ok()) errors_ += cmd + ": " + trim_end(r.out) + "\n";
    return r.ok();
  }
  const std::string& errors() const { return errors_; }

  // Joins the calling thread to namespace full (from ns()).
  static bool enter(const std::string& full) {
    auto f = platform::FdFile::open_read("/run/netns/" + full);
    return f && ::setns(f->fd(), CLONE_NEWNET) == 0;
  }

  // fn's result, computed on a thread of its own inside namespace full. Sockets made there
  // stay in that namespace.
  template <class F>
  static auto in_ns(const std::string& full, F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::packaged_task<R()> job([&] {
      if (!enter(full)) throw std::runtime_error("setns into " + full + " failed");
      return fn();
    });
    auto f = job.get_future();
    std::thread(std::move(job)).join();
    return f.get();
  }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  std::string errors_;
};

}  // namespace vorna::testsupport
