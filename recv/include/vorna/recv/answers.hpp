#pragma once
// How the receiver answers the sender when a file cannot be received: Skip when the sender
// understands it for that file, otherwise ProtoError and an error for the caller. Also the
// pipelining switch of this process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/sync.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// The ending of a paused file; callers treat exactly this text as a pause.
inline constexpr std::string_view kPausedText = "__vorna_paused__";

// The send half of the control stream and the lock every writer of a whole frame holds.
struct ControlSend {
  explicit ControlSend(rt::AsyncWrite& s) : stream(s) {}
  rt::AsyncWrite& stream;
  rt::AsyncMutex lock;
};

// Whether pipelined runs and batches may be offered: off for VORNA_PIPELINE "0" (trimmed),
// and off while VORNA_TEST_STOP_AFTER_CHUNKS holds a signed decimal count of 1 or more.
bool parse_pipeline_enabled(std::optional<std::string_view> pipeline, std::optional<std::string_view> stop_after);
bool pipeline_enabled();

// Writes ProtoError {code, message} as one frame under the control lock. Always completes; a
// failed write is dropped (the caller reports its own error).
rt::Task<void> send_proto_error(ControlSend& control, std::string code, std::string message);
// A destination that cannot be written at all (destination_refused): ProtoError io_error to
// the sender, and the error "io_error: the destination cannot be written to ({cause})".
rt::Task<Result<void>> end_on_refused_destination(ControlSend& control, const Error& cause);

// Writes Skip {index, code, peer_message}; on success logs the local reason as the file's
// notice and takes chunks / bytes off the running totals. A failed write gives
// "control closed: {}" and records nothing.
rt::Task<Result<void>> send_skip(ControlSend& control, transfer::TransferProgress& progress, std::string display_name,
                                 int64_t index, std::string code, std::string peer_message, std::string local_reason,
                                 int64_t chunks, int64_t bytes);

// The per-file failures that have both a Skip and a ProtoError form.
enum class FailureStep { Reserve, Journal, Partial, ReadBack, Damaged, Mismatch, Publish };

struct FailureTexts {
  std::string code;
  std::string peer_message;  // the Skip's message
  std::string local_reason;  // the notice shown on this side with a Skip
  // The ProtoError message without a Skip; empty when nothing is sent (Reserve).
  std::string proto_message;
  std::string error_text;  // returned without a Skip
};

// The texts of one failure. `detail` is the underlying error's text; for Damaged it is unused
// and `bad_parts` / `parts` give the counts; `memory_journal` picks the ReadBack reason.
FailureTexts failure_texts(FailureStep step, std::string_view detail, bool memory_journal = false,
                           uint64_t bad_parts = 0, uint64_t parts = 0);

// Answers a failure of the steps before anything of the file was counted (Reserve, Journal,
// Partial) or of ReadBack / Publish. With skip_index: a Skip, and success means the file was
// skipped. Without: the ProtoError (none for Reserve), then the error text.
rt::Task<Result<void>> answer_failure(ControlSend& control, transfer::TransferProgress& progress,
                                      std::string display_name, std::optional<int64_t> skip_index, FailureStep step,
                                      std::string detail, int64_t chunks, int64_t bytes, bool memory_journal = false);

}  // namespace vorna::recv
