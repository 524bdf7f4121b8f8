/*
 * Turns the catalog frames a sender writes into updates and applies them to a local copy.
 * CatalogStreamReader joins the pages of a whole catalog and passes a delta through, while
 * read_catalog_updates feeds it from one stream after another and hands on what is complete. A
 * delta must pass check_catalog_delta against the current file count and sequence number before
 * update_catalog_copy applies it, because the latter does no range checks of its own.
 */
#include "vorna/catalog/catalog_update.hpp"

#include <algorithm>

#include "vorna/core/manifest.hpp"

namespace vorna::catalog {

namespace {

Error refused(std::string what) { return Error(ErrorKind::InvalidData, std::move(what)); }

// A view into the payload, valid no longer than the frame.
std::string_view text_of(const wire::ControlFrame& f) {
  return std::string_view(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
}

// Appends `add` (one value per file of a page of n files, or none) to `to`, which holds one
// value per file already taken (have) once any page carried values.
template <class T>
void append_aligned(std::vector<T>& to, size_t have, const std::vector<T>& add, size_t n) {
  if (to.empty() && add.empty()) return;
  // Pads for earlier pages that carried no values: with have 3, an empty list and two new values,
  // the result is three defaults and then the two. The second resize pads a page that sent too
  // few.
  to.resize(have);
  to.insert(to.end(), add.begin(), add.begin() + static_cast<ptrdiff_t>(std::min(add.size(), n)));
  to.resize(have + n);
}

// The new values are first brought to n, the number of files inserted, so a side list stays level
// with the file list. The range from at to at + remove must lie within v.
template <class T>
void replace_range(std::vector<T>& v, uint64_t at, uint64_t remove, std::vector<T> with, size_t n) {
  with.resize(n);
  auto b = v.begin() + static_cast<ptrdiff_t>(at);
  v.erase(b, b + static_cast<ptrdiff_t>(remove));
  v.insert(v.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(with.begin()),
           std::make_move_iterator(with.end()));
}

}  // namespace

// An empty optional is no failure: the page was taken and more are expected. A delta is refused
// while pages are outstanding, since the list it would change is not complete.
Result<std::optional<CatalogUpdate>> CatalogStreamReader::take(const wire::ControlFrame& frame) {
  switch (frame.type) {
    case wire::FrameType::CatalogDelta: {
      if (assembling_) return fail(refused("a delta inside a paged catalog"));
      auto d = core::parse_catalog_delta(text_of(frame));
      if (!d) return fail(std::move(d).error());
      if (!core::catalog_delta_acceptable(*d)) return fail(refused("delta out of bounds"));
      return std::optional<CatalogUpdate>(std::move(*d));
    }
    case wire::FrameType::Catalog: {
      auto c = core::parse_catalog(text_of(frame));
      if (!c) return fail(std::move(c).error());
      return take_page(std::move(*c), frame.payload.size());
    }
    default:
      return fail(refused("not a catalog frame"));
  }
}

Result<std::optional<CatalogUpdate>> CatalogStreamReader::take_page(core::Catalog page, size_t payload_bytes) {
  // A fresh intake for each catalog, kept across its pages, so its limits apply to the pages
  // together.
  if (!assembling_) intake_ = core::CatalogIntake{};
  if (auto e = intake_.add_page(page, payload_bytes)) return fail(refused(e->message));
  if (!assembling_) {
    if (!page.more) return std::optional<CatalogUpdate>(std::move(page));
    assembling_ = std::move(page);
    return std::optional<CatalogUpdate>{};
  }
  core::Catalog& acc = *assembling_;
  if (page.transfer_id != acc.transfer_id || page.total_files != acc.total_files)
    return fail(refused("pages of different catalogs"));
  // The count has to be read before the files are appended, as it tells where this page's times
  // and seeds begin.
  size_t have = acc.files.size(), n = page.files.size();
  append_aligned(acc.mtimes, have, page.mtimes, n);
  append_aligned(acc.web_seeds, have, page.web_seeds, n);
  std::move(page.files.begin(), page.files.end(), std::back_inserter(acc.files));
  std::move(page.empty_dirs.begin(), page.empty_dirs.end(), std::back_inserter(acc.empty_dirs));
  if (page.more) return std::optional<CatalogUpdate>{};
  // acc refers into assembling_, so its content is moved out before the reset. Resetting ahead of
  // the count check leaves the reader ready for a new catalog even when this one is refused.
  core::Catalog whole = std::move(acc);
  assembling_.reset();
  if (whole.files.size() != whole.total_files) return fail(refused("paged catalog of the wrong size"));
  if (!whole.mtimes.empty()) whole.mtimes.resize(whole.files.size());
  if (!whole.web_seeds.empty()) whole.web_seeds.resize(whole.files.size());
  whole.more = false;
  return std::optional<CatalogUpdate>(std::move(whole));
}

// Streams are read one at a time. A read that fails or an update that is refused ends just that
// stream, and since each has its own reader, half-joined pages go with it. The task ends when no
// further stream can be accepted or the update cannot be sent on.
rt::Task<void> read_catalog_updates(std::shared_ptr<CatalogConn> conn, rt::Sender<CatalogUpdate> tx) {
  for (;;) {
    auto stream = co_await conn->accept_uni();
    if (!stream) co_return;
    CatalogStreamReader reader;
    for (;;) {
      auto frame = co_await wire::read_frame(**stream);
      if (!frame) break;
      auto update = reader.take(*frame);
      if (!update) break;
      if (!*update) continue;
      if (!co_await tx.send(std::move(**update))) co_return;
    }
  }
}

CatalogCopy catalog_copy_of(const core::Catalog& c) {
  CatalogCopy copy{c.files, c.mtimes, c.web_seeds, c.empty_dirs};
  if (copy.empty_dirs.size() > core::kMaxCatalogDirs) copy.empty_dirs.resize(core::kMaxCatalogDirs);
  return copy;
}

// Simulates the ops on the length alone and returns, for each, where it starts in the old list and
// how far the old entries after it have moved. With 5 files, an op at 1 removing 2 and adding 1
// gives (1, -1); a next one at 3 adding 2 gives (4, +1), and total must be 6.
Result<std::vector<OpShift>> check_catalog_delta(const core::CatalogDelta& d, uint64_t count, uint64_t last_seq) {
  // Accepts just the number right after last_seq. Zero is refused first, as subtracting 1 from it
  // would wrap.
  if (d.seq == 0 || d.seq - 1 != last_seq) return fail(refused(std::string(kDeltaLost)));
  auto out_of_step = [] { return fail(refused(std::string(kDeltaOutOfStep))); };
  std::vector<OpShift> shifts;
  shifts.reserve(d.ops.size());
  uint64_t len = count, prev_end = 0;
  int64_t shift = 0;
  for (auto& op : d.ops) {
    if (op.remove > UINT64_MAX - op.at) return out_of_step();
    // Ops must ascend without overlap; one may start exactly where the previous one's files end.
    // The check above keeps this sum from overflowing.
    if (op.at < prev_end || op.at + op.remove > len) return out_of_step();
    // at <= len, which stays below 2^40 here, so the arithmetic below cannot overflow.
    int64_t files = static_cast<int64_t>(op.files.size());
    int64_t remove = static_cast<int64_t>(op.remove);
    shifts.push_back(OpShift{static_cast<uint64_t>(static_cast<int64_t>(op.at) - shift), shift - remove + files});
    shift += files - remove;
    len = len - op.remove + op.files.size();
    prev_end = op.at + op.files.size();
  }
  if (len > core::kMaxCatalogFiles || len != d.total) return out_of_step();
  return shifts;
}

// A whole catalog replaces the copy and leaves seq as it was; a delta moves seq on to its own
// number.
void update_catalog_copy(CatalogCopy& copy, uint64_t& seq, const CatalogUpdate& update) {
  if (const auto* c = std::get_if<core::Catalog>(&update)) {
    copy = catalog_copy_of(*c);
    return;
  }
  const auto& d = std::get<core::CatalogDelta>(update);
  seq = d.seq;
  bool seeds = !copy.web_seeds.empty() ||
               std::any_of(d.ops.begin(), d.ops.end(), [](const core::CatalogOp& op) { return !op.web_seeds.empty(); });
  bool times = !copy.mtimes.empty() ||
               std::any_of(d.ops.begin(), d.ops.end(), [](const core::CatalogOp& op) { return !op.mtimes.empty(); });
  // Brought level with the files before the first op, so the same position means the same file in
  // all lists. The ops run in order, each counting positions in the list its predecessors left.
  if (seeds) copy.web_seeds.resize(copy.files.size());
  if (times) copy.mtimes.resize(copy.files.size());
  for (auto& op : d.ops) {
    size_t n = op.files.size();
    replace_range(copy.files, op.at, op.remove, op.files, n);
    if (seeds) replace_range(copy.web_seeds, op.at, op.remove, op.web_seeds, n);
    if (times) replace_range(copy.mtimes, op.at, op.remove, op.mtimes, n);
  }
  // Clearing comes first, so the folders of this same delta survive the reset; those beyond the
  // limit are dropped silently.
  if (d.dirs_reset) copy.empty_dirs.clear();
  for (auto& dir : d.empty_dirs) {
    if (copy.empty_dirs.size() >= core::kMaxCatalogDirs) break;
    copy.empty_dirs.push_back(dir);
  }
}

}  // namespace vorna::catalog
