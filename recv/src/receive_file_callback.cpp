// The per-file callback of the request walks over receive_file.
#include "vorna/recv/receive_file.hpp"
#include "vorna/recv/run_request.hpp"

namespace vorna::recv {

namespace {

// Takes the session pointer and the arguments by value, so both live in the coroutine's frame
// across its suspensions.
rt::Task<Result<std::optional<std::string>>> receive_one_file(std::shared_ptr<const ReceiveFileSession> s,
                                                              FileReceiveArgs a) {
  ReceiveFileInput in;
  in.skip_index = a.skip_index;
  in.web_seed_url = std::move(a.web_seed);
  in.conn = s->conn;
  in.control = s->control;
  in.sink = s->sink;
  in.manifest = a.hello.manifest;
  in.progress = s->progress;
  in.pause = s->pause;
  in.ejected_seeds = s->ejected_seeds;
  in.lane_streams = a.plan.lanes;
  // Without a layer the pointer stays null, and receive_file then skips both the reuse of local
  // chunks and the web seed.
  if (a.cv_layer) in.cv_layer = std::make_shared<const std::vector<core::Hash32>>(std::move(*a.cv_layer));
  in.router = s->router;
  in.file_nonce = a.plan.file_tag;
  in.cv_mode = a.hello.cv;
  in.fec_mode = a.hello.fec;
  in.codec = a.plan.codec;
  in.sender_skip = s->sender_skip;
  in.tuning = s->tuning;
  // Done before receive_file, which publishes the file before it returns. The name is chosen by
  // the same rule as there, so both arrive at the same components. A refused name is passed over
  // here because receive_file returns that error itself.
  if (a.mtime_ms > 0) {
    const std::string display = in.manifest.rel_path.empty() ? in.manifest.name : in.manifest.rel_path;
    if (auto comps = rel_path_components(display)) s->sink->remember_mtime(*comps, a.mtime_ms);
  }
  auto r = co_await receive_file(std::move(in));
  if (!r) co_return tl::unexpected(std::move(r).error());
  // Success without a path, as when a failure was already answered to the sender, becomes an empty
  // optional and not an error.
  if (!*r) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{(*r)->string()};
}

}  // namespace

std::function<rt::Task<Result<std::optional<std::string>>>(FileReceiveArgs)> receive_file_callback(
    ReceiveFileSession session) {
  // All calls share this one const session, and each running receive holds its own reference, so
  // it may outlive the callback.
  auto s = std::make_shared<const ReceiveFileSession>(std::move(session));
  return [s](FileReceiveArgs a) { return receive_one_file(s, std::move(a)); };
}

}  // namespace vorna::recv
