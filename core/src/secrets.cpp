/*
 * Keeps a map of named secrets as JSON in a sealed file in the active account's profile folder. A
 * read loads the whole file; a change loads it, edits the map and saves it again, under a mutex
 * for threads and a lock file for other processes. Both need the profile key to be held, and
 * otherwise report the profile as locked. Buffers and maps with plain text are wiped once they
 * have been used.
 */
#include "vorna/core/secrets.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "vorna/base/diag.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::core {
namespace fs = std::filesystem;

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
// Longer than kLockWait, so a fresh lock outlasts a waiter. A lock already 27 seconds old turns
// stale about 3 seconds into the wait, while one 10 seconds old does not.
constexpr auto kLockStale = std::chrono::seconds(30);
constexpr auto kLockPoll = std::chrono::milliseconds(50);

void wipe(std::string& s) {
  if (!s.empty()) crypto::secure_wipe(s.data(), s.size());
}
void wipe(SecretsMap& m) {
  for (auto& [k, v] : m) wipe(v);
  m.clear();
}

// Wipes the map in its destructor, which covers early returns as well as the normal path.
struct WipedMap {
  SecretsMap map;
  ~WipedMap() { wipe(map); }
};

ProfileResult<fs::path> map_path() {
  // profile_dir falls back to the shared config root when no account is active, so this test keeps
  // the secrets file out of there.
  if (!active_account()) return tl::unexpected(ProfileError::locked());
  auto dir = profile_dir();
  if (!dir) return tl::unexpected(ProfileError::io(dir.error().text));
  return *dir / kSecretsFileName;
}

bool lock_file_is_stale(const fs::path& p) {
  auto st = platform::file_info(p, platform::FollowLinks::Yes);
  if (!st) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st->modified.sec) + std::chrono::nanoseconds(st->modified.nsec)));
  const auto now = std::chrono::system_clock::now();
  // A modification time in the future, for instance after a clock change, does not count as stale.
  return mtime < now && now - mtime > kLockStale;
}

}  // namespace

std::optional<fs::path> secrets_path() {
  auto p = map_path();
  if (!p) return std::nullopt;
  return *p;
}

ProfileResult<SecretsMap> load_secrets() {
  if (!held_profile_key()) return tl::unexpected(ProfileError::locked());
  auto path = map_path();
  if (!path) return tl::unexpected(path.error());
  auto content = read_profile_file(*path);
  if (!content) return tl::unexpected(content.error());
  // A missing file is not an error; it reads as an empty map.
  if (!*content) return SecretsMap{};
  std::vector<uint8_t>& text = **content;
  SecretsMap out;
  // Errors are collected here instead of being returned at once, so that every parse outcome
  // passes the wipe of the decrypted text below.
  std::string error;
  try {
    auto doc = nlohmann::json::parse(text.begin(), text.end());
    if (!doc.is_object()) {
      error = "expected a JSON object of texts, found " + std::string(doc.type_name());
    } else {
      for (auto& [k, v] : doc.items()) {
        if (!v.is_string()) {
          error = "value of \"" + k + "\" is " + std::string(v.type_name()) + ", expected a string";
          break;
        }
        out[k] = v.get<std::string>();
        wipe(v.get_ref<std::string&>());
      }
    }
  } catch (const nlohmann::json::exception& e) {
    error = e.what();
  }
  crypto::secure_wipe(text.data(), text.size());
  if (!error.empty()) {
    wipe(out);
    return tl::unexpected(ProfileError::io("secrets: " + error));
  }
  return out;
}

ProfileResult<> save_secrets(const SecretsMap& map) {
  if (!held_profile_key()) return tl::unexpected(ProfileError::locked());
  std::string text;
  // dump throws on text that is not valid UTF-8. Such a value ends in an error before seal_file is
  // reached, and the stored file stays as it was.
  try {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [k, v] : map) doc[k] = v;
    text = doc.dump(2);  // "{}" when empty; members sorted, two-space indent, no final newline
    for (auto& [k, v] : doc.items()) wipe(v.get_ref<std::string&>());
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(ProfileError::io(std::string("secrets: ") + e.what()));
  }
  auto path = map_path();
  if (!path) {
    wipe(text);
    return tl::unexpected(path.error());
  }
  auto r = seal_file(*path, text);
  wipe(text);
  return r;
}

