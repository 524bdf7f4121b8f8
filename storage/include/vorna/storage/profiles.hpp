#pragma once
// The account's storage integrations ("s3_profiles.json" in its profile folder, sealed with
// the profile) and their secrets: in the sealed secrets map while a profile key is held,
// otherwise in the credential store. The profile unlock (settings) moves them into the map.
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::storage {

inline constexpr std::string_view kProfilesFileName = "s3_profiles.json";
inline constexpr std::string_view kSecretService = "vorna.s3";
inline constexpr std::string_view kSecretKeyPrefix = "s3:";

// The list in file order; a missing file is an empty list.
Result<std::vector<Profile>> load_profiles();
// Replaces the file with the list (pretty JSON, two-space indent, every key written).
Result<void> save_profiles(const std::vector<Profile>& profiles);

// The JSON forms of the file, for tests and tools.
Result<std::vector<Profile>> parse_profiles(std::string_view text);
std::string profiles_json(const std::vector<Profile>& profiles);

Result<std::string> read_profile_secret(std::string_view id);
// Does not remove a copy kept in the other place.
Result<void> write_profile_secret(std::string_view id, std::string_view secret);

std::string store_error_text(const core::SecretError& e);
std::string keychain_error_text(const Error& e);

}  // namespace vorna::storage
