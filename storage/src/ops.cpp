// Browsing and organising an open storage: listing, folders, deletes, renames, the bucket, an
// upload's target and the connection test.
#include "vorna/storage/ops.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorna/base/text.hpp"
#include "vorna/http/text.hpp"
#include "vorna/storage/profiles.hpp"
#include "vorna/storage/s3/sign.hpp"

namespace vorna::storage {

namespace {

// The result is a view into the caller's characters, so the text passed in must outlive it.
// Slashes inside stay: "//a/b/" gives "a/b", and "/" gives an empty view.
std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}


// Reads through `c.drive` without a check, so call it only on a client whose `drive` is set. The
// reference points into the shared state, so a change made through one client copy is seen by the
// others that share it.
gdrive::DrivePathCache& drive_cache(const StorageClient& c) { return c.drive->shared->paths; }

template <class T>
T failed_as(const Error& e) {
  return T(fail(e));
}

}  // namespace

// Maps one code point to one code point, without regard to locale. It makes sort keys here, not
// text to show.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t bad = 0;
    const size_t n = utf8::decode(s, i, cp, bad);
    // Bytes that don't decode are copied as they are, so a name with broken UTF-8 still gets a
    // usable key instead of being cut short.
    if (n == 0) {
      out.append(s.substr(i, bad));
      i += bad;
      continue;
    }
    utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
  return out;
}

// Only `path` is trimmed; `prefix` is taken as it stands. With prefix "team", " /a/b/ " gives
// "team/a/b" and an empty path gives "team". With both empty the result is empty, which stands for
// the top of the storage.
std::string folder_key(std::string_view prefix, std::string_view path) {
  const std::string_view p = trim_slashes(utf8::trim_space(path));
  if (!prefix.empty() && !p.empty()) return std::string(prefix) + "/" + std::string(p);
  return std::string(prefix.empty() ? p : prefix);
}

// `name` goes in untrimmed. At the top of the storage the key is the bare name, since a leading
// "/" would make it a different key.
std::string object_key(std::string_view prefix, std::string_view folder, std::string_view name) {
  const std::string d = folder_key(prefix, folder);
  return d.empty() ? std::string(name) : d + "/" + std::string(name);
}

std::string notice(const TextLookup& texts, std::string_view key, FillPairs values) {
  static const std::pair<std::string_view, std::string_view> kEnglish[] = {
      {"s3.folder_created", "Created folder {name}"},
      {"s3.deleted", "Deleted {name}"},
      {"s3.deleted_n", "Deleted {n} object(s)"},
      {"s3.renamed", "Renamed to {name}"},
      {"s3.rename_exists", "An item named \u201c{name}\u201d already exists"},
      {"s3.secret_read_failed", "could not read the saved secret: {error}"},
  };
  // A key the table doesn't hold falls back to the key itself, so a missing entry still yields
  // some text.
  std::string_view english = key;
  for (const auto& [k, v] : kEnglish)
    if (k == key) english = v;
  return look_up_fill(texts, key, english, values);
}

// Folders come first, then names by their lower-cased form; rows that tie keep the order they
// arrived in. For example "b.txt", "Zoo" (a folder), "A.txt" becomes "Zoo", "A.txt", "b.txt".
void sort_entries(std::vector<StorageEntry>& rows) {
  if (rows.size() < 2) return;
  // Each name is lowered once here rather than at every comparison.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode_lower(rows[i].name), i);
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the indices are sorted. `keys` and `rows` must stay in their first order while this runs,
  // because the comparison looks both up by original position.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rows[a].is_folder != rows[b].is_folder) return rows[a].is_folder;
    return keys[a].first < keys[b].first;
  });
  std::vector<StorageEntry> out;
  out.reserve(rows.size());
  for (size_t i : order) out.push_back(std::move(rows[i]));
  rows = std::move(out);
}

// --- listing ---------------------------------------------------------------------------------

