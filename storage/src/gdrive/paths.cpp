// Drive paths to ids: searches, listings, the folder chain and the path cache.
#include <nlohmann/json.hpp>

#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::storage::gdrive {

using namespace std::chrono_literals;

namespace {
// Handed to send_drive_request as the time limit by the calls in this namespace.
constexpr std::chrono::milliseconds kTimeout = 60s;
}

// An entry of the wrong kind counts as a miss, so the caller goes on to ask Drive. With "a" cached
// as a folder, a lookup for NotFolder gives nothing, while a lookup for neither of the two kinds
// gives the id.
std::optional<std::string> DrivePathCache::get(const std::string& path, EntryKind kind) const {
  std::lock_guard lk(m_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  if (kind == EntryKind::Folder && !it->second.folder) return std::nullopt;
  if (kind == EntryKind::NotFolder && it->second.folder) return std::nullopt;
  return it->second.id;
}

// Replaces an older entry for the same path, including its folder flag. Keys are expected in the
// form trim_drive_path gives, without outer slashes; another spelling would be a separate entry.
void DrivePathCache::put(const std::string& path, std::string id, bool folder) {
  std::lock_guard lk(m_);
  entries_[path] = PathEntry{std::move(id), folder};
}

// Drops the path and what is cached below it, since ids under a removed or replaced folder no
// longer belong to those paths. An empty path drops nothing.
void DrivePathCache::forget(const std::string& path) {
  if (path.empty()) return;
  std::lock_guard lk(m_);
  entries_.erase(path);
  const std::string under = path + "/";
  // Keys with a common prefix are neighbours in the sorted map, so the scan starts at the first
  // one and stops at the first mismatch. Forgetting "a/b" removes "a/b/c" but keeps "a/bc",
  // because the prefix ends in a slash.
  for (auto it = entries_.lower_bound(under); it != entries_.end() && it->first.rfind(under, 0) == 0;) it = entries_.erase(it);
}

std::size_t DrivePathCache::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

// Makes text fit between single quotes in a Drive search: it's becomes it\'s. Without this a quote
// in a file name would end the literal early and change the query.
std::string escape_query_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass over the input means that a backslash added for a quote is not itself escaped
    // again.
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

// Removes outer slashes and keeps inner ones: "//a/b/" gives "a/b", and "/" gives an empty string,
// which stands for the Drive root.
std::string trim_drive_path(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Looks for a direct child by exact name, leaving out the trash. An empty optional means that
// Drive answered and has no such child; a failed request is an error instead, so callers do not
// take an outage for a missing file. Drive allows equal names in one folder, in which case the
// first entry of the reply is used.
rt::Task<Result<std::optional<FileMeta>>> drive_find_child(const DriveClient& client, std::string parent_id,
                                                          std::string name, EntryKind kind) {
  std::string q = "name = '" + escape_query_literal(name) + "' and '" + escape_query_literal(parent_id) +
                  "' in parents and trashed = false";
  if (kind == EntryKind::Folder) q += " and mimeType = 'application/vnd.google-apps.folder'";
  if (kind == EntryKind::NotFolder) q += " and mimeType != 'application/vnd.google-apps.folder'";
  const std::string url = client.api_base() + "/files?" +
                          http::form_encode({{"q", q}, {"pageSize", "2"}, {"fields", "files(id,name,mimeType,size,modifiedTime)"}});
  auto build = [url] { return http::Request(http::Method::Get, url); };
  auto r = co_await send_drive_request(client, "files.list", kTimeout, build);
  if (!r) co_return fail(r.error());
  auto list = drive_response_list(*r, "files.list");
  if (!list) co_return fail(list.error());
  if (list->files.empty()) co_return std::optional<FileMeta>();
  co_return std::optional<FileMeta>(std::move(list->files.front()));
}

// Collects the pages of one folder, without going into subfolders. A failure on a later page
// discards the earlier ones, so a caller does not get a partial listing.
rt::Task<Result<std::vector<FileMeta>>> drive_list_folder(const DriveClient& client, std::string folder_id) {
  const std::string q = "'" + escape_query_literal(folder_id) + "' in parents and trashed = false";
  std::vector<FileMeta> out;
  std::string token;
  for (;;) {
    http::FormPairs pairs{{"q", q}, {"pageSize", "1000"}, {"fields", "nextPageToken,files(id,name,mimeType,size,modifiedTime)"}};
    // The first request has no token; later ones send the token of the page before.
    if (!token.empty()) pairs.emplace_back("pageToken", token);
    const std::string url = client.api_base() + "/files?" + http::form_encode(pairs);
    auto build = [url] { return http::Request(http::Method::Get, url); };
    auto r = co_await send_drive_request(client, "files.list", kTimeout, build);
    if (!r) co_return fail(r.error());
    auto list = drive_response_list(*r, "files.list");
    if (!list) co_return fail(list.error());
    for (auto& f : list->files) out.push_back(std::move(f));
    if (!list->next_page_token || list->next_page_token->empty()) break;
    token = *list->next_page_token;
  }
  co_return out;
}

// Lists the files below a path, going down with a stack of its own instead of recursion. A folder
// that does not exist gives an empty list, and folders themselves are not in the result.
rt::Task<Result<std::vector<std::pair<std::string, uint64_t>>>> drive_walk_tree(const DriveClient& client,
                                                                                std::string path) {
  using Walk = std::vector<std::pair<std::string, uint64_t>>;
  path = trim_drive_path(path);
  auto root = co_await drive_folder_id(client, path, false);
  if (!root) co_return fail(root.error());
  Walk result;
  if (!*root) co_return result;
  // Each item pairs a full path with its id. For the root the path is empty, so the names directly
  // below it get no leading slash.
  std::vector<std::pair<std::string, std::string>> stack{{path, **root}};
  while (!stack.empty()) {
    auto [dir, id] = std::move(stack.back());
    stack.pop_back();
    auto children = co_await drive_list_folder(client, id);
    if (!children) co_return fail(children.error());
    for (auto& c : *children) {
      // A name holding "/" would read as a path through other folders and could stand for
      // another file there: such entries are left out.
      if (c.name.find('/') != std::string::npos || c.name.empty()) continue;
      std::string p = dir.empty() ? c.name : dir + "/" + c.name;
      // Done before the path is moved away below. It also means that a later lookup of a listed
      // file or folder needs no request.
      client.shared->paths.put(p, c.id, c.is_folder());
      if (c.is_folder())
        stack.emplace_back(std::move(p), c.id);
      else
        result.emplace_back(std::move(p), file_meta_size(c).value_or(0));
    }
  }
  co_return result;
}

// Finds the parent's id first, then the last part of the path within it: "a/b/c.txt" looks up
// folder "a/b" and then the name "c.txt". A missing parent and a missing entry both give an empty
// optional, and so does the root.
rt::Task<Result<std::optional<std::string>>> drive_resolve_path(const DriveClient& client, std::string path,
                                                               EntryKind kind) {
  using Out = std::optional<std::string>;
  path = trim_drive_path(path);
  if (path.empty()) co_return Out();
  if (auto hit = client.shared->paths.get(path, kind)) co_return hit;
  const auto slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Passing false keeps a lookup from creating folders.
  auto pid = co_await drive_folder_id(client, parent, false);
  if (!pid) co_return fail(pid.error());
  if (!*pid) co_return Out();
  auto found = co_await drive_find_child(client, **pid, name, kind);
  if (!found) co_return fail(found.error());
  if (!*found) co_return Out();
  // Just found entries are cached. A missing one is asked for again next time, so a file added
  // later is seen.
  client.shared->paths.put(path, (*found)->id, (*found)->is_folder());
  co_return Out((*found)->id);
}

namespace {

// Creates one folder. A send that may have reached Drive (no reply, 429, 5xx, a cut reply) is not simply
// repeated: the folder is looked up first, and only created again when it is not there.
rt::Task<Result<std::string>> create_folder(const DriveClient& client, std::string parent_id, std::string name) {
  const std::string url = client.api_base() + "/files?fields=id";
  const std::string body =
      nlohmann::json{{"name", name}, {"mimeType", std::string(kFolderType)}, {"parents", {parent_id}}}.dump();
  auto build = [url, body] {
    return http::Request(http::Method::Post, url, {{"Content-Type", "application/json"}}, body);
  };
  // There are up to three sends, with the base delay after the first and twice that after the
  // second.
  auto delay = client.timings.retry_base;
  for (int n = 0;; ++n) {
    auto r = co_await send_drive_request(client, "files.create (folder)", kTimeout, build, false);
    // These are the outcomes that leave open whether the folder exists. A 2xx reply with a cut
    // body belongs here because its id cannot be read.
    const bool uncertain = !r || r->status == 429 || r->status >= 500 || (r->status / 100 == 2 && r->body_error);
    if (r && !uncertain) co_return drive_response_id(*r, "files.create (folder)");
    // The third uncertain outcome is reported as it stands, without another lookup.
    if (n >= 2) {
      if (!r) co_return fail(r.error());
      co_return drive_response_id(*r, "files.create (folder)");
    }
    co_await rt::sleep_for(delay);
    delay *= 2;
    // Drive would accept a second folder of the same name, so this lookup prevents a twin when the
    // earlier send did succeed.
    auto again = co_await drive_find_child(client, parent_id, name, EntryKind::Folder);
    if (!again) co_return fail(again.error());
    if (*again) co_return (*again)->id;
  }
}

}  // namespace

// Walks the path from the root, one part at a time, looking each part up inside the folder found
// before it. A missing part ends the walk with an empty optional, or is created when create is
// set. The empty path is the root, which Drive knows by the alias "root".
rt::Task<Result<std::optional<std::string>>> drive_folder_id(const DriveClient& client, std::string path,
                                                            bool create) {
  using Out = std::optional<std::string>;
  path = trim_drive_path(path);
  if (path.empty()) co_return Out("root");
  auto& cache = client.shared->paths;
  if (auto hit = cache.get(path, EntryKind::Folder)) co_return hit;
  // Declared outside the block so that the permit is held until the function returns. Otherwise
  // two uploads into the same new folder could both miss it and both create it.
  std::optional<rt::Permit> lock;
  if (create) {
    lock.emplace(co_await client.shared->folder_lock.lock());
    // Another task may have created the folder while this one waited for the lock, so the cache is
    // asked again.
    if (auto hit = cache.get(path, EntryKind::Folder)) co_return hit;
  }
  std::string current = "root";
  std::string prefix;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    // A doubled slash gives an empty part, which is skipped: "a//b" is cached and looked up as
    // "a/b".
    if (part.empty()) continue;
    prefix = prefix.empty() ? part : prefix + "/" + part;
    // Known prefixes cost no request: with "a" and "a/b" cached, "a/b/c" needs just the lookup of
    // "c".
    if (auto hit = cache.get(prefix, EntryKind::Folder)) {
      current = *hit;
      continue;
    }
    auto found = co_await drive_find_child(client, current, part, EntryKind::Folder);
    if (!found) co_return fail(found.error());
    if (*found) {
      current = (*found)->id;
    } else {
      if (!create) co_return Out();
      auto made = co_await create_folder(client, current, part);
      if (!made) co_return fail(made.error());
      current = *made;
    }
    // Stored part by part, so a failure further down keeps the ids already found.
    cache.put(prefix, current, true);
  }
  co_return Out(current);
}

// Works by id and does not know the path, so the path cache is left as it was; dropping the entry
// is up to the caller, through forget.
rt::Task<Result<void>> drive_delete(const DriveClient& client, std::string id) {
  const std::string url = client.api_base() + "/files/" + id;
  auto build = [url] { return http::Request(http::Method::Delete, url); };
  auto r = co_await send_drive_request(client, "files.delete", kTimeout, build);
  if (!r) co_return fail(r.error());
  co_return drive_check_status(*r, "files.delete");
}

}  // namespace vorna::storage::gdrive
