/*
 * Encrypts and decrypts the files of the active account's profile folder. ProfileKeyContext
 * derives a profile key from the device salt and the supplied material, and each file gets its own
 * key from that one and its relative path. Reads pass through read_profile_file; writes take a
 * ProfileWriteLock, go through seal_locked and end in an atomic rename. The seal marker records
 * that the profile is encrypted, after which missing keys block reads and writes inside the folder
 * instead of letting plain text through.
 */
#include "vorna/core/profilecrypt.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::core {
namespace fs = std::filesystem;
using crypto::SecretBytes;

namespace {

// ---- HKDF-SHA-256 ----

SecretBytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                        std::span<const uint8_t> info, size_t out_len) {
  // An empty result means failure, so callers compare the key length before using it.
  SecretBytes out(out_len);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  OSSL_PARAM params[5];
  OSSL_PARAM* p = params;
  // A mutable array, since the OpenSSL parameter constructor takes a non-const char pointer; the
  // length 0 passed with it means the string is measured by its terminator.
  char digest[] = "SHA256";
  *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())  // no salt: the standard's all-zero salt
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  *p = OSSL_PARAM_construct_end();
  // A failed fetch leaves ctx null as well, so this one test covers both steps, and the two free
  // calls accept null.
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) return {};
  return out;
}

// ---- device salt ----

std::optional<SecretBytes> salt_of(std::vector<uint8_t>& bytes, bool report) {
  // The salt moves into wiping storage and the plain vector is cleared at once, whether or not the
  // length turns out right.
  SecretBytes s(bytes);
  crypto::secure_wipe(bytes.data(), bytes.size());
  if (s.size() == 32) return s;
  if (report) diag::linef("vorna: device_salt is corrupt (%zu bytes)", s.size());
  return std::nullopt;
}

// The 32-byte salt in the root, created once with create-new semantics: the bytes are
// written and flushed under a temporary name and linked into place, so a racing process
// either wins or reads the complete salt of the winner.
std::optional<SecretBytes> device_salt(const fs::path& root) {
  const fs::path path = root / kDeviceSaltName;
  auto read = platform::read_whole_file(path);
  if (!read) {
    diag::linef("vorna: device_salt unreadable (%s) — profile stays locked", read.error().text.c_str());
    return std::nullopt;
  }
  // An existing salt of the wrong length is reported but not replaced: a new salt would change the
  // profile key and leave files sealed under the old one unreadable.
  if (*read) return salt_of(**read, true);

  auto temp = platform::File::create_unique(root / "device_salt.");
  if (!temp) {
    diag::linef("vorna: cannot create device_salt: %s", temp.error().text.c_str());
    return std::nullopt;
  }
  const fs::path tmpl = temp->path;
  // Drops the open handle, because the bytes are written by name just below.
  temp->file = {};
  SecretBytes fresh(32);
  crypto::random_bytes(fresh.span());
  auto written = platform::write_file_synced(tmpl, fresh, 0600);
  // This starts out as success and stays so when the write fails, which is why written has to be
  // tested before linked.
  Result<void> linked;
  if (written) linked = platform::hard_link(tmpl, path);
  (void)platform::remove_file(tmpl);
  if (!written) return std::nullopt;  // write or flush failed: the file is gone again
  if (!linked && linked.error().kind == ErrorKind::AlreadyExists) {  // another process won the race
    auto again = platform::read_whole_file(path);
    if (!again || !*again) return std::nullopt;
    // The winner's salt is used in place of ours, so both processes derive the same key.
    return salt_of(**again, false);
  }
  if (!linked) {
    diag::linef("vorna: cannot create device_salt: %s", linked.error().text.c_str());
    return std::nullopt;
  }
  (void)platform::sync_dir(root);
  return fresh;
}

// ---- profile folder of the active account ----

