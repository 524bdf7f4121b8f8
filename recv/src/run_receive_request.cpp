#include "vorna/recv/run_request.hpp"

#include <boost/asio/ip/address.hpp>

#include "control_wait.hpp"
#include "lane_slot.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/recv/run_announce.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

namespace asio = boost::asio;

std::string cleaned(const Error& e) { return core::sanitize_peer_text(e.text, 256); }

}  // namespace

Result<void> settle_lane_outcome(const SettledFile& s, const std::vector<RequestedFile>& files,
                                 std::deque<size_t>& order, const SettleFn& settle) {
  if (order.empty() || order.front() >= files.size() || files[order.front()].catalog_index != s.catalog_index)
    return fail(ErrorKind::Other, "internal: the file saver settled a file out of turn");
  const size_t position = order.front();
  order.pop_front();
  if (s.kind == SettledFile::Kind::Failed) {
    if (s.text) return fail(*s.text);
    return Result<void>{};
  }
  if (settle) {
    if (s.text) settle(position, SettleKind::Saved, *s.text);
    else settle(position, SettleKind::NotSaved, s.skip_reason);
  }
  return Result<void>{};
}

rt::Task<Result<RequestEnd>> run_file_request(FileRequestContext& ctx) {
  const auto& files = *ctx.files;
  auto& progress = *ctx.progress;
  auto refuse = [&](RunRefusal r) -> rt::Task<Result<RequestEnd>> {
    co_await send_proto_error(*ctx.control, r.reply.code, r.reply.message);
    co_return fail(std::move(r.text));
  };
  const bool lane_on = ctx.pipe && ctx.make_lane && ctx.lane && ctx.settle_order && ctx.release_tag;
  const bool runs_on = lane_on && ctx.runs;
  LaneSlot lanes(lane_on, ctx.lane, &ctx.make_lane, [&files, &ctx](const SettledFile& s) {
    return settle_lane_outcome(s, files, *ctx.settle_order, ctx.settle);
  });

  rt::Receiver<std::monostate>* pause = ctx.pause;
  // The pause takes effect here: what the screens ask for from now on comes after it.
  auto paused_at = [&progress](size_t at) {
    progress.touch_receive_activity();
    return RequestEnd{RequestEnd::Kind::Paused, at};
  };
  std::optional<ActiveRun> run;
  size_t position = 0;
  while (position < files.size()) {
    const RequestedFile& due = files[position];
    const uint64_t current = due.catalog_index;
    if (auto c = lanes.collect(); !c) co_return fail(std::move(c).error());

    if (run && run->files.empty()) run.reset();
    if (run) {
      const uint64_t front = run->files.front();
      run->files.pop_front();
      if (pause && pause->try_recv()) co_return paused_at(position);
      const auto& m = *due.manifest;
      if (front != current || m.pending || m.chunk_count > 1 || m.size > kFlightFileMax) {
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        co_return co_await refuse(lane_file_not_expected());
      }
      if (auto over = plan_limit_refusal(m, ctx.plan)) {
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        co_return co_await refuse(std::move(*over));
      }
      LaneContext& l = lanes.open();
      l.set_saver_packed(run->packed);
      LaneFile lf{m, static_cast<uint32_t>(current), due.mtime_ms};
      auto handed = co_await l.run_lane(std::move(lf), run->tag, run->codec, true, true);
      if (!handed) co_return LaneSlot::failure(handed.error());
      ctx.settle_order->push_back(position);
      ++position;
      continue;
    }

    auto waited = co_await wait_next(ctx.frames, pause, lanes.get(), WaitRules{false, ctx.silence});
    if (waited.outcome)
      if (auto b = lanes.book(*waited.outcome); !b) co_return fail(std::move(b).error());
    if (waited.saver_ended) co_return fail(ErrorKind::Other, "internal: the file saver stopped");
    switch (waited.kind) {
      case Waited::Kind::Pause: co_return paused_at(position);
      case Waited::Kind::PauseClosed:
      case Waited::Kind::Outcome: continue;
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
      case wire::FrameType::ProtoError: {
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        co_return fail(core::proto_error_from_slice(text));
      }
      case wire::FrameType::SelectEnd: {
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        if (ctx.early_close) co_return RequestEnd{RequestEnd::Kind::ClosedBySender, position};
        co_return co_await refuse(unexpected_frame());
      }
      case wire::FrameType::LaneFiles: {
        auto announced = read_run_announcement(frame.payload);
        if (!announced || !runs_on) {
          if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
          if (!announced) co_return co_await refuse(run_announcement_refusal(announced.error()));
          co_return co_await refuse(run_not_expected());
        }
        run = std::move(*announced);
        continue;
      }
      case wire::FrameType::Skip: {
        auto skip = core::parse_skip(text);
        if (!skip) co_return fail(cleaned(skip.error()));
        if (skip->index < 0 || static_cast<uint64_t>(skip->index) != current)
          co_return co_await refuse(skip_names_another_file());
        const auto& m = *due.manifest;
        const std::string why = sender_failure_text(skip->message);
        progress.uncount(m.chunk_count, m.size);
        progress.add_notices({transfer::Notice{display_name(m), why, 0}});
        if (ctx.settle) ctx.settle(position, SettleKind::SkippedBySender, {});
        ++position;
        continue;
      }
      case wire::FrameType::Hello: break;
      default: {
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        co_return co_await refuse(unexpected_frame());
      }
    }

    auto hello = core::parse_hello(text);
    if (!hello) co_return fail(cleaned(hello.error()));
    const std::optional<core::FileNonce> lane_tag = lane_on ? hello_file_nonce(*hello, *due.manifest) : std::nullopt;
    if (!lane_tag)
      if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
    if (hello->lane && !lane_tag) co_return co_await refuse(lane_file_not_expected());
    HelloRoadFacts facts{Road::Interactive, static_cast<bool>(ctx.release_tag), lane_on, ctx.quic, ctx.plan};
    auto checked = check_run_hello(*hello, *due.manifest, facts);
    if (auto* r = std::get_if<RunRefusal>(&checked)) co_return co_await refuse(std::move(*r));
    FileReceiveArgs args;
    args.plan = std::get<HelloPlan>(checked);
    if (lane_tag) {
      LaneFile lf{hello->manifest, static_cast<uint32_t>(current), due.mtime_ms};
      auto handed = co_await lanes.open().run_lane(std::move(lf), *lane_tag, args.plan.codec, hello->lane, false);
      if (!handed) co_return LaneSlot::failure(handed.error());
      ctx.settle_order->push_back(position);
      ++position;
      continue;
    }
    if (hello->cv_layer) {
      auto next = co_await ctx.frames->recv();
      if (!next) co_return fail(ErrorKind::ConnectionAborted, "connection lost: control closed before the cv layer");
      auto layer = co_await ctx.read_cv_layer(std::move(*next), hello->manifest);
      if (!layer) co_return fail(std::move(layer).error());
      args.cv_layer = std::move(*layer);
    }
    // A pause that came meanwhile stops before the file starts.
    if (pause && pause->try_recv()) co_return paused_at(position);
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
