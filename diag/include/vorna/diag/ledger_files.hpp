#pragma once
// Ledger files in the diagnostics folder: "ledger-{unix seconds}[-{n}].vrp", each one sealed
// Segment of the rows one flush took, pruned after every write to 90 days and 8 MiB.
//
// Flushes exclude each other, in this process and across processes, through a lock file in
// the folder ("ledger.lock", held with flock): the name is chosen and the file written under
// it, so two flushes never pick the same name or share a temporary file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/diag/ledger.hpp"

namespace vorna::diag {

inline constexpr uint64_t kLedgerMaxAgeSecs = 7'776'000;          // 90 days
inline constexpr uint64_t kLedgerMaxFolderBytes = 8 * 1024 * 1024;  // of the files not too old
inline constexpr std::string_view kLedgerLockName = "ledger.lock";

// The time in a ledger file's name: at least 11 bytes, "ledger-" … ".vrp", the middle cut at its
// first "-", digits with one optional leading "+" fitting 64 bits. None for any other name.
std::optional<uint64_t> parse_ledger_file_name(std::string_view name);
// "ledger-{secs}.vrp", or "ledger-{secs}-{n}.vrp" for n ≥ 1.
std::string ledger_file_name(uint64_t secs, uint64_t n);

struct LedgerFile {
  std::filesystem::path path;
  uint64_t secs = 0;
  uint64_t size = 0;
};
// The ledger-named entries of the folder (sub-folders too), by the time in their names, oldest
// first; equal times keep the listing's order. Empty when the folder cannot be read.
std::vector<LedgerFile> list_ledger_files(const std::filesystem::path& dir);

// The files retention deletes at time now: those older than 90 days, then the oldest of the
// others for as long as the rest stays above 8 MiB.
std::vector<std::filesystem::path> ledger_files_to_prune(const std::vector<LedgerFile>& files, uint64_t now);

// One flush of buffer into dir at time now: takes every pending row, seals them as one file
// under a free name, then prunes. When sealing fails the rows go back (LedgerBuffer::put_back)
// and nothing is pruned. True when a file was written.
bool write_ledger_at(LedgerBuffer& buffer, const std::filesystem::path& dir, uint64_t now);
// The process's flush: the process buffer into diagnostics_dir() now; with no folder the rows
// stay in the buffer.
void write_ledger();
// Starts write_ledger as a job on the blocking pool of the runtime behind ex and returns at
// once; nobody waits for it.
void flush_ledger(const boost::asio::any_io_executor& ex);

struct ClearResult {
  uint64_t deleted = 0;             // ledger files deleted
  std::optional<std::string> error;  // the first deletion failure other than "not found"
};
// Drops the pending rows, forgets the cached salt, and deletes the ledger files, "salt.vrp" and
// the "*.vrtmp" leftovers of the active account's diagnostics folder (when it exists).
ClearResult clear_diagnostics();

}  // namespace vorna::diag
