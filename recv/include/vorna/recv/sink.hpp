#pragma once
// The destination folder of a receiving session: reserved names that never collide with what is
// on disk or with one another, partial files beside them, publishing by rename (in folder sync
// with the replaced file kept under ".vorna-old/<run>/"), and the direct road for small files
// that works relative to cached open folders.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

using core::Hash32;

// A file saved under another name than its first choice.
struct NameChange {
  std::string rel_key;
  std::string first_choice;
  std::string saved;
  bool operator==(const NameChange&) const = default;
};

// What the sink reports to the session: files saved under another name (at most 10,000).
class SinkRecords {
 public:
  static constexpr size_t kMaxNameChanges = 10'000;
  void add_name_change(NameChange c);
  std::vector<NameChange> name_changes() const;
  // The changes after the first `seen`, and how many there are in all.
  std::pair<std::vector<NameChange>, size_t> name_changes_since(size_t seen) const;

 private:
  mutable std::mutex mu_;
  std::vector<NameChange> changes_;
};

// The partial files being written in this process, one writer per file at a time. The key of a
// partial file is its full path text, on every road.
class PartialsInUse {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept
        : key_(std::move(o.key_)), held_(std::exchange(o.held_, false)), claim_(std::exchange(o.claim_, false)) {}
    Hold& operator=(Hold&& o) noexcept;
    ~Hold() { release(); }
    bool held() const { return held_; }
    void release();

   private:
    friend class PartialsInUse;
    Hold(std::string key, bool claim) : key_(std::move(key)), held_(true), claim_(claim) {}
    std::string key_;
    bool held_ = false;
    bool claim_ = false;  // taken for deleting the files, not for writing
  };
  // Waits while another writer or a claim holds the key.
  static Hold acquire(std::string key);
  // The key when nobody holds it, else nothing; never waits.
  static std::optional<Hold> try_acquire(std::string key);
  static bool in_use(const std::string& key);

  // Who holds a key that a claim could not take.
  enum class Holder : uint8_t { Writer, Claim };
  // Claims the key for deleting the partial's files when nobody holds it; a writer that wants it
  // meanwhile waits until the claim is released. Never waits.
  static std::variant<Hold, Holder> try_claim(std::string key);
};
std::string partial_key(const std::filesystem::path& partial);

// Names claimed by the files of a session (full path texts), shared with prepared files. A
// name is held as a keyed digest of its text, so a claim costs the same however long its path.
struct ClaimedNames {
  using Digest = std::array<uint8_t, 16>;
  struct DigestHash {
    size_t operator()(const Digest& d) const;
  };
  ClaimedNames();
  std::mutex mu;
  std::unordered_set<Digest, DigestHash> names;
  size_t suffixed = 0;
  uint64_t generation = 0;
  // Under mu: claimed (the name, or the name without a working suffix, is in the set).
  bool claimed(std::string_view t) const;
  // Under mu: claimed, or the name with a working suffix is in the set.
  bool conflicts(std::string_view t) const;
  bool claim(const std::string& t);
  void release(const std::string& t);

 private:
  Digest digest(std::string_view t) const;
  bool holds(std::string_view t) const { return names.contains(digest(t)); }
  std::array<uint8_t, 32> key_{};
};

// "stem (n)ext" of a name: "report (1).pdf", "archive.tar (1).gz", ".profile (1)".
std::string collision_name(std::string_view name, uint32_t n);
inline constexpr uint32_t kMaxCollisions = 999'999;

// The ".vorna-old" folder directly inside `folder` when it is a real folder (not a link).
std::optional<std::filesystem::path> old_versions_dir(const std::filesystem::path& folder);
// (files, bytes) below it; links are neither entered nor counted; (0, 0) without one.
std::pair<uint64_t, uint64_t> measure_old_versions(const std::filesystem::path& folder);

// VORNA_KEEP_MTIME: off only for "0" after trimming.
bool parse_keep_mtime(std::optional<std::string_view> value);
bool keep_mtime_enabled();

// Files of at most this size may take the direct road.
inline constexpr int64_t kDirectMaxSize = 4 * 1024 * 1024;
inline constexpr size_t kFolderCacheSize = 16;

struct SinkOptions {
  // A failing rename is retried (50 ms doubling to 1 s) until this much time would pass.
  std::chrono::milliseconds rename_budget{8000};
};

class FolderSink;

// An open folder of the destination tree, shared by the cache and the prepared files in it.
struct FolderHandle {
  platform::FolderFd fd;
  std::filesystem::path path;
  std::string own_refusal;  // non-empty: files here are refused
  std::string key_prefix;   // partial_key of a file here is this followed by its name
  // Files of the direct road are made unnamed and named when published, unless the file system
  // cannot (then false) or their partial name ("<name>.vorna") stands here when the file is
  // made: such a leftover is dealt with on the named road.
  std::atomic<bool> unnamed{true};
};