rt::Task<Result<std::vector<StorageEntry>>> list_entries(StorageClient client, std::string browse) {
  // `browse` is relative to the client's prefix, while the keys in the returned rows are full ones
  // with the prefix included. The delete and rename functions take those full keys.
  const std::string k = folder_key(client.prefix, browse);
  std::vector<StorageEntry> rows;
  if (client.drive) {
    const std::string d(trim_slashes(k));
    auto folder = co_await gdrive::drive_folder_id(*client.drive, d, false);
    if (!folder) co_return fail(folder.error());
    // A Drive folder that doesn't exist lists as empty, not as an error.
    if (!*folder) co_return rows;
    auto files = co_await gdrive::drive_list_folder(*client.drive, **folder);
    if (!files) co_return fail(files.error());
    for (const auto& f : *files) {
      // A name holding "/" would read as a path and could stand for another file (as in the
      // tree walk, such files are left out).
      if (f.name.empty() || f.name.find('/') != std::string::npos) continue;
      StorageEntry e;
      e.key = d.empty() ? f.name : d + "/" + f.name;
      e.name = f.name;
      e.is_folder = f.is_folder();
      // The cache is filled under the full path without outer slashes. `delete_file` and
      // `rename_file` trim their paths the same way, so their later `forget` hits this entry.
      drive_cache(client).put(e.key, f.id, e.is_folder);
      // A file for which Drive gives no size shows as 0.
      e.size = gdrive::file_meta_size(f).value_or(0);
      if (f.modified_time) e.modified = rfc3339_seconds(*f.modified_time);
      rows.push_back(std::move(e));
    }
  } else {
    const std::string path(trim_slashes(k));
    // The closing slash keeps a listing of "a" from also taking in "ab/x". At the top it has to be
    // empty rather than "/", or only keys starting with a slash would match.
    const std::string under = path.empty() ? "" : path + "/";
    auto listing = co_await client.store->list(under, true);
    if (!listing) co_return fail(listing.error());
    for (const auto& p : listing->prefixes) {
      StorageEntry e;
      // The store reports a folder as a prefix such as "a/b/"; the row gets key "a/b" and name
      // "b", the same shape a Drive folder has.
      e.key = std::string(trim_slashes(p));
      e.name = key_basename(e.key);
      e.is_folder = true;
      rows.push_back(std::move(e));
    }
    for (const auto& o : listing->objects) {
      StorageEntry e;
      // Object keys are not trimmed, unlike the prefixes above, so the row names exactly the
      // object the store holds.
      e.key = o.key;
      e.name = key_basename(o.key);
      // The folder's own placeholder ("a/" made by a console) is the folder, not a file in it.
      if (e.key == k || e.key == under || e.name == kFolderMarker) continue;
      e.size = o.size;
      e.modified = o.modified;
      rows.push_back(std::move(e));
    }
  }
  sort_entries(rows);
  co_return rows;
}

// --- folders, deletes, renames -------------------------------------------------------------

rt::Task<Result<std::string>> create_folder(StorageClient client, std::string folder, std::string name, TextLookup texts) {
  // `folder` must already include the new folder's own name; `name` only fills the message. Drive
  // gets a real folder, while in an object store, which has only keys, an empty marker object
  // stands for it.
  if (client.drive) {
    const std::vector<std::string_view> parts{client.prefix, folder};
    const std::string path(trim_slashes(join_key(parts)));
    auto id = co_await gdrive::drive_folder_id(*client.drive, path, true);
    if (!id) co_return fail(id.error());
    // Creation was asked for in the call above, so a missing id is a failure here, not an absent
    // folder.
    if (!*id) co_return fail("could not create the folder");
  } else {
    // `join_key` drops empty segments, so an empty prefix or stray slashes leave no gaps: "p" and
    // "a//b" give "p/a/b/" followed by the marker name.
    const std::vector<std::string_view> parts{client.prefix, folder, kFolderMarker};
    std::string key = join_key(parts);
    std::string empty;
    auto r = co_await client.store->put(std::move(key), std::move(empty));
    if (!r) co_return fail(r.error());
  }
  co_return notice(texts, "s3.folder_created", {{"name", name}});
}

