#pragma once
// The resume journal of one file being received: which chunks are already in the partial
// file, kept in memory and stored beside it as the compact JSON `Sidecar`, rewritten whole
// through a temporary file that is flushed to the disk and renamed into place. Every read,
// write, rename and removal of the stored journal goes through the folder opened when the
// journal was, by name and never through a link, so a folder swapped for a link meanwhile
// leads nothing elsewhere. Also the receiver's fsync switch and the error that reports a
// failed flush of a received file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/core/reserved_destination.hpp"

namespace vorna::platform {
class FolderFd;
}

namespace vorna::catalog {

inline constexpr std::string_view kResumeSuffix = ".vorna-resume";
inline constexpr std::string_view kResumeTempSuffix = ".vorna-resume.tmp";
inline constexpr int64_t kResumeFlushBytes = 67'108'864;  // about one write per 64 MiB marked
inline constexpr int64_t kResumeMaxThreshold = 8192;
inline constexpr std::chrono::seconds kResumeFlushInterval{5};
inline constexpr size_t kResumeMacKeySize = 32;

// The stored journal. Written compactly with the keys "name", "size", "chunkSize",
// "chunkCount", "rootHash", "haveBitmap", "macKey", "mac" in that order.
struct Sidecar {
  std::string name;
  uint64_t size = 0;
  uint64_t chunk_size = 0;
  uint64_t chunk_count = 0;
  core::Hash32 root_hash{};
  std::vector<uint8_t> have_bitmap;  // chunk i: bit 0x80 >> (i % 8) of byte i / 8
  std::vector<uint8_t> mac_key;
  core::Hash32 mac{};  // keyed BLAKE3 of have_bitmap under mac_key
  bool operator==(const Sidecar&) const = default;
};

std::string sidecar_to_json(const Sidecar& s);
// Strict: white space only around the object, every key exactly once, unsigned integers,
// hashes as 64 lowercase hex digits, canonical standard base64 for the two byte fields.
Result<Sidecar> parse_sidecar(std::string_view text);

// The stored journal `name` in the folder, read only when it is this user's own regular file
// with no other name (never through a link, a pipe not waited on) and no larger than a journal
// can be; none otherwise, or when it does not parse. A planted journal tells nothing.
std::optional<Sidecar> read_own_sidecar(const platform::FolderFd& dir, std::string_view name);
// The same for the journal at `path`, its folder opened by path.
std::optional<Sidecar> read_own_sidecar(const std::filesystem::path& path);

// Keyed BLAKE3 of the bitmap bytes; the key must be 32 bytes.
core::Hash32 bitmap_mac(std::span<const uint8_t, kResumeMacKeySize> key, std::span<const uint8_t> bitmap);

// 1 above 64 MiB chunks, else 67,108,864 / max(chunk size, 1) capped at 8192.
int64_t resume_flush_threshold(int64_t chunk_size);

// D + ".vorna-resume" and D + ".vorna-resume.tmp" for a reserved destination D.
std::filesystem::path resume_journal_path(const std::filesystem::path& destination);
std::filesystem::path resume_temp_path(const std::filesystem::path& destination);
// Whether `name` is a temporary the journal named `journal_name` is written through when its
// usual one is taken: D + "." + six random letters or digits + ".vorna-resume.tmp".
bool is_fallback_journal_temp(std::string_view journal_name, std::string_view name);
// Removes those temporaries of the journal `journal_name` in the folder that a write cut short
// left: only this user's regular files, never a link or a folder. Each failure with its name.
std::vector<std::pair<std::string, Error>> remove_fallback_journal_temps(const platform::FolderFd& dir,
                                                                        std::string_view journal_name);

using JournalClock = std::function<std::chrono::steady_clock::time_point()>;

class ResumeJournal;
using ResumeJournalPtr = std::shared_ptr<ResumeJournal>;

// Opens the journal of the file reserved at `destination` (its folder is opened by path): an
// accepted stored journal, or a new empty one (nothing written yet). Files of fewer than two
// chunks get a memory-only journal and lose any journal file beside them. Fails only when the
// folder cannot be opened or an obsolete journal file cannot be deleted. `clock` replaces the
// steady clock.
Result<ResumeJournalPtr> open_resume_journal_at(const std::filesystem::path& destination,
                                                const core::FileManifest& manifest,
                                                JournalClock clock = {});
// The same for the destination whose folder is already open as `folder` (reached without
// following links); `destination` gives the file's name and the path shown in texts.
Result<ResumeJournalPtr> open_resume_journal_in(std::shared_ptr<const platform::FolderFd> folder,
                                                const std::filesystem::path& destination,
                                                const core::FileManifest& manifest, JournalClock clock = {});

// Marks a chunk present; writes the journal at the first new mark after it was opened (a
// crash soon after the first chunks still resumes), then when the flush threshold of new
// marks is reached or 5 s have passed since the last write. InvalidInput "resume: mark index
// out of range" for an index outside 0 .. chunk count - 1.
Result<void> mark_chunk_received(ResumeJournal& j, int64_t index);
bool journal_has_chunk(const ResumeJournal& j, int64_t index);
int64_t journal_chunks_present(const ResumeJournal& j);
bool journal_is_complete(const ResumeJournal& j);
// Marked chunks in bytes, the short last chunk counted at its real length.
int64_t journal_bytes_present(const ResumeJournal& j);
// A copy of the bitmap; none while no chunk is marked.
std::optional<std::vector<uint8_t>> journal_bitmap(const ResumeJournal& j);
// Writes the journal now.
Result<void> journal_flush(ResumeJournal& j);
// Unmarks the given chunks (indices out of range or not marked are ignored), then writes.
Result<void> journal_clear_chunks(ResumeJournal& j, std::span<const int64_t> indices);
// Writes the `Sidecar` with the given bitmap: temporary file, flushed to the disk, renamed
// over the journal, folder flushed. Nothing for a memory-only journal.
Result<void> write_resume_journal(ResumeJournal& j, std::span<const uint8_t> bitmap);
// Removes the stored journal; none there is no error. Nothing for a memory-only journal.
Result<void> remove_resume_journal(const ResumeJournal& j);

class ResumeJournal {
 public:
  const std::filesystem::path& journal_path() const { return path_; }
  const core::FileManifest& manifest() const { return manifest_; }
  bool memory_only() const { return memory_only_; }
  int64_t flush_threshold() const { return threshold_; }
  std::span<const uint8_t> mac_key() const { return mac_key_; }
  // Runs before every write of the journal file; when it fails, that write is not made and
  // its error is returned. Receivers make the partial file durable here, so that the journal
  // never lists a chunk whose bytes could still be lost.
  void set_durability_hook(std::function<Result<void>()> hook);

