#pragma once
// Standard error on /dev/full while it lives: every write to it fails with ENOSPC. The old
// descriptor and the stream's state come back at the end.
#include <unistd.h>

#include <cstdio>

namespace vorna::testsupport {

class FullStderr {
 public:
  FullStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* full = std::fopen("/dev/full", "we");
    ok_ = saved_ >= 0 && full && ::dup2(::fileno(full), 2) == 2;
    if (full) std::fclose(full);
  }
  FullStderr(const FullStderr&) = delete;
  FullStderr& operator=(const FullStderr&) = delete;
  ~FullStderr() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    std::clearerr(stderr);
  }
  // Whether standard error is on the full device.
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

}  // namespace vorna::testsupport
