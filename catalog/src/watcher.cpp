/*
 * Keeps the other end of a connection up to date with a catalog that changes while it is shared.
 * watch_catalog sleeps until a change, then sends either the full catalog in pages on a new stream
 * or numbered deltas on one lasting stream. A delta pass compares the catalog with the stamps and
 * directories remembered in DeltaState, turns the difference into ops and cuts these into messages
 * of bounded size. Both ways of sending update the same DeltaState, so a delta continues from
 * whatever was produced last.
 */
#include "vorna/catalog/watcher.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "vorna/catalog/catalog_msg.hpp"
#include "vorna/catalog/catalog_webseeds.hpp"
#include "vorna/core/json.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::catalog {

namespace {

// Keys and punctuation of one op around its rows.
constexpr uint64_t kOpBound = 128;

// Part [k, k + n) of an op's rows with their times and web seeds.
core::CatalogOp op_part(const core::CatalogOp& op, size_t k, size_t n, bool first) {
  // Later parts start behind the rows already inserted, and only the first part removes. An op at
  // 10 that removes 3 and has 5 rows, cut after 2, becomes "at 10, remove 3, 2 rows" and "at 12,
  // remove 0, 3 rows".
  core::CatalogOp part;
  part.at = op.at + k;
  part.remove = first ? op.remove : 0;
  auto slice = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if (v.empty()) return V{};
    // Times and seeds may be absent or shorter than files; clamping both ends keeps the iterators
    // inside the vector.
    size_t b = std::min(v.size(), k), e = std::min(v.size(), k + n);
    return V(v.begin() + static_cast<ptrdiff_t>(b), v.begin() + static_cast<ptrdiff_t>(e));
  };
  part.files = slice(op.files);
  part.mtimes = slice(op.mtimes);
  part.web_seeds = slice(op.web_seeds);
  return part;
}

uint64_t row_bound(const core::CatalogOp& op, size_t i) {
  return file_row_bound(op.files[i], i < op.web_seeds.size() ? std::string_view(op.web_seeds[i]) : std::string_view{});
}

rt::Task<Result<void>> write_full_catalog(CatalogConn& conn, const std::string& transfer_id, SharedCatalog& catalog,
                                          DeltaState& state) {
  auto opened = co_await conn.open_uni();
  if (!opened) co_return tl::unexpected(std::move(opened).error());
  std::unique_ptr<rt::AsyncWrite> stream = std::move(*opened);
  auto m = catalog_file_manifests(catalog);
  auto dirs = catalog_empty_dirs(catalog);
  // Remembered here so that a later delta pass, should the receiver turn out to support deltas,
  // starts from this catalog and not from an older one.
  state.known_stamps = std::move(m.stamps);
  state.known_dirs = dirs;
  CatalogPager pager = state.session_mirror ? CatalogPager(transfer_id, std::move(m.manifests), std::move(m.mtimes),
                                                          std::move(dirs), state.session_mirror)
                                             : CatalogPager(transfer_id, std::move(m.manifests), std::move(m.mtimes),
                                                            std::move(dirs));
  // Every page goes out: the receiver puts them together into one replacement. Write errors
  // are not the watcher's concern; the stream is simply left.
  for (size_t p = 0; p < pager.page_count(); ++p) {
    std::string json = pager.page_json(p);
    auto w = co_await wire::write_frame(
        *stream, wire::FrameType::Catalog,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
    if (!w) co_return Result<void>{};
  }
  (void)co_await stream->shutdown();
  co_return Result<void>{};
}

}  // namespace

// Walks the old stamps and the new entries side by side; l is the position in the list as patched
// so far, so ops must be applied in order. From indexes 1, 2, 3 to 1, 4, 3: 1 matches, 2 is gone
// and is removed at 1, 4 is inserted at 1, 3 matches. An entry that moved is inserted at its new
// place and removed at its old one.
std::vector<core::CatalogOp> diff_catalog_entries(const std::vector<EntryStamp>& known,
                                                  const std::vector<CatalogEntry>& entries,
                                                  std::vector<EntryStamp>& stamps) {
  std::vector<core::CatalogOp> ops;
  std::optional<std::unordered_set<uint64_t>> current;
  size_t m = 0, l = 0;
  while (m < known.size()) {
    if (l < entries.size() && known[m].index == entry_index(entries[l])) {
      // Same entry with a different stamp: replaced in place, as a removal and a row at one
      // position.
      if (!(entry_stamp(entries[l]) == known[m])) catalog_op_push(ops, l, true, &entries[l]);
      ++m;
      ++l;
      continue;
    }
    // Built on the first mismatch, so a pass where entries only changed in place or were appended
    // never pays for the set.
    if (!current) {
      current.emplace();
      current->reserve(entries.size());
      for (auto& e : entries) current->insert(entry_index(e));
    }
    // The old entry still exists further on, so the new one at l was put before it. Otherwise, or
    // when the new entries have run out, the old one is removed.
    if (l < entries.size() && current->count(known[m].index)) {
      catalog_op_push(ops, l, false, &entries[l]);
      ++l;
    } else {
      catalog_op_push(ops, l, true, nullptr);
      ++m;
    }
  }
  for (; l < entries.size(); ++l) catalog_op_push(ops, l, false, &entries[l]);
  stamps.clear();
  stamps.reserve(entries.size());
  for (auto& e : entries) stamps.push_back(entry_stamp(e));
  return ops;
}

