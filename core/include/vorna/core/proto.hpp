#pragma once
// Catalog records: what the sender offers (Catalog pages, CatalogMore, CatalogDelta with its
// CatalogOps, FileManifest and LeftOut), their compact JSON, the paging of a catalog and the
// limits a receiver applies while it reads the pages. Also the ProtoError record and codes,
// which both the catalog and the control records answer with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/core/features.hpp>
#include <vorna/core/hashtext.hpp>
#include <vorna/core/json.hpp>
#include <vorna/core/manifest.hpp>

namespace vorna::core {

// A refusal or failure sent by either side (frame type 5). The code is open text.
struct ProtoError {
  std::string code;
  std::string message;
  bool operator==(const ProtoError&) const = default;
};

// The codes this system writes.
namespace codes {
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kHashMismatch = "hash_mismatch";
inline constexpr std::string_view kBadFrame = "bad_frame";
inline constexpr std::string_view kBadManifest = "bad_manifest";
inline constexpr std::string_view kBadCatalog = "bad_catalog";
inline constexpr std::string_view kNotReady = "not_ready";
inline constexpr std::string_view kIncomplete = "incomplete";
inline constexpr std::string_view kVersionMismatch = "version_mismatch";
inline constexpr std::string_view kInternal = "internal";
inline constexpr std::string_view kPaused = "paused";
}  // namespace codes

inline ProtoError proto_error(std::string_view code, std::string_view message) {
  return ProtoError{std::string(code), std::string(message)};
}

struct LeftOut {
  std::string name;
  std::string reason;
  bool operator==(const LeftOut&) const = default;
};

// One page of the sender's catalog (frame type 6).
struct Catalog {
  std::string transfer_id;
  std::vector<FileManifest> files;
  FeatureList features;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> web_seeds;  // one per file of the page, or none
  std::vector<int64_t> mtimes;         // ms since the epoch, one per file of the page, or none
  std::vector<LeftOut> left_out;
  uint64_t left_out_more = 0;
  bool more = false;
  uint64_t total_files = 0;  // files of the whole catalog, on every page of a paged catalog
  bool operator==(const Catalog&) const = default;
};

// The receiver asks for the next page (frame type 14).
struct CatalogMore {
  bool packed = false;  // the page may come in the compressed wrapper
  bool operator==(const CatalogMore&) const = default;
};

// One edit of the file list.
struct CatalogOp {
  uint64_t at = 0;
  uint64_t remove = 0;
  std::vector<FileManifest> files;
  std::vector<int64_t> mtimes;
  std::vector<std::string> web_seeds;
  bool operator==(const CatalogOp&) const = default;
};

// A change to the offered catalog (frame type 16).
struct CatalogDelta {
  uint64_t seq = 0;
  std::vector<CatalogOp> ops;
  uint64_t total = 0;
  bool dirs_reset = false;
  std::vector<std::string> empty_dirs;
  bool operator==(const CatalogDelta&) const = default;
};

// --- JSON -------------------------------------------------------------------------------------

// Writes `key` and the hash as 64 lowercase hexadecimal characters.
void write_root_hash_field(json::Writer& w, std::string_view key, const Hash32& h);

// Reads a hash text value with parse_hash_hex; its error carries the value's position.
Result<Hash32> read_hash_value(json::Reader& r);

Result<FileManifest> parse_file_manifest(json::Reader& r);
Result<FileManifest> parse_file_manifest(std::string_view json_text);
void write_file_manifest(json::Writer& w, const FileManifest& m);
std::string file_manifest_to_json(const FileManifest& m);

Result<std::vector<LeftOut>> parse_left_out_list(json::Reader& r);

Result<Catalog> parse_catalog(std::string_view payload);
std::string catalog_to_json(const Catalog& c);

Result<CatalogMore> parse_catalog_more(std::string_view payload);
std::string catalog_more_to_json(const CatalogMore& m);
// The request this receiver sends: "packed" when packed mode is on.
CatalogMore catalog_more_request();

Result<CatalogOp> parse_catalog_op(json::Reader& r);
void write_catalog_op(json::Writer& w, const CatalogOp& op);

Result<CatalogDelta> parse_catalog_delta(std::string_view payload);
std::string catalog_delta_to_json(const CatalogDelta& d);

// --- Paging -----------------------------------------------------------------------------------

inline constexpr size_t kCatalogPageEntries = 4096;

// The whole offer that the sender cuts into pages.
struct CatalogOffer {
  std::string transfer_id;
  std::vector<FileManifest> files;
  FeatureList features;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> web_seeds;  // one per file, or none
  std::vector<int64_t> mtimes;         // one per file, or none
};

// max(ceil(files / 4096), ceil(dirs / 4096)), at least 1.
size_t catalog_page_count(size_t files, size_t empty_dirs);
// Page p (from 0): the 4096-entry slices of files, web seeds, modification times (left out when
// all 0) and empty folders; "more" on all but the last; "totalFiles" on every page of a
// catalog of more than one page. A page past the last is an empty last page.
Catalog catalog_page(const CatalogOffer& offer, size_t page);

// --- Receiver limits --------------------------------------------------------------------------

inline constexpr uint64_t kMaxCatalogFiles = 1000000;
inline constexpr uint64_t kMaxCatalogDirs = 1000000;
inline constexpr uint64_t kMaxCatalogBytes = 536870912;  // page payloads together

// Counts the pages a receiver has read and checks each one.
class CatalogIntake {
 public:
  // The ProtoError to answer with when the page or the catalog so far is refused:
  // "bad_catalog"/"catalog rejected" for a page over 4096 files or folders, a manifest that
  // fails validate_manifest or a folder path that fails validate_rel_path; "bad_catalog"/
  // "catalog too large" once the pages hold more than 1000000 files or folders or more than
  // 512 MiB of payload.
  std::optional<ProtoError> add_page(const Catalog& page, size_t payload_bytes);

  uint64_t files() const { return files_; }
  uint64_t dirs() const { return dirs_; }
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t files_ = 0, dirs_ = 0, bytes_ = 0;
};

// False when the delta inserts more than 4096 files in all or in one operation, carries a
// manifest that fails validate_manifest, lists more than 4096 empty folders, or one whose
// path fails validate_rel_path.
bool catalog_delta_acceptable(const CatalogDelta& d);

}  // namespace vorna::core
