#include "vorna/recv/receive_file.hpp"

#include <atomic>
#include <exception>

#include "receive_file_intake.hpp"
#include "test_hooks.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/recv/publish_file.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/verify.hpp"
#include "vorna/recv/watchdog.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/watch.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

std::string file_row_key(const std::string& display_name, const core::Hash32& root) {
  std::string key = display_name;
  key.push_back('\0');
  key += core::hash_hex(root);
  return key;
}

namespace {

using SavedPath = std::optional<std::filesystem::path>;

// The file's stall watchdog. Its task holds what it points into, so it may be let go.
struct Watchdog {
  std::shared_ptr<rt::Watch<bool>> stop = std::make_shared<rt::Watch<bool>>(false);
  rt::JoinHandle<void> task;
  ~Watchdog() { let_go(); }
  void let_go() {
    stop->set(true);
    task.detach();
    task = {};
  }
};

struct WatchdogHold {
  std::shared_ptr<ControlSend> control;
  catalog::ResumeJournalPtr journal;
  transfer::ProgressHandle progress;
  FileIntakePtr intake;
  std::shared_ptr<std::atomic<int64_t>> in_flight;
};

rt::Task<void> run_watchdog(WatchdogHold hold, WatchdogInputs in, rt::WatchReceiver<bool> stop) {
  co_await run_stall_watchdog(std::move(in), std::move(stop));
}

// Raises the stop signal and waits for the watchdog to end; nothing when none runs.
rt::Task<void> stop_watchdog(std::shared_ptr<Watchdog> w) {
  if (!w || !w->task.valid()) co_return;
  w->stop->set(true);
  (void)co_await w->task.join();
  w->task = {};
}

ReceiveFileResult answered(Result<void> r) {
  if (!r) return tl::unexpected(std::move(r).error());
  return SavedPath{};
}

}  // namespace

