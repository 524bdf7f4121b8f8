#include "vorna/core/userdirs.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "vorna/base/hex.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/known_folders.hpp"

namespace vorna::core {
namespace fs = std::filesystem;

namespace {

bool is_unicode_ws(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
size_t utf8_at(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const uint8_t c = b(0);
  size_t n;
  if (c < 0x80) { cp = c; return 1; }
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
  uint32_t cp;
  while (!s.empty()) {
    size_t n = utf8_at(s, 0, cp);
    if (n == 0 || !is_unicode_ws(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = utf8_at(s, start, cp);
    if (n == 0 || start + n != s.size() || !is_unicode_ws(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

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

AccountContext::State AccountContext::state() const {
  std::shared_lock lk(mu_);
  return state_;
}

bool AccountContext::set(std::optional<std::string_view> account_id) {
  std::optional<std::string> next;
  if (account_id) {
    auto t = trim_unicode_ws(*account_id);
    if (!t.empty()) next = std::string(t);
  }
  std::unique_lock lk(mu_);
  if (next == state_.id) return false;
  state_.id = std::move(next);
  ++state_.serial;
  return true;
}

std::optional<std::string> active_account() { return AccountContext::process().active(); }

void set_active_account(std::optional<std::string_view> account_id) {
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
  auto there = platform::file_info_if_present(to, FollowLinks::No);
  if (!there || *there) return;  // there already, or cannot tell: leave both places alone
  if (!platform::file_info(from, FollowLinks::No)) return;
  auto moved = platform::rename_replacing(from, to);
  if (moved) return;
  if (moved.error().kind == ErrorKind::NotFound && !platform::file_info(from, FollowLinks::No))
    return;  // the source vanished meanwhile
  std::fprintf(stderr, "vorna: adopt: move %s: %s\n", from.c_str(), moved.error().text.c_str());
}

}  // namespace vorna::core
