/*
 * Moves the buffered rows into sealed files named by time and keeps the folder within its age and
 * size limits. A flush takes the folder lock, then the rows, then a free name, and prunes only
 * after the file is written; a failed seal hands the rows back to the buffer. File names are the
 * only index: listing, pruning and clearing all recognise ledger files by parsing them. Clearing
 * empties the memory first and then deletes from the folder.
 */
#include "vorna/diag/ledger_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/asio/post.hpp>

#include "vorna/core/profilecrypt.hpp"
#include "vorna/diag/pseudonym.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/base/text.hpp"

namespace vorna::diag {

namespace fs = std::filesystem;

std::optional<uint64_t> parse_ledger_file_name(std::string_view name) {
  constexpr std::string_view prefix = "ledger-", suffix = ".vrp";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view mid = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // The counter after the dash is cut off unchecked, so "ledger-1700-2.vrp" and "ledger-1700.vrp"
  // both give 1700.
  if (const size_t dash = mid.find('-'); dash != std::string_view::npos) mid = mid.substr(0, dash);
  return plus_decimal_value(mid);
}

std::string ledger_file_name(uint64_t secs, uint64_t n) {
  std::string s = "ledger-" + std::to_string(secs);
  if (n) s += "-" + std::to_string(n);
  return s + ".vrp";
}

std::vector<LedgerFile> list_ledger_files(const fs::path& dir) {
  std::vector<LedgerFile> out;
  auto d = platform::Dir::open(dir, platform::FollowLinks::Yes);
  if (!d) return out;
  auto listing = d->list();
  if (!listing) return out;
  for (const auto& name : listing->names) {
    auto secs = parse_ledger_file_name(name);
    if (!secs) continue;
    // An entry that cannot be looked at, such as one deleted since the listing, is skipped and the
    // rest are still returned.
    auto info = d->info(name, platform::FollowLinks::No);
    if (!info) continue;
    out.push_back(LedgerFile{dir / name, *secs, info->size});
  }
  std::stable_sort(out.begin(), out.end(), [](const LedgerFile& a, const LedgerFile& b) { return a.secs < b.secs; });
  return out;
}

std::vector<fs::path> ledger_files_to_prune(const std::vector<LedgerFile>& files, uint64_t now) {
  std::vector<bool> marked(files.size());
  uint64_t total = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    // A file dated after now, as when the clock was set back, counts as age 0; the unsigned
    // subtraction would otherwise wrap and mark it as too old.
    const uint64_t age = files[i].secs > now ? 0 : now - files[i].secs;
    // Files too old stay out of the total, since they go anyway; the sum of the others stops at
    // the 64-bit maximum instead of wrapping.
    if (age > kLedgerMaxAgeSecs)
      marked[i] = true;
    else
      total = files[i].size > std::numeric_limits<uint64_t>::max() - total ? std::numeric_limits<uint64_t>::max()
                                                                           : total + files[i].size;
  }
  // files is sorted by time already.
  for (size_t i = 0; i < files.size() && total > kLedgerMaxFolderBytes; ++i) {
    // Relies on oldest-first input. With three recent files of 4 MiB the total is 12 MiB; marking
    // the oldest leaves 8 MiB, which is not above the limit, so the other two stay.
    if (marked[i]) continue;
    marked[i] = true;
    total -= std::min(total, files[i].size);
  }
  std::vector<fs::path> out;
  for (size_t i = 0; i < files.size(); ++i)
    if (marked[i]) out.push_back(files[i].path);
  return out;
}

namespace {

bool name_taken(const fs::path& p) {
  auto info = platform::file_info_if_present(p, platform::FollowLinks::No);
  return !info || info->has_value();  // an entry we cannot look at counts as taken
}

}  // namespace

bool write_ledger_at(LedgerBuffer& buffer, const fs::path& dir, uint64_t now) {
  // The folder's flush lock, held to the end; the rows stay for a later flush without it.
  auto lock = platform::ByteLock::take(dir / kLedgerLockName, 0);
  if (!lock) return false;
  // Taken only once the lock is held, so a flush that fails to get it has nothing to put back.
  LedgerBuffer::Taken taken = buffer.take_all();
  if (taken.rows.empty()) return false;
  Segment seg;
  seg.rows = std::move(taken.rows);
  const std::string text = write_ledger_segment(seg);
  fs::path path;
  for (uint64_t n = 0;; ++n) {
    // A second flush within second 1700 finds "ledger-1700.vrp" taken and writes
    // "ledger-1700-1.vrp".
    path = dir / ledger_file_name(now, n);
    if (!name_taken(path)) break;
  }
  if (!core::seal_file(path, text)) {
    // The rows were moved into the segment, so they must return to taken, which still carries the
    // epoch put_back compares.
    taken.rows = std::move(seg.rows);
    buffer.put_back(std::move(taken));
    return false;
  }
  for (const auto& p : ledger_files_to_prune(list_ledger_files(dir), now)) {
    std::error_code ec;
    // A failed deletion is ignored: the file is still listed at the next successful flush and is
    // considered again.
    fs::remove(p, ec);
  }
  return true;
}

void write_ledger() {
  auto dir = diagnostics_dir();
  if (!dir) return;
  write_ledger_at(LedgerBuffer::process(), *dir, unix_seconds_now());
}

void flush_ledger(const boost::asio::any_io_executor& ex) {
  boost::asio::post(rt::detail::blocking_pool_for(ex), [] { write_ledger(); });
}

ClearResult clear_diagnostics() {
  // Also raises the epoch, so a flush under way that fails to seal cannot put its rows back.
  LedgerBuffer::process().clear();
  forget_salt();
  ClearResult out;
  auto dir = diagnostics_dir_if_present();
  if (!dir) return out;
  auto d = platform::Dir::open(*dir, platform::FollowLinks::Yes);
  if (!d) return out;
  auto listing = d->list();
  if (!listing) return out;
  for (const auto& name : listing->names) {
    const bool ledger = parse_ledger_file_name(name).has_value();
    // The lock file passes none of these tests and stays. Deleting it would let one flush hold the
    // lock on the removed file while another locks a new one.
    if (!ledger && name != kSaltFileName && !std::string_view(name).ends_with(core::kTempSuffix)) continue;
    std::error_code ec;
    const bool removed = fs::remove(*dir / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      // Only the first failure is kept, and the loop goes on so one stubborn file does not spare
      // the others.
      if (!out.error) out.error = "remove " + (*dir / name).string() + ": " + ec.message();
      continue;
    }
    if (removed && ledger) ++out.deleted;
  }
  return out;
}

}  // namespace vorna::diag
