/*
 * Turns the list of storage profiles into JSON text and back, keeps it in one file under the
 * profile directory, and stores each profile's secret apart from that file. Loading runs from the
 * path through core::read_profile_file into a field-by-field reader; saving builds the JSON and
 * hands it to core::seal_file. Secrets are looked up by profile id, in the core secret store while
 * a profile key is held and in the OS keychain otherwise.
 */
#include "vorna/storage/profiles.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "vorna/core/json.hpp"
#include "vorna/core/keychain.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::storage {
namespace {

// Position matters: read_fields hands back the index of a key, which picks the slot in
// read_profile's two tables and the bit in kRequired. Reordering this list means reordering those
// as well.
constexpr std::array<std::string_view, 11> kKeys = {"id",     "name",       "provider_id", "endpoint",
                                                    "region", "bucket",     "access_key",  "path_style",
                                                    "allow_http", "prefix", "checksum"};
// Bits 0, 1, 2 and 5 stand for id, name, provider_id and bucket.
constexpr uint64_t kRequired = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 5);

Result<Profile> read_profile(core::json::Reader& r) {
  Profile p;
  // At each index exactly one of the two tables holds a pointer: index 5 (bucket) is a string in
  // texts, index 7 (path_style) a bool in flags. The callback takes a null in texts to mean a
  // bool, so a new key needs a slot in both.
  std::string* texts[] = {&p.id, &p.name, &p.provider_id, &p.endpoint, &p.region, &p.bucket, &p.access_key,
                          nullptr, nullptr, &p.prefix, nullptr};
  bool* flags[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   &p.path_style, &p.allow_http, nullptr, &p.checksum};
  auto ok = r.read_fields(kKeys, kRequired, [&](size_t i) -> Result<void> {
    if (texts[i]) {
      auto s = r.read_string();
      if (!s) return tl::unexpected(s.error());
      *texts[i] = std::move(*s);
    } else {
      auto b = r.read_bool();
      if (!b) return tl::unexpected(b.error());
      *flags[i] = *b;
    }
    return {};
  });
  if (!ok) return tl::unexpected(ok.error());
  return p;
}

// The first profile that fails to read fails the whole list; the ones already collected are
// dropped with it.
Result<std::vector<Profile>> read_file(core::json::Reader& r) {
  std::vector<Profile> out;
  static constexpr std::array<std::string_view, 1> kFileKeys = {"profiles"};
  auto ok = r.read_fields(kFileKeys, 0, [&](size_t) {
    return r.read_array([&]() -> Result<void> {
      auto p = read_profile(r);
      if (!p) return tl::unexpected(p.error());
      out.push_back(std::move(*p));
      return {};
    });
  });
  if (!ok) return tl::unexpected(ok.error());
  if (auto end = r.finish(); !end) return tl::unexpected(end.error());
  return out;
}

Result<std::filesystem::path> profiles_path() {
  auto dir = core::profile_dir();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / kProfilesFileName;
}

std::string secret_key(std::string_view id) { return std::string(kSecretKeyPrefix) + std::string(id); }

Result<core::KeychainEntry> keychain_entry(std::string_view id) {
  auto e = core::KeychainEntry::open(kSecretService, id);
  if (!e) return fail(keychain_error_text(e.error()));
  return e;
}

}  // namespace

Result<std::vector<Profile>> parse_profiles(std::string_view text) {
  core::json::Reader r(text);
  return read_file(r);
}

std::string profiles_json(const std::vector<Profile>& profiles) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Profile& p : profiles) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["provider_id"] = p.provider_id;
    j["endpoint"] = p.endpoint;
    j["region"] = p.region;
    j["bucket"] = p.bucket;
    j["access_key"] = p.access_key;
    j["path_style"] = p.path_style;
    j["allow_http"] = p.allow_http;
    j["prefix"] = p.prefix;
    j["checksum"] = p.checksum;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json file;
  file["profiles"] = std::move(list);
  // Texts come from our own records and the reader, so they are valid UTF-8; replace anything
  // else rather than throw.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<Profile>> load_profiles() {
  auto path = profiles_path();
  if (!path) return tl::unexpected(path.error());
  auto bytes = core::read_profile_file(*path);
  if (!bytes) return fail(bytes.error().text());
  // A file that does not exist yet counts as an empty list, not as an error.
  if (!*bytes) return std::vector<Profile>{};
  const std::string text((*bytes)->begin(), (*bytes)->end());
  auto list = parse_profiles(text);
  if (!list) return fail("parse " + path->string() + ": " + list.error().message());
  return list;
}

Result<void> save_profiles(const std::vector<Profile>& profiles) {
  auto path = profiles_path();
  if (!path) return tl::unexpected(path.error());
  if (auto w = core::seal_file(*path, profiles_json(profiles)); !w) return fail(w.error().text());
  return {};
}

std::string store_error_text(const core::SecretError& e) { return e.text(); }
std::string keychain_error_text(const Error& e) { return "OS keychain: " + e.message(); }

// The keychain is asked when no profile key is held or when the store has no value for the id. An
// error from the store ends the call and does not fall through.
Result<std::string> read_profile_secret(std::string_view id) {
  if (core::held_profile_key()) {
    auto v = core::get_secret(secret_key(id));
    if (!v) return fail(store_error_text(v.error()));
    if (*v) return std::move(**v);
  }
  auto entry = keychain_entry(id);
  if (!entry) return tl::unexpected(entry.error());
  auto v = entry->read();
  if (!v) return fail(keychain_error_text(v.error()));
  if (!*v) return fail(keychain_error_text(Error(ErrorKind::NotFound, "no entry for " + std::string(id))));
  return std::move(**v);
}

// Writes to one place only. While a profile key is held the keychain entry is left as it is, and
// read_profile_secret still returns the new value because it asks the store first.
Result<void> write_profile_secret(std::string_view id, std::string_view secret) {
  if (core::held_profile_key()) {
    if (auto w = core::set_secret(secret_key(id), secret); !w) return fail(store_error_text(w.error()));
    return {};
  }
  auto entry = keychain_entry(id);
  if (!entry) return tl::unexpected(entry.error());
  if (auto w = entry->write(secret); !w) return fail(keychain_error_text(w.error()));
  return {};
}

}  // namespace vorna::storage
