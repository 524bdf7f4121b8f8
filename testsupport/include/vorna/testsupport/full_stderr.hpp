#pragma once
// Standard error on /dev/full while it lives: every write to it fails with ENOSPC. The old
// descriptor and the stream's state come back at the end.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace vorna::testsupport {

class FullStderr {
 public:
  FullStderr() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ok_ = saved_ >= 0 && full >= 0 && ::dup2(full, 2) == 2;
    if (full >= 0) ::close(full);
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
