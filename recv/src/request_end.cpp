#include "vorna/recv/request_end.hpp"

#include <string_view>

#include "vorna/core/control.hpp"
#include "vorna/core/json.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {

std::optional<uint64_t> read_select_end_req(std::span<const uint8_t> payload) {
  namespace json = core::json;
  auto req = json::read_document(core::as_text(payload), [](json::Reader& r) -> Result<uint64_t> {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t).error());
    uint64_t v = 0;
    if (*t == json::Type::Array) {
      size_t n = 0;
      auto ok = r.read_array([&]() -> Result<void> {
        if (n++ > 0) return fail("more than one value");
        auto x = r.read_u64();
        if (!x) return tl::unexpected(std::move(x).error());
        v = *x;
        return {};
      });
      if (!ok) return tl::unexpected(std::move(ok).error());
      if (n != 1) return fail("no value");
      return v;
    }
    static constexpr std::string_view kKeys[] = {"req"};
    auto ok = r.read_fields(kKeys, 0b1, [&](size_t) -> Result<void> {
      auto x = r.read_u64();
      if (!x) return tl::unexpected(std::move(x).error());
      v = *x;
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return v;
  });
  if (!req) return std::nullopt;
  return *req;
}

rt::Task<Result<void>> await_request_outcome(rt::Receiver<wire::ControlFrame>& frames, uint64_t expected,
                                             std::chrono::milliseconds wait) {
  const auto deadline = rt::deadline_after(wait);
  for (;;) {
    // The channel is looked at before the timer.
    std::optional<wire::ControlFrame> frame = frames.try_recv();
    if (!frame) {
      auto got = co_await rt::select_until(deadline, frames.recv());
      if (!got) co_return fail(ErrorKind::TimedOut, "connection lost: the sender did not close the request");
      if (!*got)
        co_return fail(ErrorKind::ConnectionAborted, "connection lost: the sender went away before the request ended");
      frame = std::move(*got);
    }
    switch (frame->type) {
      case wire::FrameType::ProtoError: {
        auto text = core::as_text(frame->payload);
        auto e = core::parse_proto_error(text);
        if (e && e->code == core::codes::kPaused) break;
        co_return fail(core::proto_error_from_slice(text));
      }
      case wire::FrameType::SelectEnd:
        if (read_select_end_req(frame->payload) == expected) co_return Result<void>{};
        break;
      default:
        break;
    }
  }
}

}  // namespace vorna::recv
