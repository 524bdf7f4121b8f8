#include "vorna/platform/credential_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/secret_service_store.hpp"

namespace vorna::platform {
namespace fs = std::filesystem;

namespace {

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

constexpr std::string_view kMagic = "VCS1";
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}
void wipe(std::vector<uint8_t>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size());
}
void wipe(Entries& e) {
  for (auto& [k, v] : e) wipe(v);
  e.clear();
}

// Wipes a buffer of secrets when the scope ends.
template <class T>
struct Wiped {
  T value{};
  ~Wiped() { wipe(value); }
};

struct Key {
  std::array<uint8_t, kKeySize> b{};
  ~Key() { sodium_memzero(b.data(), b.size()); }
};

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

void put_text(ByteWriter& w, std::string_view t) {
  w.u32(static_cast<uint32_t>(t.size()));
  w.text(t);
}

std::vector<uint8_t> encode(const Entries& e) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.u32(static_cast<uint32_t>(e.size()));
  for (const auto& [k, v] : e) {
    put_text(w, k.first);
    put_text(w, k.second);
    put_text(w, v);
  }
  return out;
}

std::optional<Entries> decode(std::span<const uint8_t> in) {
  ByteReader r(in);
  auto text = [&](std::string& t) {
    std::span<const uint8_t> b;
    if (!r.vec32(b)) return false;
    t.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  uint32_t count;
  if (!r.u32(count)) return std::nullopt;
  Entries e;
  for (uint32_t i = 0; i < count; ++i) {
    std::string s, a, v;
    if (!text(s) || !text(a) || !text(v)) {
      wipe(v);
      wipe(e);
      return std::nullopt;
    }
    e[{std::move(s), std::move(a)}] = std::move(v);
  }
  if (!r.empty()) {
    wipe(e);
    return std::nullopt;
  }
  return e;
}

std::string path_text(const fs::path& p) { return p.string(); }

Result<std::optional<std::array<uint8_t, kKeySize>>> read_key(const fs::path& key_path) {
  auto bytes = read_whole_file(key_path);
  if (!bytes) return fail(bytes.error().kind, "read " + path_text(key_path) + ": " + bytes.error().text);
  if (!*bytes) return std::optional<std::array<uint8_t, kKeySize>>();
  Wiped<std::vector<uint8_t>> b{std::move(**bytes)};
  if (b.value.size() != kKeySize)
    return fail(ErrorKind::InvalidData, path_text(key_path) + ": damaged credential key (" +
                                            std::to_string(b.value.size()) + " bytes)");
  std::array<uint8_t, kKeySize> k;
  std::memcpy(k.data(), b.value.data(), kKeySize);
  return std::optional<std::array<uint8_t, kKeySize>>(k);
}

// Makes the key file unless it exists. The key is written under a temporary name and linked
// into place, so no process ever sees a partly written key.
Result<void> create_key(const fs::path& key_path) {
  std::string tmpl = path_text(key_path) + ".XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return fail(kind_of_errno(errno), "create " + tmpl + ": " + errno_text(errno));
  ::close(fd);
  Key k;
  randombytes_buf(k.b.data(), k.b.size());
  auto w = write_file_synced(tmpl, k.b, 0600);
  if (w && ::link(tmpl.c_str(), key_path.c_str()) != 0 && errno != EEXIST)
    w = fail(kind_of_errno(errno), errno_text(errno));
  ::unlink(tmpl.c_str());
  if (!w) return fail(w.error().kind, "create " + path_text(key_path) + ": " + w.error().text);
  (void)sync_dir(key_path.parent_path());
  return {};
}

Result<std::vector<uint8_t>> seal(const Entries& e, const Key& key) {
  Wiped<std::vector<uint8_t>> plain{encode(e)};
  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.resize(kMagic.size() + kNonceSize + plain.value.size() + kTagSize);
  uint8_t* nonce = out.data() + kMagic.size();
  randombytes_buf(nonce, kNonceSize);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          nonce + kNonceSize, &clen, plain.value.data(), plain.value.size(),
          reinterpret_cast<const uint8_t*>(kMagic.data()), kMagic.size(), nullptr, nonce,
          key.b.data()) != 0)
    return fail("credential store: encrypt failed");
  return out;
}