// The active account's profile folder; none with no account or no folder.
std::optional<fs::path> active_profile_folder() {
  if (!active_account()) return std::nullopt;
  auto dir = profile_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

std::string path_text(const fs::path& p) { return p.string(); }

// Opens sealed bytes with the held key. A missing key, a short file, a path outside the folder and
// a failed authentication all come back as locked, so the caller cannot tell a wrong key from
// damaged content.
ProfileResult<std::vector<uint8_t>> unseal(std::span<const uint8_t> content,
                                           const std::optional<fs::path>& folder, const fs::path& path) {
  auto key = held_profile_key();
  if (!key) return tl::unexpected(ProfileError::locked());
  // Must come before the size subtraction below, which would wrap around on content shorter than
  // the header, nonce and tag.
  if (content.size() < kSealedMinSize) return tl::unexpected(ProfileError::locked());
  auto rel = folder ? normalized_relative_path(*folder, path) : std::nullopt;
  if (!rel) return tl::unexpected(ProfileError::locked());
  // The path is part of the key, so a sealed file that is renamed or moved within the profile no
  // longer opens.
  SecretBytes file_key = derive_file_key(key->key, *rel);
  if (file_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return tl::unexpected(ProfileError::locked());
  const size_t body = kSealedHeaderSize + kSealedNonceSize;
  std::vector<uint8_t> plain(content.size() - body - kSealedTagSize);
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, content.data() + body,
                                                 content.size() - body, content.data(), kSealedHeaderSize,
                                                 content.data() + kSealedHeaderSize, file_key.data()) != 0)
    return tl::unexpected(ProfileError::locked());
  return plain;
}

// Written under a new temporary name beside the target and flushed; then, unless `expected`
// says otherwise, renamed into place and the folder flushed. False when the target no longer
// held `expected`. The temporary file never outlives a failure.
ProfileResult<bool> write_durably(const fs::path& path, std::string_view temp_suffix, std::span<const uint8_t> bytes,
                                  std::string_view rename_prefix,
                                  const std::optional<std::vector<uint8_t>>* expected = nullptr) {
  // The temporary file sits next to its target because a rename is atomic only within one file
  // system.
  auto temp = platform::File::create_unique(path.string() + ".", temp_suffix);
  if (!temp)
    return tl::unexpected(ProfileError::io("write " + path_text(path) + ".XXXXXX" + std::string(temp_suffix) + ": " +
                                           temp.error().text));
  const fs::path tmp = temp->path;
  // The lambda gathers write, sync and close into one result, so a failure in any of them reaches
  // the single cleanup below.
  auto written = [&]() -> Result<void> {
    VORNA_TRY(temp->file.write(bytes));
    VORNA_TRY(temp->file.sync());
    return temp->file.close();
  }();
  if (!written) {
    (void)platform::remove_file(tmp);
    return tl::unexpected(ProfileError::io("write " + path_text(tmp) + ": " + written.error().text));
  }
  // A null pointer means no check, while a pointer to an empty optional means the target must not
  // exist yet. The comparison uses the bytes as stored on disk, so for a sealed file the caller
  // has to pass its sealed form.
  if (expected) {
    auto now = platform::read_whole_file(path);
    if (!now || *now != *expected) {
      (void)platform::remove_file(tmp);
      if (!now) return tl::unexpected(ProfileError::io("read " + path_text(path) + ": " + now.error().text));
      return false;
    }
  }
  // A failed folder flush after the rename (kind Interrupted) leaves the new file in place.
  if (auto r = platform::rename_synced(tmp, path); !r && r.error().kind != ErrorKind::Interrupted) {
    (void)platform::remove_file(tmp);
    return tl::unexpected(ProfileError::io(std::string(rename_prefix) + r.error().text));
  }
  return true;
}

// 64-bit FNV-1a.
uint64_t fnv1a(std::string_view s) {
  // Processes sharing the lock file must compute the same slot for the same path, which std::hash
  // does not promise.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Declared early for the public seal functions; the definition follows them.
ProfileResult<bool> seal_locked(const fs::path& path, std::span<const uint8_t> content,
                                const std::optional<std::vector<uint8_t>>* expected);

}  // namespace

// ---- key slot ----

ProfileKeyContext::ProfileKeyContext(AccountContext& accounts) : accounts_(accounts) {}

ProfileKeyContext& ProfileKeyContext::process() {
  static ProfileKeyContext c(AccountContext::process());
  return c;
}

