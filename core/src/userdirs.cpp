/*
 * Tracks the active account of the process and maps it to a folder for its state. Without an
 * account that folder is the config root itself; with one it is a subfolder of users, created on
 * demand. Switching accounts goes through set_active_account, which also drops the held profile
 * key.
 */
#include "vorna/core/userdirs.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "vorna/base/diag.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/known_folders.hpp"

namespace vorna::core {
namespace fs = std::filesystem;

namespace {


}  // namespace

Result<fs::path> config_root_dir() {
  auto root = platform::config_root_location();
  if (!root) return fail(root.error());
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return fail(platform::kind_of_errno(ec.value()), "create config dir: " + ec.message());
  return *root;
}

std::string account_dir_name(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  };
  // An id serves as the folder name only if it is short and made of harmless characters. The ban
  // on a leading dot rules out "." and "..", and an id such as "a/b" is hashed, so it cannot add
  // path levels.
  bool plain = !id.empty() && id.size() <= 64 && id.front() != '.';
  for (char c : id) plain = plain && allowed(c);
  if (plain) return std::string(id);
  uint8_t digest[32];
  unsigned len = 0;
  EVP_Digest(id.data(), id.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(std::span<const uint8_t>(digest, 32));
}

AccountContext& AccountContext::process() {
  static AccountContext c;
  return c;
}

std::optional<std::string> AccountContext::active() const {
  std::shared_lock lk(mu_);
  return state_.id;
}

// Copies id and serial under one lock, so the two belong together.
AccountContext::State AccountContext::state() const {
  std::shared_lock lk(mu_);
  return state_;
}

bool AccountContext::set(std::optional<std::string_view> account_id) {
  std::optional<std::string> next;
  if (account_id) {
    auto t = utf8::trim_space(*account_id);
    // A blank id counts as no account, and " bob " is the same account as "bob".
    if (!t.empty()) next = std::string(t);
  }
  std::unique_lock lk(mu_);
  // Setting the same id again leaves the serial alone, so the serial moves only on a real switch.
  if (next == state_.id) return false;
  state_.id = std::move(next);
  ++state_.serial;
  return true;
}

std::optional<std::string> active_account() { return AccountContext::process().active(); }

void set_active_account(std::optional<std::string_view> account_id) {
  // The key belongs to the previous account, so it is cleared on a switch but kept when the id did
  // not change.
  if (AccountContext::process().set(account_id)) set_profile_key(std::nullopt);
}

Result<fs::path> profile_dir() {
  auto root = VORNA_TRY(config_root_dir());
  auto account = active_account();
  if (!account) return root;
  fs::path dir = root / "users" / account_dir_name(*account);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(platform::kind_of_errno(ec.value()), "create user state dir: " + ec.message());
  return dir;
}

void adopt_legacy_file(const fs::path& from, const fs::path& to) {
  using platform::FollowLinks;
  // Links are not followed, so even a dangling link at the target counts as present and is not
  // replaced.
  auto there = platform::file_info_if_present(to, FollowLinks::No);
  if (!there || *there) return;  // there already, or cannot tell: leave both places alone
  if (!platform::file_info(from, FollowLinks::No)) return;
  auto moved = platform::rename_replacing(from, to);
  if (moved) return;
  if (moved.error().kind == ErrorKind::NotFound && !platform::file_info(from, FollowLinks::No))
    return;  // the source vanished meanwhile
  diag::linef("vorna: adopt: move %s: %s", from.c_str(), moved.error().text.c_str());
}

}  // namespace vorna::core
