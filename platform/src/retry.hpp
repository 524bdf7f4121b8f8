#pragma once
// Repeating a call whose failure may pass (rename onto a file another program holds a moment).
#include <chrono>
#include <functional>

namespace vorna::platform::detail {

// EINTR, EAGAIN, EBUSY and ETXTBSY.
bool is_transient(int err);

// Calls `attempt` (0 on success, else an errno value) until it succeeds, fails with an error
// that is not transient, or has run `attempts` times (at least once), pausing 1, 2, 4 ...
// ms between; gives the last result.
int retry_transient(int attempts, const std::function<int()>& attempt,
                    const std::function<void(std::chrono::milliseconds)>& pause);

}  // namespace vorna::platform::detail