// `key` is a full key as `list_entries` returns it, so the prefix is not added again. `name` is
// only for the message.
rt::Task<Result<std::string>> delete_file(StorageClient client, std::string key, std::string name, TextLookup texts) {
  if (client.drive) {
    const std::string path(trim_slashes(key));
    auto id = co_await gdrive::drive_resolve_path(*client.drive, path, gdrive::EntryKind::Any);
    if (!id) co_return fail(id.error());
    if (!*id) co_return fail("no such file in Drive: " + path);
    auto d = co_await gdrive::drive_delete(*client.drive, **id);
    if (!d) co_return fail(d.error());
    // The cached id goes only after Drive has confirmed the delete; a failed delete leaves the
    // entry, which still describes an existing file.
    drive_cache(client).forget(path);
  } else {
    std::string path(trim_slashes(key));
    auto r = co_await client.store->remove(std::move(path));
    if (!r) co_return fail(r.error());
  }
  co_return notice(texts, "s3.deleted", {{"name", name}});
}

// Unlike `delete_file`, this takes a path relative to the prefix and adds the prefix itself. A
// folder that isn't there counts as success with 0 deleted.
rt::Task<Result<std::string>> delete_folder(StorageClient client, std::string folder, TextLookup texts) {
  const std::string k = folder_key(client.prefix, folder);
  uint64_t n = 0;
  if (client.drive) {
    const std::string d(trim_slashes(k));
    auto id = co_await gdrive::drive_folder_id(*client.drive, d, false);
    if (!id) co_return fail(id.error());
    if (*id) {
      // Checked before anything is removed: a path that resolves to the alias "root" would
      // otherwise take the whole Drive with it.
      if (**id == "root") co_return fail("refusing to delete the Drive root");
      // The count has to be taken before the delete, as the tree can't be walked afterwards. A
      // failed walk also ends the call with nothing deleted. One request for the folder's id then
      // removes it together with its contents.
      auto files = co_await gdrive::drive_walk_tree(*client.drive, d);
      if (!files) co_return fail(files.error());
      n = files->size();
      auto del = co_await gdrive::drive_delete(*client.drive, **id);
      if (!del) co_return fail(del.error());
      drive_cache(client).forget(d);
    }
  } else {
    // Every location first, so a listing error deletes nothing.
    std::string under = std::string(trim_slashes(k)) + "/";
    // `false` asks for the objects at every depth, where `list_entries` passes `true` to get one
    // level with its subfolders as prefixes.
    auto listing = co_await client.store->list(std::move(under), false);
    if (!listing) co_return fail(listing.error());
    for (const auto& o : listing->objects) {
      // Objects go one at a time, and the first error ends the loop. Those removed before it stay
      // removed, and the caller gets the error without a count.
      auto r = co_await client.store->remove(o.key);
      if (!r) co_return fail(r.error());
    }
    n = listing->objects.size();
  }
  co_return notice(texts, "s3.deleted_n", {{"n", std::to_string(n)}});
}

// Keeps the parent folder and swaps the last segment: "a/b.txt" with " c.txt " gives "a/c.txt". A
// key without a slash becomes just the trimmed name.
std::string rename_target(std::string_view from, std::string_view new_name) {
  const std::string name(utf8::trim_space(new_name));
  const size_t slash = from.rfind('/');
  if (slash == std::string_view::npos) return name;
  return std::string(from.substr(0, slash)) + "/" + name;
}

