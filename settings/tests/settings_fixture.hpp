/*
 * Gives a settings test a temporary directory with a configuration root inside it and points the
 * process there through environment variables. SetUp has to run before the paths are used, and
 * sign_in has to come before prof() when a test wants an account's folder. The account, the key
 * and the environment belong to the whole process, so TearDown clears them before it deletes the
 * directory. The helpers reach files either as stored bytes or through the sealed reader.
 */
#pragma once
// A throw-away configuration root for the settings tests, the process values of a test of its
// own, and small file helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/settings/settings_store.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::settings::testing {

namespace fs = std::filesystem;

inline std::string read_raw(const fs::path& p) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void write_raw(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
inline bool is_sealed_file(const fs::path& p) { return read_raw(p).rfind("VRP1", 0) == 0; }

inline crypto::SecretBytes material(uint8_t fill) {
  crypto::SecretBytes m(32);
  // Different fills give different keys: 7 gives the bytes 7 to 38, and 99 gives 99 to 130.
  for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(fill + i);
  return m;
}

// The plain content of a profile file through the sealed reader (the test fails otherwise).
inline std::string open_profile_file(const fs::path& p) {
  auto r = core::read_profile_file(p);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().text());
  // Covers both a failed read and a successful one that found no content.
  if (!r || !*r) return "<none>";
  return text_of(**r);
}

class SettingsTest : public ::testing::Test {
 public:
  // A test may call TearDown and SetUp itself to start afresh. places_.program_dir and ps_ are not
  // reset here and keep their values.
  void SetUp() override {
    dir_.emplace("vorna-settings");
    root_ = dir_->path() / "config";
    fs::create_directories(root_);
    setenv("VORNA_CONFIG_ROOT", root_.c_str(), 1);
    setenv("VORNA_CREDENTIAL_STORE", "file", 1);
    core::set_active_account(std::nullopt);
    core::set_profile_key(std::nullopt);
    places_.machine_dir = dir_->path() / "etc-vorna";
    places_.env = [](const char*) { return std::optional<std::string>(); };
    // Files made by the test belong to this user, so they pass the owner check without root.
    places_.trusted_owner = ::geteuid();
    builtins_.signal = "wss://signal.test/ws";
    builtins_.download_dir = "/home/u/Downloads";
    builtins_.speedtest_server = "https://speed.test";
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    core::set_profile_key(std::nullopt);
    unsetenv("VORNA_CONFIG_ROOT");
    unsetenv("VORNA_CREDENTIAL_STORE");
    dir_.reset();
  }

  void sign_in(const std::string& account, uint8_t fill = 7, uint32_t generation = 1) {
    core::set_active_account(account);
    core::set_profile_key(core::ProfileKeyMaterial{account, material(fill), generation});
    ASSERT_TRUE(core::held_profile_key().has_value());
  }
  fs::path prof() { return core::profile_dir().value(); }

  std::optional<testsupport::TempDir> dir_;
  fs::path root_;
  transport::CipherChoiceContext cipher_;
  core::PqModeContext pq_mode_;
  // Members are built in the order of declaration: pq_mode_ has to precede policy_, and cipher_
  // and policy_ have to precede ps_.
  session::SecurityPolicy policy_{core::pq::kNotSet, pq_mode_};
  ProcessSettings ps_{cipher_, policy_, [](const char*) { return std::optional<std::string>(); }};
  DefaultsPlaces places_;
  SettingsBuiltins builtins_;
};

}  // namespace vorna::settings::testing
