/*
 * Reads the test switches from the environment into one static object, built on first use and
 * handed out by const reference.
 */
#include "test_hooks.hpp"

#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/send/fec_send.hpp"

namespace vorna::send {

namespace {

// A signed decimal as it stands (no space trimmed); 0 when unset or unreadable, out of range
// included.
int64_t kill_subflow_after_from_env() {
  auto v = env_get("VORNA_TEST_KILL_SUBFLOW_AFTER");
  return v ? signed_decimal_value(*v).value_or(0) : 0;
}

SendTestHooks read_hooks() {
  SendTestHooks h{fec_drop_every_from_env(), kill_subflow_after_from_env(),
                  env_get("VORNA_TEST_CORRUPT_NAME").value_or("")};
  // A period outside the range, such as 0 or 60001, is ignored and the default of the struct
  // stays.
  if (auto ms = env_u64(env_get("VORNA_TEST_MC_DEBUG_PERIOD_MS")); ms && *ms >= 1 && *ms <= 60'000)
    h.mc_debug_period = std::chrono::milliseconds(*ms);
  if (auto ms = env_u64(env_get("VORNA_TEST_FILE_TICK_MS")); ms && *ms >= 1 && *ms <= 3'600'000)
    h.file_tick = std::chrono::milliseconds(*ms);
  return h;
}

SendTestHooks& hooks() {
  static SendTestHooks h = read_hooks();
  return h;
}

}  // namespace

const SendTestHooks& send_test_hooks() { return hooks(); }

// Overwrites the object in place, so references already handed out see the new values.
void reload_send_test_hooks() { hooks() = read_hooks(); }

}  // namespace vorna::send