rt::Task<Result<std::string>> rename_file(StorageClient client, std::string from, std::string to, std::string name,
                                          TextLookup texts) {
  // Both sides are trimmed before they are compared, so "a/b/" and "a/b" count as the same place.
  const std::string a(trim_slashes(from)), b(trim_slashes(to));
  // Nothing to send; a store that renames by copy and delete would lose the object.
  if (a == b) co_return notice(texts, "s3.renamed", {{"name", name}});
  if (!client.drive) {
    // Stores replace the target without asking.
    auto there = co_await client.store->head(b);
    if (there) co_return fail(ErrorKind::AlreadyExists, notice(texts, "s3.rename_exists", {{"name", name}}));
    // Only a clear "not found" lets the rename go on. After any other error, such as a refused or
    // failed request, it isn't known whether the target is taken.
    if (there.error().kind != ErrorKind::NotFound) co_return fail(there.error());
    auto r = co_await client.store->rename(a, b);
    if (!r) co_return fail(r.error());
    co_return notice(texts, "s3.renamed", {{"name", name}});
  }
  const gdrive::DriveClient& drive = *client.drive;
  auto id = co_await gdrive::drive_resolve_path(drive, a, gdrive::EntryKind::Any);
  if (!id) co_return fail(id.error());
  if (!*id) co_return fail("no such file in Drive: " + a);
  const size_t sa = a.rfind('/'), sb = b.rfind('/');
  // A path without a slash has an empty parent, which is how the top of the Drive is written here.
  const std::string old_parent = sa == std::string::npos ? "" : a.substr(0, sa);
  const std::string new_parent = sb == std::string::npos ? "" : b.substr(0, sb);
  const std::string new_name = sb == std::string::npos ? b : b.substr(sb + 1);
  // Drive addresses a file by id, not by path, so renaming means changing the metadata of the same
  // file; `fields=id` keeps the reply small.
  std::string url = drive.api_base() + "/files/" + **id + "?fields=id";
  // Going from "x/a.txt" to "y/b.txt" swaps the parents in the query and sends the new name in the
  // body. Going from "x/a.txt" to "x/b.txt" needs the body alone, so no folder is looked up or
  // created.
  if (old_parent != new_parent) {
    auto old_id = co_await gdrive::drive_folder_id(drive, old_parent, false);
    if (!old_id) co_return fail(old_id.error());
    auto new_id = co_await gdrive::drive_folder_id(drive, new_parent, true);
    if (!new_id) co_return fail(new_id.error());
    if (!*new_id) co_return fail("could not create the destination folder");
    url += "&addParents=" + **new_id + "&removeParents=" + old_id->value_or("root");
  }
  const std::string body = nlohmann::json{{"name", new_name}}.dump();
  // Holds its own copies of `url` and `body`, so each call builds a complete new request.
  gdrive::BuildRequest build = [url, body] {
    return http::Request(http::Method::Patch, url, {{"Content-Type", "application/json"}}, body);
  };
  std::string label = "files.update (rename)";
  const std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(60);
  auto r = co_await gdrive::send_drive_request(drive, std::move(label), timeout, build);
  if (!r) co_return fail(r.error());
  if (r->status < 200 || r->status > 299) {
    // When reading the body failed, there is nothing reliable to quote, and the message carries
    // the status alone.
    const std::string snippet = r->body_error ? std::string() : gdrive::body_snippet(r->body);
    co_return fail("rename: HTTP " + http::status_text(r->status) + " " + snippet);
  }
  // The folder flag must be read before `forget(a)`, which drops the entry it comes from. The id
  // itself survives a rename, so the same id is then stored under the new path.
  bool folder = drive_cache(client).get(a, gdrive::EntryKind::Folder).has_value();
  drive_cache(client).forget(a);
  drive_cache(client).put(b, **id, folder);
  co_return notice(texts, "s3.renamed", {{"name", name}});
}

// --- an upload's target, the bucket, the connection test -----------------------------------

rt::Task<Result<bool>> target_exists(StorageClient client, std::string folder, std::string target, bool is_folder) {
  if (client.drive) {
    const std::string path(trim_slashes(folder_key(client.prefix, folder)));
    auto id = co_await gdrive::drive_folder_id(*client.drive, path, false);
    if (!id) co_return fail(id.error());
    // Without the parent folder the target can't exist either, so this is a plain "no" and the
    // lookup creates nothing.
    if (!*id) co_return false;
    auto child = co_await gdrive::drive_find_child(*client.drive, **id, target, gdrive::EntryKind::Any);
    if (!child) co_return fail(child.error());
    co_return child->has_value();
  }
  const std::string key(trim_slashes(object_key(client.prefix, folder, target)));
  auto head = co_await client.store->head(key);
  if (head) co_return true;
  // Other errors are passed on, since answering "no" could let an upload replace something that is
  // there.
  if (head.error().kind != ErrorKind::NotFound) co_return fail(head.error());
  if (!is_folder) co_return false;
  // In an object store a folder may exist only as the start of other keys: "photos" is there once
  // "photos/a.jpg" is. The added slash keeps "photos2/a.jpg" from counting.
  auto one = co_await client.store->first_object(key + "/");
  if (!one) co_return fail(one.error());
  co_return one->has_value();
}

