#pragma once
// An opened storage integration: the handle every storage operation takes. Copies share the
// backend and the per-interface counter slot.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/gdrive/drive.hpp"
#include "vorna/storage/object_store.hpp"
#include "vorna/storage/presets.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::storage {

using ByteCounter = std::shared_ptr<std::atomic<uint64_t>>;

// The byte counters of the transfer running over several local addresses.
struct IfaceStats {
  std::vector<std::string> addresses;
  std::vector<ByteCounter> counters;  // one per address, same order
  std::chrono::steady_clock::time_point started;
};

struct IfaceSlot {
  std::mutex mutex;
  std::optional<IfaceStats> stats;
};

struct StorageClient {
  std::string prefix;  // trimmed, no leading or trailing "/"
  Profile profile;
  std::string secret;  // as read; empty for a local folder
  std::vector<std::string> interfaces;  // local addresses to spread S3 transfers over
  std::shared_ptr<const ObjectStore> store;  // every kind but Google Drive
  std::optional<gdrive::DriveClient> drive;  // Google Drive; copies share its caches
  std::shared_ptr<IfaceSlot> iface_stats = std::make_shared<IfaceSlot>();
  unsigned parallel = 8;
  StorageKind kind = StorageKind::Other;
};

inline constexpr unsigned kDefaultParallel = 8;

// Builds the client of the profile's provider; no request goes out.
rt::Task<Result<StorageClient>> storage_open(Profile profile, std::string secret);
// The same, synchronously (opening never waits). Requests of the object stores fail after
// `idle_timeout` without a byte moving.
Result<StorageClient> open_storage_now(const Profile& profile, const std::string& secret,
                                       std::chrono::seconds idle_timeout = kStorageIdleTimeout);

// Zeroed counters for each of the client's interfaces, published in its slot.
std::vector<ByteCounter> iface_counters(const StorageClient& client);

// The profile's prefix without surrounding white space and "/".
std::string normalised_prefix(std::string_view prefix);

}  // namespace vorna::storage
