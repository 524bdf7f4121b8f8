/*
 * Builds the test switches in a function-local static, so later environment changes go unseen.
 */
#include "test_hooks.hpp"

#include "vorna/base/env.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/intake.hpp"

namespace vorna::recv {

const RecvTestHooks& recv_test_hooks() {
  static const RecvTestHooks hooks = [] {
    const auto v = env_get("VORNA_TEST_STOP_AFTER_CHUNKS");
    const auto text = v ? std::optional<std::string_view>(*v) : std::nullopt;
    RecvTestHooks h{parse_stop_after_chunks(text), !parse_pipeline_enabled(std::nullopt, text), std::nullopt};
    // A gate variable set to empty text counts as unset.
    if (auto gate = env_get("VORNA_TEST_VERIFY_GATE"); gate && !gate->empty()) h.verify_gate = *gate;
    return h;
  }();
  return hooks;
}

}  // namespace vorna::recv