SecretsContext& SecretsContext::process() {
  static SecretsContext c;
  return c;
}

ProfileResult<std::optional<std::string>> get_secret(std::string_view key) { return SecretsContext::process().get(key); }
ProfileResult<> set_secret(std::string_view key, std::string_view value) {
  return SecretsContext::process().set(key, value);
}
ProfileResult<> remove_secret(std::string_view key) { return SecretsContext::process().remove(key); }
bool acquire_secrets_lock() { return SecretsContext::process().acquire_lock(); }
void release_secrets_lock(bool outermost) { SecretsContext::process().release_lock(outermost); }

ProfileResult<std::optional<std::string>> SecretsContext::get(std::string_view key) {
  std::lock_guard lk(secrets_mu_);
  auto loaded = load_secrets();
  if (!loaded) return tl::unexpected(loaded.error());
  WipedMap m{std::move(*loaded)};
  auto it = m.map.find(std::string(key));
  if (it == m.map.end()) return std::optional<std::string>();
  // The caller gets its own copy, which the wipe of m does not touch.
  return std::optional<std::string>(it->second);
}

template <class F>
ProfileResult<> SecretsContext::change_map(F change) {
  std::lock_guard lk(secrets_mu_);
  SecretsLockHold hold(*this);
  auto loaded = load_secrets();
  if (!loaded) return tl::unexpected(loaded.error());
  WipedMap m{std::move(*loaded)};
  if (!change(m.map)) return {};
  return save_secrets(m.map);
}

ProfileResult<> SecretsContext::set(std::string_view key, std::string_view value) {
  return change_map([&](SecretsMap& m) {
    auto& slot = m[std::string(key)];
    // The old value is wiped first, since assign may move to a new buffer or leave the tail of a
    // longer value behind.
    wipe(slot);
    slot.assign(value);
    return true;
  });
}

ProfileResult<> SecretsContext::remove(std::string_view key) {
  return change_map([&](SecretsMap& m) {
    auto it = m.find(std::string(key));
    if (it == m.end()) return false;
    wipe(it->second);
    m.erase(it);
    return true;
  });
}

// Holds are counted. Only the call that takes the count from 0 returns true, and its caller passes
// that on to release_lock. The lock file is best effort: if it cannot be created or stays busy
// past the deadline, the hold is granted without it.
bool SecretsContext::acquire_lock() {
  std::lock_guard lk(lock_state_mu_);
  if (holds_ > 0) {
    ++holds_;
    return false;
  }
  auto dir = profile_dir();
  if (!dir) {
    ++holds_;  // held without a file
    return true;
  }
  const fs::path path = *dir / kSecretsLockName;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    // Exclusive creation fails if the file exists, so only one process can win it.
    auto created = platform::File::create(path, {.mode = 0600, .exclusive = true});
    if (created) {
      lock_file_ = path;
      ++holds_;
      return true;
    }
    if (created.error().kind != ErrorKind::AlreadyExists) {
      ++holds_;
      return true;
    }
    if (lock_file_is_stale(path)) {
      (void)platform::remove_file(path);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      diag::line("vorna: secrets lock busy — proceeding without it");
      ++holds_;
      return true;
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

void SecretsContext::release_lock(bool outermost) {
  std::lock_guard lk(lock_state_mu_);
  const int before = holds_;
  if (holds_ > 0) --holds_;
  // Release in reverse order: the file goes only when the outermost hold is also the last one.
  // lock_file_ is empty for a hold granted without a file, so another process's lock is not
  // removed here.
  if (outermost && before <= 1) {
    auto path = std::move(lock_file_);
    lock_file_.reset();
    if (path) (void)platform::remove_file(*path);
  }
}

}  // namespace vorna::core
