// Reading the sender's catalog pages, checking CV layers, and Hellos against the catalog.
#include "vorna/recv/catalog_pages.hpp"

#include <algorithm>
#include <limits>

#include "vorna/base/bytes.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::recv {
namespace {

using wire::FrameType;

// The refused entry is named for the person reading the error, cleaned and cut as peer text.
std::string entry_text(std::string_view kind, uint64_t number, std::string_view path) {
  return std::string(kind) + " " + std::to_string(number) + " \"" + core::sanitize_peer_text(path, 160) + "\"";
}

// first: the catalog's count of files (or folders) before this page.
Result<void> page_files_ok(const core::Catalog& page, uint64_t first) {
  if (page.files.size() > kMaxPageFiles) return fail("bad catalog");
  for (size_t i = 0; i < page.files.size(); ++i) {
    const core::FileManifest& m = page.files[i];
    if (!core::validate_manifest(m))
      return fail("bad catalog: " + entry_text("file", first + i + 1, m.rel_path.empty() ? m.name : m.rel_path) +
                  " is not a valid entry");
  }
  return {};
}

Result<void> page_dirs_ok(const core::Catalog& page, uint64_t first) {
  if (page.empty_dirs.size() > kMaxPageDirs) return fail("bad catalog (empty dirs)");
  for (size_t i = 0; i < page.empty_dirs.size(); ++i)
    if (!core::validate_rel_path(page.empty_dirs[i]))
      return fail("bad catalog (empty dirs): " + entry_text("folder", first + i + 1, page.empty_dirs[i]) +
                  " is not a valid path");
  return {};
}

// Brings `merged` to `files` entries (filled with `fill`, or cut), then appends `page`.
template <class T>
void append_aligned(std::vector<T>& merged, std::vector<T>& page, size_t files, const T& fill) {
  if (page.empty() && merged.empty()) return;
  merged.resize(files, fill);
  merged.insert(merged.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
}

}  // namespace

rt::Task<Result<core::Catalog>> read_catalog_pages(ControlSend& control, rt::AsyncRead& control_recv) {
  std::optional<core::Catalog> merged;
  uint64_t payload_bytes = 0;
  for (;;) {
    auto frame = co_await wire::read_frame(control_recv);
    if (!frame) co_return fail("read catalog: " + frame.error().text);
    const auto text = core::as_text(frame->payload);
    if (frame->type == FrameType::ProtoError) co_return fail(core::proto_error_from_slice(text));
    if (frame->type != FrameType::Catalog) {
      co_await send_proto_error(control, "bad_frame", "expected catalog");
      co_return fail("expected Catalog");
    }
    const uint64_t n = frame->payload.size();
    payload_bytes = n > std::numeric_limits<uint64_t>::max() - payload_bytes ? std::numeric_limits<uint64_t>::max()
                                                                             : payload_bytes + n;
    auto page = core::parse_catalog(text);
    if (!page) co_return fail(core::sanitize_peer_text(page.error().text, 256));
    const uint64_t files_before = merged ? merged->files.size() : 0;
    const uint64_t dirs_before = merged ? merged->empty_dirs.size() : 0;
    for (auto checked : {page_files_ok(*page, files_before), page_dirs_ok(*page, dirs_before)}) {
      if (checked) continue;
      co_await send_proto_error(control, "bad_catalog", "catalog rejected");
      co_return fail(std::move(checked).error());
    }
    if (page->web_seeds.size() > page->files.size()) page->web_seeds.resize(page->files.size());
    if (page->mtimes.size() > page->files.size()) page->mtimes.resize(page->files.size());
    const bool more = page->more;
    if (!merged) {
      merged = std::move(*page);
    } else {
      const size_t files = merged->files.size();
      append_aligned(merged->web_seeds, page->web_seeds, files, std::string());
      append_aligned(merged->mtimes, page->mtimes, files, int64_t{0});
      merged->files.insert(merged->files.end(), std::make_move_iterator(page->files.begin()),
                           std::make_move_iterator(page->files.end()));
      merged->empty_dirs.insert(merged->empty_dirs.end(), std::make_move_iterator(page->empty_dirs.begin()),
                                std::make_move_iterator(page->empty_dirs.end()));
    }
    if (merged->files.size() > core::kMaxCatalogFiles || merged->empty_dirs.size() > core::kMaxCatalogDirs ||
        payload_bytes > core::kMaxCatalogBytes) {
      co_await send_proto_error(control, "bad_catalog", "catalog too large");
      co_return fail("bad catalog (more entries than one transfer can list)");
    }
    if (!more) break;
    const std::string ask = core::catalog_more_to_json(core::catalog_more_request());
    Result<void> w;
    {
      auto lock = co_await control.lock.lock();
      w = co_await wire::write_frame(control.stream, FrameType::CatalogMore, bytes_of(ask));
    }
    if (!w) co_return fail("read catalog: asking for the next page: " + w.error().text);
  }
  merged->more = false;
  co_return std::move(*merged);
}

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
  bool ok = manifest.chunk_count >= 0 && n == static_cast<uint64_t>(manifest.chunk_count) && n >= 2 &&
            n <= kMaxCvLayerChunks && manifest.chunk_size > 0 &&
            crypto::cv_chunk_size_ok(static_cast<uint64_t>(manifest.chunk_size));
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
  if (entry.pending) return true;
  return manifest.chunk_size == entry.chunk_size && manifest.chunk_count == entry.chunk_count &&
         manifest.root_hash == entry.root_hash;
}

rt::Task<Result<std::optional<StaleRequest>>> check_hello_entry(ControlSend& control,
                                                                transfer::TransferProgress& progress,
                                                                const core::FileManifest& manifest,
                                                                const core::FileManifest& entry, uint64_t index,
                                                                bool skip_negotiated) {
  if (manifest_matches_entry(manifest, entry)) co_return std::optional<StaleRequest>{};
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
  co_return std::optional<StaleRequest>(StaleRequest{index, entry.name, entry.rel_path, entry.size});
}

void StaleRequests::add(StaleRequest r) {
  if (std::find(held_.begin(), held_.end(), r) == held_.end()) held_.push_back(std::move(r));
}

StaleRequests::Resolved StaleRequests::resolve(std::span<const core::FileManifest> files) {
  Resolved out;
  for (auto& r : held_) {
    std::optional<uint64_t> best;
    uint64_t best_distance = 0;
    for (uint64_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (f.name != r.name || f.rel_path != r.rel_path || f.size != r.size) continue;
      const uint64_t d = i > r.index ? i - r.index : r.index - i;
      if (!best || d < best_distance) best = i, best_distance = d;
    }
    if (best && std::find(out.indices.begin(), out.indices.end(), *best) == out.indices.end())
      out.indices.push_back(*best);
    else if (!best)
      out.gone.push_back(std::move(r));
  }
  held_.clear();
  return out;
}

}  // namespace vorna::recv
