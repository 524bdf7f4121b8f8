#pragma once
// The receive side's test-fault switches, read from the environment once, at first use.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorna::recv {

struct RecvTestHooks {
  // VORNA_TEST_STOP_AFTER_CHUNKS as parse_stop_after_chunks reads it: a file's receive stops
  // after this many chunks; 0 off.
  uint64_t stop_after_chunks = 0;
  // The same switch as parse_pipeline_enabled reads it: a count of 1 or more keeps pipelined
  // runs and batches off.
  bool stop_after_chunks_ends_pipeline = false;
  // VORNA_TEST_VERIFY_GATE: a file whose bytes are all in waits to be verified until this path
  // exists, so that a test sees both sides in their verifying state; none: off.
  std::optional<std::filesystem::path> verify_gate;
};

const RecvTestHooks& recv_test_hooks();

}  // namespace vorna::recv
