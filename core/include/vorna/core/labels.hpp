#pragma once
// Fixed ASCII labels mixed into hashes and key derivations. Once shipped they never change:
// every peer and every device must use the same bytes. Each one's length is pinned by a test.
#include <string_view>

namespace vorna::core::labels {
// SAS commitment (19 bytes) and SAS digest (12 bytes).
inline constexpr std::string_view kSasCommit = "vorna-sas-commit-v1";
inline constexpr std::string_view kSas = "vorna-sas-v1";
// Part-checksum context (16 bytes); a server that stores part checksums uses the same one.
inline constexpr std::string_view kPartsumContext = "vorna-partsum-v1";
// Profile key (16 bytes, HKDF info) and per-file key prefix (5 bytes, before the relative path).
inline constexpr std::string_view kProfileKey = "vorna-profile-v1";
inline constexpr std::string_view kFileKeyPrefix = "vfk1:";
// Device identity: seed extraction (11), ML-DSA seed expansion (14), identity fingerprint (25)
// and the tag-binding message and signature context (17).
inline constexpr std::string_view kIdentity = "vorna-id-v1";
inline constexpr std::string_view kIdentityMldsaSeed = "vorna-mldsa-v1";
inline constexpr std::string_view kIdentityFingerprint = "vorna-identity-fpr-mldsa1";
inline constexpr std::string_view kTagBinding = "vorna-tag-bind-v1";
}  // namespace vorna::core::labels
