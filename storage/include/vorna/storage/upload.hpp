#pragma once
// One local file to a key of an opened storage, whatever its kind.
#include <cstdint>
#include <filesystem>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/client.hpp"
#include "vorna/storage/s3/multipart.hpp"

namespace vorna::storage {

inline constexpr uint64_t kSingleUploadLimit = 8ull << 20;  // up to this size: one put
inline constexpr uint64_t kWriterPartSize = 5ull << 20;     // the object-store writer's parts
inline constexpr uint64_t kUploadReadBuffer = 8ull << 20;

// S3 with bound interfaces: our signed multipart upload; otherwise the object-store client.
rt::Task<Result<void>> storage_upload(StorageClient client, std::filesystem::path local, std::string key,
                                      s3::Progress progress);

}  // namespace vorna::storage