// Open folders of the direct road: the root and the 16 folders used last.
struct FolderHandleCache {
  std::mutex mu;
  std::shared_ptr<FolderHandle> root;
  std::list<std::pair<Components, std::shared_ptr<FolderHandle>>> entries;  // most recent first
  void clear() {
    root.reset();
    entries.clear();
  }
};

// Folders that files were published into whose entries are still to be flushed.
struct FolderFlushes {
  std::mutex mu;        // guards the list
  std::mutex flushing;  // held while flushing, so a caller that finds the list empty waits
                        // for the flush that took its folders
  std::vector<std::shared_ptr<FolderHandle>> folders;
};

// When publish flushes the folder: at once, or with FolderSink::flush_published_folders.
enum class FolderFlush { Now, Later };

// One small file on the direct road: created unnamed in its folder (or, where that cannot be,
// beside its final name as "<name>.vorna"), written whole, read back and given its final name.
// Dropped unpublished, it removes what it created and frees its name.
class PreparedFile {
 public:
  PreparedFile(const PreparedFile&) = delete;
  PreparedFile& operator=(const PreparedFile&) = delete;
  ~PreparedFile();

  Result<void> create();
  Result<void> write_all(std::span<const uint8_t> bytes);
  // Sets the pending modification time on the open file.
  void finish();
  Result<void> flush();
  const platform::FdFile& file() const { return file_; }
  // The hash of what reads back: `hash` itself when the bytes equal `written`.
  Result<Hash32> read_back_root(std::span<const uint8_t> written, const Hash32& hash);
  // Moves the file to its final name without replacing anything there (another name is taken
  // then); the folder's entries are flushed when VORNA_FSYNC allows, at once or later.
  Result<std::filesystem::path> publish(FolderFlush flush = FolderFlush::Now);

  const std::filesystem::path& final_path() const { return final_path_; }

 private:
  friend class FolderSink;
  PreparedFile() = default;
  Result<void> remove_stale();
  bool unnamed_applies();
  // After a not-found failure in the folder: every cached folder handle is dropped.
  void forget_folders_if_gone(const Error& e);
  // Under the claims lock: a free collision name of the first choice, claimed.
  Result<std::string> next_free_name();
  void take_name(const std::string& name);

  platform::FdFile file_;
  bool created_ = false;
  bool unnamed_ = false;  // made by create_unnamed: it has no name until published
  bool published_ = false;
  std::shared_ptr<FolderHandle> folder_;
  std::string rel_key_;
  std::filesystem::path final_path_;
  std::string final_name_;
  std::string partial_name_;
  PartialsInUse::Hold in_use_;
  uint64_t expected_size_ = 0;
  core::FileManifest shape_;  // size, chunks and root of the file, to tell an unfinished download apart
  std::string first_name_;    // the name asked for
  bool first_claimed_before_ = false;
  std::optional<std::string> first_choice_;  // set when a plain file held the first choice
  std::shared_ptr<ClaimedNames> claims_;
  uint64_t claim_generation_ = 0;
  std::shared_ptr<FolderHandleCache> cache_;
  std::shared_ptr<FolderFlushes> flushes_;
  std::shared_ptr<SinkRecords> records_;
  std::optional<platform::FileTime> pending_mtime_;
  SinkOptions options_;
};

// Reads at an offset into the buffer, returning the count read (0 at the end).
using PositionalReader = std::function<Result<size_t>(uint64_t, std::span<uint8_t>)>;

class FolderSink {
 public:
  // `sync_label` set: folder-sync mode, old versions of this run go to ".vorna-old/<label>",
  // and each one kept is noted in `progress` with that folder.
  explicit FolderSink(std::filesystem::path root, std::optional<std::string> sync_label = std::nullopt,
                      std::shared_ptr<SinkRecords> records = nullptr, SinkOptions options = {},
                      transfer::ProgressHandle progress = nullptr);

  const std::filesystem::path& root() const { return root_; }
  bool sync_mode() const { return sync_label_.has_value(); }
  // A frozen sync sink (a declined review) creates no folders any more.
  void freeze() { frozen_.store(true); }
  bool frozen() const { return frozen_.load(); }

