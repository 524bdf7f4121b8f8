// Reading the sender's catalog pages, checking CV layers, and Hellos against the catalog.
#include "vorna/recv/catalog_pages.hpp"

#include <algorithm>
#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {
namespace {

using wire::FrameType;

// The refused entry is named for the person reading the error, cleaned and cut as peer text.
std::string entry_text(std::string_view kind, uint64_t number, std::string_view path) {
  return std::string(kind) + " " + std::to_string(number) + " \"" + core::sanitize_peer_text(path, 160) + "\"";
}

std::string too_costly(std::string_view kind, uint64_t number, std::string_view path, uint64_t cost, uint64_t budget) {
  return "bad catalog: " + entry_text(kind, number, path) + " would take " + std::to_string(cost) +
         " bytes of memory, more than one entry may (" + std::to_string(budget) + ")";
}

// first: the catalog's count of files (or folders) before this page. `memory` gets what the
// page's files cost.
Result<void> page_files_ok(const core::Catalog& page, uint64_t first, uint64_t per_entry, uint64_t& memory) {
  // The count is checked before the loop, so an overlong page is refused without looking at its
  // entries.
  if (page.files.size() > kMaxPageFiles) return fail("bad catalog");
  memory = 0;
  for (size_t i = 0; i < page.files.size(); ++i) {
    const core::FileManifest& m = page.files[i];
    const std::string_view shown = m.rel_path.empty() ? m.name : m.rel_path;
    // Entries are numbered from one across all pages: with 1000 files merged so far, the third
    // file of this page is reported as file 1003.
    if (!core::validate_manifest(m))
      return fail("bad catalog: " + entry_text("file", first + i + 1, shown) + " is not a valid entry");
    // The web seed list may be shorter than the file list; a file without a slot is charged for an
    // empty text.
    const uint64_t cost = file_entry_memory(m, i < page.web_seeds.size() ? page.web_seeds[i] : std::string_view());
    if (cost > per_entry) return fail(too_costly("file", first + i + 1, shown, cost, per_entry));
    memory += cost;
  }
  // `memory` is the full cost of the page only on success; a refused page leaves a partial sum in
  // it.
  return {};
}

// Folders go through the same steps as files, but are numbered in a count of their own and charged
// only for their path.
Result<void> page_dirs_ok(const core::Catalog& page, uint64_t first, uint64_t per_entry, uint64_t& memory) {
  if (page.empty_dirs.size() > kMaxPageDirs) return fail("bad catalog (empty dirs)");
  memory = 0;
  for (size_t i = 0; i < page.empty_dirs.size(); ++i) {
    if (!core::validate_rel_path(page.empty_dirs[i]))
      return fail("bad catalog (empty dirs): " + entry_text("folder", first + i + 1, page.empty_dirs[i]) +
                  " is not a valid path");
    const uint64_t cost = folder_entry_memory(page.empty_dirs[i]);
    if (cost > per_entry) return fail(too_costly("folder", first + i + 1, page.empty_dirs[i], cost, per_entry));
    memory += cost;
  }
  return {};
}

std::string memory_text(uint64_t bytes) {
  // Only whole multiples of a MiB are shortened, so the figure is exact: 268435456 gives "256
  // MiB", 1000000 stays "1000000 bytes".
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// Brings `merged` to `files` entries (filled with `fill`, or cut), then appends `page`.
template <class T>
void append_aligned(std::vector<T>& merged, std::vector<T>& page, size_t files, const T& fill) {
  // When neither side has values the list stays empty, so a catalog without such values holds no
  // slots for them.
  if (page.empty() && merged.empty()) return;
  // Slot i must belong to file i, so earlier gaps are filled first. With 3 files merged without
  // seeds and a page bringing 2 seeds, three empty slots are added and the seeds land at 3 and 4.
  // `files` must therefore be the count before this page's files are appended. The tail is not
  // padded, so the result may be shorter than the file list.
  merged.resize(files, fill);
  merged.insert(merged.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
}

std::string not_started_text(std::chrono::milliseconds wait) {
  return "read catalog: the sender did not start sending its file list within " + limit_text(wait);
}

}  // namespace

// The fixed part of one file's cost, summed over the structures that keep something per file;
// file_entry_memory adds its texts. A new per-file list elsewhere needs a term here, or the memory
// budget counts too little.
const uint64_t kFileEntryMemory =
    heap_block(sizeof(core::FileManifest) + 2 * sizeof(uint64_t))  // the entry with its counts
    + 2 * sizeof(CatalogEntry)                                    // the session's list, the view
    + sizeof(int64_t) + sizeof(std::string)                       // its time and web seed slots
    + sizeof(ReceiveRow) + PendingRequests::memory_per_key()
    + 5 * sizeof(uint64_t)  // the queue, the selection shown, the screens' ask and its two copies
    + sizeof(CatalogEntry)  // the destination check
    + sizeof(RequestedFile) + sizeof(CatalogEntry) + sizeof(std::optional<uint64_t>);  // a flight

const uint64_t kFolderEntryMemory = sizeof(std::string);

uint64_t file_entry_memory(const core::FileManifest& m, std::string_view web_seed) {
  return kFileEntryMemory + text_memory(m.name) + text_memory(m.rel_path) + text_memory(web_seed);
}

uint64_t folder_entry_memory(std::string_view path) { return kFolderEntryMemory + text_memory(path); }

// Only the timeout gets its own error text here; whatever accept_bi gave within the wait is passed
// on as it is.
rt::Task<Result<transport::BiStream>> accept_control_stream(transport::PeerConn& conn, CatalogWaits waits) {
  auto bi = co_await rt::select_timeout(waits.first, conn.accept_bi());
  if (!bi) co_return fail(not_started_text(waits.first));
  co_return std::move(*bi);
}

// Reads one page per round: wait for a frame, check it, charge it to the budget, merge it, then
// ask for the next page while the sender says there is more. Any failure drops what was merged, so
// the caller gets a whole catalog or an error. Refused content is answered with a protocol error
// before failing; timeouts, read errors, a parse failure and the sender's own error are not.
rt::Task<Result<core::Catalog>> read_catalog_pages(ControlSend& control, rt::AsyncRead& control_recv,
                                                   CatalogMemoryBudget budget, CatalogWaits waits) {
  std::optional<core::Catalog> merged;
  uint64_t payload_bytes = 0;
  uint64_t memory = 0;  // what the entries merged so far cost
  for (;;) {
    // `merged` is empty only until the first page is in, so it selects both the time limit and the
    // error text.
    auto timed = co_await rt::select_timeout(merged ? waits.next : waits.first, wire::read_frame(control_recv));
    if (!timed)
      co_return fail(merged ? "read catalog: the sender stopped sending its file list (no page for " +
                                  limit_text(waits.next) + ")"
                            : not_started_text(waits.first));
    auto& frame = *timed;
    if (!frame) co_return fail("read catalog: " + frame.error().text);
    const auto text = core::as_text(frame->payload);
    if (frame->type == FrameType::ProtoError) co_return fail(core::proto_error_from_slice(text));
    if (frame->type != FrameType::Catalog) {
      co_await send_proto_error(control, "bad_frame", "expected catalog");
      co_return fail("expected Catalog");
    }
    const uint64_t n = frame->payload.size();
    // The sum stops at the largest value instead of wrapping round, since a wrapped total would be
    // small and pass the kMaxCatalogBytes check below.
    payload_bytes = n > std::numeric_limits<uint64_t>::max() - payload_bytes ? std::numeric_limits<uint64_t>::max()
                                                                             : payload_bytes + n;
    auto page = core::parse_catalog(text);
    if (!page) co_return fail(core::sanitize_peer_text(page.error().text, 256));
    const uint64_t files_before = merged ? merged->files.size() : 0;
    const uint64_t dirs_before = merged ? merged->empty_dirs.size() : 0;
    uint64_t files_memory = 0, dirs_memory = 0;
    // Both checks run before either result is looked at, and the file error is reported first when
    // both fail.
    for (auto checked : {page_files_ok(*page, files_before, budget.per_entry, files_memory),
                         page_dirs_ok(*page, dirs_before, budget.per_entry, dirs_memory)}) {
      if (checked) continue;
      co_await send_proto_error(control, "bad_catalog", "catalog rejected");
      co_return fail(std::move(checked).error());
    }
    // A page adds at most a fixed part per entry and its frame's worth of texts: no overflow.
    memory += files_memory + dirs_memory;
    // Tested before the page is merged, so a page that breaks the budget never joins the catalog.
    // Reaching the budget exactly is allowed.
    if (memory > budget.in_all) {
      co_await send_proto_error(control, "bad_catalog", "catalog too large");
      co_return fail("bad catalog: its entries would take more than " + memory_text(budget.in_all) +
                     " of the receiver's memory (refused at " + std::to_string(files_before + page->files.size()) +
                     " files and " + std::to_string(dirs_before + page->empty_dirs.size()) + " folders)");
    }
    // Slots beyond the page's files were not charged by page_files_ok. They also belong to no
    // file: append_aligned would cut them only if another page followed, so the last page would
    // leave these lists longer than the file list.
    if (page->web_seeds.size() > page->files.size()) page->web_seeds.resize(page->files.size());
    if (page->mtimes.size() > page->files.size()) page->mtimes.resize(page->files.size());
    // Read now because the page may be moved from just below.
    const bool more = page->more;
    if (!merged) {
      merged = std::move(*page);
    } else {
      // Taken before the files are appended: both lists have to be aligned to the old count.
      const size_t files = merged->files.size();
      append_aligned(merged->web_seeds, page->web_seeds, files, std::string());
      append_aligned(merged->mtimes, page->mtimes, files, int64_t{0});
      merged->files.insert(merged->files.end(), std::make_move_iterator(page->files.begin()),
                           std::make_move_iterator(page->files.end()));
      merged->empty_dirs.insert(merged->empty_dirs.end(), std::make_move_iterator(page->empty_dirs.begin()),
                                std::make_move_iterator(page->empty_dirs.end()));
    }
    // These limits apply to the merged whole, the first page included, and are tested before
    // asking for more, so a sender cannot keep the loop going past them.
    if (merged->files.size() > core::kMaxCatalogFiles || merged->empty_dirs.size() > core::kMaxCatalogDirs ||
        payload_bytes > core::kMaxCatalogBytes) {
      co_await send_proto_error(control, "bad_catalog", "catalog too large");
      co_return fail("bad catalog (more entries than one transfer can list)");
    }
    if (!more) break;
    const std::string ask = core::catalog_more_to_json(core::catalog_more_request());
    Result<void> w;
    {
      // The lock covers just this write and is released before the loop waits for the next page,
      // so other writers of the control stream are not held up meanwhile.
      auto lock = co_await control.lock.lock();
      w = co_await wire::write_frame(control.stream, FrameType::CatalogMore, bytes_of(ask));
    }
    if (!w) co_return fail("read catalog: asking for the next page: " + w.error().text);
  }
  // The flag came with the first page and is still set when others followed; the merged catalog is
  // complete.
  merged->more = false;
  co_return std::move(*merged);
}

// Accepts the layer only if the root computed from its values equals the manifest's root hash, so
// the list returned is tied to that manifest. Every refusal of a malformed or mismatched layer is
// also reported to the sender.
rt::Task<Result<CvList>> read_cv_layer(const wire::ControlFrame& frame, ControlSend& control,
                                       const core::FileManifest& manifest) {
  if (frame.type == FrameType::ProtoError) co_return fail(core::proto_error_from_slice(core::as_text(frame.payload)));
  if (frame.type != FrameType::CvLayer) {
    co_await send_proto_error(control, "bad_frame", "expected cv layer");
    co_return fail("expected CvLayer frame after a cv_layer Hello");
  }
  auto layer = core::parse_cv_layer(frame.payload);
  if (!layer) {
    co_await send_proto_error(control, "bad_manifest", "malformed cv layer");
    co_return fail("cv layer: " + layer.error().text);
  }
  const uint64_t n = layer->cvs.size();
  // The signs are tested before the casts: a chunk_count of -1 would otherwise turn into a huge
  // unsigned number. A layer needs at least two values, one for each chunk.
  bool ok = manifest.chunk_count >= 0 && n == static_cast<uint64_t>(manifest.chunk_count) && n >= 2 &&
            n <= kMaxCvLayerChunks && manifest.chunk_size > 0 &&
            crypto::cv_chunk_size_ok(static_cast<uint64_t>(manifest.chunk_size));
  // The root is computed only once the count and chunk size have passed, which also bounds the
  // work.
  if (ok) ok = crypto::ct_equal(core::root_from_cvs(layer->cvs), manifest.root_hash);
  if (!ok) {
    co_await send_proto_error(control, "bad_manifest", "cv layer does not match manifest root");
    co_return fail("cv layer failed root authentication");
  }
  co_return std::make_shared<const std::vector<core::Hash32>>(std::move(layer->cvs));
}

bool manifest_matches_entry(const core::FileManifest& manifest, const core::FileManifest& entry) {
  if (!core::validate_manifest(manifest)) return false;
  if (manifest.name != entry.name || manifest.rel_path != entry.rel_path || manifest.size != entry.size) return false;
  // For a pending entry only the path, name and size have to agree; its chunk layout and root hash
  // are not compared.
  if (entry.pending) return true;
  return manifest.chunk_size == entry.chunk_size && manifest.chunk_count == entry.chunk_count &&
         manifest.root_hash == entry.root_hash;
}

// Has three outcomes: an empty optional when the Hello matches, a StaleRequest when the file was
// skipped and should be requested again, and an error when the transfer cannot go on.
rt::Task<Result<std::optional<StaleRequest>>> check_hello_entry(ControlSend& control,
                                                                transfer::TransferProgress& progress,
                                                                const core::FileManifest& manifest,
                                                                const core::FileManifest& entry, uint64_t index,
                                                                bool skip_negotiated) {
  if (manifest_matches_entry(manifest, entry)) co_return std::optional<StaleRequest>{};
  // Without negotiated skips there is no way to decline just this file, so a mismatch ends in an
  // error.
  if (!skip_negotiated) {
    co_await send_proto_error(control, "bad_manifest", "hello does not match catalog");
    co_return fail("host shipped a file that differs from the one we requested");
  }
  std::string display = entry.rel_path.empty() ? entry.name : entry.rel_path;
  // The file is still wanted: nothing comes off the running totals.
  auto sent = co_await send_skip(control, progress, std::move(display), static_cast<int64_t>(index), "not_ready",
                                 "the list of offered files changed",
                                 "the sender's list of files changed while it was being requested — it is asked "
                                 "for again once the new list arrives",
                                 0, 0);
  if (!sent) co_return fail(std::move(sent.error()));
  // Name, path and size are kept beside the index because the index may point to another file in
  // the new list.
  co_return std::optional<StaleRequest>(StaleRequest{index, entry.name, entry.rel_path, entry.size});
}

// An equal request already held is not added twice.
void StaleRequests::add(StaleRequest r) {
  if (std::find(held_.begin(), held_.end(), r) == held_.end()) held_.push_back(std::move(r));
}

// Finds each held request in the new list by name, path and size. Where several entries match, the
// one nearest the old index wins.
StaleRequests::Resolved StaleRequests::resolve(const EntryList& files) {
  Resolved out;
  for (auto& r : held_) {
    std::optional<uint64_t> best;
    uint64_t best_distance = 0;
    for (uint64_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (f.name != r.name || f.rel_path != r.rel_path || f.size != r.size) continue;
      // Subtracting the smaller from the larger keeps the unsigned distance from wrapping: old
      // index 5 and i 3 give 2.
      const uint64_t d = i > r.index ? i - r.index : r.index - i;
      // The strict comparison keeps the lower index on a tie: for old index 5, matches at 4 and 6
      // are both 1 away and 4 stays.
      if (!best || d < best_distance) best = i, best_distance = d;
    }
    // Two requests may land on the same entry; it is listed once, and the second request is not
    // counted as gone.
    if (best && std::find(out.indices.begin(), out.indices.end(), *best) == out.indices.end())
      out.indices.push_back(*best);
    else if (!best)
      out.gone.push_back(std::move(r));
  }
  // Requests in `gone` were moved from, and the rest are answered, so nothing is carried over to
  // the next call.
  held_.clear();
  return out;
}

}  // namespace vorna::recv
