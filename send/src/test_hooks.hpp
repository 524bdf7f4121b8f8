#pragma once
// The send side's test-fault switches, read from the environment once, at first use.
#include <chrono>
#include <cstdint>
#include <string>

namespace vorna::send {

struct SendTestHooks {
  uint64_t fec_drop_every = 0;     // VORNA_TEST_FEC_DROP_EVERY, as fec_drop_every_from_env reads it
  int64_t kill_subflow_after = 0;  // VORNA_TEST_KILL_SUBFLOW_AFTER: a lane is cut after this many frames
  // VORNA_TEST_CORRUPT_NAME: a file of a run whose name holds this text goes out with its
  // first byte changed, under the hash of the changed bytes (a sender whose file differs
  // from the root it offered); empty off.
  std::string corrupt_name;
  // VORNA_TEST_MC_DEBUG_PERIOD_MS: the period of the VORNA_DEBUG_MC heartbeats (5 s unset).
  std::chrono::milliseconds mc_debug_period{5000};
  // VORNA_TEST_FILE_TICK_MS: the tick of a file's loop on lanes (200 ms unset).
  std::chrono::milliseconds file_tick{200};
};

const SendTestHooks& send_test_hooks();
// Reads the environment again, for tests that change a switch inside their own process while
// no transfer runs.
void reload_send_test_hooks();

}  // namespace vorna::send
