#pragma once
// The `Catalog` message as this sender writes it: one compact JSON page of the offered files,
// their modification times and the empty folders. A page holds at most 4,096 files and 4,096
// folders, and is cut earlier when its rows would come near the 16 MiB frame limit (deep
// paths), so every page fits one control frame.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorna/catalog/seed_mirror.hpp"
#include "vorna/core/manifest.hpp"

namespace vorna::catalog {

inline constexpr size_t kCatalogRowsPerPage = 4096;
// Bytes of file rows (with their times and web seeds) and of folder paths in one page or one
// delta message, counted as upper bounds of their JSON text; together with the rest of the
// object they stay well below the 16 MiB frame limit.
inline constexpr uint64_t kCatalogRowBytesBudget = 10u << 20;
inline constexpr uint64_t kCatalogDirBytesBudget = 5u << 20;

// An upper bound of the JSON text of s as a quoted string.
uint64_t json_string_bound(std::string_view s);
// An upper bound of one file row with its modification time and web seed in a page or op.
uint64_t file_row_bound(const core::FileManifest& m, std::string_view web_seed);
// An upper bound of one folder path in an array.
uint64_t dir_entry_bound(std::string_view dir);

// Splits n items into consecutive runs of at most `max_items` whose bounds add up to at
// most `budget` (a single item larger than the budget gets a run of its own).
template <class Bound>
std::vector<std::pair<size_t, size_t>> cut_runs(size_t n, size_t max_items, uint64_t budget, Bound&& bound) {
  std::vector<std::pair<size_t, size_t>> runs;
  size_t begin = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = bound(i);
    if (i > begin && (i - begin == max_items || bytes + b > budget)) {
      runs.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += b;
  }
  if (n > begin) runs.emplace_back(begin, n);
  return runs;
}

// The pages of one catalog: computed once, written page by page.
class CatalogPager {
 public:
  // Looks the web seeds up once for all files and takes the features the server left on.
  CatalogPager(std::string transfer_id, std::vector<core::FileManifest> files, std::vector<int64_t> mtimes,
               std::vector<std::string> empty_dirs);
  // With the session's own mirror in place of the process-wide one (none: no web seeds).
  CatalogPager(std::string transfer_id, std::vector<core::FileManifest> files, std::vector<int64_t> mtimes,
               std::vector<std::string> empty_dirs, SessionSeedMirrorPtr session_mirror);

  // At least 1.
  size_t page_count() const { return pages_; }
  // The JSON text of page p (from 0); a page past the end is an empty last page.
  std::string page_json(size_t page) const;

 private:
  std::string transfer_id_;
  std::vector<core::FileManifest> files_;
  std::vector<int64_t> mtimes_;
  std::vector<std::string> dirs_;
  std::vector<std::string> web_seeds_;  // one per file, or none
  std::vector<std::string> features_;
  std::vector<std::pair<size_t, size_t>> file_runs_, dir_runs_;
  size_t pages_ = 1;
  void cut();
};

// One page of the catalog (computing the pages on every call).
std::string write_catalog_json(const std::string& transfer_id, const std::vector<core::FileManifest>& files,
                               const std::vector<int64_t>& mtimes, const std::vector<std::string>& empty_dirs,
                               uint64_t page);
std::string write_catalog_json(const std::string& transfer_id, const std::vector<core::FileManifest>& files,
                               const std::vector<int64_t>& mtimes, const std::vector<std::string>& empty_dirs,
                               uint64_t page, SessionSeedMirrorPtr session_mirror);

}  // namespace vorna::catalog