rt::Task<ReceiveFileResult> receive_file(ReceiveFileInput in) {
  auto ex = co_await boost::asio::this_coro::executor;
  // 1. A pause asked for before this file does not pause it.
  if (in.pause)
    while (in.pause->try_recv()) {
    }
  // 2.
  const core::FileManifest manifest = in.manifest;
  const auto started = std::chrono::steady_clock::now();
  const std::string display_name = manifest.rel_path.empty() ? manifest.name : manifest.rel_path;
  auto& progress = *in.progress;
  auto& control = *in.control;
  FolderSink& sink = *in.sink;
  progress.set_current_file(display_name);

  // 3. Destination components; a refused name is the caller's to report.
  auto comps = rel_path_components(display_name);
  if (!comps) co_return tl::unexpected(std::move(comps).error());
  const Components file = std::move(*comps);

  // 4. The reserved destination.
  if (auto r = sink.reserve(file, manifest); !r) {
    if (destination_refused(r.error())) co_return answered(co_await end_on_refused_destination(control, r.error()));
    if (!in.skip_index) co_return tl::unexpected(std::move(r).error());
    co_return answered(co_await answer_failure(control, progress, display_name, in.skip_index, FailureStep::Reserve,
                                               r.error().text, manifest.chunk_count, manifest.size));
  }

  // 5. One writer per partial file in this process.
  PartialsInUse::Hold in_use;
  std::filesystem::path partial_path, journal_path;
  if (auto paths = sink.partial_path(file)) {
    partial_path = std::filesystem::absolute(paths->first);
    journal_path = paths->second;
    const std::string key = partial_key(partial_path);
    // Mostly free: only a writer still holding it needs the wait on the blocking pool.
    if (auto free = PartialsInUse::try_acquire(key)) {
      in_use = std::move(*free);
    } else {
      auto acquire = [key] { return PartialsInUse::acquire(key); };
      in_use = co_await rt::spawn_blocking(std::move(acquire));
    }
  }

  // 6. The resume journal.
  auto loaded = sink.load_journal(file, manifest);
  if (!loaded && destination_refused(loaded.error()))
    co_return answered(co_await end_on_refused_destination(control, loaded.error()));
  if (!loaded)
    co_return answered(co_await answer_failure(control, progress, display_name, in.skip_index, FailureStep::Journal,
                                               loaded.error().text, manifest.chunk_count, manifest.size));
  catalog::ResumeJournalPtr journal = *loaded;
  const bool memory_journal = journal->memory_only();

  // 7. The partial file: fresh while the journal holds nothing, reopened otherwise.
  auto opened = catalog::journal_chunks_present(*journal) == 0
                    ? sink.open_partial(file)
                    : sink.reopen_partial(file);
  if (!opened && destination_refused(opened.error()))
    co_return answered(co_await end_on_refused_destination(control, opened.error()));
  if (!opened)
    co_return answered(co_await answer_failure(control, progress, display_name, in.skip_index, FailureStep::Partial,
                                               opened.error().text, manifest.chunk_count, manifest.size));
  auto partial = std::make_shared<platform::FdFile>(std::move(*opened));

  // 8. The journal never records a chunk whose bytes could still be lost.
  install_journal_hook(*journal, partial);

  // 9. The shared partial file and the guards.
  FileIntakePtr intake = make_file_intake(partial, manifest, in.cv_mode || in.cv_layer != nullptr);
  FileProgressGuard progress_guard(display_name, partial_path, static_cast<uint64_t>(std::max<int64_t>(manifest.size, 0)),
                                   journal, in.progress, !memory_journal);
  auto cleanup = partial_cleanup_guard(memory_journal, sink, file);

  // 10. Chunks an older copy at the destination already holds (folder sync).
  if (in.cv_layer) {
    if (auto dest = sink.sync_destination(file)) {
      auto layer = in.cv_layer;
      auto job = [source = dest->first, manifest, layer, partial, journal, intake] {
        return reuse_local_chunks(source, manifest, *layer, *partial, *journal, &intake->reused_read_back);
      };
      const uint64_t reused = co_await rt::spawn_blocking(std::move(job));
      if (reused >= 1) {
        diag::line("[receiver] sync: " + std::to_string(reused) + "/" + std::to_string(manifest.chunk_count) +
                   " chunk(s) of " + manifest.name + " are unchanged \xe2\x80\x94 not fetched");
      }
    }
  }

  // 11. A web seed, before the sender hears anything; what it cannot give comes from the sender.
  if (in.web_seed_url && in.cv_layer) {
    const core::CvLayer layer{0, *in.cv_layer};
    auto outcome = co_await pull_from_web_seed(manifest, in.web_seed_url, &layer, journal, partial, in.ejected_seeds,
                                               in.tuning.web_seed);
    report_web_seed_pull(manifest, outcome);
  }

  // 12. ResumeState: what the sender may leave out. From now on the sender may pass the file
  // over with a Skip while its chunks come.
  SenderSkipScope sender_skip(in.sender_skip, in.skip_index);
  {
    auto hold = co_await control.lock.lock();
    const core::ResumeState state{catalog::journal_bitmap(*journal)};
    const std::string payload = core::resume_state_to_json(state);
    auto w = co_await wire::write_frame(control.stream, wire::FrameType::ResumeState, bytes_of(payload));
    if (!w) co_return fail(w.error().kind, "send resume: " + w.error().text);
  }

  // 13. What is already there counts as received.
  const int64_t present = catalog::journal_chunks_present(*journal);
  const int64_t present_bytes = catalog::journal_bytes_present(*journal);
  if (present >= 1) {
    diag::line("[receiver] resuming " + manifest.name + ": " + std::to_string(present) + "/" +
               std::to_string(manifest.chunk_count) + " chunks already present");
    progress.chunks_done.fetch_add(present);
    progress.bytes_done.fetch_add(present_bytes);
    progress.bytes_resumed.fetch_add(present_bytes);
  }

  // 14. The file's progress row.
  // (Kept in the finishing state below, which ends it.)
  FinishedFileState f;
  f.row.emplace(progress.file_entry(file_row_key(display_name, manifest.root_hash), static_cast<uint64_t>(present_bytes),
                                    in.conn ? in.conn->kx_group() : std::nullopt));

  // 15. The fault-injection count.
  intake->stop_after_chunks = recv_test_hooks().stop_after_chunks;
  auto in_flight = std::make_shared<std::atomic<int64_t>>(0);
  const auto chunk_timeout = in.tuning.chunk_timeout.value_or(chunk_timeout_from_env());

  // 16. The stream router: the session's, or one of the file's own for a tagged file.
  std::optional<RouterHandle> own_router;
  StreamRouterPtr router = in.router;
  if (!router && in.file_nonce && !in.fec_mode) {
    own_router.emplace(co_await spawn_stream_router(in.conn));
    router = own_router->router;
  }

  // 17. The stall watchdog.
  std::shared_ptr<Watchdog> watchdog;
  if (!in.fec_mode) {
    watchdog = std::make_shared<Watchdog>();
    WatchdogInputs wi;
    wi.stall_limit = in.tuning.stall_limit.value_or(stall_timeout_from_env());
    wi.control = in.control.get();
    wi.journal = journal.get();
    wi.progress = in.progress.get();
    wi.failure = &intake->failure;
    wi.signal = &intake->signal;
    wi.bytes_in_flight = in_flight.get();
    wi.tick = in.tuning.watchdog_tick;
    WatchdogHold hold{in.control, journal, in.progress, intake, in_flight};
    watchdog->task = rt::spawn(ex, run_watchdog(std::move(hold), std::move(wi), watchdog->stop->subscribe()));
  }

  // 18. Chunk intake.
  detail::IntakeContext ic;
  ic.conn = in.conn;
  ic.control = in.control;
  ic.progress = in.progress;
  ic.journal = journal;
  ic.intake = intake;
  ic.readers.intake = intake;
  ic.readers.journal = journal;
  ic.readers.progress = in.progress;
  ic.readers.control = in.control;
  ic.readers.codec = in.codec;
  ic.readers.cv_layer = in.cv_layer;
  ic.readers.chunk_timeout = chunk_timeout;
  ic.readers.in_flight = in_flight;
  ic.pause = in.pause;
  ic.cv_layer = in.cv_layer;
  ic.skip_index = in.skip_index;
  ic.file_nonce = in.file_nonce;
  ic.fec_mode = in.fec_mode;
  ic.router = router;
  ic.sender_skip = in.sender_skip;
  ic.lane_streams = in.lane_streams;
  ic.reader_cap = in.tuning.reader_cap;
  ic.accept_limit = in.tuning.accept_limit;
  ic.wind_down = in.tuning.wind_down;
  ic.chunk_timeout = chunk_timeout;
  auto ended = co_await detail::run_chunk_intake(ic);
  // The sender's error ends the session with its text, whatever the intake ended on.
  if (in.sender_skip)
    if (auto e = in.sender_skip->end_error_watch()) co_return fail(*e);
  if (!ended) co_return tl::unexpected(std::move(ended).error());
  // A complete file keeps its watchdog (heartbeats) until just before the final answer.
  if (ended->paused || !catalog::journal_is_complete(*journal)) co_await stop_watchdog(watchdog);

  // 19. Finishing: verification, publishing and the final answer.
  f.control = in.control.get();
  f.sink = &sink;
  f.file = file;
  f.display_name = display_name;
  f.manifest = manifest;
  f.progress = in.progress;
  f.journal = journal;
  f.intake = intake;
  f.cv_layer = in.cv_layer;
  f.skip_index = in.skip_index;
  f.paused = ended->paused;
  f.skip_sent = ended->skip_sent;
  f.sender_skip = ended->sender_skip;
  f.stop_watchdog = [watchdog] { return stop_watchdog(watchdog); };
  f.progress_guard = &progress_guard;
  f.cleanup = cleanup ? &*cleanup : nullptr;
  f.started = started;
  auto result = co_await finish_received_file(f);

  // 20. The rest of the clean-up runs as the locals go, in reverse order: the watchdog, the
  // file's own router, the progress row, the partial clean-up, the unfinished-download entry,
  // the registration of the partial file.
  co_return result;
}

}  // namespace vorna::recv