void ProfileKeyContext::store_slot(AccountContext::State account, SecretBytes key, uint32_t generation) {
  std::unique_lock lk(mu_);
  // The old key is wiped before the new one moves in, and all three fields change under the
  // exclusive lock, so a reader cannot pair a key with another account or generation.
  key_.wipe();
  account_ = std::move(account);
  key_ = std::move(key);
  generation_ = generation;
}
void ProfileKeyContext::clear_slot() { store_slot({}, {}, 0); }

std::optional<ProfileKey> ProfileKeyContext::held() const {
  std::shared_lock lk(mu_);
  if (!account_.id || key_.empty()) return std::nullopt;
  auto active = accounts_.state();  // key slot, then active account: the one lock order
  // The key is handed out only while the account it was stored for is still the active one, so a
  // switch of account disables it even before the slot is cleared.
  if (active.serial != account_.serial || active.id != account_.id) return std::nullopt;
  return ProfileKey{key_, generation_};
}

// Replaces the held key. Passing no record, or failing at any step, empties the slot, so an older
// key does not survive an unsuccessful change.
void ProfileKeyContext::set(const std::optional<ProfileKeyMaterial>& record) {
  if (!record) {
    clear_slot();
    return;
  }
  // This snapshot is stored with the key. If the account changes while the salt is read and the
  // key derived, held() sees the mismatch and returns nothing.
  auto seen = accounts_.state();
  const auto& active = seen.id;
  if (!active || *active != record->account) {
    diag::line("vorna: profile key for a no-longer-active account — discarded");
    clear_slot();
    return;
  }
  auto root = config_root_dir();
  if (!root) {
    clear_slot();
    return;
  }
  auto salt = device_salt(*root);
  if (!salt) {
    clear_slot();
    return;
  }
  SecretBytes key = derive_profile_key(*salt, record->material);
  if (key.size() != 32) {
    clear_slot();
    return;
  }
  store_slot(std::move(seen), std::move(key), record->generation);
}

std::optional<ProfileKey> held_profile_key() { return ProfileKeyContext::process().held(); }

void set_profile_key(const std::optional<ProfileKeyMaterial>& record) { ProfileKeyContext::process().set(record); }

crypto::SecretBytes derive_profile_key(std::span<const uint8_t> device_salt, std::span<const uint8_t> material) {
  return hkdf_sha256(device_salt, material, bytes_of(labels::kProfileKey), 32);
}

// The relative path must be in the form normalized_relative_path gives, since a difference in case
// or separator yields a different key.
crypto::SecretBytes derive_file_key(std::span<const uint8_t> profile_key, std::string_view relative_path) {
  std::string info(labels::kFileKeyPrefix);
  info += relative_path;
  return hkdf_sha256({}, profile_key, bytes_of(info), 32);
}

// The length test keeps memcmp from reading past the end of a short or empty file.
bool is_sealed_content(std::span<const uint8_t> content) {
  return content.size() >= kSealedMagic.size() &&
         std::memcmp(content.data(), kSealedMagic.data(), kSealedMagic.size()) == 0;
}