// Loads every entry. A missing store is empty; a store without its key, or one that does
// not open with it, is an error (never silently replaced).
Result<Entries> load(const fs::path& store, const fs::path& key_path) {
  auto bytes = read_whole_file(store);
  if (!bytes) return fail(bytes.error().kind, "read " + path_text(store) + ": " + bytes.error().text);
  if (!*bytes) return Entries{};
  auto key = VORNA_TRY(read_key(key_path));
  if (!key)
    return fail(ErrorKind::InvalidData,
                path_text(store) + ": its key " + path_text(key_path) + " is missing");
  Key k;
  k.b = *key;
  sodium_memzero(key->data(), key->size());
  const auto& in = **bytes;
  const size_t head = kMagic.size() + kNonceSize;
  Wiped<std::vector<uint8_t>> plain;
  bool ok = in.size() >= head + kTagSize &&
            std::memcmp(in.data(), kMagic.data(), kMagic.size()) == 0;
  if (ok) {
    plain.value.resize(in.size() - head - kTagSize);
    unsigned long long plen = 0;
    ok = crypto_aead_xchacha20poly1305_ietf_decrypt(
             plain.value.data(), &plen, nullptr, in.data() + head, in.size() - head,
             in.data(), kMagic.size(), in.data() + kMagic.size(), k.b.data()) == 0;
  }
  std::optional<Entries> e;
  if (ok) e = decode(plain.value);
  if (!e) return fail(ErrorKind::InvalidData, path_text(store) + ": damaged credential store");
  return std::move(*e);
}

