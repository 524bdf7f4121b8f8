/*
 * Test support for the diagnostics code: a fixture that gives each test its own configuration root
 * and resets process-wide state around it, and a connection stub that returns fixed statistics.
 * Tests sign in or lock the profile through the fixture to reach the paths that depend on a held
 * key.
 */
#pragma once
// A throw-away configuration root with an account signed in (its profile key held), and a
// connection that reports given link statistics.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/diag/pseudonym.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::diag::testing {

namespace fs = std::filesystem;

inline crypto::SecretBytes key_material(uint8_t fill) {
  // Bytes count up from the fill and wrap at 256: 7 gives 7 to 38, and 250 runs to 255 and goes on
  // from 0. Different fills give different keys.
  crypto::SecretBytes m(32);
  for (size_t i = 0; i < 32; ++i) m[i] = static_cast<uint8_t>(fill + i);
  return m;
}

class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("vorna-diag");
    setenv("VORNA_CONFIG_ROOT", dir_->path().c_str(), 1);
    // The account, ledger buffer and cached salt belong to the process and outlive a single test,
    // so leftovers are cleared here.
    core::set_active_account(std::nullopt);
    LedgerBuffer::process().set_enabled(true);
    LedgerBuffer::process().clear();
    forget_salt();
  }
  void TearDown() override {
    core::set_active_account(std::nullopt);
    core::set_profile_key(std::nullopt);
    forget_salt();
    unsetenv("VORNA_CONFIG_ROOT");
    dir_.reset();
  }

  // Makes the account active and holds its profile key.
  void sign_in(const std::string& account, uint8_t fill = 7) {
    core::set_active_account(account);
    core::set_profile_key(core::ProfileKeyMaterial{account, key_material(fill), 1});
    // A failed assertion returns from this helper only; the calling test goes on unless it checks
    // for the failure.
    ASSERT_TRUE(core::held_profile_key().has_value());
  }
  // The account stays active, its key is no longer held.
  void lock_profile() { core::set_profile_key(std::nullopt); }

  // Valid only between SetUp and TearDown, while the directory exists.
  fs::path root() const { return dir_->path(); }
  // Spells the path out without creating it, so a test can check whether the folder is there.
  fs::path diag_dir_of(const std::string& account) const {
    return root() / "users" / core::account_dir_name(account) / "diagnostics";
  }

  std::optional<testsupport::TempDir> dir_;
};

// A connection whose lane count and per-link statistics are given.
class StatsConn final : public transport::PeerConn {
 public:
  // The two values are independent, so a test may give more lanes than statistics.
  StatsConn(size_t lanes, std::vector<transport::LinkStat> stats) : lanes_(lanes), stats_(std::move(stats)) {}
  // Opening or accepting a stream fails at once, so the stub suits only code that reads
  // statistics.
  rt::Task<Result<transport::BiStream>> open_bi() override { co_return fail("unused"); }
  rt::Task<Result<transport::BiStream>> accept_bi() override { co_return fail("unused"); }
  rt::Task<Result<std::unique_ptr<transport::PeerSend>>> open_uni() override { co_return fail("unused"); }
  rt::Task<Result<std::unique_ptr<transport::PeerRecv>>> accept_uni() override { co_return fail("unused"); }
  rt::Task<void> closed() override { co_return; }
  void close(uint32_t, std::string_view) override {}
  std::optional<std::string> peer_fingerprint() const override { return std::nullopt; }
  Result<std::array<uint8_t, transport::kSasKeyingMaterialSize>> sas_keying_material() const override {
    return fail("unused");
  }
  std::optional<uint16_t> kx_group() const override { return std::nullopt; }
  std::vector<transport::LinkStat> link_stats() const override { return stats_; }
  size_t lane_count() const override { return lanes_; }

 private:
  size_t lanes_;
  std::vector<transport::LinkStat> stats_;
};

}  // namespace vorna::diag::testing
