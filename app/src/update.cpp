/*
 * Finds, downloads, verifies and starts updates from one release site. A check fetches a JSON
 * manifest and turns it into a verdict; a download streams the chosen asset to a temporary file
 * while hashing it, and renames it into place only once the digest matches. Both report through a
 * shared status record. The download also leaves a process-wide record of path and digest, and the
 * install step refuses any path that does not match it, so a download must come first in the same
 * process.
 */
#include "vorna/app/update.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "vorna/base/hex.hpp"
#include "vorna/crypto/sha2.hpp"
#include "vorna/http/client.hpp"
#include "vorna/platform/files.hpp"

extern char** environ;

namespace vorna::app {

namespace {

using Json = nlohmann::json;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Builds the document from the reader's events, refusing a member name given twice in one
// object. Iterative, like the reader, so nesting depth costs no stack.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  // The parser reports a name before its value, so the duplicate is caught while the first value
  // is still in place. One key_ is enough for nested objects, because place uses it up as soon as
  // the value starts.
  bool key(string_t& k) {
    Json* obj = stack_.back();
    if (obj->contains(k)) {
      error_ = "member \"" + k + "\" given twice";
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  // Puts a value where the parser currently stands and returns its address, which open keeps on
  // the stack. These pointers hold because a container gets no new sibling until it is closed, so
  // an array's push_back can only move elements that are no longer on the stack.
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  std::vector<Json*> stack_;
  std::string key_;
};

// A listed text member: absent gives `absent` (or the missing-field error when required).
Result<std::string> text_member(const Json& obj, const char* name, bool required, std::string_view where) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) return fail("missing field `" + std::string(name) + "`" + std::string(where));
    return std::string();
  }
  if (!it->is_string()) return fail("field `" + std::string(name) + "`" + std::string(where) + " is not a string");
  return it->get<std::string>();
}

Result<ReleaseAsset> read_asset(const Json& a, std::size_t index) {
  const std::string where = " of asset " + std::to_string(index);
  // One malformed asset fails the whole manifest; the index in the text tells which one.
  if (!a.is_object()) return fail("asset " + std::to_string(index) + " is not an object");
  ReleaseAsset out;
  struct Field {
    const char* name;
    bool required;
    std::string* slot;
  };
  // The table ties each member name to the field it fills. Only version and sha256 may be absent
  // and then stay empty: manifest_verdict falls back to the manifest's version, and choose_asset
  // passes over an asset without a digest.
  const Field fields[] = {{"platform", true, &out.platform}, {"kind", true, &out.kind},   {"version", false, &out.version},
                          {"url", true, &out.url},           {"sha256", false, &out.sha256}, {"file", true, &out.file}};
  for (const Field& f : fields) {
    auto v = text_member(a, f.name, f.required, where);
    if (!v) return fail(v.error());
    *f.slot = std::move(*v);
  }
  return out;
}

