#pragma once
// The sending side's web-seed mirror, made once at the start of each send session: every
// offered file (one still hashing once hashed) is copied to the S3-compatible storage named in
// the `web_seed_s3` setting and offered with a presigned GET URL of its copy. Best effort: any failure gives one status line
// and no mirror, and the send goes on without web seeds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/seed_mirror.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::app {

// How long a presigned seed URL stays valid.
inline constexpr uint64_t kSeedUrlExpirySecs = 86400;

inline constexpr std::string_view kSeedNeedsS3Text = "web-seed mirroring needs an S3 backend (presigned URLs)";

// One file to mirror: its key in the session's mirror (catalog::seed_mirror_key), where it is
// on this machine and the file that was hashed there.
struct SeedSource {
  std::string key;
  std::filesystem::path path;
  catalog::SourceId source;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  core::FileManifest manifest;
  uint64_t index = 0;  // in the catalog
};

// The hashed files of a catalog, in catalog order (pending files are not offered yet).
std::vector<SeedSource> seed_sources(catalog::SharedCatalog& catalog);

// The integration the setting names: the first whose name equals it ignoring ASCII case, or
// whose id equals it exactly; "no S3 integration named '{}'" when none does.
Result<storage::Profile> find_seed_integration(std::span<const storage::Profile> profiles, std::string_view text);

// The object key of a mirrored file: the opened storage's prefix, "/", the mirror key (the key
// alone when the prefix is empty).
std::string seed_object_key(const storage::StorageClient& client, std::string_view key);

// Uploads each file to its object key, one after another, and presigns a GET of each copy
// for `expiry_s` seconds. The first failure ends it with its text; a storage that is not of the
// S3 kind gives kSeedNeedsS3Text before anything is uploaded.
rt::Task<Result<std::map<std::string, std::string>>> mirror_to_storage(storage::StorageClient client,
                                                                       std::vector<SeedSource> files,
                                                                       uint64_t expiry_s = kSeedUrlExpirySecs);

// What the session starts with.
struct SeedMirrorOutcome {
  catalog::SessionSeedMirrorPtr mirror;  // null: no web seeds
  std::optional<std::string> status;     // "web-seed mirror failed: {}" after a failure
};

// The whole step for one send session: nothing when the setting (trimmed) or the file list is
// empty; otherwise the integration from the saved profiles and its secret, the storage opened,
// the files mirrored.
rt::Task<SeedMirrorOutcome> mirror_web_seeds(std::string integration, std::vector<SeedSource> files);
// The same with the integration already chosen and its secret at hand.
rt::Task<SeedMirrorOutcome> mirror_web_seeds_with(storage::Profile profile, std::string secret,
                                                 std::vector<SeedSource> files);

// The same over a catalog: its hashed files, then each file that was still hashing when it
// began, once hashed (one removed from the list is left out), until none is left to wait for.
rt::Task<SeedMirrorOutcome> mirror_catalog_with(storage::Profile profile, std::string secret,
                                                catalog::CatalogHandle catalog);

// The runner's step at the start of each send session: mirrors the catalog's hashed files to
// the integration named by the setting (a file still hashing once hashed) and gives the session's mirror (for the session's
// options; null: none, so no earlier session's URLs are offered). A failure is handed to
// `show_status` as the session's status text.
rt::Task<catalog::SessionSeedMirrorPtr> send_session_seed_mirror(std::string integration, catalog::CatalogHandle catalog,
                                                                 std::function<void(std::string)> show_status);

}  // namespace vorna::app
