#pragma once
// Catalog updates on the receiving side: the task that reads the sender's catalog streams and
// hands on every good message in order, and the check and application of those messages to
// the receiver's copy of the sender's catalog.
//
// A catalog sent again in several pages ("more" on all but the last) arrives on one stream;
// its pages are put together and handed on as one whole catalog, so a copy is never replaced
// by the first page alone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::catalog {

using CatalogUpdate = std::variant<core::Catalog, core::CatalogDelta>;

// Room of the channel between the reader task and the receiving session.
inline constexpr size_t kCatalogUpdateQueue = 8;

inline constexpr std::string_view kDeltaLost = "a change to the list of offered files was lost on the way";
inline constexpr std::string_view kDeltaOutOfStep = "the list of offered files fell out of step with the sender's";

// The frames of one catalog stream, in order.
class CatalogStreamReader {
 public:
  // The update this frame completes: nothing while a paged catalog is still arriving. An
  // error means the stream is to be dropped: a frame of another type, a payload that cannot
  // be read, a broken bound, or pages that do not belong together.
  Result<std::optional<CatalogUpdate>> take(const wire::ControlFrame& frame);
  // Inside a paged catalog.
  bool mid_catalog() const { return assembling_.has_value(); }

 private:
  Result<std::optional<CatalogUpdate>> take_page(core::Catalog page, size_t payload_bytes);
  std::optional<core::Catalog> assembling_;
  core::CatalogIntake intake_;
};

// Accepts the peer's catalog streams one after the other and sends each update on `tx`; ends
// when the connection is gone or the receiving half is dropped.
rt::Task<void> read_catalog_updates(std::shared_ptr<CatalogConn> conn, rt::Sender<CatalogUpdate> tx);

// The receiver's copy of the sender's catalog.
struct CatalogCopy {
  std::vector<core::FileManifest> files;
  std::vector<int64_t> mtimes;         // one per file, or none
  std::vector<std::string> web_seeds;  // one per file, or none
  std::vector<std::string> empty_dirs;
  bool operator==(const CatalogCopy&) const = default;
};

CatalogCopy catalog_copy_of(const core::Catalog& c);

// For one op: where it starts in the list before the message, and the change of the count
// once it and the ops before it are applied.
struct OpShift {
  uint64_t old_at = 0;
  int64_t shift = 0;
  bool operator==(const OpShift&) const = default;
};

// Checks a delta against the receiver's file count and the seq of the last delta applied.
Result<std::vector<OpShift>> check_catalog_delta(const core::CatalogDelta& d, uint64_t count, uint64_t last_seq);

// Applies an update: a whole catalog replaces the copy (seq unchanged); a checked delta
// replaces rows op by op, keeps times and web seeds aligned with the rows, and sets seq.
void update_catalog_copy(CatalogCopy& copy, uint64_t& seq, const CatalogUpdate& update);

}  // namespace vorna::catalog
