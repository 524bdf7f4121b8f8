/*
 * Writes a catalog as JSON pages of limited size. Building a CatalogPager fetches the web seeds
 * and cuts the files and the folders separately into runs, using upper bounds on their encoded
 * size instead of encoding them twice. page_json then pairs the nth file run with the nth folder
 * run, so the pages can be produced one by one from fixed data.
 */
#include "vorna/catalog/catalog_msg.hpp"

#include <algorithm>

#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/core/features.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/proto.hpp"

namespace vorna::catalog {

namespace {

// Keys, punctuation and the longest numbers of a file row, with room to spare.
constexpr uint64_t kRowFixedBound = 256;
// A signed 64-bit value and its comma.
constexpr uint64_t kTimeBound = 21;

// Covers the half-open range from begin to end; the key is written even for an empty range, so
// callers check first where it should be absent.
void write_strings(core::json::Writer& w, std::string_view key, const std::vector<std::string>& v, size_t begin,
                   size_t end) {
  w.key(key).begin_array();
  for (size_t i = begin; i < end; ++i) w.string(v[i]);
  w.end_array();
}

}  // namespace

uint64_t json_string_bound(std::string_view s) {
  uint64_t n = 2;
  for (unsigned char c : s) {
    if (c < 0x20) n += 6;
    else if (c == '"' || c == '\\') n += 2;
    else if (c >= 0x80) n += 3;
    else n += 1;
  }
  return n;
}

// The final 1 is a comma. Name "a.txt", path "d/a.txt" and no seed give 256 + 7 + 9 + 21 + 2 + 1 =
// 296.
uint64_t file_row_bound(const core::FileManifest& m, std::string_view web_seed) {
  return kRowFixedBound + json_string_bound(m.name) + json_string_bound(m.rel_path) + kTimeBound +
         json_string_bound(web_seed) + 1;
}

uint64_t dir_entry_bound(std::string_view dir) { return json_string_bound(dir) + 1; }

CatalogPager::CatalogPager(std::string transfer_id, std::vector<core::FileManifest> files,
                           std::vector<int64_t> mtimes, std::vector<std::string> empty_dirs)
    : transfer_id_(std::move(transfer_id)),
      files_(std::move(files)),
      mtimes_(std::move(mtimes)),
      dirs_(std::move(empty_dirs)),
      features_(core::sender_catalog_features()) {
  if (!files_.empty()) {
    std::vector<std::string> names;
    names.reserve(files_.size());
    for (auto& f : files_) names.push_back(f.name);
    web_seeds_ = web_seed_urls(names);
  }
  cut();
}

CatalogPager::CatalogPager(std::string transfer_id, std::vector<core::FileManifest> files,
                           std::vector<int64_t> mtimes, std::vector<std::string> empty_dirs,
                           SessionSeedMirrorPtr session_mirror)
    : transfer_id_(std::move(transfer_id)),
      files_(std::move(files)),
      mtimes_(std::move(mtimes)),
      dirs_(std::move(empty_dirs)),
      features_(core::sender_catalog_features()) {
  // Without a session mirror the pages carry no web seeds; there is no fallback to web_seed_urls
  // here. files_ is read because the parameter has been moved from.
  if (session_mirror && !files_.empty()) web_seeds_ = session_mirror->urls(files_);
  cut();
}

// Must run after web_seeds_ is set, since the seed counts towards the size of its row. A non-empty
// web_seeds_ needs one value per file, as it is indexed by file position.
void CatalogPager::cut() {
  file_runs_ = cut_runs(files_.size(), kCatalogRowsPerPage, kCatalogRowBytesBudget, [&](size_t i) {
    return file_row_bound(files_[i], web_seeds_.empty() ? std::string_view{} : std::string_view(web_seeds_[i]));
  });
  dir_runs_ = cut_runs(dirs_.size(), kCatalogRowsPerPage, kCatalogDirBytesBudget,
                       [&](size_t i) { return dir_entry_bound(dirs_[i]); });
  // At least one page, so that an empty catalog is still sent. Three file runs and one folder run
  // make three pages, with folders on the first alone.
  pages_ = std::max<size_t>({1, file_runs_.size(), dir_runs_.size()});
}

// A page beyond the runs of one kind gets the empty range at its end, so a page number past the
// last gives a catalog without files or folders.
std::string CatalogPager::page_json(size_t page) const {
  auto run = [&](const std::vector<std::pair<size_t, size_t>>& runs, size_t total) {
    if (page < runs.size()) return runs[page];
    return std::pair<size_t, size_t>{total, total};
  };
  auto [fb, fe] = run(file_runs_, files_.size());
  auto [db, de] = run(dir_runs_, dirs_.size());

  core::json::Writer w;
  w.begin_object();
  w.key("transferId").string(transfer_id_);
  w.key("files").begin_array();
  for (size_t i = fb; i < fe; ++i) core::write_file_manifest(w, files_[i]);
  w.end_array();
  if (!features_.empty()) write_strings(w, "features", features_, 0, features_.size());
  if (de > db) write_strings(w, "emptyDirs", dirs_, db, de);
  if (fe > fb && !web_seeds_.empty()) write_strings(w, "webSeeds", web_seeds_, fb, fe);
  // mtimes_ may be shorter than files_, so both ends are clamped. A page whose times are all 0
  // omits the key, and CatalogStreamReader fills the gap with zeros when it joins pages.
  size_t tb = std::min(mtimes_.size(), fb), te = std::min(mtimes_.size(), fe);
  if (std::any_of(mtimes_.begin() + static_cast<ptrdiff_t>(tb), mtimes_.begin() + static_cast<ptrdiff_t>(te),
                  [](int64_t t) { return t != 0; })) {
    w.key("mtimes").begin_array();
    for (size_t i = tb; i < te; ++i) w.i64(mtimes_[i]);
    w.end_array();
  }
  if (page + 1 < pages_) w.key("more").boolean(true);
  // Sent on every page of a paged catalog: the reader checks that the pages agree on it and that
  // the files add up to it.
  if (pages_ >= 2) w.key("totalFiles").u64(files_.size());
  w.end_object();
  return w.take();
}

// Cuts the whole catalog anew for each call; for several pages, keep one CatalogPager and call
// page_json on it.
std::string write_catalog_json(const std::string& transfer_id, const std::vector<core::FileManifest>& files,
                               const std::vector<int64_t>& mtimes, const std::vector<std::string>& empty_dirs,
                               uint64_t page) {
  return CatalogPager(transfer_id, files, mtimes, empty_dirs).page_json(static_cast<size_t>(page));
}

std::string write_catalog_json(const std::string& transfer_id, const std::vector<core::FileManifest>& files,
                               const std::vector<int64_t>& mtimes, const std::vector<std::string>& empty_dirs,
                               uint64_t page, SessionSeedMirrorPtr session_mirror) {
  return CatalogPager(transfer_id, files, mtimes, empty_dirs, std::move(session_mirror))
      .page_json(static_cast<size_t>(page));
}

}  // namespace vorna::catalog
