#include "vorna/recv/run_request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/core/peertext.hpp"
#include "vorna/recv/run_announce.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

namespace asio = boost::asio;

// What ended one wait: a pause, the pause channel closing, a frame (none: the channel
// closed), or the silence limit.
struct Waited {
  enum class Kind { Pause, PauseClosed, Frame, Silence } kind = Kind::Silence;
  std::optional<wire::ControlFrame> frame;
};

rt::Task<void> take_frame(rt::Receiver<wire::ControlFrame>* frames, std::optional<std::optional<wire::ControlFrame>>* out) {
  out->emplace(co_await frames->recv());
}

rt::Task<void> take_pause(rt::Receiver<std::monostate>* pause, std::optional<bool>* out) {
  if (!pause) {
    co_await rt::sleep_until(rt::Clock::time_point::max());
    co_return;
  }
  auto m = co_await pause->recv();
  out->emplace(m.has_value());
}

// Looks, in this order, at the pause channel, the next frame and the silence limit.
rt::Task<Waited> wait_next(rt::Receiver<wire::ControlFrame>* frames, rt::Receiver<std::monostate>*& pause,
                       std::chrono::milliseconds silence) {
  if (pause) {
    if (pause->try_recv()) co_return Waited{Waited::Kind::Pause, std::nullopt};
    if (pause->is_closed()) pause = nullptr;
  }
  if (auto f = frames->try_recv()) co_return Waited{Waited::Kind::Frame, std::move(f)};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, rt::deadline_after(silence));
  std::optional<std::optional<wire::ControlFrame>> frame;
  std::optional<bool> paused;
  auto frame_task = take_frame(frames, &frame);
  auto pause_task = take_pause(pause, &paused);
  (void)co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(pause_task), asio::deferred),
                                                         asio::co_spawn(ex, std::move(frame_task), asio::deferred),
                                                         timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (paused) {
    if (*paused) co_return Waited{Waited::Kind::Pause, std::nullopt};
    pause = nullptr;
    if (!frame) co_return Waited{Waited::Kind::PauseClosed, std::nullopt};
  }
  if (frame) co_return Waited{Waited::Kind::Frame, std::move(*frame)};
  co_return Waited{Waited::Kind::Silence, std::nullopt};
}

std::string cleaned(const Error& e) { return core::sanitize_peer_text(e.text, 256); }

}  // namespace

rt::Task<Result<RequestEnd>> run_file_request(FileRequestContext& ctx) {
  const auto& files = *ctx.files;
  auto& progress = *ctx.progress;
  auto refuse = [&](RunRefusal r) -> rt::Task<Result<RequestEnd>> {
    co_await send_proto_error(*ctx.control, r.reply.code, r.reply.message);
    co_return fail(std::move(r.text));
  };
  rt::Receiver<std::monostate>* pause = ctx.pause;
  size_t position = 0;
  while (position < files.size()) {
    const RequestedFile& due = files[position];
    const uint64_t current = due.catalog_index;
    auto waited = co_await wait_next(ctx.frames, pause, ctx.silence);
    switch (waited.kind) {
      case Waited::Kind::Pause: co_return RequestEnd{RequestEnd::Kind::Paused, position};
      case Waited::Kind::PauseClosed: continue;
      case Waited::Kind::Silence:
        co_return fail(ErrorKind::TimedOut, "connection lost: the sender stopped answering in the middle of a request");
      case Waited::Kind::Frame: break;
    }
    if (!waited.frame)
      co_return fail(ErrorKind::ConnectionAborted, "connection lost: the sender went away in the middle of a request");
    const wire::ControlFrame frame = std::move(*waited.frame);
    const auto text = core::as_text(frame.payload);
    switch (frame.type) {
      case wire::FrameType::PeerInfo: {
        if (auto p = core::parse_peer_info(text)) {
          boost::system::error_code ec;
          (void)asio::ip::make_address(p->pub_ip, ec);
          if (!ec) progress.set_peer_ip(p->pub_ip);
        }
        continue;
      }
      case wire::FrameType::Catalog:
      case wire::FrameType::SpeedTestInvite: continue;
      case wire::FrameType::ProtoError: co_return fail(core::proto_error_from_slice(text));
      case wire::FrameType::SelectEnd:
        if (ctx.early_close) co_return RequestEnd{RequestEnd::Kind::ClosedBySender, position};
        co_return co_await refuse(unexpected_frame());
      case wire::FrameType::LaneFiles: {
        auto run = read_run_announcement(frame.payload);
        if (!run) co_return co_await refuse(run_announcement_refusal(run.error()));
        // Runs ride the small-file lane, which this walk does not open.
        co_return co_await refuse(run_not_expected());
      }
      case wire::FrameType::Skip: {
        auto skip = core::parse_skip(text);
        if (!skip) co_return fail(cleaned(skip.error()));
        if (skip->index < 0 || static_cast<uint64_t>(skip->index) != current)
          co_return co_await refuse(skip_names_another_file());
        const auto& m = due.manifest;
        const std::string why = sender_failure_text(skip->message);
        progress.uncount(m.chunk_count, m.size);
        progress.add_notices({transfer::Notice{display_name(m), why, 0}});
        if (ctx.settle) ctx.settle(position, SettleKind::SkippedBySender, {});
        ++position;
        continue;
      }
      case wire::FrameType::Hello: break;
      default: co_return co_await refuse(unexpected_frame());
    }

    auto hello = core::parse_hello(text);
    if (!hello) co_return fail(cleaned(hello.error()));
    HelloRoadFacts facts{Road::Interactive, static_cast<bool>(ctx.release_tag), false, ctx.quic, ctx.plan};
    auto checked = check_run_hello(*hello, due.manifest, facts);
    if (auto* r = std::get_if<RunRefusal>(&checked)) co_return co_await refuse(std::move(*r));
    FileReceiveArgs args;
    args.plan = std::get<HelloPlan>(checked);
    if (hello->cv_layer) {
      auto next = co_await ctx.frames->recv();
      if (!next) co_return fail(ErrorKind::ConnectionAborted, "connection lost: control closed before the cv layer");
      auto layer = co_await ctx.read_cv_layer(std::move(*next), hello->manifest);
      if (!layer) co_return fail(std::move(layer).error());
      args.cv_layer = std::move(*layer);
    }
    // A pause that came meanwhile stops before the file starts.
    if (pause && pause->try_recv()) co_return RequestEnd{RequestEnd::Kind::Paused, position};
    if (due.web_seed && ctx.vet_web_seed) {
      const std::string url = *due.web_seed;
      if (co_await ctx.vet_web_seed(url)) args.web_seed = url;
    }
    args.catalog_index = current;
    args.mtime_ms = due.mtime_ms;
    args.skip_index = static_cast<int64_t>(current);
    args.hello = std::move(*hello);
    const auto tag = args.plan.file_tag;
    auto received = co_await ctx.receive_file(std::move(args));
    if (ctx.release_tag && tag) ctx.release_tag(*tag);
    if (!received) {
      if (received.error().text == kPausedText) {
        if (ctx.paused) *ctx.paused = true;
        co_return RequestEnd{RequestEnd::Kind::Paused, position};
      }
      co_return fail(std::move(received).error());
    }
    if (ctx.settle) {
      if (*received) ctx.settle(position, SettleKind::Saved, **received);
      else ctx.settle(position, SettleKind::NotSaved, {});
    }
    ++position;
  }
  co_return RequestEnd{RequestEnd::Kind::Complete, position};
}

}  // namespace vorna::recv