// Holds an exclusive lock on the key file for one change.
class KeyLock {
 public:
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  Result<void> take(const fs::path& key_path) {
    fd_ = ::open(key_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return fail(kind_of_errno(errno), "open " + path_text(key_path) + ": " + errno_text(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(kind_of_errno(errno), "lock " + path_text(key_path) + ": " + errno_text(errno));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

// ---- memory store ----

MemoryCredentialStore::~MemoryCredentialStore() { wipe(entries_); }

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view service,
                                                              std::string_view account) {
  std::lock_guard lk(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryCredentialStore::set(std::string_view service, std::string_view account,
                                        std::string_view secret) {
  std::lock_guard lk(mu_);
  auto& v = entries_[{std::string(service), std::string(account)}];
  wipe(v);
  v.assign(secret);
  return {};
}

Result<bool> MemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lk(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return false;
  wipe(it->second);
  entries_.erase(it);
  return true;
}

// ---- file store ----

FileCredentialStore::FileCredentialStore(fs::path store_file, fs::path key_file)
    : store_(std::move(store_file)), key_(std::move(key_file)) {}

Result<std::optional<std::string>> FileCredentialStore::get(std::string_view service,
                                                            std::string_view account) {
  if (!sodium_ready()) return fail("credential store: libsodium unavailable");
  Wiped<Entries> e{VORNA_TRY(load(store_, key_))};
  auto it = e.value.find({std::string(service), std::string(account)});
  if (it == e.value.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

namespace {
// Load, change, save under the key lock. `change` returns false when nothing changed.
template <class F>
Result<bool> modify(const fs::path& store, const fs::path& key_path, F change) {
  if (!sodium_ready()) return fail("credential store: libsodium unavailable");
  for (const auto& dir : {store.parent_path(), key_path.parent_path()}) {
    std::error_code ec;
    if (!dir.empty()) fs::create_directories(dir, ec);
    if (ec) return fail(ErrorKind::Other, "create " + path_text(dir) + ": " + ec.message());
  }
  auto key = VORNA_TRY(read_key(key_path));
  if (!key) {
    // A store that exists without its key cannot be opened again: refuse to replace it.
    std::error_code ec;
    if (fs::exists(store, ec))
      return fail(ErrorKind::InvalidData,
                  path_text(store) + ": its key " + path_text(key_path) + " is missing");
    if (auto c = create_key(key_path); !c) return fail(c.error());
  } else {
    sodium_memzero(key->data(), key->size());
  }
  KeyLock lock;
  if (auto l = lock.take(key_path); !l) return fail(l.error());
  auto reread = VORNA_TRY(read_key(key_path));
  if (!reread) return fail(ErrorKind::NotFound, path_text(key_path) + ": credential key vanished");
  Key k;
  k.b = *reread;
  sodium_memzero(reread->data(), reread->size());

  Wiped<Entries> e{VORNA_TRY(load(store, key_path))};
  if (!change(e.value)) return false;
  auto sealed = VORNA_TRY(seal(e.value, k));
  fs::path tmp = store;
  tmp += ".tmp";
  if (auto w = write_file_synced(tmp, sealed, 0600); !w)
    return fail(w.error().kind, "write " + path_text(tmp) + ": " + w.error().text);
  if (auto r = rename_synced(tmp, store); !r && r.error().kind != ErrorKind::Interrupted)
    return fail(r.error().kind, "rename " + path_text(store) + ": " + r.error().text);
  return true;
}
}  // namespace

Result<void> FileCredentialStore::set(std::string_view service, std::string_view account,
                                      std::string_view secret) {
  VORNA_TRY(modify(store_, key_, [&](Entries& e) {
    auto& v = e[{std::string(service), std::string(account)}];
    wipe(v);
    v.assign(secret);
    return true;
  }));
  return {};
}

Result<bool> FileCredentialStore::remove(std::string_view service, std::string_view account) {
  bool found = false;
  VORNA_TRY(modify(store_, key_, [&](Entries& e) {
    auto it = e.find({std::string(service), std::string(account)});
    if (it == e.end()) return false;
    wipe(it->second);
    e.erase(it);
    found = true;
    return true;
  }));
  return found;
}

// ---- process-wide choice ----

Result<std::shared_ptr<CredentialStore>> default_file_credential_store(const EnvLookup& env) {
  auto root = config_root_location(env);
  if (!root) return fail(root.error());
  fs::path key_dir = *root;
  if (!config_root_overridden(env)) {
    auto local = known_folder(KnownFolder::LocalAppData, env);
    if (!local) return fail(local.error());
    key_dir = *local / "vorna" / "vorna";
  }
  return std::shared_ptr<CredentialStore>(std::make_shared<FileCredentialStore>(
      *root / kCredentialStoreFile, key_dir / kCredentialKeyFile));
}

Result<std::shared_ptr<CredentialStore>> default_file_credential_store() {
  return default_file_credential_store(process_env());
}

CredentialStoreContext::CredentialStoreContext(EnvLookup env) : env_(std::move(env)) {}

CredentialStoreContext& CredentialStoreContext::process() {
  static CredentialStoreContext c(process_env());
  return c;
}

void CredentialStoreContext::choose(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lk(mu_);
  chosen_ = std::move(store);
}

Result<CredentialStoreKind> credential_store_kind(const EnvLookup& env) {
  auto v = env(kCredentialStoreVar);
  if (!v || v->empty() || *v == "auto") return CredentialStoreKind::Auto;
  if (*v == "secret-service") return CredentialStoreKind::SecretService;
  if (*v == "file") return CredentialStoreKind::File;
  return fail(ErrorKind::InvalidInput, std::string(kCredentialStoreVar) + ": unknown store \"" + *v +
                                           "\" (auto, secret-service or file)");
}

Result<std::shared_ptr<CredentialStore>> CredentialStoreContext::secret_service() const {
  std::lock_guard lk(mu_);
  if (!secret_service_) {
    auto bus = env_(kSessionBusVar);
    if (!bus || bus->empty())
      secret_service_ = fail(ErrorKind::NotFound, "secret service: no session bus (DBUS_SESSION_BUS_ADDRESS)");
    else
      secret_service_ = open_secret_service_store();
  }
  return *secret_service_;
}

Result<std::shared_ptr<CredentialStore>> CredentialStoreContext::store() const {
  {
    std::lock_guard lk(mu_);
    if (chosen_) return chosen_;
  }
  const auto kind = VORNA_TRY(credential_store_kind(env_));
  if (kind == CredentialStoreKind::SecretService) return secret_service();
  if (kind == CredentialStoreKind::Auto) {
    if (auto s = secret_service()) return s;
  }
  return default_file_credential_store(env_);
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  CredentialStoreContext::process().choose(std::move(store));
}

Result<std::shared_ptr<CredentialStore>> credential_store() { return CredentialStoreContext::process().store(); }

}  // namespace vorna::platform