  // Built by open_resume_journal_in.
  struct Init {
    std::shared_ptr<const platform::FolderFd> folder;
    std::filesystem::path path;
    core::FileManifest manifest;
    std::vector<uint8_t> mac_key;
    std::vector<uint8_t> bitmap;
    int64_t marked = 0;
    bool memory_only = false;
    JournalClock clock;
  };
  explicit ResumeJournal(Init init);

 private:
  friend Result<void> mark_chunk_received(ResumeJournal&, int64_t);
  friend bool journal_has_chunk(const ResumeJournal&, int64_t);
  friend int64_t journal_chunks_present(const ResumeJournal&);
  friend bool journal_is_complete(const ResumeJournal&);
  friend int64_t journal_bytes_present(const ResumeJournal&);
  friend std::optional<std::vector<uint8_t>> journal_bitmap(const ResumeJournal&);
  friend Result<void> journal_flush(ResumeJournal&);
  friend Result<void> journal_clear_chunks(ResumeJournal&, std::span<const int64_t>);
  friend Result<void> write_resume_journal(ResumeJournal&, std::span<const uint8_t>);
  friend Result<void> remove_resume_journal(const ResumeJournal&);

  struct Snapshot {
    std::vector<uint8_t> bitmap;
    uint64_t seq = 0;  // 0: given by a caller, always written
  };
  std::chrono::steady_clock::time_point now() const;
  // Resets pending and the last write under the state lock; gives the snapshot to write.
  Snapshot take_snapshot_locked();
  // Writes the snapshot under the write lock, skipping one older than what is on the disk.
  Result<void> write_locked_seq(std::span<const uint8_t> bitmap, uint64_t seq);

  std::shared_ptr<const platform::FolderFd> folder_;
  std::string leaf_;  // the journal's name in folder_
  std::filesystem::path path_;
  core::FileManifest manifest_;
  std::vector<uint8_t> mac_key_;
  bool memory_only_ = false;
  int64_t threshold_ = kResumeMaxThreshold;
  JournalClock clock_;

  mutable std::mutex state_mu_;
  std::vector<uint8_t> bitmap_;
  int64_t marked_ = 0;
  int64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_write_{};
  bool written_since_open_ = false;
  uint64_t snapshot_seq_ = 0;

  std::mutex write_mu_;
  uint64_t written_seq_ = 0;  // under write_mu_
  std::function<Result<void>()> durability_hook_;  // under write_mu_
};

// "0", "no", "off", "never", "false" (ASCII case ignored, nothing trimmed) turn fsync of
// partial files off; anything else and none leave it on.
bool parse_fsync_setting(std::optional<std::string_view> value);
// VORNA_FSYNC, read once per process.
bool fsync_enabled();

// {"io_error", "the receiver could not flush the file ({cause})"}.
core::ProtoError flush_failed_error(const Error& cause);

// One JSON field whose value is a hash as 64 lowercase hex digits.
void write_hash_field(core::json::Writer& w, std::string_view key, const core::Hash32& hash);

}  // namespace vorna::catalog