// Fills messages greedily up to the row, op and byte limits, splitting an op where a limit falls
// inside it. Directories are cut separately and share the messages by index, so the longer of the
// two decides how many go out. seq counts on across calls.
std::vector<core::CatalogDelta> cut_delta_messages(std::vector<core::CatalogOp> ops, uint64_t running_total,
                                                   const std::vector<std::string>& dirs, bool dirs_reset,
                                                   uint64_t& seq) {
  struct Building {
    std::vector<core::CatalogOp> ops;
    size_t rows = 0;
    uint64_t bytes = 0;
  };
  // One message exists from the start, so a call without ops still yields one to carry directories
  // or a bare reset.
  std::vector<Building> msgs(1);
  auto full = [](const Building& b) { return b.rows == kDeltaRowsPerMessage || b.ops.size() == kDeltaOpsPerMessage; };

  for (auto& op : ops) {
    size_t k = 0;
    bool first = true;
    for (;;) {
      if (full(msgs.back())) msgs.emplace_back();
      Building& cur = msgs.back();
      size_t take = 0;
      uint64_t add = kOpBound;
      while (k + take < op.files.size() && cur.rows + take < kDeltaRowsPerMessage) {
        uint64_t b = row_bound(op, k + take);
        if (cur.bytes + add + b > kCatalogRowBytesBudget) break;
        add += b;
        ++take;
      }
      bool rest = k + take < op.files.size();
      // Not even the next row fits. A message that already holds ops is closed and the row tried
      // again in a fresh one, with k and first unchanged; in a fresh one it is taken regardless,
      // or the loop would never advance.
      if (rest && take == 0) {
        if (!cur.ops.empty()) {
          msgs.emplace_back();
          continue;
        }
        add += row_bound(op, k);  // a single row beyond the budget travels alone
        take = 1;
        rest = k + take < op.files.size();
      }
      cur.ops.push_back(op_part(op, k, take, first));
      cur.rows += take;
      cur.bytes += add;
      k += take;
      first = false;
      if (!rest) break;
      msgs.emplace_back();
    }
  }
  if (msgs.size() > 1 && msgs.back().ops.empty()) msgs.pop_back();

  auto dir_runs = cut_runs(dirs.size(), kDeltaDirsPerMessage, kCatalogDirBytesBudget,
                           [&](size_t i) { return dir_entry_bound(dirs[i]); });
  std::vector<core::CatalogDelta> out;
  size_t n = std::max(msgs.size(), dir_runs.size());
  out.reserve(n);
  uint64_t total = running_total;
  for (size_t i = 0; i < n; ++i) {
    core::CatalogDelta d;
    d.seq = ++seq;
    if (i < msgs.size()) d.ops = std::move(msgs[i].ops);
    // The file count after this message, not after the whole pass: from 10, "remove 3, 2 rows"
    // gives 9 and a following part with 3 rows gives 12. The test keeps the unsigned subtraction
    // from wrapping.
    for (auto& op : d.ops) total = (total > op.remove ? total - op.remove : 0) + op.files.size();
    d.total = total;
    if (i < dir_runs.size())
      d.empty_dirs.assign(dirs.begin() + static_cast<ptrdiff_t>(dir_runs[i].first),
                          dirs.begin() + static_cast<ptrdiff_t>(dir_runs[i].second));
    // The directory list may span several messages, so only the first one starts it over.
    d.dirs_reset = dirs_reset && i == 0;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<core::CatalogDelta> catalog_delta_pass(DeltaState& state, SharedCatalog& catalog) {
  // Must be read before the visit below replaces known_stamps: it is the count the first op
  // applies to.
  uint64_t running_total = state.known_stamps.size();
  std::vector<core::CatalogOp> ops;
  // Ops and new stamps come from one visit, so they describe the same state of the catalog.
  catalog.visit([&](const std::vector<CatalogEntry>& entries) {
    std::vector<EntryStamp> stamps;
    ops = diff_catalog_entries(state.known_stamps, entries, stamps);
    state.known_stamps = std::move(stamps);
  });
  for (auto& op : ops) {
    // Times that are all 0 say nothing and are dropped as a whole; a single real one keeps the
    // full list, aligned with files.
    if (std::all_of(op.mtimes.begin(), op.mtimes.end(), [](int64_t t) { return t == 0; })) op.mtimes.clear();
    // A session mirror takes the place of the general web seeds and gets whole manifests, while
    // web_seed_urls sees names alone.
    if (state.session_mirror) {
      op.web_seeds = op.files.empty() ? std::vector<std::string>{} : state.session_mirror->urls(op.files);
      continue;
    }
    std::vector<std::string> names;
    names.reserve(op.files.size());
    for (auto& f : op.files) names.push_back(f.name);
    op.web_seeds = names.empty() ? std::vector<std::string>{} : web_seed_urls(names);
  }
  auto current = catalog_empty_dirs(catalog);
  // Directories that were merely appended travel as the new tail: [a, b] to [a, b, c] sends [c].
  // Anything else, such as [a, c], sends the full list with a reset. The size test comes first
  // because std::equal would read past a shorter current.
  bool prefix = state.known_dirs.size() <= current.size() &&
                std::equal(state.known_dirs.begin(), state.known_dirs.end(), current.begin());
  std::vector<std::string> to_send =
      prefix ? std::vector<std::string>(current.begin() + static_cast<ptrdiff_t>(state.known_dirs.size()), current.end())
             : current;
  bool reset = !prefix;
  // A list that became empty has nothing to send but still needs its reset, so reset is tested
  // too.
  if (ops.empty() && to_send.empty() && !reset) return {};
  auto msgs = cut_delta_messages(std::move(ops), running_total, to_send, reset, state.seq);
  // The state now counts these messages as sent, so the caller has to write all of them in order
  // or give up the connection.
  state.known_dirs = std::move(current);
  return msgs;
}

std::string write_catalog_delta_json(const core::CatalogDelta& d) {
  core::json::Writer w;
  w.begin_object();
  w.key("seq").u64(d.seq);
  if (!d.ops.empty()) {
    w.key("ops").begin_array();
    for (auto& op : d.ops) core::write_catalog_op(w, op);
    w.end_array();
  }
  w.key("total").u64(d.total);
  if (d.dirs_reset) w.key("dirsReset").boolean(true);
  if (!d.empty_dirs.empty()) {
    w.key("emptyDirs").begin_array();
    for (auto& s : d.empty_dirs) w.string(s);
    w.end_array();
  }
  w.end_object();
  return w.take();
}

rt::Task<void> watch_catalog(std::string transfer_id, std::vector<EntryStamp> stamps,
                             std::vector<std::string> empty_dirs, std::shared_ptr<CatalogConn> conn,
                             CatalogHandle catalog, rt::WatchReceiver<uint64_t> changes,
                             rt::WatchReceiver<uint8_t> delta_support, WatcherTimings timings,
                             SessionSeedMirrorPtr session_mirror) {
  using namespace boost::asio::experimental::awaitable_operators;
  DeltaState state{std::move(stamps), std::move(empty_dirs), 0, std::move(session_mirror)};
  std::unique_ptr<rt::AsyncWrite> delta_stream;

  for (;;) {
    auto woke = co_await (conn->closed() || changes.changed());
    if (woke.index() == 0) co_return;
    if (!std::get<1>(woke)) co_return;

    uint8_t mode = delta_support.get();
    // Gives the answer about delta support a limited time to arrive. If it is still undecided
    // afterwards, this change goes out as a full catalog, and the mode is read again at the next
    // one.
    if (mode == kDeltaUndecided) {
      (void)co_await rt::select_timeout(timings.decide_wait,
                                        delta_support.wait_for([](uint8_t v) { return v != kDeltaUndecided; }));
      mode = delta_support.get();
    }
    bool deltas = mode == kDeltaYes;
    if (deltas) co_await rt::sleep_for(timings.debounce);
    // Takes up a change that came in during the waits, since the pass below covers it anyway;
    // has_changed() keeps this from blocking when there was none.
    if (changes.has_changed()) (void)co_await changes.changed();

    if (!deltas) {
      auto r = co_await write_full_catalog(*conn, transfer_id, *catalog, state);
      if (!r) co_return;
      continue;
    }
    for (auto& msg : catalog_delta_pass(state, *catalog)) {
      // Opened for the first delta and then kept, so that all deltas arrive in sequence on one
      // stream.
      if (!delta_stream) {
        auto opened = co_await conn->open_uni();
        if (!opened) co_return;
        delta_stream = std::move(*opened);
      }
      std::string json = write_catalog_delta_json(msg);
      auto w = co_await wire::write_frame(
          *delta_stream, wire::FrameType::CatalogDelta,
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
      if (!w) co_return;
    }
  }
}

}  // namespace vorna::catalog