// On success it returns the profile's id, not the bucket's name. An empty `read_secret` falls back
// to `read_profile_secret`. The secret is read before the provider kind is looked at, so a failed
// read ends the call for a local folder too.
rt::Task<Result<std::string>> create_bucket(Profile profile, TextLookup texts, SecretReader read_secret) {
  auto secret = read_secret ? read_secret(profile.id) : read_profile_secret(profile.id);
  if (!secret) co_return fail(notice(texts, "s3.secret_read_failed", {{"error", secret.error().message()}}));
  const std::string bucket(utf8::trim_space(profile.bucket));
  if (bucket.empty()) co_return fail("bucket name is empty");
  const ProviderPreset* preset = find_provider(profile.provider_id);
  // A provider id that isn't in the table is handled as S3.
  const StorageKind kind = preset ? preset->kind : StorageKind::S3;
  // For a local mount the bucket is a directory path. An existing directory leaves `ec` clear, so
  // it counts as success; the boolean result would be false in that case and is not used.
  if (kind == StorageKind::LocalMount) {
    std::error_code ec;
    std::filesystem::create_directories(bucket, ec);
    if (ec) co_return fail("create folder: " + ec.message());
    co_return profile.id;
  }
  if (kind != StorageKind::S3)
    co_return fail("creating a " + std::string(kind_name(kind)) +
                   " container/bucket isn't supported here \u2014 create it in the provider's console, then connect");
  const std::string region = s3::region_or_default(profile);
  auto ep = s3::resolve_endpoint(profile);
  if (!ep) co_return fail(ep.error());
  // The address is built from a copy that holds the trimmed bucket name; the rest of the profile
  // stays as it was.
  Profile addressed = profile;
  addressed.bucket = bucket;
  const auto addr = s3::object_address(addressed, *ep, std::nullopt);
  std::string body;
  // Amazon's own S3 needs the region named in the body, except for us-east-1, which is its default
  // and is sent without one. With a custom endpoint the body stays empty.
  if (utf8::trim_space(profile.endpoint).empty() && region != "us-east-1")
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           region + "</LocationConstraint></CreateBucketConfiguration>";
  // The hash covers exactly the bytes sent, an empty body included. The hash and the timestamp go
  // into both the signature and the headers, so neither they nor the body may change after this
  // point.
  const std::string hash = s3::payload_sha256_hex(body);
  const auto t = s3::amz_timestamps();
  const std::string auth = s3::sign_v4(utf8::trim_space(profile.access_key), *secret, region, "PUT", addr.host,
                                       addr.path, "", hash, t.amz_date, t.date_stamp);
  auto http = http::Client::create(storage_http_options());
  if (!http) co_return fail("create-bucket request failed: " + http.error().message());
  http::Request req(http::Method::Put, addr.url,
                    {{"x-amz-date", t.amz_date}, {"x-amz-content-sha256", hash}, {"authorization", auth}}, body);
  auto r = idle_worded(*http, co_await http->send(std::move(req)));
  if (!r) co_return fail("create-bucket request failed: " + r.error().message());
  // 409 passes along with the 2xx codes: S3 answers a name that is already taken with a conflict.
  if (r->status != 409 && (r->status < 200 || r->status > 299))
    co_return fail("create bucket failed: " + http::status_text(r->status) + " " + server_words(r->body));
  co_return profile.id;
}

// Drive is asked about the account; other stores are listed one level deep under the prefix. An
// empty listing passes, as only an error fails the test, so the credentials need the right to
// list.
rt::Task<Result<void>> storage_test_connection(StorageClient client) {
  if (client.drive) {
    auto about = co_await gdrive::drive_about(*client.drive);
    if (!about) co_return fail(about.error());
    co_return Result<void>{};
  }
  std::string under = client.prefix.empty() ? "" : client.prefix + "/";
  auto listing = co_await client.store->list(std::move(under), true);
  if (!listing) co_return fail(listing.error());
  co_return Result<void>{};
}

// --- the page tasks ------------------------------------------------------------------------

namespace {

// A failure travels as an ordinary message: the flag `!r` is true and the text is the error's. The
// integration and generation are handed back unchanged, so the receiver can tell which request
// this answers.
rt::Task<void> send_done(const PageReply& reply, Result<std::string> r) {
  ObjectOpDone done{reply.integration, reply.generation, !r, r ? *r : r.error().message()};
  StorageResult msg(std::move(done));
  co_await reply.out.send(std::move(msg));
}

}  // namespace

