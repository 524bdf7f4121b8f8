#pragma once
// The receiver's side of the sender's catalog: the pages read, checked against fixed limits
// and merged into one catalog; the CV layer that follows a Hello, accepted only when it
// rebuilds the manifest's root; and the check of a Hello against the catalog entry it was
// asked for, where a changed catalog on the sending side skips the file and asks for it again
// after the catalog update instead of ending the transfer.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

inline constexpr size_t kMaxPageFiles = 4096;
inline constexpr size_t kMaxPageDirs = 4096;

// Reads Catalog pages off the control stream (which nothing else reads meanwhile), asking
// for the next one with CatalogMore while a page says more follow, and returns the merged
// catalog: the first page's transfer id, features, left-out list and totals; files, empty
// folders, web seeds and modification times of every page, the per-file lists aligned with
// the files. Refusals are told to the sender with ProtoError before the error returns.
rt::Task<Result<core::Catalog>> read_catalog_pages(ControlSend& control, rt::AsyncRead& control_recv);

// The chunk chaining values of one file, chunk 0 first.
using CvList = std::shared_ptr<const std::vector<core::Hash32>>;
inline constexpr uint64_t kMaxCvLayerChunks = 4'194'304;

// Checks the control frame that followed a Hello with the cvLayer flag: a ProtoError ends with
// its text; anything but a CV layer, a malformed one, or one that does not rebuild the
// manifest's root is refused with ProtoError first.
rt::Task<Result<CvList>> read_cv_layer(const wire::ControlFrame& frame, ControlSend& control,
                                       const core::FileManifest& manifest);

// True when the manifest is valid and names the entry's file (name, relative path, size) and,
// once the entry is hashed, has its chunk size, chunk count and root as well.
bool manifest_matches_entry(const core::FileManifest& manifest, const core::FileManifest& entry);

// A file asked for whose Hello no longer matched the receiver's copy of the catalog: the
// identity of the file that was asked for, to find it again once the catalog update that
// explains the difference has been applied.
struct StaleRequest {
  uint64_t index = 0;  // where the file was when it was asked for
  std::string name;
  std::string rel_path;
  int64_t size = 0;
  bool operator==(const StaleRequest&) const = default;
};

// Compares a Hello's manifest with the entry the receiver asked for. Nothing when they match.
// Otherwise, when the sender understands Skip: Skip {index, "not_ready", "the list of offered
// files changed"} and the request to repeat after the next catalog update; without Skip the
// refusal ProtoError {"bad_manifest", "hello does not match catalog"} and the error "host
// shipped a file that differs from the one we requested".
rt::Task<Result<std::optional<StaleRequest>>> check_hello_entry(ControlSend& control,
                                                                transfer::TransferProgress& progress,
                                                                const core::FileManifest& manifest,
                                                                const core::FileManifest& entry, uint64_t index,
                                                                bool skip_negotiated);

// The stale requests of a session, held until the catalog update that explains them.
class StaleRequests {
 public:
  void add(StaleRequest r);
  bool empty() const { return held_.empty(); }
  size_t size() const { return held_.size(); }
  struct Resolved {
    std::vector<uint64_t> indices;          // to ask for again, in the order they were held
    std::vector<StaleRequest> gone;         // no longer offered under the same identity
  };
  // After a catalog update: each held file found again by name, relative path and size in
  // the updated list (the nearest match to its old index first) goes back to be requested;
  // the others are reported gone. Nothing is held afterwards.
  Resolved resolve(std::span<const core::FileManifest> files);

 private:
  std::vector<StaleRequest> held_;
};

}  // namespace vorna::recv
