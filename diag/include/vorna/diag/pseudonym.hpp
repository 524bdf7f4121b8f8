#pragma once
// The diagnostics folder of the active account and the network pseudonym every ledger row
// carries instead of an address: the first 8 bytes of HMAC-SHA-256, keyed with a random salt of
// the account (the sealed file "salt.vrp" in the diagnostics folder, renewed every 30 days), over
// the device's usable addresses and the name of its primary interface.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "vorna/base/result.hpp"
#include "vorna/nat/local_addrs.hpp"

namespace vorna::diag {

inline constexpr std::string_view kSaltFileName = "salt.vrp";
inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";
inline constexpr uint64_t kSaltLifetimeSecs = 2'592'000;  // 30 days

// The diagnostics folder of the active account, created with its parents; only while a
// profile key is held for that account. None otherwise, or when it cannot be created.
std::optional<std::filesystem::path> diagnostics_dir();
// The same folder without the key test and without creating anything: only when it exists.
std::optional<std::filesystem::path> diagnostics_dir_if_present();

// The local interface addresses in ranked order (nat's list: usable physical, usable virtual,
// then the unusable ones); only the first usable non-virtual one's name counts, as the primary
// interface.
using LocalAddr = nat::RankedAddr;
using LocalAddrSource = std::function<std::vector<LocalAddr>()>;

// The salt file's record: "salt" 32 bytes in standard base64, "since" Unix seconds.
struct SaltRecord {
  std::string salt;
  uint64_t since = 0;
  bool operator==(const SaltRecord&) const = default;
};
// {"salt":"…","since":N}, compact.
std::string write_salt_text(const SaltRecord& s);
// Keys in any order, unknown keys skipped; a missing or repeated key, a wrong type or text after
// the object refuses it.
Result<SaltRecord> parse_salt_text(std::string_view text);
// since not after now, at most 30 days before it, and 32 bytes of base64.
bool salt_valid(const SaltRecord& s, uint64_t now);

// The message the pseudonym is made of: the usable addresses' texts sorted and without repeats,
// each followed by a line feed, then the primary interface's name.
std::string pseudonym_message(const std::vector<LocalAddr>& entries);
// The first 8 bytes of HMAC-SHA-256(salt, message) as 16 lowercase hexadecimal digits.
std::string pseudonym_of(std::span<const uint8_t> salt, std::string_view message);

// The salt cache and the sources the pseudonym reads. The process has one (behind the free
// functions); a test may make its own with its own addresses and clock.
class PseudonymContext {
 public:
  explicit PseudonymContext(LocalAddrSource addrs = {}, std::function<uint64_t()> now = {});
  static PseudonymContext& process();

  // addrs: none reads nat::ranked_local_addrs() at every call.
  // The pseudonym for the network as it is now; never fails. The salt is the active account's:
  // the cached one while it is valid and belongs to that account, else the account's salt file,
  // else a new one (written to the file when the folder is available). A salt made while the
  // folder was unavailable is written once the folder is there and holds no valid salt.
  std::string network_pseudonym();
  // Forgets the cached salt.
  void forget_salt();

 private:
  struct Cached {
    std::optional<std::string> account;
    SaltRecord salt;
    bool written = false;  // known to be the account's salt file
  };
  std::vector<uint8_t> salt_for(uint64_t now);

  LocalAddrSource addrs_;
  std::function<uint64_t()> now_;
  std::mutex m_;  // held from the cache test to its update, file read and write included
  std::optional<Cached> cache_;
};

std::string network_pseudonym();
void forget_salt();

}  // namespace vorna::diag
