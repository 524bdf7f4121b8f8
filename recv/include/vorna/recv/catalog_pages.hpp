#pragma once
// The receiver's side of the sender's catalog: the pages read, checked against fixed limits
// and merged into one catalog; the CV layer that follows a Hello, accepted only when it
// rebuilds the manifest's root; and the check of a Hello against the catalog entry it was
// asked for, where a changed catalog on the sending side skips the file and asks for it again
// after the catalog update instead of ending the transfer.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/held_catalog.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/session/sas_gate.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

inline constexpr size_t kMaxPageFiles = 4096;
inline constexpr size_t kMaxPageDirs = 4096;

// What the catalog may cost the receiver's memory. Every holder of a file shares its one
// entry (the manifest with its name and path, see held_catalog.hpp), so a file costs that entry
// and, once the screens list it and it is asked for, a slot in each holder: the session's list
// and the screens' view, its modification time and web seed, its screen row, its pending
// request, the request lists (the queue, the selection shown, the screens' ask and its check),
// and its place in a flight when a one-selection sender takes all at once. An empty folder is
// one path in the catalog. Sizes are of the heap blocks the allocator hands out.
inline constexpr uint64_t kInlineTextBytes = 15;  // a text up to this length sits inside its string
// A heap block for `bytes`: 16-byte steps after an 8-byte header, at least 32.
inline constexpr uint64_t heap_block(uint64_t bytes) {
  const uint64_t b = (bytes + 8 + 15) & ~uint64_t{15};
  return b < 32 ? 32 : b;
}
// One held copy of a text: its own block when it does not fit inside the string.
inline constexpr uint64_t text_memory(std::string_view s) {
  return s.size() > kInlineTextBytes ? heap_block(s.size() + 1) : 0;
}
extern const uint64_t kFileEntryMemory;    // the fixed part of a file, texts aside
extern const uint64_t kFolderEntryMemory;  // the fixed part of an empty folder
struct CatalogMemoryBudget {
  uint64_t per_entry = 32 * 1024;
  uint64_t in_all = uint64_t{1} << 30;
};

// The memory a catalog file (with its web seed, possibly empty) or empty folder costs.
uint64_t file_entry_memory(const core::FileManifest& m, std::string_view web_seed);
uint64_t folder_entry_memory(std::string_view path);

// How long the receiver waits for the sender's catalog. The first page (and the control
// stream it comes on) follows the sender's security-code gate, where its user may take as long
// as the prompt lasts; each later page is asked for and should follow at once.
inline constexpr std::chrono::milliseconds kFirstCatalogPageWait = session::kSasPromptWait + std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kCatalogPageWait = std::chrono::seconds(60);
struct CatalogWaits {
  std::chrono::milliseconds first = kFirstCatalogPageWait;  // the control stream, and then its first page
  std::chrono::milliseconds next = kCatalogPageWait;
};

// The control stream the sender opens, accepted within `waits.first`; a sender that opens none
// fails with "read catalog: the sender did not start sending its file list within {first}".
rt::Task<Result<transport::BiStream>> accept_control_stream(transport::PeerConn& conn, CatalogWaits waits = {});

// Reads Catalog pages off the control stream (which nothing else reads meanwhile), asking
// for the next one with CatalogMore while a page says more follow, and returns the merged
// catalog: the first page's transfer id, features, left-out list and totals; files, empty
// folders, web seeds and modification times of every page, the per-file lists aligned with
// the files. Besides the entry and payload limits, an entry that costs more memory than
// `budget.per_entry` and a catalog whose entries together cost more than `budget.in_all` are
// refused. Refusals are told to the sender with ProtoError before the error returns. A page
// that does not arrive within its wait ends the read ("read catalog: the sender did not start
// sending its file list ..." for the first, "... stopped sending its file list ..." later).
rt::Task<Result<core::Catalog>> read_catalog_pages(ControlSend& control, rt::AsyncRead& control_recv,
                                                   CatalogMemoryBudget budget = {}, CatalogWaits waits = {});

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
  Resolved resolve(const EntryList& files);

 private:
  std::vector<StaleRequest> held_;
};

}  // namespace vorna::recv