rt::Task<void> list_task(StorageClient client, PageReply reply, std::string browse) {
  // `browse` is copied into the call, not moved, because the reply below still needs it.
  auto rows = co_await list_entries(std::move(client), browse);
  Listed l{reply.integration, std::move(browse), reply.generation, std::move(rows)};
  StorageResult msg(std::move(l));
  co_await reply.out.send(std::move(msg));
}

rt::Task<void> create_folder_task(StorageClient client, PageReply reply, std::string folder, std::string name) {
  auto r = co_await create_folder(std::move(client), std::move(folder), std::move(name), reply.texts);
  co_await send_done(reply, std::move(r));
}

// Folders are deleted by `folder`, relative to the prefix, and files by `key`, the full key; the
// argument for the other case is ignored.
rt::Task<void> delete_entry_task(StorageClient client, PageReply reply, std::string key, std::string name, bool is_folder,
                              std::string folder) {
  // Only a starting value, as one of the two branches replaces it.
  Result<std::string> r = fail("unset");
  if (is_folder)
    r = co_await delete_folder(std::move(client), std::move(folder), reply.texts);
  else
    r = co_await delete_file(std::move(client), std::move(key), std::move(name), reply.texts);
  co_await send_done(reply, std::move(r));
}

rt::Task<void> rename_entry_task(StorageClient client, PageReply reply, std::string from, std::string to,
                              std::string name) {
  auto r = co_await rename_file(std::move(client), std::move(from), std::move(to), std::move(name), reply.texts);
  co_await send_done(reply, std::move(r));
}

rt::Task<void> create_bucket_task(Profile profile, ResultSender out, TextLookup texts, SecretReader read_secret) {
  auto r = co_await create_bucket(std::move(profile), std::move(texts), std::move(read_secret));
  BucketCreated done{std::move(r)};
  StorageResult msg(std::move(done));
  co_await out.send(std::move(msg));
}

rt::Task<void> check_destination_task(StorageClient client, PageReply reply, std::string folder, UploadRequest request) {
  // `request` is read here and moved into the message on the next line, so the check has to finish
  // first.
  auto r = co_await target_exists(std::move(client), std::move(folder), request.target, request.is_folder);
  DestinationChecked status{std::move(request), reply.integration, reply.generation, std::move(r)};
  StorageResult msg(std::move(status));
  co_await reply.out.send(std::move(msg));
}

// --- RFC 3339 --------------------------------------------------------------------------------

std::optional<int64_t> rfc3339_seconds(std::string_view t) {
  // Reads exactly `n` ASCII digits at `at`; a sign, a space or the end of the text gives no value.
  auto num = [&](size_t at, size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // The seconds end at position 19, so once `s` has a value the text has at least 19 characters.
  // The digit checks therefore come first: the `t[...]` reads after them, here and on the next
  // line, depend on that.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  // Second 60 is allowed for leap seconds and comes out equal to the first second of the next
  // minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  size_t at = 19;
  // A fraction is checked and then dropped, so "10.9" counts as second 10. A dot without digits is
  // refused.
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t digits = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == digits) return std::nullopt;
  }
  int64_t offset = 0;
  // The zone must be the last thing in the text; a time without a zone, or with anything after it,
  // is refused.
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end:
    // 12:00+02:00 has offset 7200 and comes out as 10:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian).
  const int yy = *y - (*mo <= 2);
  // Division in C++ rounds toward zero, so negative years are shifted first to round down. January
  // of year 0 has `yy` -1, which gives era -1 and year 399 within it.
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  // Years are counted from March, which puts the leap day last: March is month 0, January 10 and
  // February 11. That is why January and February were moved to the year before.
  const unsigned doy = (153 * static_cast<unsigned>(*mo + (*mo > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(*d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. That date gives
  // `yy` 1969, era 4, `yoe` 369, `doy` 306 and `doe` 135080, so 584388 + 135080 - 719468 = 0.
  const int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  return days * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

}  // namespace vorna::storage