std::string local_data_updates(const platform::EnvLookup& env) {
  auto local = platform::known_folder(platform::KnownFolder::LocalAppData, env);
  std::error_code ec;
  // With an error code given, temp_directory_path returns an empty path instead of throwing, which
  // leads to the fixed fallback below.
  std::filesystem::path base = local ? *local : std::filesystem::temp_directory_path(ec);
  if (base.empty()) base = "/tmp";
  return (base / "vorna" / "updates").string();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr a{};
  return inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The mutex and the slot are function statics, built on first use. Take this lock around any use
// of staged_slot.
std::mutex& staged_mutex() {
  static std::mutex m;
  return m;
}
std::optional<StagedInstaller>& staged_slot() {
  static std::optional<StagedInstaller> s;
  return s;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The site's origin: scheme, "//" and authority, without the path.
std::string_view origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

// The Location of a redirect made absolute against the address that answered.
std::string resolve_location(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  if (location.starts_with("//")) return std::string(base.substr(0, base.find("//"))) + std::string(location);
  if (location.starts_with("/")) return std::string(origin_of(base)) + std::string(location);
  std::string_view dir = base.substr(0, base.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return std::string(dir) + std::string(location);
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Exact multiples read as MiB, so 3145728 gives "3 MiB"; anything else is shown in bytes rather
// than rounded.
std::string mib_text(uint64_t bytes) {
  if (bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

http::ClientOptions client_options(const UpdateConfig& c, std::size_t max_body) {
  http::ClientOptions o;
  o.connect_timeout = c.connect_timeout;
  o.max_body_bytes = max_body;
  o.ca_file = c.ca_file;
  o.stall_timeout = c.stall_timeout;
  return o;
}

// What a request to the release site needs besides its address.
struct Hooks {
  std::optional<std::chrono::milliseconds> timeout;
  std::function<bool(std::span<const uint8_t>)> sink;
  std::function<bool(int, const std::vector<http::Header>&)> sink_if;
  std::string too_large;  // the failure of a body over the client's cap
};

// A GET that follows redirects only while they stay on the release site; a status of 400 and
// above, a broken body or a refused redirect fails with its text.
rt::Task<Result<http::Response>> get_on_site(const http::Client& client, std::string url, const UpdateConfig& config,
                                             const Hooks& hooks) {
  for (int hop = 0;; ++hop) {
    http::Request req(http::Method::Get, url);
    req.timeout = hooks.timeout;
    req.body_sink = hooks.sink;
    req.sink_if = hooks.sink_if;
    auto r = co_await client.send(std::move(req));
    if (!r && r.error().kind == ErrorKind::TimedOut)
      co_return fail(ErrorKind::TimedOut, url + ": no answer in time (" + r.error().text + ")");
    if (!r) co_return fail(r.error().kind, url + ": " + r.error().text);
    if (is_redirect(r->status)) {
      const auto loc = r->header("location");
      if (!loc) co_return fail("redirect without a Location from " + url);
      const std::string next = resolve_location(url, *loc);
      // Checked on the resolved address before it is requested, so a relative Location passes the
      // same test as an absolute one.
      if (!on_release_site(next, config.release_site))
        co_return fail("redirect off the release site refused: " + next);
      // hop counts the redirects already followed: with a limit of 3 the fourth one fails, with 0
      // the first.
      if (hop >= config.max_redirects) co_return fail("too many redirects from " + url);
      url = next;
      continue;
    }
    if (r->status >= 400 && r->status <= 599)
      co_return fail("HTTP status " + std::to_string(r->status) + " from " + url);
    // Tested before the general body errors, so that the caller's own wording wins when it gave
    // one.
    if (r->too_large && !hooks.too_large.empty()) co_return fail(hooks.too_large);
    if (r->timed_out) co_return fail(ErrorKind::TimedOut, url + ": no answer in time (" + *r->body_error + ")");
    if (r->body_error) co_return fail(url + ": " + *r->body_error);
    co_return std::move(*r);
  }
}

void store(const UpdateHandle& status, UpdateStatus v) {
  status->with([&](UpdateStatus& s) { s = std::move(v); });
}

// The temporary file the asset streams into, removed unless it was kept.
struct PartFile {
  std::filesystem::path path;
  std::optional<platform::File> file;
  bool keep = false;
  // Closes the file before removing it, as some platforms refuse to delete an open file. The path
  // is empty until the file was made, and then there is nothing to remove.
  ~PartFile() {
    file.reset();
    if (!keep && !path.empty()) (void)platform::remove_file(path);
  }
};

}  // namespace

Result<ReleaseManifest> parse_release_manifest(std::string_view body) {
  StrictBuilder b;
  bool ok = false;
  try {
    // The last argument makes the parser refuse anything after the document. A false result leaves
    // its reason in the builder, while exceptions are turned into failures below, so none reaches
    // the caller.
    ok = Json::sax_parse(body.begin(), body.end(), &b, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(b.error_.empty() ? "unreadable JSON" : b.error_);
  const Json& root = b.root;
  if (!root.is_object()) return fail("the manifest is not an object");
  ReleaseManifest m;
  auto version = text_member(root, "version", true, "");
  if (!version) return fail(version.error());
  m.version = std::move(*version);
  auto notes = text_member(root, "notes_url", false, "");
  if (!notes) return fail(notes.error());
  m.notes_url = std::move(*notes);
  // A missing list is allowed and leaves no assets, which later reads as up to date; a present
  // member of another type, null included, is an error.
  if (auto it = root.find("assets"); it != root.end()) {
    if (!it->is_array()) return fail("field `assets` is not an array");
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto a = read_asset((*it)[i], i);
      if (!a) return fail(a.error());
      m.assets.push_back(std::move(*a));
    }
  }
  return m;
}

UpdatePlatform windows_update_platform() { return {"windows-amd64", "installer", "-setup.exe", false}; }
UpdatePlatform linux_update_platform() { return {"linux-amd64", "installer", "-linux-amd64.run", true}; }
UpdatePlatform this_update_platform() {
#ifdef _WIN32
  return windows_update_platform();
#else
  return linux_update_platform();
#endif
}

bool usable_release_site(std::string_view site) {
  std::string_view rest;
  bool plain = false;
  if (site.starts_with("https://"))
    rest = site.substr(8);
  else if (site.starts_with("http://")) {
    rest = site.substr(7);
    plain = true;
  } else
    return false;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || !site.ends_with("/")) return false;
  std::string_view authority = rest.substr(0, slash);
  if (authority.find_first_of("@?# \\") != std::string_view::npos) return false;
  if (rest.find_first_of("?# \\") != std::string_view::npos) return false;
  if (!plain) return true;
  std::string_view host = authority;
  if (host.starts_with("[")) {
    // An unclosed bracket makes find return npos, and npos + 1 is 0, so the host becomes empty and
    // is refused.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return is_loopback_host(host);
}

UpdateConfig update_config_from_env(const platform::EnvLookup& env) {
  UpdateConfig c;
  // An unusable value is ignored without a message and the default site stays.
  if (auto site = env(kReleaseSiteVar); site && usable_release_site(*site)) c.release_site = *site;
  c.updates_dir = local_data_updates(env);
  return c;
}

// The text becomes a directory and file name in staged_file_path, so separators must stay out, and
// the leading digit rules out "..". 1.4.0-rc1 passes; v1.4 and "1.4." do not.
bool valid_version_text(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!(t.front() >= '0' && t.front() <= '9') || !alnum(t.back())) return false;
  for (char c : t)
    if (!alnum(c) && c != '-' && c != '.') return false;
  return true;
}

std::vector<uint64_t> parse_version_parts(std::string_view t) {
  t = t.substr(0, t.find('-'));
  std::vector<uint64_t> out;
  for (;;) {
    const auto dot = t.find('.');
    std::string_view piece = t.substr(0, dot);
    if (piece.starts_with("+")) piece.remove_prefix(1);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    out.push_back(!piece.empty() && ec == std::errc() && end == piece.data() + piece.size() ? v : 0);
    if (dot == std::string_view::npos) break;
    t.remove_prefix(dot + 1);
  }
  return out;
}

// True only when the candidate is strictly newer. Parts compare as numbers, so 1.10 beats 1.9.5,
// and missing parts count as 0, so 1.4 equals 1.4.0. As suffixes are dropped, 1.4.0-rc1 is not
// newer than 1.4.0 either.
bool compare_with_app_version(std::string_view candidate, std::string_view own) {
  const auto mine = parse_version_parts(own), theirs = parse_version_parts(candidate);
  bool all_zero = true;
  for (uint64_t p : theirs) all_zero &= p == 0;
  if (all_zero && !candidate.starts_with("0")) return false;
  for (std::size_t i = 0; i < std::max(mine.size(), theirs.size()); ++i) {
    const uint64_t a = i < theirs.size() ? theirs[i] : 0, b = i < mine.size() ? mine[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

// Days since 1970-01-01, negative before it. The year is counted from March, which puts the leap
// day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 +
// 135080 - 719468 is 0. Month and day are not checked.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  if (m <= 2) y -= 1;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return to_hex(crypto::sha256(bytes)); }

// Returns the trimmed digest in its published letter case, so comparisons with it have to ignore
// case.
std::optional<std::string> usable_digest(std::string_view published) {
  const std::string_view t = trim(published);
  if (t.size() != 64) return std::nullopt;
  for (char c : t)
    if (hex_digit_value(c) < 0) return std::nullopt;
  return std::string(t);
}

bool on_release_site(std::string_view text, std::string_view site) { return text.size() >= site.size() && text.starts_with(site); }

// The first match in manifest order wins. An asset without a usable digest or hosted off the site
// is passed over, not reported.
std::optional<ReleaseAsset> choose_asset(const ReleaseManifest& m, const UpdateConfig& config) {
  for (const ReleaseAsset& a : m.assets)
    if (a.platform == config.platform.name && a.kind == config.platform.kind && usable_digest(a.sha256) &&
        on_release_site(a.url, config.release_site))
      return a;
  return std::nullopt;
}

UpdateStatus manifest_verdict(const ReleaseManifest& m, const UpdateConfig& config) {
  const auto asset = choose_asset(m, config);
  // The asset's own version takes precedence, so one platform can be at another release than the
  // manifest as a whole.
  const std::string candidate = asset && !asset->version.empty() ? asset->version : m.version;
  if (!asset || candidate.empty() || !valid_version_text(candidate) || !compare_with_app_version(candidate))
    return update::UpToDate{};
  // A notes link off the release site is dropped, but the update is still offered.
  return update::Available{candidate, on_release_site(m.notes_url, config.release_site) ? m.notes_url : std::string(),
                           *asset};
}

// The status and config are taken by value, so the task owns them while it is suspended. Each way
// out stores a final status, which is how the outcome reaches the window.
rt::Task<void> check_for_update(UpdateHandle status, UpdateConfig config) {
  auto client = http::Client::create(client_options(config, config.max_manifest_bytes));
  if (!client) {
    store(status, update::Failed{client.error().text});
    co_return;
  }
  const Hooks hooks{config.check_timeout, {}, {}, "release manifest is larger than " + mib_text(config.max_manifest_bytes)};
  auto r = co_await get_on_site(*client, config.release_site + "api/latest", config, hooks);
  if (!r) {
    store(status, update::Failed{r.error().text});
    co_return;
  }
  auto m = parse_release_manifest(r->body);
  if (!m) {
    store(status, update::Failed{"bad manifest: " + m.error().text});
    co_return;
  }
  store(status, manifest_verdict(*m, config));
}

std::optional<StagedInstaller> staged_installer() {
  std::lock_guard lk(staged_mutex());
  return staged_slot();
}
void set_staged_installer(std::optional<StagedInstaller> record) {
  std::lock_guard lk(staged_mutex());
  staged_slot() = std::move(record);
}

// For 1.4.0 on Linux this is 1.4.0/vorna-1.4.0-linux-amd64.run under the updates directory. The
// version must already have passed valid_version_text.
std::filesystem::path staged_file_path(const UpdateConfig& config, std::string_view version) {
  return config.updates_dir / std::string(version) / ("vorna-" + std::string(version) + config.platform.file_suffix);
}

rt::Task<void> download_update(UpdateHandle status, std::string version, ReleaseAsset asset, UpdateConfig config) {
  // The digest, address and version are checked again here, before anything touches the disk or
  // the network, so this task does not depend on its caller having used choose_asset.
  const auto expected = usable_digest(asset.sha256);
  if (!expected) co_return store(status, update::Failed{"no checksum published for this release"});
  if (!on_release_site(asset.url, config.release_site))
    co_return store(status, update::Failed{"release asset is not hosted on the official site"});
  if (!valid_version_text(version)) co_return store(status, update::Failed{"release manifest has an unusable version"});

  std::error_code ec;
  std::filesystem::create_directories(config.updates_dir, ec);
  if (ec) co_return store(status, update::Failed{config.updates_dir.string() + ": " + ec.message()});
  auto part = std::make_shared<PartFile>();
  {
    // The temporary file is made in the updates directory itself, so the later rename stays within
    // one directory tree instead of crossing from the system's temporary folder.
    auto made = platform::File::create_unique(config.updates_dir / ".download-", ".part");
    if (!made) co_return store(status, update::Failed{config.updates_dir.string() + ": " + made.error().text});
    part->path = made->path;
    part->file = std::move(made->file);
  }

  // The sink runs on the client's transfer thread; the task reads these once the request ended.
  struct Stream {
    crypto::Sha256 hash;
    uint64_t bytes = 0;
    bool oversize = false;
    std::optional<std::string> write_error;
  };
  // The callbacks hold shared ownership of the stream and the file, so both stay valid for as long
  // as the client keeps the callbacks.
  auto stream = std::make_shared<Stream>();
  const uint64_t cap = config.max_asset_bytes;
  Hooks hooks;
  hooks.sink_if = [stream, cap](int code, const std::vector<http::Header>& headers) {
    // Bodies of redirects and errors are kept out of the sink; their bytes would otherwise end up
    // in the file and the hash.
    if (code < 200 || code > 299) return false;
    for (const http::Header& h : headers) {
      if (h.name.size() != 14 || strncasecmp(h.name.c_str(), "content-length", 14) != 0) continue;
      uint64_t n = 0;
      auto v = trim(h.value);
      auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A length too large for 64 bits counts as oversize as well. Other unreadable lengths are
      // ignored, since the sink counts the real bytes anyway.
      if (err == std::errc::result_out_of_range || (err == std::errc() && n > cap)) stream->oversize = true;
    }
    return true;
  };
  hooks.sink = [stream, part, cap](std::span<const uint8_t> piece) {
    // The test comes before the count grows, so bytes never passes cap: with a cap of 100 and 90
    // received, a piece of 20 is refused whole.
    if (stream->oversize || stream->bytes + piece.size() > cap) {
      stream->oversize = true;
      return false;
    }
    stream->bytes += piece.size();
    stream->hash.update(piece);
    if (auto w = part->file->write(piece); !w) {
      stream->write_error = w.error().text;
      return false;
    }
    return true;
  };

  // This 64 KiB limit is the client's own body cap; the asset is measured against max_asset_bytes
  // in the sink. No overall timeout is set in the hooks, leaving the stall timeout from the config
  // to end a dead transfer.
  auto client = http::Client::create(client_options(config, 64u << 10));
  if (!client) co_return store(status, update::Failed{client.error().text});
  auto r = co_await get_on_site(*client, asset.url, config, hooks);
  // The sink's own reasons are looked at before r, because a refusal by the sink may surface there
  // only as a general transfer failure.
  if (stream->oversize) co_return store(status, update::Failed{"release asset is larger than " + mib_text(cap)});
  if (stream->write_error) co_return store(status, update::Failed{part->path.string() + ": " + *stream->write_error});
  if (!r) co_return store(status, update::Failed{r.error().text});

  const std::string actual = to_hex(stream->hash.finish());
  // Lengths are compared first, as strncasecmp looks at no more than the given count. Letter case
  // is ignored because the published digest may be in capitals.
  if (actual.size() != expected->size() || strncasecmp(actual.c_str(), expected->c_str(), actual.size()) != 0)
    co_return store(status, update::Failed{"checksum mismatch: expected " + *expected + ", got " + actual});
  // The data is flushed before the rename, so the final name is not given to content still waiting
  // to be written.
  if (auto s = part->file->sync(); !s) co_return store(status, update::Failed{part->path.string() + ": " + s.error().text});
  {
    using std::filesystem::perms;
    const perms mode = config.platform.executable_bit ? perms::owner_all | perms::group_read | perms::group_exec |
                                                            perms::others_read | perms::others_exec
                                                      : perms::owner_read | perms::owner_write | perms::group_read |
                                                            perms::others_read;
    // Replaces the mode outright: 0755 where the installer must be executable, 0644 otherwise.
    std::filesystem::permissions(part->path, mode, std::filesystem::perm_options::replace, ec);
    if (ec) co_return store(status, update::Failed{part->path.string() + ": " + ec.message()});
  }
  // Closed explicitly so that a late write error is reported, and before the rename, which can
  // fail on an open file on some platforms.
  if (auto c = part->file->close(); !c) co_return store(status, update::Failed{part->path.string() + ": " + c.error().text});
  part->file.reset();

  const std::filesystem::path target = staged_file_path(config, version);
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) co_return store(status, update::Failed{target.parent_path().string() + ": " + ec.message()});
  if (auto moved = platform::rename_replacing(part->path, target); !moved)
    co_return store(status, update::Failed{target.string() + ": " + moved.error().text});
  // Set only after the rename; on each earlier return it is still false and the temporary file is
  // removed.
  part->keep = true;
  // The record goes in before Ready is shown, since an install started on seeing Ready looks it up
  // at once.
  set_staged_installer(StagedInstaller{target, actual});
  store(status, update::Ready{version, target});
}

// Success means that the process was started, not that it finished its work; nothing here waits
// for it.
Result<void> start_detached(const std::filesystem::path& program) {
  const std::string p = program.string();
  char* argv[] = {const_cast<char*>(p.c_str()), nullptr};
  // The child's own session, so that the window closing does not end it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn returns its error code directly, so rc and not errno goes into the message.
  const int rc = posix_spawn(&pid, p.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_text(p, rc));
  return {};
}

Result<void> install_staged_update(const std::filesystem::path& path, const ProcessStarter& start) {
  const auto record = staged_installer();
  // The path must equal the recorded one exactly. The record lives in memory only, so a file left
  // from an earlier run has to be downloaded again.
  if (!record || record->path != path) return fail("installer was not staged by this session");
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when opening fails, hence the fallback to a plain "not found"
  // error.
  if (!in) return fail(errno_text(path.string(), errno ? errno : ENOENT));
  crypto::Sha256 hash;
  std::vector<char> buf(1u << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count: they are
    // hashed here before the loop tests the stream again.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n) hash.update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), n));
  }
  // Reaching the end also stops the loop, so a real read error has to be told apart here.
  if (in.bad()) return fail(path.string() + ": read failed");
  const std::string actual = to_hex(hash.finish());
  // Compares with the digest recorded at download time, so a file altered on disk since then is
  // refused and start is not called.
  if (actual.size() != record->sha256.size() ||
      strncasecmp(actual.c_str(), record->sha256.c_str(), actual.size()) != 0)
    return fail("staged installer changed after it was verified");
  return start(path);
}

}  // namespace vorna::app