// Compares whole components rather than text, so folder /p/acc does not match /p/acc2/x. With that
// folder, /p/acc/Sub/A.json gives sub/a.json; the folder itself gives nothing.
std::optional<std::string> normalized_relative_path(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin(), fe = folder.end();
  // A trailing separator gives an empty last component; it is not part of the folder.
  std::vector<fs::path> want;
  for (; f != fe; ++f)
    if (!f->empty()) want.push_back(*f);
  auto it = file.begin(), end = file.end();
  for (const auto& part : want) {
    if (it == end || *it != part) return std::nullopt;
    ++it;
  }
  std::string rest;
  for (; it != end; ++it) {
    if (it->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += it->string();
  }
  if (rest.empty()) return std::nullopt;
  // Separators and ASCII case are folded so that different spellings of one path lead to the same
  // file key. Changing this folding would make existing sealed files unreadable.
  for (char& c : rest) c = c == '\\' ? '/' : ascii_lower(c);
  return rest;
}

// ---- reading and writing ----

ProfileMigration::ProfileMigration() { ProfileKeyContext::process().begin_migration(); }
// The guard must live as long as plain files are still being read from a profile that already has
// its marker; outside that span read_profile_file refuses them.
ProfileMigration::~ProfileMigration() { ProfileKeyContext::process().end_migration(); }

ProfileResult<std::optional<std::vector<uint8_t>>> read_profile_file(const fs::path& path) {
  auto read = platform::read_whole_file(path);
  if (!read) return tl::unexpected(ProfileError::io("read " + path_text(path) + ": " + read.error().text));
  // A missing file is a success with an empty optional, not an error.
  if (!*read) return std::optional<std::vector<uint8_t>>();
  auto folder = active_profile_folder();
  // Files outside the active profile are returned as stored, even if they begin with the sealed
  // magic.
  if (!folder || !normalized_relative_path(*folder, path)) return std::move(*read);
  if (is_sealed_content(**read)) {
    auto plain = unseal(**read, folder, path);
    if (!plain) return tl::unexpected(plain.error());
    return std::optional<std::vector<uint8_t>>(std::move(*plain));
  }
  const bool sealed_profile = profile_is_sealed();
  // Plain content without a key is acceptable only while the profile has no marker; with one, the
  // caller is told that the profile is locked.
  if (!held_profile_key()) {
    if (sealed_profile) return tl::unexpected(ProfileError::locked());
    return std::move(*read);
  }
  // A plain file where every file is sealed was put there from outside this program.
  if (sealed_profile && !ProfileKeyContext::process().migrating())
    return tl::unexpected(ProfileError::io("unsealed file in a sealed profile: " + path_text(path)));
  return std::move(*read);
}

ProfileResult<ProfileWriteLock> ProfileWriteLock::take(const fs::path& file) {
  auto root = config_root_dir();
  if (!root) return tl::unexpected(ProfileError::io("write lock: " + root.error().text));
  std::error_code ec;
  // Resolving links and relative parts makes different spellings of one file land on the same lock
  // slot. If that fails, a purely textual normalization stands in.
  fs::path resolved = fs::weakly_canonical(fs::absolute(file, ec), ec);
  if (ec) resolved = fs::absolute(file, ec).lexically_normal();
  // The mask keeps the offset within the range the byte lock accepts. Two paths may share a slot,
  // in which case their writers merely contend for one lock.
  const uint64_t slot = fnv1a(resolved.string()) & platform::ByteLock::kMaxOffset;
  auto lock = platform::ByteLock::take(*root / kWriteLockName, slot);
  if (!lock)
    return tl::unexpected(
        ProfileError::io("write lock " + path_text(*root / kWriteLockName) + ": " + lock.error().text));
  return ProfileWriteLock(std::move(*lock), file);
}

ProfileResult<> seal_file(const fs::path& path, std::string_view content) {
  return seal_file(path, bytes_of(content));
}

// Takes the lock for this single write. A caller that already holds it uses the overload below, so
// the same slot is not requested twice.
ProfileResult<> seal_file(const fs::path& path, std::span<const uint8_t> content) {
  auto held = ProfileWriteLock::take(path);
  if (!held) return tl::unexpected(held.error());
  return seal_file(*held, content);
}

ProfileResult<> seal_file(const ProfileWriteLock& held, std::span<const uint8_t> content) {
  auto r = seal_locked(held.path(), content, nullptr);
  if (!r) return tl::unexpected(r.error());
  return {};
}

// Returns false, leaving the target alone, when its stored bytes differ from expected. The lock
// should be held from the read that produced expected, so that other writers using it cannot slip
// in between.
ProfileResult<bool> seal_file_if_unchanged(const ProfileWriteLock& held, std::span<const uint8_t> content,
                                           const std::optional<std::vector<uint8_t>>& expected) {
  return seal_locked(held.path(), content, &expected);
}

namespace {

ProfileResult<bool> seal_locked(const fs::path& path, std::span<const uint8_t> content,
                                const std::optional<std::vector<uint8_t>>* expected) {
  auto folder = active_profile_folder();
  // Never replace a sealed file that the held key cannot open.
  if (auto old = platform::read_whole_file(path); old && *old && is_sealed_content(**old)) {
    // Opened only to prove that the held key fits; the plain text is wiped straight away. A sealed
    // file outside the profile folder cannot be opened, so it is not replaced either.
    auto opened = unseal(**old, folder, path);
    if (!opened) return tl::unexpected(ProfileError::locked());
    crypto::secure_wipe(opened->data(), opened->size());
  }

  // Declared at this level because bytes may view it until write_durably returns.
  std::vector<uint8_t> out;
  std::span<const uint8_t> bytes = content;
  auto rel = folder ? normalized_relative_path(*folder, path) : std::nullopt;
  if (rel) {
    if (auto key = held_profile_key()) {
      // The marker goes down before the first sealed file, so no sealed file appears in a profile
      // where a write without a key would still store plain text.
      if (!profile_is_sealed()) {
        if (auto m = write_seal_marker(key->generation, std::nullopt); !m) return tl::unexpected(m.error());
      }
      SecretBytes file_key = derive_file_key(key->key, *rel);
      if (file_key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES)
        return tl::unexpected(ProfileError::locked());
      // Checked beforehand because libsodium aborts the process on an oversized message instead of
      // returning an error.
      if (content.size() >= crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
        return tl::unexpected(ProfileError::io("encrypt failed"));
      out.resize(kSealedMinSize + content.size());
      // The layout is magic, little-endian generation, nonce, then ciphertext with its tag. Magic
      // and generation are passed as associated data, so altering either makes decryption fail.
      std::memcpy(out.data(), kSealedMagic.data(), 4);
      store_le32(out.data() + 4, key->generation);
      uint8_t* nonce = out.data() + kSealedHeaderSize;
      // A fresh nonce per write is essential: rewriting a file reuses its file key, and repeating
      // a nonce under one key would break the encryption.
      crypto::random_bytes(std::span<uint8_t>(nonce, kSealedNonceSize));
      unsigned long long clen = 0;
      if (crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kSealedNonceSize, &clen, content.data(), content.size(),
                                                     out.data(), kSealedHeaderSize, nullptr, nonce,
                                                     file_key.data()) != 0)
        return tl::unexpected(ProfileError::io("encrypt failed"));
      // With no key and no marker, or for a path outside the profile, bytes keeps pointing at the
      // plain content.
      bytes = out;
    } else if (profile_is_sealed()) {
      return tl::unexpected(ProfileError::locked());
    }
  }
  return write_durably(path, kTempSuffix, bytes, "rename " + path_text(path) + ": ", expected);
}

}  // namespace

// ---- seal marker ----

std::optional<fs::path> seal_marker_path() {
  auto dir = profile_dir();
  if (!dir) return std::nullopt;
  return *dir / kSealMarkerName;
}

bool profile_is_sealed() {
  auto p = seal_marker_path();
  if (!p) return false;
  std::error_code ec;
  // Presence alone decides and the contents are not read, so a damaged marker still counts. The
  // link itself is examined, hence a dangling symlink counts too.
  return fs::symlink_status(*p, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> read_seal_marker_signal() {
  auto p = seal_marker_path();
  if (!p) return std::nullopt;
  auto bytes = platform::read_whole_file(*p);
  if (!bytes || !*bytes) return std::nullopt;
  // Parsing runs with exceptions off, so malformed JSON yields a discarded value and the signal is
  // treated as absent.
  auto doc = nlohmann::json::parse((*bytes)->begin(), (*bytes)->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("signal");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  auto trimmed = utf8::trim_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // The trimmed view points into doc, so it has to be copied before doc goes away.
  return std::string(trimmed);
}

ProfileResult<> write_seal_marker(uint32_t generation, std::optional<std::string_view> signal_url) {
  auto path = seal_marker_path();
  if (!path) return tl::unexpected(ProfileError::io("no profile dir"));
  // Without a new address the stored one is carried over, so updating the generation does not lose
  // it. With neither, an empty string is written, which the reader reports as none.
  std::string url = signal_url ? std::string(*signal_url) : read_seal_marker_signal().value_or("");
  std::string text;
  try {
    nlohmann::json doc = {{"gen", generation}, {"signal", url}, {"v", 1}};
    // dump() throws on a string that is not valid UTF-8; the handler turns that into an ordinary
    // error before the marker is touched.
    text = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(ProfileError::io(std::string("seal: ") + e.what()));
  }
  auto w = write_durably(*path, ".tmp", bytes_of(text), "seal marker: ");
  if (!w) return tl::unexpected(w.error());
  return {};
}

}  // namespace vorna::core
