/*
 * Receives the selected files of a folder run one at a time, in selection order, driven by control
 * frames. Each file either goes to the lane, whose saver settles it later, or is received whole
 * through `ctx.receive_file` before the loop moves on. Lane outcomes return through `LaneSlot` to
 * the booking function, which fills the same `outcomes`, `saved` and `saved_indices` as the direct
 * way. Files that do not use the lane therefore wait until the saver's earlier outcomes are
 * booked.
 */
#include <boost/asio/ip/address.hpp>

#include "control_wait.hpp"
#include "lane_slot.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/recv/run_announce.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/recv/webseed.hpp"

namespace vorna::recv {

// Only a Failed outcome with text becomes an error, which ends the run through the caller. An
// outcome without text is a file passed over: its entry is emptied, its reason logged if there is
// one, and the run goes on. Otherwise the text is recorded as the saved file's result.
Result<void> book_sync_lane_outcome(SyncRunContext& ctx, const SettledFile& s) {
  if (s.kind == SettledFile::Kind::Failed) {
    if (s.text) return fail(*s.text);
    return Result<void>{};
  }
  const uint64_t index = s.catalog_index;
  if (!s.text) {
    (*ctx.outcomes)[index] = std::nullopt;
    if (!s.skip_reason.empty() && index < ctx.catalog->files.size()) {
      const auto& m = ctx.catalog->files[index];
      ctx.progress->log_line(display_name(m), s.skip_reason, m.chunk_count, m.size);
    }
    return Result<void>{};
  }
  if (index < ctx.catalog->files.size()) ctx.progress->remove_notice(display_name(ctx.catalog->files[index]));
  (*ctx.outcomes)[index] = *s.text;
  // Pushed as a pair, so that the same position in both lists names the same file.
  ctx.saved->push_back(*s.text);
  ctx.saved_indices->push_back(index);
  return Result<void>{};
}

rt::Task<Result<void>> receive_run(SyncRunContext& ctx) {
  const auto& selection = *ctx.selection;
  const auto& catalog = *ctx.catalog;
  auto& progress = *ctx.progress;
  const bool lane_on = ctx.pipe && ctx.release_tag && ctx.make_lane && ctx.lane;
  const bool runs_on = lane_on && ctx.runs;
  LaneSlot lanes(lane_on, ctx.lane, &ctx.make_lane,
                 [&ctx](const SettledFile& s) { return book_sync_lane_outcome(ctx, s); });
  auto refuse = [&](RunRefusal r) -> rt::Task<Result<void>> {
    // The peer is sent `reply`, while this side fails with `text`; the result of the send is not
    // looked at, so the refusal stands either way.
    co_await send_proto_error(*ctx.control, r.reply.code, r.reply.message);
    co_return fail(std::move(r.text));
  };
  // Drains first: nothing of the saver is left behind a refusal.
  auto drain_and_refuse = [&](RunRefusal r) -> rt::Task<Result<void>> {
    // A failure found while draining replaces the refusal, and the peer is then sent nothing from
    // here.
    if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
    co_return co_await refuse(std::move(r));
  };
  std::optional<ActiveRun> run;
  rt::Receiver<std::monostate>* no_pause = nullptr;
  // `position` moves only once a file is handed over, received or skipped. Every other `continue`
  // comes back to the same file.
  for (size_t position = 0; position < selection.size();) {
    const uint64_t current = selection[position];
    if (current >= catalog.files.size()) co_return fail(ErrorKind::Other, "internal: the selection names no catalog file");
    const core::FileManifest& expected = catalog.files[current];
    if (auto c = lanes.collect(); !c) co_return fail(std::move(c).error());

    // A used-up run is dropped before the next wait. After a run of three files, three passes take
    // its entries without reading a frame, and the fourth resets it and waits for one.
    if (run && run->files.empty()) run.reset();
    if (run) {
      const uint64_t front = run->files.front();
      run->files.pop_front();
      // Files of a run have no hello, so the catalog entry alone must show that the file fits the
      // lane, and the run must follow the selection exactly. With 4, 7, 9 selected and a run of 4,
      // 9, file 4 is taken, then 9 meets 7 and is refused.
      if (front != current || expected.pending || expected.chunk_count > 1 || expected.size > kFlightFileMax)
        co_return co_await drain_and_refuse(lane_file_not_expected());
      LaneContext& l = lanes.open();
      l.set_saver_packed(run->packed);
      const int64_t mtime = current < catalog.mtimes.size() ? catalog.mtimes[current] : 0;
      LaneFile lf{expected, static_cast<uint32_t>(current), mtime};
      auto handed = co_await l.run_lane(std::move(lf), run->tag, run->codec, true, true);
      if (!handed) co_return LaneSlot::failure(handed.error());
      ++position;
      continue;
    }

    // With lane files in the saver, whichever comes first: the next frame, or the next of their
    // outcomes.
    auto waited = co_await wait_next(ctx.frames, no_pause, lanes.get(), WaitRules{true, std::nullopt});
    // Booked before the other fields are read, so a file's own failure is reported rather than the
    // general error of a stopped saver or a closed connection.
    if (waited.outcome)
      if (auto b = lanes.book(*waited.outcome); !b) co_return fail(std::move(b).error());
    if (waited.saver_ended) co_return fail(ErrorKind::Other, "internal: the file saver stopped");
    if (waited.kind == Waited::Kind::Outcome) continue;
    if (!waited.frame) co_return fail(control_read_error(ctx.read_end.get()).context("read hello"));
    const wire::ControlFrame frame = std::move(*waited.frame);
    const auto text = core::as_text(frame.payload);
    switch (frame.type) {
      case wire::FrameType::PeerInfo: continue;
      case wire::FrameType::ProtoError: {
        // Files already handed over are booked first; if one of them failed, that error is
        // returned instead of the peer's.
        if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
        co_return fail(core::proto_error_from_slice(text));
      }
      case wire::FrameType::LaneFiles: {
        auto announced = read_run_announcement(frame.payload);
        if (!announced) co_return co_await drain_and_refuse(run_announcement_refusal(announced.error()));
        if (!runs_on) co_return co_await drain_and_refuse(run_not_expected());
        // No run is replaced here: while one is active, the loop never reaches the wait for a
        // frame.
        run = std::move(*announced);
        continue;
      }
      case wire::FrameType::Skip: {
        if (!ctx.skip_agreed) co_return co_await drain_and_refuse(unexpected_frame());
        auto skip = core::parse_skip(text);
        if (!skip) co_return fail(core::sanitize_peer_text(skip.error().text, 256));
        if (skip->index < 0 || static_cast<uint64_t>(skip->index) != current)
          co_return co_await refuse(skip_names_another_file());
        const std::string name = display_name(expected);
        const std::string why = sender_failure_text(skip->message);
        diag::line("[receiver] " + name + ": " + why);
        progress.uncount(expected.chunk_count, expected.size);
        progress.add_notices({transfer::Notice{name, why, 0}});
        (*ctx.outcomes)[current] = std::nullopt;
        // An empty outcome alone does not tell a sender's skip from a file this side could not
        // save; this set does.
        if (ctx.passed_over) ctx.passed_over->insert(current);
        ++position;
        continue;
      }
      case wire::FrameType::Hello: break;
      default: co_return co_await drain_and_refuse(unexpected_frame());
    }

    auto hello = core::parse_hello(text);
    if (!hello) co_return fail(core::sanitize_peer_text(hello.error().text, 256));
    const std::optional<core::FileNonce> lane_tag = lane_on ? hello_file_nonce(*hello, expected) : std::nullopt;
    if (!lane_tag)
      if (auto d = co_await lanes.drain(); !d) co_return fail(std::move(d).error());
    if (hello->lane && !lane_tag) co_return co_await refuse(lane_file_not_expected());
    HelloRoadFacts facts{Road::FolderSync, static_cast<bool>(ctx.release_tag), lane_on, ctx.quic, std::nullopt};
    auto checked = check_run_hello(*hello, expected, facts);
    if (auto* r = std::get_if<RunRefusal>(&checked)) co_return co_await refuse(std::move(*r));
    FileReceiveArgs args;
    args.plan = std::get<HelloPlan>(checked);
    if (ctx.largest_chunk) {
      // A negative size is raised to 0 before the cast, which would otherwise turn it into a huge
      // value that stays the maximum.
      const auto c = static_cast<uint64_t>(std::max<int64_t>(hello->manifest.chunk_size, 0));
      uint64_t seen = ctx.largest_chunk->load();
      // Keeps a running maximum. If 8 is to replace 4 but another thread stores 16 first, the
      // exchange fails, `seen` becomes 16 and the loop ends.
      while (c > seen && !ctx.largest_chunk->compare_exchange_weak(seen, c)) {
      }
    }
    if (ctx.lanes) ctx.lanes->store(args.plan.lanes);
    if (lane_tag) {
      const int64_t mtime = current < catalog.mtimes.size() ? catalog.mtimes[current] : 0;
      LaneFile lf{hello->manifest, static_cast<uint32_t>(current), mtime};
      auto handed = co_await lanes.open().run_lane(std::move(lf), *lane_tag, args.plan.codec, hello->lane, false);
      if (!handed) co_return LaneSlot::failure(handed.error());
      ++position;
      continue;
    }
    if (hello->cv_layer) {
      // The layer is the frame right after its hello, so it has to be taken here before anything
      // else reads from `frames`.
      auto next = co_await ctx.frames->recv();
      if (!next) co_return fail(control_read_error(ctx.read_end.get()).context("read cv layer"));
      auto layer = co_await ctx.read_cv_layer(std::move(*next), hello->manifest);
      if (!layer) co_return fail(std::move(layer).error());
      args.cv_layer = std::move(*layer);
    }
    if (current < catalog.web_seeds.size() && ctx.vet_web_seed) {
      const std::string url(utf8::trim_space(catalog.web_seeds[current]));
      if (!url.empty()) {
        // A refused address costs only the web seed; the file is still received without it.
        if (co_await ctx.vet_web_seed(url)) args.web_seed = url;
        else diag::line("[receiver] ignoring web-seed URL (blocked target): " + seed_url_for_log(url));
      }
    }
    args.catalog_index = current;
    args.mtime_ms = current < catalog.mtimes.size() ? catalog.mtimes[current] : 0;
    if (ctx.skip_agreed) args.skip_index = static_cast<int64_t>(current);
    args.hello = std::move(*hello);
    // Copied now because `args` is moved into the receive below.
    const auto tag = args.plan.file_tag;
    const uint64_t skips_before = ctx.sender_skip ? ctx.sender_skip->kept() : 0;
    auto received = co_await ctx.receive_file(std::move(args));
    // Comes before the error check, so the tag is released after a failed receive too.
    if (ctx.release_tag && tag) ctx.release_tag(*tag);
    if (!received) co_return fail(std::move(received).error());
    if (*received) {
      progress.remove_notice(display_name(expected));
      (*ctx.outcomes)[current] = **received;
      ctx.saved->push_back(**received);
      ctx.saved_indices->push_back(current);
    } else {
      (*ctx.outcomes)[current] = std::nullopt;
      // A count that moved during the receive marks a skip by the sender: 2 before and 3 after
      // adds the file, 2 and 2 leaves just the empty outcome.
      if (ctx.passed_over && ctx.sender_skip && ctx.sender_skip->kept() != skips_before)
        ctx.passed_over->insert(current);
    }
    ++position;
  }
  co_return Result<void>{};
}

}  // namespace vorna::recv
