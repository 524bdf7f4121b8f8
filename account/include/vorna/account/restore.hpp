#pragma once
// Session restore at start and the adoption of what older installations kept once per
// machine: files and folders at the configuration root move into the first account's folder
// (once per installation, marked by "users/.adopted"), and the per-machine identity seed
// moves to the account's own credential entry (once per process run).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "vorna/account/session_store.hpp"
#include "vorna/base/result.hpp"

namespace vorna::account {

inline constexpr std::string_view kAdoptedMarker = ".adopted";
inline constexpr std::string_view kLegacySeedAccount = "ed25519-seed";

// What the seed half of adoption left in this process run, and the lock that makes creating
// an identity seed one step for the whole process. The process has one; a test may make its
// own.
class SeedContext {
 public:
  enum : uint8_t { kNotTried = 0, kDone = 1, kFailed = 2 };
  static SeedContext& process();

  uint8_t adoption_state() const { return adoption_.load(); }
  void set_adoption_state(uint8_t s) { adoption_.exchange(s); }
  std::mutex& creation_lock() { return creation_; }

 private:
  std::atomic<uint8_t> adoption_{kNotTried};
  std::mutex creation_;
};

// Reads the stored session; none: the active account is cleared; otherwise its account is
// adopted (and so made active) and returned. A read error is returned and changes nothing.
Result<std::optional<SignedInAccount>> load_session(TokenStore& store, SeedContext& seeds = SeedContext::process());
Result<std::optional<SignedInAccount>> load_session();

// Never fails; problems go to standard error as "vorna: adopt: ..." and
// "vorna: seed adoption: ..." lines.
void adopt_legacy_data(std::string_view account_id, SeedContext& seeds = SeedContext::process());

// Deletes the per-machine seed entry; a missing entry counts as done.
void delete_legacy_seed();

}  // namespace vorna::account
