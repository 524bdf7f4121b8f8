#pragma once
// Collects the diagnostics lines written while it lives, in place of stderr; the sink that was
// in place before comes back at the end. Lines may come from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/diag.hpp"

namespace vorna::testsupport {

class DiagCapture {
 public:
  DiagCapture() {
    previous_ = diag::set_sink([this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      arrived_.notify_all();
    });
  }
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;
  // Once set_sink returns, no writer is inside this capture's sink any more.
  ~DiagCapture() { diag::set_sink(std::move(previous_)); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line so far, each followed by a line feed: what stderr would have shown.
  std::string text() const {
    std::lock_guard lock(mu_);
    return joined();
  }
  // Waits until text() holds `part` (a line feed in it matches a line's end); false when the
  // bound passes first. The bound is only reached when the line never comes.
  bool wait_for(std::string_view part, std::chrono::milliseconds bound = std::chrono::seconds(30)) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, bound, [&] { return joined().find(part) != std::string::npos; });
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::string joined() const {
    std::string out;
    for (const auto& l : lines_) {
      out += l;
      out += '\n';
    }
    return out;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
  diag::Sink previous_;
};

}  // namespace vorna::testsupport
