#pragma once
// One offered file as the peers describe it, and the checks every manifest and name passes
// before a receiver acts on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/core/hashtext.hpp>

namespace vorna::core {

struct FileManifest {
  std::string name;         // one path component
  int64_t size = 0;         // bytes
  int64_t chunk_size = 0;   // bytes
  int64_t chunk_count = 0;  // ceil(size / chunk_size)
  Hash32 root_hash{};       // BLAKE3 root; all zero while pending
  bool pending = false;     // offered but not hashed yet
  int64_t hash_eta_ms = 0;  // estimated time until a pending file's hash is known
  std::string rel_path;     // "/"-separated, last component == name; empty for a lone file
  bool operator==(const FileManifest&) const = default;
};

// Chunk compression numbers.
inline constexpr uint8_t kCodecNone = 0;
inline constexpr uint8_t kCodecZstd = 1;
inline constexpr uint8_t kCodecLz4 = 2;

inline constexpr int64_t kMaxFileSize = int64_t{1} << 44;       // 16 TiB, inclusive
inline constexpr int64_t kMinChunkSize = 65536;                 // 64 KiB
inline constexpr int64_t kMaxChunkSize = 67108864;              // 64 MiB
inline constexpr int64_t kMaxChunkCount = int64_t{1} << 28;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxRelPathBytes = 4096;

// "zstd" gives 1, "lz4" gives 2 (ASCII case ignored), anything else 0.
uint8_t parse_codec(std::string_view name);

// Nothing when the manifest is acceptable, else an error whose text is the code "bad_manifest".
// Negative sizes, chunk sizes and chunk counts are refused too.
Result<void> validate_manifest(const FileManifest& m);

// True when the name may be created as one file or folder name (the Windows rules: no
// separators, controls, invisible direction marks, ':', trailing space or dot, or device name).
bool is_safe_name_component(std::string_view name);

// The components of a "/"-separated relative path when every one of them is safe.
std::optional<std::vector<std::string>> validate_rel_path(std::string_view path);

}  // namespace vorna::core
