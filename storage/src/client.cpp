/*
 * Turns a profile and its secret into a StorageClient ready for use. open_storage_now finds the
 * provider's preset, switches on its kind and builds one backend, which lands in store, or in
 * drive for Google Drive. The first failure is returned and the half-filled client dropped.
 * storage_open wraps this in a coroutine with the default idle timeout. iface_counters later
 * installs fresh byte counters in a client that has network interfaces chosen.
 */
#include "vorna/storage/client.hpp"

#include <filesystem>
#include <system_error>

#include "vorna/base/text.hpp"

namespace vorna::storage {

// Trims white space first, then slashes at both ends, so " /a/b// " gives a/b and a lone slash
// gives an empty prefix. Inner slashes stay.
std::string normalised_prefix(std::string_view prefix) {
  prefix = utf8::trim_space(prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::string(prefix);
}

Result<StorageClient> open_storage_now(const Profile& profile, const std::string& secret, std::chrono::seconds idle_timeout) {
  const ProviderPreset* preset = find_provider(profile.provider_id);
  if (!preset) return fail("unknown provider '" + profile.provider_id + "'");
  StorageClient c;
  c.kind = preset->kind;
  c.profile = profile;
  c.prefix = normalised_prefix(profile.prefix);
  c.secret = secret;
  switch (preset->kind) {
    case StorageKind::S3: {
      // Trimmed in a copy, so the profile stored in the client keeps its text as entered.
      Profile p = profile;
      p.access_key = std::string(utf8::trim_space(p.access_key));
      p.endpoint = std::string(utf8::trim_space(p.endpoint));
      auto http = http::Client::create(storage_http_options(idle_timeout));
      if (!http) return fail(http.error());
      auto store = s3_object_store(std::move(p), secret, std::move(*http));
      if (!store) return fail(store.error());
      c.store = std::move(*store);
      break;
    }
    case StorageKind::LocalMount: {
      const std::string folder(utf8::trim_space(profile.bucket));
      if (folder.empty()) return fail("set a folder path");
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      // An existing folder is no error, so the error code is tested and not the return value.
      if (ec) return fail("create folder " + folder + ": " + ec.message());
      auto store = local_object_store(folder);
      if (!store) return fail(store.error());
      c.store = std::move(*store);
      // A local folder needs no credentials, so the client does not carry the secret further.
      c.secret.clear();
      break;
    }
    case StorageKind::GoogleDrive: {
      auto drive = gdrive::open_drive_client(profile, secret);
      if (!drive) return fail(drive.error());
      c.drive = std::move(*drive);
      break;
    }
    case StorageKind::AzureBlob: {
      AzureSettings s;
      s.container = std::string(utf8::trim_space(profile.bucket));
      // For this backend allow_http selects the emulator, and the profile's account, key and
      // endpoint are then ignored.
      s.emulator = profile.allow_http;
      if (!s.emulator) {
        s.account = std::string(utf8::trim_space(profile.access_key));
        s.key = secret;
        s.endpoint = std::string(utf8::trim_space(profile.endpoint));
      }
      auto http = http::Client::create(storage_http_options(idle_timeout));
      if (!http) return fail(http.error());
      auto store = azure_object_store(s, std::move(*http));
      if (!store) return fail(store.error());
      c.store = std::move(*store);
      break;
    }
    case StorageKind::Gcs: {
      GcsSettings s;
      s.bucket = std::string(utf8::trim_space(profile.bucket));
      s.bucket_url = std::string(utf8::trim_space(profile.endpoint));
      s.service_account = std::string(utf8::trim_space(secret));
      auto http = http::Client::create(storage_http_options(idle_timeout));
      if (!http) return fail(http.error());
      auto store = gcs_object_store(s, std::move(*http));
      if (!store) return fail(store.error());
      c.store = std::move(*store);
      break;
    }
    case StorageKind::Other:
      return fail(
          "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or "
          "local/mounted provider");
  }
  return c;
}

rt::Task<Result<StorageClient>> storage_open(Profile profile, std::string secret) {
  co_return open_storage_now(profile, secret);
}

// Makes one zeroed counter for each interface, in the same order, so an index fits both lists.
// Counters from an earlier transfer are replaced.
std::vector<ByteCounter> iface_counters(const StorageClient& client) {
  IfaceStats stats;
  stats.addresses = client.interfaces;
  for (size_t i = 0; i < client.interfaces.size(); ++i) stats.counters.push_back(std::make_shared<std::atomic<uint64_t>>(0));
  stats.started = std::chrono::steady_clock::now();
  // Copies the shared pointers before the stats are moved away; the transfer and whoever reads the
  // stats then see the same atomics.
  std::vector<ByteCounter> out = stats.counters;
  // Guards the replacement alone. Adding to a counter needs no lock.
  std::lock_guard lock(client.iface_stats->mutex);
  client.iface_stats->stats = std::move(stats);
  return out;
}

}  // namespace vorna::storage
