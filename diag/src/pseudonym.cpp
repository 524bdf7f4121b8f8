/*
 * Derives a short pseudonym for the local network from the machine's addresses and a secret salt.
 * The message built from the address list is keyed with the salt, so the result stays the same
 * while both do. The salt lives in a cache guarded by a mutex and, when the account's diagnostics
 * folder can be used, in a sealed file there; it is replaced once it has expired. Temporary copies
 * of salt bytes are wiped after use at several steps.
 */
#include "vorna/diag/pseudonym.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/diag/ledger.hpp"

namespace vorna::diag {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- folder

std::optional<fs::path> diagnostics_dir() {
  {
    // Only the presence of a key matters here, so the bytes in this local are wiped at once.
    auto key = core::held_profile_key();
    if (!key) return std::nullopt;
    crypto::secure_wipe(key->key.data(), key->key.size());
  }
  if (!core::active_account()) return std::nullopt;
  auto profile = core::profile_dir();
  if (!profile) return std::nullopt;
  fs::path dir = *profile / kDiagnosticsFolder;
  std::error_code ec;
  // Reached only with a key held and an account active, so a locked profile does not get a folder.
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// The lookup that creates nothing and needs no profile key, only an active account.
std::optional<fs::path> diagnostics_dir_if_present() {
  auto account = core::active_account();
  if (!account) return std::nullopt;
  auto root = core::config_root_dir();
  if (!root) return std::nullopt;
  fs::path dir = *root / "users" / core::account_dir_name(*account) / kDiagnosticsFolder;
  std::error_code ec;
  // Using symlink_status means a symbolic link in place of the folder is not followed and counts
  // as absent.
  if (!fs::is_directory(fs::symlink_status(dir, ec)) || ec) return std::nullopt;
  return dir;
}

// ---------------------------------------------------------------- addresses


// ---------------------------------------------------------------- salt record

std::string write_salt_text(const SaltRecord& s) {
  core::json::Writer w;
  w.begin_object().key("salt").string(s.salt).key("since").u64(s.since).end_object();
  return w.take();
}

Result<SaltRecord> parse_salt_text(std::string_view text) {
  return core::json::read_document(text, [](core::json::Reader& r) -> Result<SaltRecord> {
    static constexpr std::string_view keys[] = {"salt", "since"};
    SaltRecord s;
    auto ok = r.read_fields(keys, 0b11, [&](size_t i) -> Result<void> {
      if (i == 0) {
        auto v = r.read_string();
        if (!v) return tl::unexpected(std::move(v).error());
        s.salt = std::move(*v);
      } else {
        auto v = r.read_u64();
        if (!v) return tl::unexpected(std::move(v).error());
        s.since = *v;
      }
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return s;
  });
}

bool salt_valid(const SaltRecord& s, uint64_t now) {
  // A start time in the future is refused before the unsigned subtraction. An age equal to the
  // lifetime is still valid.
  if (s.since > now || now - s.since > kSaltLifetimeSecs) return false;
  auto bytes = base64_decode(s.salt);
  // Requiring text that decodes to exactly 32 bytes is what lets salt_for dereference the decoded
  // value without a check.
  const bool ok = bytes && bytes->size() == 32;
  if (bytes) crypto::secure_wipe(bytes->data(), bytes->size());
  return ok;
}

// ---------------------------------------------------------------- pseudonym

std::string pseudonym_message(const std::vector<LocalAddr>& entries) {
  std::vector<std::string> texts;
  std::string primary;
  bool have_primary = false;
  for (const auto& e : entries) {
    if (!e.usable) continue;
    texts.push_back(e.addr.to_string());
    if (!have_primary && !e.is_virtual) {
      primary = e.name;
      have_primary = true;
    }
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string m;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) m += '\n';
    m += texts[i];
  }
  m += '\n';
  m += primary;
  return m;
}

std::string pseudonym_of(std::span<const uint8_t> salt, std::string_view message) {
  uint8_t tag[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), salt.data(), int(salt.size()), reinterpret_cast<const uint8_t*>(message.data()), message.size(),
       tag, &len);
  // The first 8 bytes of the 32-byte HMAC-SHA256 tag are kept, giving 16 hex digits.
  std::string out = to_hex(std::span<const uint8_t>(tag, 8));
  crypto::secure_wipe(tag, sizeof tag);
  return out;
}

PseudonymContext::PseudonymContext(LocalAddrSource addrs, std::function<uint64_t()> now)
    : addrs_(addrs ? std::move(addrs) : LocalAddrSource([] { return nat::ranked_local_addrs(); })),
      now_(now ? std::move(now) : unix_seconds_now) {}

PseudonymContext& PseudonymContext::process() {
  static PseudonymContext c;
  return c;
}

// Drops only the cached salt; a salt file stays on disk and can be picked up by the next call.
void PseudonymContext::forget_salt() {
  std::lock_guard lk(m_);
  cache_.reset();
}

namespace {

// An unreadable, malformed or expired file gives the same answer as none, and salt_for reacts by
// writing a new salt.
std::optional<SaltRecord> read_salt_file(const fs::path& dir, uint64_t now) {
  auto bytes = core::read_profile_file(dir / kSaltFileName);
  if (!bytes || !*bytes) return std::nullopt;
  auto rec = parse_salt_text(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  crypto::secure_wipe((*bytes)->data(), (*bytes)->size());
  if (!rec || !salt_valid(*rec, now)) return std::nullopt;
  return *rec;
}

bool write_salt_file(const fs::path& dir, const SaltRecord& s) {
  std::string text = write_salt_text(s);
  const bool ok = core::seal_file(dir / kSaltFileName, text).has_value();
  crypto::secure_wipe(text.data(), text.size());
  return ok;
}

}  // namespace

// The lock is held throughout, including file access, so two threads cannot each create a salt.
std::vector<uint8_t> PseudonymContext::salt_for(uint64_t now) {
  std::lock_guard lk(m_);
  const auto account = core::active_account();
  const auto dir = diagnostics_dir();
  if (cache_ && cache_->account == account && salt_valid(cache_->salt, now)) {
    // The cached salt was made while it could not be stored. Now that there is a folder, a valid
    // salt in the file takes precedence; otherwise the cached one is written. If that fails, the
    // flag stays false and the next call tries again.
    if (!cache_->written && dir) {
      if (auto file = read_salt_file(*dir, now))
        cache_->salt = *file;
      else if (!write_salt_file(*dir, cache_->salt))
        return *base64_decode(cache_->salt.salt);
      cache_->written = true;
    }
  } else {
    // Reached when nothing is cached, the account has changed or the salt has expired.
    std::optional<SaltRecord> file = dir ? read_salt_file(*dir, now) : std::nullopt;
    if (file) {
      cache_ = Cached{account, *file, true};
    } else {
      std::vector<uint8_t> raw(32);
      crypto::random_bytes(raw);
      SaltRecord fresh{base64_encode(raw), now};
      crypto::secure_wipe(raw.data(), raw.size());
      const bool written = dir && write_salt_file(*dir, fresh);
      cache_ = Cached{account, std::move(fresh), written};
    }
  }
  return *base64_decode(cache_->salt.salt);
}

std::string PseudonymContext::network_pseudonym() {
  const std::string message = pseudonym_message(addrs_());
  std::vector<uint8_t> salt = salt_for(now_());
  std::string out = pseudonym_of(salt, message);
  crypto::secure_wipe(salt.data(), salt.size());
  return out;
}

std::string network_pseudonym() { return PseudonymContext::process().network_pseudonym(); }
void forget_salt() { PseudonymContext::process().forget_salt(); }

}  // namespace vorna::diag
