/*
 * Gives each profile test its own configuration root and a file-based credential store, selected
 * through environment variables. ProfileTest clears the process-wide account and key around each
 * test, and sign_in installs both. The raw file helpers go around the sealing code, so tests can
 * inspect or damage the bytes on disk.
 */
#pragma once
// A throw-away configuration root (VORNA_CONFIG_ROOT) and helpers for the profile tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::core::testing {

namespace fs = std::filesystem;

inline std::string read_raw(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives an empty string, not an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

inline crypto::SecretBytes material(uint8_t fill) {
  crypto::SecretBytes m(32);
  // Counts up from fill, modulo 256: material(7) holds 7 to 38.
  for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(fill + i);
  return m;
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("vorna-prof");
    root_ = dir_->path();
    setenv("VORNA_CONFIG_ROOT", root_.c_str(), 1);
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);  // never a desktop session's own keyring
    set_active_account(std::nullopt);
  }
  void TearDown() override {
    set_active_account(std::nullopt);
    set_profile_key(std::nullopt);
    unsetenv("VORNA_CONFIG_ROOT");
    unsetenv("VORNA_CREDENTIAL_STORE");
    // Removed last, when the environment no longer points into it.
    dir_.reset();
  }

  // Makes the account active and installs a key for it.
  void sign_in(const std::string& account, uint8_t fill = 7, uint32_t generation = 1) {
    // The account must come first, because set_profile_key discards a key for an account that is
    // not active.
    set_active_account(account);
    set_profile_key(ProfileKeyMaterial{account, material(fill), generation});
    ASSERT_TRUE(held_profile_key().has_value());
  }
  fs::path prof() { return profile_dir().value(); }

  std::optional<testsupport::TempDir> dir_;
  fs::path root_;
};

}  // namespace vorna::core::testing
