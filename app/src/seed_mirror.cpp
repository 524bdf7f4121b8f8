/*
 * Copies hashed files to S3 storage and collects presigned download links for them, keyed by each
 * file's mirror key. A caller gives either a fixed list of files or a live catalog; the catalog
 * path works in rounds as hashing finishes, and both paths upload through `mirror_to_storage`. The
 * links end up in a session mirror object. An error instead becomes a status text beside a null
 * mirror, and having nothing to do yields an empty outcome.
 */
#include "vorna/app/seed_mirror.hpp"

#include <set>

#include "vorna/base/text.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/presets.hpp"
#include "vorna/storage/profiles.hpp"
#include "vorna/storage/s3/sign.hpp"
#include "vorna/storage/upload.hpp"

namespace vorna::app {

namespace {

// Folds only A to Z; other bytes, such as those of accented UTF-8 letters, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}


SeedMirrorOutcome failed(std::string text) { return {nullptr, "web-seed mirror failed: " + text}; }

std::set<uint64_t> pending_indices(catalog::SharedCatalog& catalog) {
  return catalog.visit([](const std::vector<catalog::CatalogEntry>& entries) {
    std::set<uint64_t> out;
    for (const auto& e : entries)
      if (catalog::entry_pending(e)) out.insert(catalog::entry_index(e));
    return out;
  });
}

// The integration the setting names, with its secret.
Result<std::pair<storage::Profile, std::string>> seed_integration(const std::string& text) {
  auto profiles = storage::load_profiles();
  if (!profiles) return fail(profiles.error().message());
  auto profile = find_seed_integration(*profiles, text);
  if (!profile) return fail(profile.error().message());
  auto secret = storage::read_profile_secret(profile->id);
  if (!secret) return fail("could not read the saved secret: " + secret.error().message());
  return std::pair{std::move(*profile), std::move(*secret)};
}

// Round after round: what is hashed and not copied yet, then a wait for the catalog to change
// while a file that was hashing at the start still is.
rt::Task<Result<std::map<std::string, std::string>>> mirror_catalog(storage::StorageClient client,
                                                                    catalog::CatalogHandle catalog) {
  // Subscribing comes before the catalog is read, so a change made between the two still counts as
  // a change. The other way round, a file that finished hashing in the gap could be missed and
  // waited for.
  auto changes = catalog->subscribe();
  // Holds the files still hashing at the start. The set only shrinks, so files added to the
  // catalog later are not picked up.
  std::set<uint64_t> waiting = pending_indices(*catalog);
  // The first round takes whatever is hashed already; later rounds are limited to `waiting`.
  std::vector<SeedSource> round = seed_sources(*catalog);
  std::map<std::string, std::string> urls;
  for (;;) {
    if (!round.empty()) {
      auto got = co_await mirror_to_storage(client, std::move(round));
      // One failed round ends the whole run, and the links of earlier rounds are dropped with it.
      if (!got) co_return fail(got.error());
      for (auto& [key, url] : *got) urls[key] = std::move(url);
    }
    if (waiting.empty()) co_return urls;
    // When `changed()` yields false, the links gathered so far are returned as a success.
    if (!changes.has_changed() && !(co_await changes.changed())) co_return urls;
    changes = catalog->subscribe();
    // Must be read before `seed_sources` below. A file that finishes between the two reads is then
    // at worst uploaded again in the next round; in the reverse order it would leave `waiting`
    // without ever being copied.
    const std::set<uint64_t> still = pending_indices(*catalog);
    round.clear();
    for (auto& f : seed_sources(*catalog))
      if (waiting.contains(f.index)) round.push_back(std::move(f));
    // Runs after the round is chosen, since that choice needs the old set. With `waiting` {2, 5}
    // and file 2 just hashed, `still` is {5}, the round gets file 2 and `waiting` becomes {5}. A
    // file that stopped pending without being hashed simply drops out.
    std::erase_if(waiting, [&](uint64_t i) { return !still.contains(i); });
  }
}

}  // namespace

// Entries in other states than hashed are passed over, so the result may be empty or shorter than
// the catalog.
std::vector<SeedSource> seed_sources(catalog::SharedCatalog& catalog) {
  return catalog.visit([](const std::vector<catalog::CatalogEntry>& entries) {
    std::vector<SeedSource> out;
    for (const auto& e : entries)
      if (const auto* h = std::get_if<catalog::HashedEntry>(&e))
        out.push_back({catalog::seed_mirror_key(h->manifest), h->path, h->source, h->hashed_size, h->mtime_ms,
                       h->manifest, h->index});
    return out;
  });
}

// Names match without regard to ASCII case, ids only exactly. The first match in list order wins,
// so an earlier profile's name beats a later profile's id.
Result<storage::Profile> find_seed_integration(std::span<const storage::Profile> profiles, std::string_view text) {
  for (const auto& p : profiles)
    if (ascii_iequals(p.name, text) || p.id == text) return p;
  return fail("no S3 integration named '" + std::string(text) + "'");
}

// Prefix "a" and key "k" give "a/k"; an empty prefix adds no leading slash.
std::string seed_object_key(const storage::StorageClient& client, std::string_view key) {
  if (client.prefix.empty()) return std::string(key);
  return client.prefix + "/" + std::string(key);
}

rt::Task<Result<std::map<std::string, std::string>>> mirror_to_storage(storage::StorageClient client,
                                                                       std::vector<SeedSource> files,
                                                                       uint64_t expiry_s) {
  // Checked before any file is touched, because the links are made with S3 presigning.
  if (client.kind != storage::StorageKind::S3) co_return fail(std::string(kSeedNeedsS3Text));
  std::map<std::string, std::string> urls;
  for (auto& f : files) {
    // The file that was hashed, opened without following a link: one changed or swapped for a
    // link since is left to the sender, and the upload reads the opened file, not the name.
    auto opened = co_await rt::spawn_blocking([&f] {
      return catalog::check_and_open_offered_file(f.path, f.source, f.size, f.mtime_ms, f.manifest);
    });
    // A failed check and an empty result are treated alike: the file gets no link and the loop
    // goes on. Upload and signing errors, by contrast, end the call.
    if (!opened || !*opened) continue;
    std::string key = seed_object_key(client, f.key);
    auto up = co_await storage::storage_upload(client, (*opened)->file().reopen_path(), key, nullptr);
    if (!up) co_return fail(up.error());
    auto url = storage::s3::presign_get(client.profile, client.secret, key, expiry_s);
    if (!url) co_return fail(url.error());
    // The link is signed for the prefixed object key but filed under the plain one, so lookups do
    // not depend on the storage prefix.
    urls[f.key] = std::move(*url);  // a later file of the same key replaces the earlier one
  }
  co_return urls;
}

rt::Task<SeedMirrorOutcome> mirror_web_seeds_with(storage::Profile profile, std::string secret,
                                                 std::vector<SeedSource> files) {
  if (files.empty()) co_return SeedMirrorOutcome{};
  auto opened = co_await storage::storage_open(std::move(profile), std::move(secret));
  if (!opened) co_return failed(opened.error().message());
  auto urls = co_await mirror_to_storage(std::move(*opened), std::move(files));
  if (!urls) co_return failed(urls.error().message());
  // If every file was skipped, the mirror is still made, from an empty map.
  co_return SeedMirrorOutcome{catalog::SessionSeedMirror::make(std::move(*urls)), std::nullopt};
}

// A blank integration name means no mirroring was asked for, so it gives an empty outcome and no
// status text.
rt::Task<SeedMirrorOutcome> mirror_web_seeds(std::string integration, std::vector<SeedSource> files) {
  const std::string text(utf8::trim_space(integration));
  if (text.empty() || files.empty()) co_return SeedMirrorOutcome{};
  auto chosen = seed_integration(text);
  if (!chosen) co_return failed(chosen.error().message());
  co_return co_await mirror_web_seeds_with(std::move(chosen->first), std::move(chosen->second), std::move(files));
}

// `catalog` must not be null, as it is dereferenced at once; `send_session_seed_mirror` tests that
// before calling.
rt::Task<SeedMirrorOutcome> mirror_catalog_with(storage::Profile profile, std::string secret,
                                                catalog::CatalogHandle catalog) {
  if (catalog->size() == 0) co_return SeedMirrorOutcome{};
  auto opened = co_await storage::storage_open(std::move(profile), std::move(secret));
  if (!opened) co_return failed(opened.error().message());
  auto urls = co_await mirror_catalog(std::move(*opened), std::move(catalog));
  if (!urls) co_return failed(urls.error().message());
  co_return SeedMirrorOutcome{catalog::SessionSeedMirror::make(std::move(*urls)), std::nullopt};
}

rt::Task<catalog::SessionSeedMirrorPtr> send_session_seed_mirror(std::string integration, catalog::CatalogHandle catalog,
                                                                 std::function<void(std::string)> show_status) {
  const std::string text(utf8::trim_space(integration));
  SeedMirrorOutcome out;
  if (!text.empty() && catalog && catalog->size() > 0) {
    if (auto chosen = seed_integration(text))
      out = co_await mirror_catalog_with(std::move(chosen->first), std::move(chosen->second), std::move(catalog));
    else
      out = failed(chosen.error().message());
  }
  // Failure is reported through the callback alone: the caller gets a null mirror, the same as
  // when there was nothing to mirror.
  if (out.status && show_status) show_status(std::move(*out.status));
  co_return std::move(out.mirror);
}

}  // namespace vorna::app