  void clear_reservations();
  Result<void> reserve(std::span<const std::string> file, const core::FileManifest& manifest);
  // A new partial file, for writing that starts from nothing: whatever stood at its name is
  // removed first, never written into.
  Result<platform::FdFile> open_partial(std::span<const std::string> file);
  // The partial file a journal resumes into (made when missing). It, and the one below, is
  // opened only when it is this user's own file with no other name.
  Result<platform::FdFile> reopen_partial(std::span<const std::string> file);
  // The existing partial file, never created; for reading it back.
  Result<platform::FdFile> open_existing_partial(std::span<const std::string> file);
  Result<std::filesystem::path> publish(std::span<const std::string> file);
  // Removes the partial file and gives up the reservation and its claimed name.
  Result<void> delete_partial(std::span<const std::string> file);
  Result<catalog::ResumeJournalPtr> load_journal(std::span<const std::string> file, const core::FileManifest& manifest);
  // The path of the file when the destination already holds it under its own name: a plain
  // file (reached without following links) of the manifest's size whose BLAKE3 is the
  // manifest's root. None otherwise, for a manifest still being hashed and in sync mode (the
  // sync review compares there). Blocking: reads the whole file when the size matches.
  std::optional<std::filesystem::path> already_saved(std::span<const std::string> file,
                                                     const core::FileManifest& manifest) const;
  // The folder of the file looked at last, kept by a caller that looks at many files in turn:
  // the files of one folder then open it once.
  struct SavedLook {
    std::optional<std::vector<std::string>> parent;  // none: nothing looked at yet
    std::optional<platform::FolderFd> dir;  // none: it could not be opened
  };
  std::optional<std::filesystem::path> already_saved(std::span<const std::string> file,
                                                     const core::FileManifest& manifest, SavedLook& look) const;
  // In sync mode the reserved destination (and true); none otherwise.
  std::optional<std::pair<std::filesystem::path, bool>> sync_destination(std::span<const std::string> file) const;
  void remember_mtime(std::span<const std::string> file, int64_t ms);
  void apply_mtime(std::span<const std::string> file, const platform::FdFile& open);
  // (destination + ".vorna", destination + ".vorna-resume").
  Result<std::pair<std::filesystem::path, std::filesystem::path>> partial_path(std::span<const std::string> file) const;
  // Creates each folder (none once frozen); one problem text per path that failed.
  std::vector<std::string> create_empty_dirs(std::span<const std::string> rel_paths);
  Result<Hash32> hash_file(std::span<const std::string> file, const core::FileManifest& manifest,
                           const std::function<void(uint64_t)>& progress);
  // The same hash without progress, through a memory map of the partial file where it can.
  Result<Hash32> hash_file_mapped(std::span<const std::string> file);
  // The hash through the caller's reader when the partial file has the manifest's size; none
  // when it is missing, not a plain file, or of another size.
  Result<std::optional<Hash32>> read_back_root(std::span<const std::string> file, const core::FileManifest& manifest,
                                               const PositionalReader& reader);
  // A prepared small file; nullptr when the direct road does not apply; a refusal text.
  Result<std::unique_ptr<PreparedFile>> prepare_file(std::span<const std::string> file,
                                                     const core::FileManifest& manifest, int64_t mtime_ms);
  void release_cached_folders();
  // Flushes, once each, the folders that files were published into with FolderFlush::Later.
  void flush_published_folders();
  // A folder sink lets the saver write several files at once.
  bool parallel_saves_allowed() const { return true; }

  // Folder-sync: the run's old-versions folder, and the (relative key, old version) pairs kept.
  std::optional<std::filesystem::path> old_version_path() const;
  std::vector<std::pair<std::string, std::filesystem::path>> kept_versions() const;

  // 64 hex digits of BLAKE3 over each component and a zero byte, then the root hash.
  static std::string reservation_id(std::span<const std::string> file, const Hash32& root_hash);

 private:
  struct Held {
    std::filesystem::path dest;
    std::string id;
    uint64_t generation = 0;
  };
  Result<Held> held(std::span<const std::string> file) const;
  void set_dest(const std::string& key, const std::filesystem::path& dest);
  // Under the claims lock: whether something stands at the path or its working names belong
  // to another unfinished file.
  bool occupied(const std::filesystem::path& p, const core::FileManifest* manifest) const;
  Result<std::filesystem::path> pick_collision(const std::filesystem::path& candidate, const core::FileManifest* manifest);
  Result<void> rename_retry(const platform::FolderFd& from_dir, const std::string& from, const platform::FolderFd& to_dir,
                            const std::string& to, platform::Replace replace) const;
  Result<std::filesystem::path> publish_plain(std::span<const std::string> file, Held h);
  Result<std::filesystem::path> publish_sync(std::span<const std::string> file, Held h);
  void apply_remembered_mtime(const std::string& key, const platform::FolderFd& dir, const std::string& leaf,
                              const std::filesystem::path& dest);
  Result<std::shared_ptr<FolderHandle>> folder_for(std::span<const std::string> dirs, bool& not_applicable);

  const std::filesystem::path root_;
  const std::optional<std::string> sync_label_;
  std::atomic<bool> frozen_{false};
  const std::shared_ptr<SinkRecords> records_;
  const transfer::ProgressHandle progress_;
  const SinkOptions options_;
  std::shared_ptr<ClaimedNames> claims_;
  std::shared_ptr<FolderHandleCache> cache_;
  std::shared_ptr<FolderFlushes> flushes_;

  mutable std::mutex res_mu_;
  std::map<std::string, Held, std::less<>> reservations_;
  mutable std::mutex mtime_mu_;
  std::map<std::string, int64_t, std::less<>> mtimes_;
  mutable std::mutex changes_mu_;
  std::map<std::string, std::string, std::less<>> name_changes_;
  mutable std::mutex kept_mu_;
  std::vector<std::pair<std::string, std::filesystem::path>> kept_;
};

}  // namespace vorna::recv
