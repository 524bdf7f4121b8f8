/*
 * Turns a failure on the receiving side into three things: a message for the sender, a line for
 * local progress and a Result for the caller. failure_texts words each failed step, and
 * answer_failure routes the words either through send_skip, which gives up one file and returns
 * success, or through send_proto_error followed by a failed Result. Text for the peer stays
 * general, while paths and system detail go only into the local texts. Control frames are written
 * under control.lock so that frames from different coroutines cannot interleave. The pipelining
 * switch is read here too.
 */
#include "vorna/recv/answers.hpp"

#include <charconv>

#include "test_hooks.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

// Anything unreadable counts as not set. A stop_after of "5" or "+5" gives false, while "0", "-2",
// "5x", "" and a number too large for int64_t all give true.
bool parse_pipeline_enabled(std::optional<std::string_view> pipeline, std::optional<std::string_view> stop_after) {
  if (pipeline && utf8::trim_space(*pipeline) == "0") return false;
  if (!stop_after) return true;
  std::string_view v = *stop_after;
  // from_chars takes a leading "-" but not a leading "+".
  if (!v.empty() && v.front() == '+') {
    v.remove_prefix(1);
    if (!v.empty() && v.front() == '-') return true;
  }
  if (v.empty()) return true;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so "5x" is
  // caught only by checking that end reached the end of the text.
  if (ec != std::errc() || end != v.data() + v.size()) return true;
  return n <= 0;
}

bool pipeline_enabled() {
  auto p = env_get("VORNA_PIPELINE");
  // The parser gets no stop value here; that condition comes from the test hook, which can turn
  // pipelining off but not on.
  return parse_pipeline_enabled(p ? std::optional<std::string_view>(*p) : std::nullopt, std::nullopt) &&
         !recv_test_hooks().stop_after_chunks_ends_pipeline;
}

// Best effort: the write result is dropped, because callers go on to return their own error
// whether or not the peer heard it.
rt::Task<void> send_proto_error(ControlSend& control, std::string code, std::string message) {
  const std::string payload = core::proto_error_to_json(core::ProtoError{std::move(code), std::move(message)});
  auto hold = co_await control.lock.lock();
  (void)co_await wire::write_frame(control.stream, wire::FrameType::ProtoError, bytes_of(payload));
}

// Never succeeds. The peer gets a fixed sentence, and the returned error keeps the kind of the
// cause along with its local wording.
rt::Task<Result<void>> end_on_refused_destination(ControlSend& control, const Error& cause) {
  co_await send_proto_error(control, std::string(core::codes::kIoError), "the receiver cannot write to its destination");
  co_return fail(cause.kind, "io_error: " + destination_refused_text(cause));
}

rt::Task<Result<void>> send_skip(ControlSend& control, transfer::TransferProgress& progress, std::string display_name,
                                 int64_t index, std::string code, std::string peer_message, std::string local_reason,
                                 int64_t chunks, int64_t bytes) {
  const std::string payload = core::skip_to_json(core::Skip{index, std::move(code), std::move(peer_message)});
  Result<void> w;
  {
    // The inner scope releases the lock before the progress line is logged, so other writers on
    // the control stream are not held up by it.
    auto hold = co_await control.lock.lock();
    w = co_await wire::write_frame(control.stream, wire::FrameType::Skip, bytes_of(payload));
  }
  // A skip that could not be sent is a lost connection, so it is returned as an error and no
  // progress line is written.
  if (!w) co_return fail(std::move(w).error().context("control closed"));
  progress.log_line(display_name, local_reason, chunks, bytes);
  co_return Result<void>{};
}

FailureTexts failure_texts(FailureStep step, std::string_view detail, bool memory_journal, uint64_t bad_parts,
                           uint64_t parts) {
  // An owned copy, since a string_view cannot be joined to literals with + below.
  const std::string d(detail);
  switch (step) {
    // The empty fourth text makes answer_failure send no protocol error for this step.
    case FailureStep::Reserve:
      return {"io_error", "the receiver cannot save a file at this path", d, "", d};
    case FailureStep::Journal:
      return {"io_error", "the receiver cannot open the destination",
              "the resume journal could not be opened (" + d + ")", "cannot open resume journal",
              "resume load: " + d};
    case FailureStep::Partial:
      return {"io_error", "the receiver cannot open the destination", "the destination could not be opened (" + d + ")",
              "cannot open destination", "create partial: " + d};
    case FailureStep::ReadBack:
      // The claim that what arrived is kept is left out for a memory journal.
      return {"io_error", "the receiver could not read the file back to verify it",
              memory_journal ? "it could not be read back to be verified (" + d + ")"
                             : "it could not be read back to be verified (" + d + ") \xe2\x80\x94 what arrived is kept",
              "the receiver could not read the file back to verify it", "verify: " + d};
    // Used when the bad parts are known: with bad_parts 2 and parts 40 the text reads "2 of its 40
    // parts".
    case FailureStep::Damaged:
      return {"hash_mismatch", "the file did not match its checksum",
              "it did not match its checksum: " + std::to_string(bad_parts) + " of its " + std::to_string(parts) +
                  " parts did not read back from this disk as they arrived \xe2\x80\x94 the rest is kept, and asking "
                  "for the file again fetches only those",
              "whole-file root hash mismatch", "whole-file root hash mismatch"};
    case FailureStep::Mismatch:
      return {"hash_mismatch", "the file did not match its checksum",
              "it did not match the checksum the sender gave for it (it may have been changed on the sending side "
              "while it was being sent) \xe2\x80\x94 nothing of it was kept",
              "whole-file root hash mismatch", "whole-file root hash mismatch"};
    case FailureStep::Publish:
      return {"io_error", "the receiver verified the file but could not save it",
              "it arrived and verified, but could not be put in place (" + d + ")",
              "the receiver verified the file but could not save it", "finalize: " + d};
  }
  // Reached only if step holds a value outside the cases above.
  return {};
}

// With a skip_index, success means the skip was written and the caller may carry on with other
// files. Without one the result is always a failure, even when the protocol error went out.
rt::Task<Result<void>> answer_failure(ControlSend& control, transfer::TransferProgress& progress,
                                      std::string display_name, std::optional<int64_t> skip_index, FailureStep step,
                                      std::string detail, int64_t chunks, int64_t bytes, bool memory_journal) {
  FailureTexts t = failure_texts(step, detail, memory_journal);
  if (skip_index) {
    co_return co_await send_skip(control, progress, std::move(display_name), *skip_index, std::move(t.code),
                                 std::move(t.peer_message), std::move(t.local_reason), chunks, bytes);
  }
  if (!t.proto_message.empty()) co_await send_proto_error(control, t.code, t.proto_message);
  co_return fail(std::move(t.error_text));
}

}  // namespace vorna::recv
