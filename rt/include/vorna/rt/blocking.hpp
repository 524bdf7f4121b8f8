#pragma once
// Blocking jobs whose failures come back as error values.
#include <exception>
#include <string>
#include <utility>

#include "vorna/base/result.hpp"
#include "vorna/rt/runtime.hpp"

namespace vorna::rt {

// As spawn_blocking, for a job that gives a Result: an exception the job throws comes back as
// the error "{label}: {what}" instead of being rethrown. The caller's own cancellation still
// unwinds it.
template <class F>
Task<detail::BlockingResult<F>> spawn_blocking_caught(std::string label, F fn) {
  using R = detail::BlockingResult<F>;
  auto job = [fn = std::move(fn), label = std::move(label)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return fail(label + ": " + e.what());
    } catch (...) {
      return fail(label + ": unknown failure");
    }
  };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace vorna::rt
