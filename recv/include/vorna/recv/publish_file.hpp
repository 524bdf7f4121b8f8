#pragma once
// The end of one file of several chunks once its chunk intake has ended: a pause, a worker's
// failure or missing chunks are answered; a complete file is made durable, read back, proved
// against the sender's root, published and answered with Done. A file that fails the proof
// keeps its good chunks when the damaged ones can be told apart (only those are fetched next
// time) and is dropped otherwise. Also the guards and the journal hook of a file's receive.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// Makes the partial file's written data durable before every write of the journal file.
void install_journal_hook(catalog::ResumeJournal& journal, std::shared_ptr<platform::FdFile> partial);

// Deletes the partial file of a file whose journal is kept in memory unless disarmed (the
// file was published). The sink must outlive the guard.
class PartialCleanupGuard {
 public:
  PartialCleanupGuard(FolderSink& sink, Components file) : sink_(&sink), file_(std::move(file)) {}
  PartialCleanupGuard(PartialCleanupGuard&& o) noexcept
      : sink_(std::exchange(o.sink_, nullptr)), file_(std::move(o.file_)) {}
  PartialCleanupGuard& operator=(PartialCleanupGuard&& o) noexcept;
  ~PartialCleanupGuard();
  void disarm() { sink_ = nullptr; }

 private:
  FolderSink* sink_;
  Components file_;
};
// A guard for a journal kept in memory; none otherwise.
std::optional<PartialCleanupGuard> partial_cleanup_guard(bool memory_journal, FolderSink& sink, Components file);

// Books the file among the unfinished downloads while it is received and again when it ends
// unfinished: its display name, partial path and the bytes the journal holds, replacing a row
// of the same name.
class FileProgressGuard {
 public:
  FileProgressGuard(std::string display_name, std::filesystem::path partial, uint64_t size,
                    catalog::ResumeJournalPtr journal, transfer::ProgressHandle progress, bool armed);
  FileProgressGuard(const FileProgressGuard&) = delete;
  FileProgressGuard& operator=(const FileProgressGuard&) = delete;
  ~FileProgressGuard();
  // The file is done with (finished, skipped or dropped): no row, and an earlier one goes.
  void forget();

 private:
  std::string name_;
  std::filesystem::path partial_;
  uint64_t size_;
  catalog::ResumeJournalPtr journal_;
  transfer::ProgressHandle progress_;
  bool armed_;
};

// What the finishing of one file works on; the caller owns the guards and the progress row.
struct FinishedFileState {
  ControlSend* control = nullptr;
  FolderSink* sink = nullptr;
  Components file;           // destination components
  std::string display_name;  // relPath, or the name when that is empty
  core::FileManifest manifest;
  transfer::ProgressHandle progress;
  catalog::ResumeJournalPtr journal;
  FileIntakePtr intake;  // the partial file, the failure slot and the arrival values
  CvList cv_layer;       // may be null
  std::optional<int64_t> skip_index;
  bool paused = false;
  bool skip_sent = false;  // the mid-intake Skip went out
  std::optional<std::string> sender_skip;  // the sender passed the file over, with this text
  // Stops the stall watchdog and waits for it; may be empty (no watchdog runs).
  std::function<rt::Task<void>()> stop_watchdog;
  std::optional<transfer::LiveFileGuard> row;
  FileProgressGuard* progress_guard = nullptr;
  PartialCleanupGuard* cleanup = nullptr;  // present for a journal kept in memory
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// The saved path; no path when the file was skipped and the sender told so, or the sender
// passed it over (the partial and journal go, the notice gives the sender's text); or the
// error (kPausedText for a pause).
rt::Task<Result<std::optional<std::filesystem::path>>> finish_received_file(FinishedFileState& f);

// "[3, 7]" of the first eight indices, followed by ", …" when there are more.
std::string damaged_list_text(std::span<const int64_t> indices);

}  // namespace vorna::recv
