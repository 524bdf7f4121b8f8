#pragma once
// The race of two waits (rt's) and a wait for a flag.
#include "vorna/rt/race.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/rt/watch.hpp"

namespace vorna::nat::detail {

using rt::race;
using rt::RaceOutcome;

// Completes with true once the flag is true (at once when it already is). A flag whose setting
// end is gone can never turn true, so the wait then lasts until it is cancelled.
inline rt::Task<bool> flag_set(rt::WatchReceiver<bool> view) {
  auto r = co_await view.wait_for([](bool v) { return v; });
  if (r) co_return true;
  co_await rt::sleep_until(rt::Clock::time_point::max());
  co_return false;
}

}  // namespace vorna::nat::detail
