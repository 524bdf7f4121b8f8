// Finishing a received file of several chunks: answers, verification, repair or drop, publish.
#include "vorna/recv/publish_file.hpp"

#include <chrono>
#include <exception>
#include <filesystem>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/exception.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/run_receive.hpp"
#include "vorna/recv/verify.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

#include "test_hooks.hpp"

namespace vorna::recv {
namespace {

Result<void> remove_journal(const catalog::ResumeJournal& j) { return catalog::remove_resume_journal(j); }

void log_flush(catalog::ResumeJournal& j, const char* when) {
  if (auto r = catalog::journal_flush(j); !r)
    diag::linef("[recv] journal flush (%s) failed \xe2\x80\x94 resume may lose progress: %s", when,
                r.error().text.c_str());
}

// Ends the file's watchdog at most once. The member is cleared before the wait, so a second call,
// even one made while the first is suspended, returns at once; the explicit null matters because a
// move alone need not leave the source empty.
rt::Task<void> stop(FinishedFileState& f) {
  if (!f.stop_watchdog) co_return;
  auto stopper = std::move(f.stop_watchdog);
  f.stop_watchdog = nullptr;
  co_await stopper();
}

// Done {ok false} with the read-back root, then ProtoError hash_mismatch, under one hold.
rt::Task<void> mismatch_answer(ControlSend& control, const core::Hash32& read_back) {
  const std::string done = core::done_to_json(core::Done{false, read_back, "root hash mismatch"});
  const std::string err = core::proto_error_to_json(core::ProtoError{"hash_mismatch", "whole-file root hash mismatch"});
  auto hold = co_await control.lock.lock();
  (void)co_await wire::write_frame(control.stream, wire::FrameType::Done, bytes_of(done));
  (void)co_await wire::write_frame(control.stream, wire::FrameType::ProtoError, bytes_of(err));
}

using Outcome = Result<std::optional<std::filesystem::path>>;

// Success without a path: the caller can tell a file given up on from a saved one, and from an
// error.
Outcome skipped() { return std::optional<std::filesystem::path>{}; }

// A mismatch answered with Skip (the step's row) or with Done and ProtoError.
rt::Task<Outcome> answer_mismatch(FinishedFileState& f, FailureStep step, const core::Hash32& read_back,
                                  uint64_t bad = 0) {
  // With a skip index the mismatch costs only this file and the result is a success without a
  // path. Without one the sender gets the final answer and the result is an error. A Skip that
  // cannot be sent is an error as well.
  if (f.skip_index) {
    auto t = failure_texts(step, "", false, bad, static_cast<uint64_t>(f.manifest.chunk_count));
    auto r = co_await send_skip(*f.control, *f.progress, f.display_name, *f.skip_index, std::move(t.code),
                                std::move(t.peer_message), std::move(t.local_reason), 0, 0);
    if (!r) co_return fail(std::move(r.error()));
    co_return skipped();
  }
  co_await mismatch_answer(*f.control, read_back);
  co_return fail("whole-file root hash mismatch");
}

// The journal goes before the partial, so a stop between the two leaves a partial without a
// journal and not a journal that lists chunks of a deleted file. A removal that fails is only
// logged; the mismatch is answered all the same.
rt::Task<Outcome> drop_unverified(FinishedFileState& f, const core::Hash32& read_back) {
  if (auto r = remove_journal(*f.journal); !r)
    diag::linef("[recv] could not drop the resume journal of an unverified file: %s", r.error().text.c_str());
  if (auto r = f.sink->delete_partial(f.file); !r)
    diag::linef("[recv] could not drop the unverified partial: %s", r.error().text.c_str());
  // Without this the progress guard's destructor would book the file as unfinished and point at
  // the partial just deleted.
  if (f.progress_guard) f.progress_guard->forget();
  co_await stop(f);
  co_return co_await answer_mismatch(f, FailureStep::Mismatch, read_back);
}

// Needs v.read_back to hold a value, which finish_received_file has checked. Either the damaged
// chunks alone are struck from the journal and the rest is kept, or the whole partial is dropped.
rt::Task<Outcome> on_mismatch(FinishedFileState& f, const VerifyOutcome& v) {
  const core::Hash32 read_back = *v.read_back;
  const char* name = f.manifest.name.c_str();
  if (v.arrival_root && *v.arrival_root == f.manifest.root_hash)
    diag::linef("[recv] %s: every chunk verified on arrival, but the file read back from disk does not match "
                "\xe2\x80\x94 this machine's storage (or something else writing to the partial) corrupted it",
                name);
  std::optional<std::vector<int64_t>> damaged;
  // Keeping the good chunks takes both the layer to compare with and a journal that is not in
  // memory only, since a later attempt has to read from it which chunks are present.
  if (f.cv_layer && !f.journal->memory_only()) {
    FolderSink* sink = f.sink;
    // The job runs on another thread, so it carries its own copies of file, manifest and layer.
    // The sink is a bare pointer and must outlive the wait.
    auto job = [sink, file = f.file, manifest = f.manifest, cvs = f.cv_layer] {
      return find_damaged_chunks(*sink, file, manifest, *cvs);
    };
    try {
      damaged = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
      // A search that throws counts as one that found no list, which leads to dropping the file
      // below.
      damaged.reset();
    }
    damaged = filter_damaged_list(std::move(damaged), f.manifest.chunk_count);
  }
  if (!damaged) co_return co_await drop_unverified(f, read_back);
  // The journal must forget the damaged chunks before the partial is kept, or a resume would take
  // them as present and not fetch them again. With 10 chunks and damage in 3 and 7, eight stay
  // marked and two are fetched. If the journal cannot record this, keeping the partial is no use.
  if (auto r = catalog::journal_clear_chunks(*f.journal, *damaged); !r) {
    diag::linef("[recv] could not record the damaged chunks of %s (%s) \xe2\x80\x94 dropping the partial instead", name,
                r.error().text.c_str());
    co_return co_await drop_unverified(f, read_back);
  }
  diag::linef("[recv] %s: %zu of %lld chunk(s) did not read back from disk as they arrived (%s) \xe2\x80\x94 kept the "
              "rest; only those are fetched next time",
              name, damaged->size(), static_cast<long long>(f.manifest.chunk_count), damaged_list_text(*damaged).c_str());
  // The progress guard is not told to forget here: the partial stays, so the file remains booked
  // as unfinished.
  co_await stop(f);
  co_return co_await answer_mismatch(f, FailureStep::Damaged, read_back, damaged->size());
}

// The publish already made on the blocking pool right after a verification that matched.
struct EarlyPublish {
  // At most one of the two is set, as the sink either returns a result or throws. With neither
  // set, publishing has yet to be done.
  std::optional<Result<std::filesystem::path>> saved;
  std::exception_ptr crashed;
};

// Saves a file whose read-back root matched, then clears what was kept for resuming and tells the
// sender. Each failure up to the save is answered to the sender; after it, failures are only
// logged.
rt::Task<Outcome> publish(FinishedFileState& f, const core::Hash32& root,
                          std::chrono::steady_clock::duration verify_time, EarlyPublish early) {
  std::optional<Result<std::filesystem::path>> saved = std::move(early.saved);
  std::exception_ptr crashed = early.crashed;
  // The sink is asked only if the verification job left neither a result nor an exception, so a
  // file is not published twice.
  if (!saved && !crashed) {
    FolderSink* sink = f.sink;
    auto job = [sink, file = f.file] { return sink->publish(file); };
    try {
      saved = co_await rt::spawn_blocking(std::move(job));
    } catch (...) {
      // A coroutine cannot co_await inside a catch handler, so the exception is stored and
      // answered after the block.
      crashed = std::current_exception();
    }
  }
  if (crashed) {
    co_await send_proto_error(*f.control, "internal", "publish task failed");
    co_return fail("finalize task: " + exception_text(crashed));
  }
  if (!*saved) {
    // Tested before skip_index: a destination that refuses writing is not the trouble of one file,
    // so it gives an error even where this file could have been skipped.
    if (destination_refused(saved->error())) {
      co_await stop(f);
      auto r = co_await end_on_refused_destination(*f.control, saved->error());
      co_return fail(std::move(r.error()));
    }
    std::string detail = saved->error().text;
    if (f.skip_index) {
      co_await stop(f);
      auto r = co_await answer_failure(*f.control, *f.progress, f.display_name, f.skip_index, FailureStep::Publish,
                                       std::move(detail), 0, 0);
      if (!r) co_return fail(std::move(r.error()));
      co_return skipped();
    }
    co_await send_proto_error(*f.control, "io_error", "the receiver verified the file but could not save it");
    co_return fail("finalize: " + detail);
  }
  std::filesystem::path path = std::move(**saved);
  // From here on the file is in place under its final name, so a journal that cannot be removed
  // does not turn the result into a failure.
  if (auto r = remove_journal(*f.journal); !r)
    diag::linef("[recv] could not remove the resume journal of a finished file: %s", r.error().text.c_str());
  if (f.progress_guard) f.progress_guard->forget();
  // Otherwise the guard's destructor would still ask the sink to delete the partial of a file that
  // has been published.
  if (f.cleanup) f.cleanup->disarm();
  co_await stop(f);
  f.progress->waiting = 0;
  f.progress->aux_done = 0;
  f.progress->aux_total = 0;

  const std::string done = core::done_to_json(core::Done{true, root, ""});
  Result<void> w;
  {
    // The inner block frees the control lock right after this one frame, before the logging and
    // the progress update.
    auto hold = co_await f.control->lock.lock();
    w = co_await wire::write_frame(f.control->stream, wire::FrameType::Done, bytes_of(done));
  }
  if (!w)
    diag::linef("[recv] %s is verified and saved, but the sender could not be told: %s", f.manifest.name.c_str(),
                w.error().text.c_str());
  if (f.row) {
    auto verify_ms = std::chrono::duration_cast<std::chrono::milliseconds>(verify_time).count();
    // The size is signed in the manifest; a negative one is raised to 0 first, as -1 would turn
    // into 18446744073709551615.
    f.progress->file_update(std::move(*f.row), f.display_name, static_cast<uint64_t>(std::max<int64_t>(f.manifest.size, 0)),
                            false, path.string(), verify_ms);
    // Moving the value out leaves the optional engaged, so it is emptied by hand and the row
    // cannot be reported a second time.
    f.row.reset();
  }
  co_return std::optional<std::filesystem::path>(std::move(path));
}

}  // namespace

// The hook holds the partial weakly, so the journal does not keep the file open once its owners
// let go. After that there is nothing left to sync and the hook reports success.
void install_journal_hook(catalog::ResumeJournal& journal, std::shared_ptr<platform::FdFile> partial) {
  std::weak_ptr<platform::FdFile> weak = partial;
  journal.set_durability_hook([weak]() -> Result<void> {
    auto p = weak.lock();
    if (!p) return {};
    return p->sync();
  });
}

// A null sink_ marks a guard that has been moved from or has nothing to delete.
PartialCleanupGuard::~PartialCleanupGuard() {
  if (sink_) (void)sink_->delete_partial(file_);
}

PartialCleanupGuard& PartialCleanupGuard::operator=(PartialCleanupGuard&& o) noexcept {
  if (this != &o) {
    // The partial guarded so far is deleted before the other one is taken over. The
    // self-assignment test keeps a guard from deleting its own file, and the exchange leaves the
    // source null, so only one guard deletes.
    if (sink_) (void)sink_->delete_partial(file_);
    sink_ = std::exchange(o.sink_, nullptr);
    file_ = std::move(o.file_);
  }
  return *this;
}

// Only a journal held in memory calls for the guard: its partial cannot be resumed after the
// process ends, while one with a journal on disk is worth keeping.
std::optional<PartialCleanupGuard> partial_cleanup_guard(bool memory_journal, FolderSink& sink, Components file) {
  if (!memory_journal) return std::nullopt;
  return std::optional<PartialCleanupGuard>(std::in_place, sink, std::move(file));
}

FileProgressGuard::FileProgressGuard(std::string display_name, std::filesystem::path partial, uint64_t size,
                                     catalog::ResumeJournalPtr journal, transfer::ProgressHandle progress, bool armed)
    : name_(std::move(display_name)),
      partial_(std::move(partial)),
      size_(size),
      journal_(std::move(journal)),
      progress_(std::move(progress)),
      armed_(armed) {
  // While it is being received the file is counted among the unfinished ones already, so a
  // receiver that dies on the way has said which partial file it left.
  if (armed_ && progress_) {
    const int64_t present = journal_ ? catalog::journal_bytes_present(*journal_) : 0;
    progress_->book_file_row({name_, partial_.string(), name_, size_, static_cast<uint64_t>(std::max<int64_t>(present, 0))});
  }
}

// Books the row again with the bytes present now, replacing the count taken at construction as the
// last word on an unfinished file. A missing journal counts as 0 bytes.
FileProgressGuard::~FileProgressGuard() {
  if (!armed_ || !progress_) return;
  const int64_t present = journal_ ? catalog::journal_bytes_present(*journal_) : 0;
  progress_->book_file_row({name_, partial_.string(), name_, size_, static_cast<uint64_t>(std::max<int64_t>(present, 0))});
}

void FileProgressGuard::forget() {
  // Disarmed first, so the destructor does not book again the row removed here.
  armed_ = false;
  if (progress_) progress_->forget_file(name_);
}

// Lists at most eight indices: 3 and 7 give "[3, 7]", while nine or more give the first eight in
// brackets, followed by a comma and an ellipsis.
std::string damaged_list_text(std::span<const int64_t> indices) {
  std::string out = "[";
  for (size_t i = 0; i < indices.size() && i < 8; ++i) out += (i ? ", " : "") + std::to_string(indices[i]);
  out += "]";
  if (indices.size() > 8) out += ", \xe2\x80\xa6";
  return out;
}

// The order of the tests decides the answer. A pause comes first and keeps the partial for later;
// a skip by the sender drops the file; then come failures met on arrival and missing chunks. Only
// a file with a complete journal is read back and compared.
rt::Task<Result<std::optional<std::filesystem::path>>> finish_received_file(FinishedFileState& f) {
  auto& journal = *f.journal;
  auto& progress = *f.progress;
  if (f.paused) {
    log_flush(journal, "pause");
    co_return fail(std::string(kPausedText));
  }
  // A skipped file leaves nothing behind, and its notice says why.
  auto drop_skipped = [&](const std::string& why) {
    // Taken before the journal is removed, as they are what it still lacks: 10 chunks with 7
    // present report 3. The lower bound of 0 covers a journal that counts more than the manifest.
    const int64_t chunks = std::max<int64_t>(f.manifest.chunk_count - catalog::journal_chunks_present(journal), 0);
    const int64_t bytes = std::max<int64_t>(f.manifest.size - catalog::journal_bytes_present(journal), 0);
    // The shared handle is let go before the file is deleted; the journal's hook holds it only
    // weakly and does not keep it alive.
    f.intake->partial.reset();
    if (auto r = remove_journal(journal); !r)
      diag::linef("[recv] could not drop the resume journal of a skipped file: %s", r.error().text.c_str());
    if (auto r = f.sink->delete_partial(f.file); !r)
      diag::linef("[recv] could not drop the partial of a skipped file: %s", r.error().text.c_str());
    if (f.progress_guard) f.progress_guard->forget();
    progress.log_line(f.display_name, why, chunks, bytes);
    return skipped();
  };
  if (f.sender_skip) co_return drop_skipped(sender_failure_text(*f.sender_skip));
  auto failure = co_await f.intake->failure.take();
  // The sender has already been sent the Skip for this file, so no further frame goes out and the
  // file is just dropped.
  if (failure && f.skip_sent)
    co_return drop_skipped(
        "it did not match the checksum the sender gave for it \xe2\x80\x94 the file was most likely changed on the "
        "sending side while it was being sent");
  if (failure) {
    // Flushed before the answer, so the chunks that did arrive can still count when the file is
    // resumed.
    log_flush(journal, "error path");
    co_await send_proto_error(*f.control, failure->code, failure->message);
    co_return fail(failure->code + ": " + failure->message);
  }
  if (!catalog::journal_is_complete(journal)) {
    log_flush(journal, "incomplete");
    co_await send_proto_error(*f.control, "incomplete", "the receiver is still missing chunks (incomplete transfer)");
    co_return fail("incomplete transfer");
  }

  // Verification.
  log_flush(journal, "final");
  progress.waiting = 1;
  // Only with the test hook set: verification waits until the named file exists, looking every 20
  // ms.
  if (const auto& gate = recv_test_hooks().verify_gate) {
    std::error_code ec;
    while (!std::filesystem::exists(*gate, ec)) co_await rt::sleep_for(std::chrono::milliseconds(20));
  }
  const bool memory = journal.memory_only();
  std::shared_ptr<platform::FdFile> partial = f.intake->partial;
  if (partial) {
    // Set before the sync, so the new time is in place when the file is flushed. A journal on disk
    // forces the sync whatever the fsync setting, since it vouches for these bytes; with a journal
    // in memory the setting decides.
    f.sink->apply_mtime(f.file, *partial);
    if (!memory || catalog::fsync_enabled()) {
      if (auto r = partial->sync(); !r) {
        co_await send_proto_error(*f.control, "io_error", "the receiver could not flush the file");
        co_return fail("sync: " + r.error().text);
      }
    }
  }
  // The verification keeps the handle only for a journal kept in memory.
  if (!memory) partial.reset();
  const auto verify_start = std::chrono::steady_clock::now();
  progress.aux_done = 0;
  progress.aux_total = std::max<int64_t>(f.manifest.size, 0);
  FolderSink* sink = f.sink;
  // Bare pointers for the job: f keeps the progress object and the sink reachable while this
  // coroutine waits for the pool.
  transfer::TransferProgress* pp = f.progress.get();
  FileIntakePtr intake = f.intake;
  struct Verified {
    VerifyOutcome v;
    std::chrono::steady_clock::duration took{};
    EarlyPublish early;
  };
  // A file that reads back as the sender's is published by the same blocking job: one hop
  // to the pool and back per file, not two.
  auto job = [sink, file = f.file, manifest = f.manifest, pp, intake, partial, layer = f.cv_layer, verify_start] {
    ReadBackChunks done;
    // done points into the intake and the layer, both held by the job's captures, so the pointers
    // stay good until the job ends. Unless both the layer and reused chunks are there, it stays
    // empty.
    if (layer && !intake->reused_read_back.empty()) done = ReadBackChunks{&intake->reused_read_back, *layer};
    Verified out{verify_received_file(*sink, file, manifest, pp, intake->arrival_cvs.get(), partial.get(), done), {}, {}};
    // Taken before publishing, so the time reported for verification leaves out the save. It does
    // include the wait for a free pool thread, as verify_start was set before the job was handed
    // over.
    out.took = std::chrono::steady_clock::now() - verify_start;
    if (out.v.read_back && *out.v.read_back == manifest.root_hash) {
      // Caught apart from the verification's own exceptions, so a crash while saving is answered
      // as a failed publish and not as a failed verification.
      try {
        out.early.saved = sink->publish(file);
      } catch (...) {
        out.early.crashed = std::current_exception();
      }
    }
    return out;
  };
  std::optional<Verified> v;
  std::exception_ptr crashed;
  try {
    v.emplace(co_await rt::spawn_blocking(std::move(job)));
  } catch (...) {
    crashed = std::current_exception();
  }
  const auto verify_time = v ? v->took : std::chrono::steady_clock::now() - verify_start;
  progress.stage.verify_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(verify_time).count();
  if (crashed) {
    co_await send_proto_error(*f.control, "internal", "verification task failed");
    co_return fail("verify task: " + exception_text(crashed));
  }
  // The file could not be read back, which says nothing about its contents, so this is answered as
  // a read error and not as a mismatch.
  if (!v->v.read_back) {
    std::string detail = v->v.read_back.error().text;
    if (f.skip_index) {
      co_await stop(f);
      auto r = co_await answer_failure(*f.control, progress, f.display_name, f.skip_index, FailureStep::ReadBack,
                                       std::move(detail), 0, 0, memory);
      if (!r) co_return fail(std::move(r.error()));
      co_return skipped();
    }
    co_await send_proto_error(*f.control, "io_error", "the receiver could not read the file back to verify it");
    co_return fail("verify: " + detail);
  }
  // The same comparison as in the job: on a match, early already carries the outcome of the save
  // and publish only has to act on it.
  if (*v->v.read_back != f.manifest.root_hash) co_return co_await on_mismatch(f, v->v);
  co_return co_await publish(f, *v->v.read_back, verify_time, std::move(v->early));
}

}  // namespace vorna::recv
