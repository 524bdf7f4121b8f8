/*
 * Runs one connection of a folder sync on the receiving side. receive_session reads the sender's
 * catalog, has compare_and_review compare it with the destination and ask the user, sends the
 * Select, drives the receive run and then settles results, cache, ledger and receipt. The plan and
 * the settled files live outside the call, each under its own mutex, so a later connection reuses
 * the answered review and fetches only what is not settled. Both are keyed by path and name, so
 * they do not depend on positions in one catalog.
 */
#include "vorna/sync/session.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/core/features.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/nat/local_addrs.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/receipt.hpp"
#include "vorna/recv/session_control.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/sync/report.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::sync {

namespace {

constexpr size_t kLeftOutNotices = 200;
// A full selection from a catalog larger than this is sent as a flag instead of a list.
constexpr size_t kAllAbove = 4096;
constexpr auto kSaverWait = std::chrono::seconds(5);
constexpr auto kEndOfStreamWait = std::chrono::seconds(5);

// With 250 entries in left_out and left_out_more at 30, 200 notices carry names and a last one
// reads "80 more file(s)".
void add_left_out_notices(transfer::TransferProgress& progress, const core::Catalog& catalog) {
  if (catalog.left_out.empty() && catalog.left_out_more == 0) return;
  std::vector<transfer::Notice> notices;
  const size_t shown = std::min(catalog.left_out.size(), kLeftOutNotices);
  for (size_t i = 0; i < shown; ++i) {
    const auto& e = catalog.left_out[i];
    const std::string reason = core::sanitize_peer_text(e.reason, 256);
    notices.push_back({core::sanitize_peer_text(e.name, 256),
                       reason.empty() ? "not sent by the sender" : "not sent by the sender: " + reason, 0});
  }
  uint64_t more = catalog.left_out.size() - shown;
  // left_out_more comes from the sender and can be near the 64-bit limit, so the sum sticks at the
  // maximum instead of wrapping to a small number.
  more = more > std::numeric_limits<uint64_t>::max() - catalog.left_out_more ? std::numeric_limits<uint64_t>::max()
                                                                            : more + catalog.left_out_more;
  if (more != 0) notices.push_back({std::to_string(more) + " more file(s)", "not sent by the sender", 0});
  progress.add_notices(notices);
}

void freeze(SyncJobState& job) { job.sink->freeze(); }

// The comparison and the user's review; the keys of the files to fetch.
rt::Task<std::vector<FileKey>> compare_and_review(SyncSessionInputs& in,
                                                  const std::shared_ptr<const core::Catalog>& catalog) {
  auto& job = *in.job;
  auto& progress = *job.progress;
  progress.comparing.store(1);
  CompareJob cj;
  cj.destination = job.destination;
  cj.progress = job.progress;
  cj.quick = job.quick.load();
  cj.cache = job.cache;
  cj.save_cache = false;  // once, with the roots of the files this session saves
  // Stays empty if the comparison throws, which tells a failure from a plan with no entries.
  std::optional<std::vector<SyncPlanEntry>> compared;
  std::string why;
  try {
    auto fn = [cj, catalog]() { return compare_destination(cj, *catalog); };
    compared = co_await rt::spawn_blocking(std::move(fn));
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  if (!compared) {
    progress.add_names({"the folder could not be compared (" + why + ")"});
    freeze(job);
    co_return std::vector<FileKey>{};
  }
  auto result = std::make_shared<const std::vector<SyncPlanEntry>>(std::move(*compared));
  {
    // Stored before the event goes out, so whoever handles the event already finds the review in
    // the job. The lock ends with the block and is not held while the answer is awaited.
    std::lock_guard lk(job.review_mu);
    job.review = result;
  }
  auto [reply_tx, reply_rx] = rt::oneshot<bool>();
  if (in.events) {
    (void)in.events->events.try_send(std::make_pair(in.events->job_id, SyncReview{result, std::move(reply_tx)}));
    if (in.events->repaint) in.events->repaint();
  } else {
    reply_tx = {};  // nobody to ask: as a declined review
  }
  // Empty when the reply end was dropped without an answer; that counts as a no.
  auto answer = co_await reply_rx.recv();
  if (!answer || !*answer) {
    freeze(job);
    co_return std::vector<FileKey>{};
  }
  job.confirmed.store(true);
  std::vector<transfer::Notice> blocked;
  for (const auto& e : *result)
    if (e.kind == PlanKind::Blocked) blocked.push_back({e.name, e.reason, 1});
  if (!blocked.empty()) progress.add_notices(blocked);
  std::vector<FileKey> keys;
  for (const auto& e : *result)
    if ((e.kind == PlanKind::New || e.kind == PlanKind::Changed) && e.index < catalog->files.size())
      keys.push_back(file_key(catalog->files[e.index]));
  // std::unique removes only neighbours, hence the sort. One key remains for a file the catalog
  // lists twice.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  co_return keys;
}

// Takes what the sender still sends until it ends the stream, a read fails or the wait is over.
rt::Task<void> wait_for_end_of_stream(rt::Receiver<wire::ControlFrame>& frames) {
  auto drain = [&frames]() -> rt::Task<Result<void>> {
    while (co_await frames.recv()) {
    }
    co_return Result<void>{};
  };
  (void)co_await rt::with_timeout(kEndOfStreamWait, drain());
}

}  // namespace

// Identity is path and name only: a file whose content changed on the sender between connections
// keeps its key and counts as the same file.
FileKey file_key(const core::FileManifest& m) { return FileKey{m.rel_path, m.name}; }

// An empty path still marks the file as settled: wanted_indices will not fetch it again, while
// settled_file_texts leaves it out. Both maps change under one lock, so a key stored here has its
// index too.
void store_reconnect_hint(SettledFiles& settled, const FileKey& key, uint64_t index, std::optional<std::string> path) {
  std::lock_guard lk(settled.mu);
  settled.files[key] = std::move(path);
  settled.indices[key] = index;
}

// Returns saved paths in plan order, or in catalog order when there is no plan or none of its
// files has a path. The plan's lock is released before the settled one is taken, so the two are
// not nested here.
std::vector<std::string> settled_file_texts(SettledFiles& settled, SyncPlan& plan) {
  std::optional<std::vector<FileKey>> chosen;
  {
    std::lock_guard pl(plan.mu);
    chosen = plan.files;
  }
  std::lock_guard lk(settled.mu);
  std::vector<std::string> out;
  if (chosen)
    for (const auto& k : *chosen) {
      auto it = settled.files.find(k);
      if (it != settled.files.end() && it->second) out.push_back(*it->second);
    }
  if (!out.empty()) return out;
  std::vector<std::pair<uint64_t, const std::string*>> by_index;
  for (const auto& [k, path] : settled.files)
    if (path) by_index.emplace_back(settled.indices[k], &*path);
  std::stable_sort(by_index.begin(), by_index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [i, path] : by_index) out.push_back(*path);
  return out;
}

// Wires a plain callback to the review channel: a detached task answers the reviews in turn until
// the hook's sending end is gone.
SyncEventHook answering_hook(const boost::asio::any_io_executor& ex,
                             std::function<bool(const std::vector<SyncPlanEntry>&)> answer, uint64_t job_id) {
  auto [tx, rx] = rt::unbounded_channel<std::pair<uint64_t, SyncReview>>();
  // This lambda must stay without captures: a coroutine keeps its parameters in its own frame,
  // while captures would be lost with the closure when the function returns.
  auto task = [](rt::Receiver<std::pair<uint64_t, SyncReview>> rx,
                 std::function<bool(const std::vector<SyncPlanEntry>&)> answer) -> rt::Task<void> {
    while (auto msg = co_await rx.recv()) {
      const bool yes = answer(*msg->second.entries);
      msg->second.reply.send(yes);
    }
  };
  rt::spawn(ex, task(std::move(rx), std::move(answer))).detach();
  SyncEventHook hook;
  hook.job_id = job_id;
  hook.events = std::move(tx);
  return hook;
}

std::string plan_limit_text(const core::FileManifest& m, const signal::PlanLimit& limit) {
  return "offered file \"" + recv::display_name(m) + "\" (" + std::to_string(m.size) + " bytes) exceeds your " +
         limit.plan + " plan limit (" + std::to_string(limit.max_bytes) + " bytes)";
}

// All 5000 files of a 5000-file catalog go out as all = true; 4999 of them, or all of 4096, go out
// as indices. Equal counts prove a full selection only while wanted holds unique, valid indices,
// as wanted_indices returns them.
core::Select sync_select(const std::vector<uint64_t>& wanted, size_t catalog_files, core::FeatureList features) {
  core::Select s;
  s.features = std::move(features);
  if (catalog_files > kAllAbove && wanted.size() == catalog_files) {
    s.all = true;
    return s;
  }
  s.indices.reserve(wanted.size());
  for (uint64_t i : wanted) s.indices.push_back(static_cast<int64_t>(i));
  return s;
}

// Example: catalog a, b, c with plan c, a, x and a already settled gives {2}, and x is added to
// gone.
std::vector<uint64_t> wanted_indices(const core::Catalog& catalog, const std::vector<FileKey>& plan,
                                     const std::map<FileKey, std::optional<std::string>>& settled,
                                     std::vector<FileKey>* gone) {
  // Catalog positions by identity; a file the catalog lists twice is fetched once, at its
  // first position.
  std::map<FileKey, uint64_t> at;
  for (uint64_t i = 0; i < catalog.files.size(); ++i) at.emplace(file_key(catalog.files[i]), i);
  std::vector<uint8_t> taken(catalog.files.size(), 0);
  std::vector<uint64_t> out;
  for (const auto& key : plan) {
    // Checked before the lookup, so a settled file that the sender has since dropped is not
    // reported as gone.
    if (settled.count(key)) continue;
    auto it = at.find(key);
    if (it == at.end()) {
      if (gone) gone->push_back(key);
      continue;
    }
    if (taken[it->second]) continue;
    taken[it->second] = 1;
    out.push_back(it->second);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Serves one connection and can be called again with the same plan and settled store after a
// failure. It returns only what this call saved; settled_file_texts collects the paths across
// connections.
rt::Task<Result<std::vector<std::string>>> receive_session(SyncSessionInputs in) {
  auto& job = *in.job;
  auto progress_handle = job.progress;
  auto& progress = *progress_handle;
  auto conn = in.link.conn;

  // Opening.
  job.sink->clear_reservations();
  auto bi = co_await recv::accept_control_stream(*conn, in.catalog_waits);
  if (!bi) co_return fail(std::move(bi).error());
  auto control = std::make_shared<recv::ControlSend>(*bi->send);
  auto catalog_read = co_await recv::read_catalog_pages(*control, *bi->recv, {}, in.catalog_waits);
  if (!catalog_read) co_return fail(std::move(catalog_read).error());
  auto catalog = std::make_shared<const core::Catalog>(std::move(*catalog_read));
  const size_t file_count = catalog->files.size();

  add_left_out_notices(progress, *catalog);

  // Plan limit: only a file this job fetches is refused (below, once the wanted list is known).

  // The plan.
  std::optional<std::vector<FileKey>> plan;
  {
    // Copied out, because the lock must not stay held across the wait for the review.
    std::lock_guard lk(in.plan->mu);
    plan = in.plan->files;
  }
  if (!plan) {
    auto fresh = co_await compare_and_review(in, catalog);
    std::lock_guard lk(in.plan->mu);
    // A plan may have been set elsewhere during the review; the first one stored wins. An empty
    // plan from a declined review is stored too, so a reconnect does not ask again.
    if (!in.plan->files) in.plan->files = std::move(fresh);
    plan = in.plan->files;
  }

  // The wanted list.
  std::vector<uint64_t> wanted;
  std::vector<FileKey> gone;
  {
    std::lock_guard lk(in.settled->mu);
    wanted = wanted_indices(*catalog, *plan, in.settled->files, &gone);
  }
  if (!gone.empty()) {
    std::vector<transfer::Notice> notices;
    for (const auto& k : gone)
      notices.push_back({k.rel_path.empty() ? k.name : k.rel_path, std::string(kNoLongerOffered), 0});
    progress.add_notices(notices);
  }

  if (in.plan_limit && in.plan_limit->max_bytes != 0) {
    for (uint64_t i : wanted) {
      const auto& m = catalog->files[i];
      // A wanted file of 1500 bytes under a 1000-byte limit ends the session; the same file does
      // no harm when it is unchanged and so not wanted.
      if (m.size > 0 && static_cast<uint64_t>(m.size) > in.plan_limit->max_bytes) {
        co_await recv::send_proto_error(*control, std::string(core::codes::kBadManifest),
                                        "file exceeds this account's plan limit");
        co_return fail(ErrorKind::Other, plan_limit_text(m, *in.plan_limit));
      }
    }
  }

  // Features and Select: with the pipeline on (and tagged streams offered) the sender may put
  // small files on the lane and announce runs of them.
  core::FeatureList own = core::receiver_features();
  const bool pipeline = in.pipeline ? *in.pipeline : recv::pipeline_enabled();
  if (pipeline && core::has_feature_redial(own))
    for (auto& w : core::pipeline_features()) own.push_back(w);
  {
    const std::string json = core::file_request_to_json(sync_select(wanted, file_count, own));
    // The lock keeps frames of concurrent writers from mixing. It is released at the end of the
    // block, before later steps take it again.
    auto hold = co_await control->lock.lock();
    auto w = co_await wire::write_frame(control->stream, wire::FrameType::Select, byte_vector_of(json));
    if (!w) co_return fail(std::move(w).error().context("send select"));
  }
  if (!catalog->empty_dirs.empty()) {
    auto problems = job.sink->create_empty_dirs(catalog->empty_dirs);
    if (!problems.empty()) progress.add_names(problems);
  }
  // The Select has gone out even with an empty list. The comparison ran with save_cache off, so
  // its cache must be saved here, as the later save is not reached.
  if (wanted.empty()) {
    auto save = [cache = job.cache] { save_compare_cache(cache); };
    co_await rt::spawn_blocking(std::move(save));
    auto hold = co_await control->lock.lock();
    (void)co_await control->stream.shutdown();
    co_return std::vector<std::string>{};
  }

  // Run set-up.
  int64_t chunks = 0, bytes = 0;
  for (uint64_t i : wanted) {
    chunks += catalog->files[i].chunk_count;
    bytes += catalog->files[i].size;
  }
  progress.chunks_total.store(chunks);
  progress.bytes_total.store(bytes);
  const bool redial = core::has_feature_redial(catalog->features) && core::has_feature_redial(own);
  const bool skip = core::skip_agreed(catalog->features, own);
  std::optional<recv::RouterHandle> router;
  if (redial) router = co_await recv::spawn_stream_router(conn);
  // Does nothing without a router. Each return after the run has to go through this, or the accept
  // and expiry tasks are not aborted.
  auto stop_router = [&router]() {
    if (!router) return;
    router->accepting.abort();
    router->expiry.abort();
  };

  // The control stream is read by a task of its own from here on, so that the sender's Skip of
  // the file in flight reaches that file's receive while its chunks are awaited.
  auto sender_skips = std::make_shared<recv::SenderSkipWatch>();
  auto read_end = std::make_shared<recv::ControlReadEnd>();
  auto [frames_tx, frames] = rt::channel<wire::ControlFrame>(recv::kControlQueue);
  // Takes over bi->recv, so from here on control frames arrive only through the frames channel.
  auto reader = rt::spawn(co_await boost::asio::this_coro::executor,
                          recv::control_reader_task(std::shared_ptr<rt::AsyncRead>(std::move(bi->recv)),
                                                    std::move(frames_tx), sender_skips, read_end));
  FileReceiveSetup setup{conn, control, sender_skips, job.sink, progress_handle,
                         router ? router->router : nullptr, catalog.get(), job.ejected_seeds};
  FileReceivers receivers = in.receivers(setup);

  std::map<uint64_t, std::optional<std::string>> outcomes;
  std::set<uint64_t> passed_over;
  std::vector<std::string> saved;
  std::vector<uint64_t> saved_indices;
  saved.reserve(wanted.size());
  saved_indices.reserve(wanted.size());
  std::atomic<uint64_t> largest_chunk{0}, lanes{0};
  const auto start = std::chrono::steady_clock::now();
  // Wall-clock time for the hash cache; start above is monotonic and serves for durations.
  const int64_t started_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  recv::SyncRunContext ctx;
  // ctx points at locals of this coroutine, so they must outlive both the run and the booking of
  // the lane's files.
  ctx.selection = &wanted;
  ctx.catalog = catalog.get();
  ctx.frames = &frames;
  ctx.read_end = read_end;
  ctx.control = control.get();
  ctx.progress = &progress;
  ctx.receive_file = receivers.receive_file;
  ctx.read_cv_layer = receivers.read_cv_layer;
  ctx.vet_web_seed = [](std::string url) { return recv::vet_web_seed_url(std::move(url)); };
  if (router) {
    auto r = router->router;
    ctx.release_tag = [r](const core::FileNonce& tag) { r->release(tag); };
  }
  ctx.quic = conn->quic_connection() != nullptr;
  ctx.skip_agreed = skip;
  ctx.outcomes = &outcomes;
  ctx.passed_over = &passed_over;
  ctx.sender_skip = sender_skips;
  ctx.saved = &saved;
  ctx.saved_indices = &saved_indices;
  ctx.largest_chunk = &largest_chunk;
  ctx.lanes = &lanes;
  // Small files ride the lane; runs of them when batches are agreed too.
  std::unique_ptr<recv::LaneContext> lane;
  if (router && skip && pipeline) {
    ctx.pipe = true;
    ctx.runs = core::has_feature_batch(own);
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = router->router;
    auto sink = job.sink;
    auto tuning = in.lane;
    // Creation is left to the run, so lane may still be null when it returns.
    ctx.make_lane = [ex, conn, control, sink, r, progress_handle, tuning] {
      return std::make_unique<recv::LaneContext>(ex, conn, control, sink, r, progress_handle, tuning);
    };
    ctx.lane = &lane;
  }
  // The result is kept rather than returned on failure, because files already settled must be
  // recorded first.
  auto ran = co_await recv::receive_run(ctx);

  // Files still in the lane's saver: waited for (briefly after a failure), then booked; the
  // first failure it reports is the call's.
  std::optional<Error> saver_failure;
  std::optional<Error> drain_failure;
  if (lane) {
    auto drain = lane->drain_file_saver();
    Result<void> drained;
    // A good run waits without a limit; only a failed one is cut short after kSaverWait.
    if (ran) drained = co_await std::move(drain);
    else drained = co_await rt::with_timeout(kSaverWait, std::move(drain));
    if (!drained) drain_failure = std::move(drained).error();
    while (auto s = lane->try_settled_file()) {
      if (s->kind == recv::SettledFile::Kind::Failed) {
        if (s->text && !saver_failure) saver_failure = Error{ErrorKind::Other, *s->text};
        continue;
      }
      (void)recv::book_sync_lane_outcome(ctx, *s);
    }
    lane.reset();
  }

  // What settled is kept for the next connection, also after a failure; a file the sender
  // passed over is asked for again.
  for (auto& [index, path] : outcomes)
    if (index < file_count && !passed_over.count(index)) store_reconnect_hint(*in.settled, file_key(catalog->files[index]), index, path);
  // The saver's error comes first, then the run's, then the drain's. These exits skip cache,
  // ledger and receipt, but the settled store is already filled, which is what a reconnect needs.
  if (saver_failure || !ran || drain_failure) {
    stop_router();
    if (saver_failure) co_return fail(std::move(*saver_failure));
    if (!ran) co_return fail(std::move(ran).error());
    co_return fail(std::move(*drain_failure));
  }

  // The saved files' roots go into the hash cache: the next comparison of the folder trusts
  // them as long as size and modification time stay.
  {
    // Copies saved, because it is still needed for the receipt and the return value. The cache is
    // written even if no file was saved, since the comparison left its own results unsaved.
    auto remember = [catalog, saved_indices, saved, started_ms, cache = job.cache]() {
      if (!saved.empty()) remember_saved_roots(*catalog, saved_indices, saved, started_ms, cache);
      save_compare_cache(cache);
    };
    co_await rt::spawn_blocking(std::move(remember));
  }

  // Ending.
  const auto measures = run_measures(progress, start, std::chrono::steady_clock::now());
  const auto bottleneck = sync_bottleneck_line(progress, measures);
  HintLink hint;
  hint.bonded = in.link.bonded;
  hint.relayed = in.link.relayed;
  hint.https_setting = in.link.transport == "https";
  hint.lanes = conn->lane_count();
  auto addrs = []() { return nat::ranked_local_addrs(); };
  nic_hint_line(progress, measures, hint, addrs, nic_hint_shown());
  const auto ledger_ex = co_await boost::asio::this_coro::executor;
  (void)append_sync_transfer_row(in.link.ledger,
                                 sync_transfer_figures(progress, measures, bottleneck,
                                                       static_cast<int64_t>(largest_chunk.load()),
                                                       static_cast<int64_t>(lanes.load())),
                                 in.bench_figures ? in.bench_figures() : std::nullopt, ledger_ex);
  {
    // Ends the sending side first, then waits for the sender to end its own, at most
    // kEndOfStreamWait.
    auto hold = co_await control->lock.lock();
    (void)co_await control->stream.shutdown();
  }
  co_await wait_for_end_of_stream(frames);
  recv::ConnectionFacts facts{in.link.transport, in.link.relayed, in.link.sas, in.link.peer_fingerprint};
  recv::write_delivery_receipt(*catalog, saved_indices, saved, facts, *conn);
  stop_router();
  co_return saved;
}

}  // namespace vorna::sync
