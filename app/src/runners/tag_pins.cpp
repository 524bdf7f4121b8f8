/*
 * Stores which public key each contact tag was last confirmed with, as a JSON file written through
 * the profile's sealing, or in memory_ when tag_pins_path offers no usable path. Reads and changes
 * pass through load_locked, which also sets a damaged file aside and keeps the pins that still
 * parse. mu_ guards the store within the process, and the profile write lock guards the file
 * between processes; pin_key takes mu_ first, then the file lock, and holds both over its read,
 * change and write.
 */
#include "vorna/app/runners/tag_pins.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "vorna/app/i18n.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/tagname.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::app {

namespace fs = std::filesystem;
namespace json = core::json;

// Gives the key pins are stored and found under. A name validate_tag_name refuses still gets one:
// it is trimmed, loses its leading @ signs and is lower-cased, in that order.
std::string normalize_tag(std::string_view tag) {
  if (auto ok = core::validate_tag_name(tag)) return *ok;
  std::string_view t = utf8::trim_space(tag);
  while (!t.empty() && t.front() == '@') t.remove_prefix(1);
  return ascii_lower(t);
}

namespace {

// The position here is the index i that read_pin switches on, so reordering the names means
// reordering the cases.
constexpr std::array<std::string_view, 4> kPinKeys{"pubkey", "verified", "first_seen", "last_verified"};

Result<Pin> read_pin(json::Reader& r) {
  Pin pin;
  auto ok = r.read_fields(kPinKeys, 0b1111, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        auto v = r.read_string();
        if (!v) return fail(v.error());
        pin.pubkey = std::move(*v);
        return {};
      }
      case 1: {
        auto v = r.read_bool();
        if (!v) return fail(v.error());
        pin.verified = *v;
        return {};
      }
      default: {
        auto v = r.read_i64();
        if (!v) return fail(v.error());
        (i == 2 ? pin.first_seen : pin.last_verified) = *v;
        return {};
      }
    }
  });
  if (!ok) return fail(ok.error());
  return pin;
}

Result<std::map<std::string, Pin>> read_pins(json::Reader& r) {
  std::map<std::string, Pin> pins;
  if (auto b = r.begin_object(); !b) return fail(b.error());
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return fail(more.error());
    if (!*more) return pins;
    std::string tag = r.key();
    auto pin = read_pin(r);
    if (!pin) return fail(pin.error());
    // Assignment rather than insertion: should a tag come twice, its last entry stays.
    pins[std::move(tag)] = std::move(*pin);
  }
}

Result<PinFile> read_file(json::Reader& r) {
  PinFile file;
  constexpr std::array<std::string_view, 2> keys{"version", "pins"};
  auto ok = r.read_fields(keys, 0b01, [&](size_t i) -> Result<void> {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return fail(v.error());
      file.version = *v;
      return {};
    }
    auto p = read_pins(r);
    if (!p) return fail(p.error());
    file.pins = std::move(*p);
    return {};
  });
  if (!ok) return fail(ok.error());
  return file;
}

// What a damaged file still holds: every pin that reads on its own (the JSON around it must
// still be well formed up to there).
PinFile salvage(std::string_view text) {
  // Each return below hands back what was gathered so far, so a break in the JSON costs the pins
  // after it and not those before. The version keeps PinFile's default, as it is not read here.
  PinFile out;
  json::Reader r(text);
  if (!r.begin_object()) return out;
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more || !*more) return out;
    if (r.key() != "pins") {
      if (!r.skip_value()) return out;
      continue;
    }
    if (!r.begin_object()) return out;
    bool inner = true;
    for (;;) {
      auto m = r.object_more(inner);
      if (!m || !*m) return out;
      std::string tag = r.key();
      // The offsets before and after the skipped value cut out this pin's own text, which is then
      // parsed as a separate document. A wrong field type inside one pin therefore loses that pin
      // alone.
      size_t start = r.value_offset();
      if (!r.skip_value()) return out;
      size_t end = r.value_offset();
      auto pin = json::read_document(text.substr(start, end - start), read_pin);
      if (pin) out.pins[std::move(tag)] = std::move(*pin);
    }
  }
}

std::string json_text(std::string_view s) {
  json::Writer w;
  w.string(s);
  return w.take();
}

// A clock set before 1970 counts as 0, so no negative time is stored.
int64_t system_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

// A folder other users may write (or one owned by another user but root): a file there could
// be planted.
bool unsafe_folder(const fs::path& file) {
  // The file's folder may not exist yet, so the walk climbs to the nearest one that does and
  // judges that. A bare file name is judged by the current folder. Failing to read a folder's
  // details, or running out of parents, counts as unsafe.
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  for (;;) {
    auto info = platform::file_info_if_present(dir, platform::FollowLinks::Yes);
    if (!info) return true;
    if (*info) {
      const auto& i = **info;
      if (!i.is_dir()) return true;
      // The write bit for others decides alone, so a folder like /tmp is refused in spite of its
      // sticky bit.
      if (i.mode & 0002) return true;
      return i.owner != ::getuid() && i.owner != 0;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return true;
    dir = dir.parent_path();
  }
}

bool foreign_file(const fs::path& file) {
  // Links are not followed, so a symlink is seen as itself and refused even when its target
  // belongs to the user. A file that does not exist is not foreign, since pin_key may create it.
  auto info = platform::file_info_if_present(file, platform::FollowLinks::No);
  if (!info) return true;
  return *info && ((*info)->owner != ::getuid() || (*info)->is_symlink());
}

// A free name beside the file for a copy kept aside.
fs::path aside_name(const fs::path& file) {
  fs::path p = file;
  p += ".bad";
  // Tries ".bad" first, then ".bad.1", ".bad.2" and so on. A name whose state cannot be read
  // counts as taken.
  for (int n = 1; n < 1000; ++n) {
    auto info = platform::file_info_if_present(p, platform::FollowLinks::No);
    if (info && !*info) return p;
    p = file;
    p += ".bad." + std::to_string(n);
  }
  return p;
}

}  // namespace

Result<std::map<std::string, Pin>> parse_tag_pins(std::string_view json) {
  return json::read_document(json, read_pins);
}

Result<PinFile> parse_pin_file(std::string_view json) { return json::read_document(json, read_file); }

std::string write_pin_file(const PinFile& file) {
  std::string out = "{\n  \"version\": " + std::to_string(file.version) + ",\n  \"pins\": ";
  if (file.pins.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    bool first = true;
    for (const auto& [tag, pin] : file.pins) {
      if (!first) out += ",\n";
      first = false;
      out += "    " + json_text(tag) + ": {\n";
      out += "      \"pubkey\": " + json_text(pin.pubkey) + ",\n";
      out += std::string("      \"verified\": ") + (pin.verified ? "true" : "false") + ",\n";
      out += "      \"first_seen\": " + std::to_string(pin.first_seen) + ",\n";
      out += "      \"last_verified\": " + std::to_string(pin.last_verified) + "\n";
      out += "    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

std::optional<fs::path> tag_pins_path() {
  fs::path path;
  // The environment variable goes before the profile folder; blank or invalid UTF-8 text counts as
  // unset.
  if (auto env = env_get(std::string(kTagPinsPathVar).c_str()); env && utf8::valid(*env) && !utf8::trim_space(*env).empty()) {
    path = fs::path(std::string(utf8::trim_space(*env)));
  } else if (auto dir = core::profile_dir()) {
    path = *dir / kTagPinsName;
  } else {
    return std::nullopt;
  }
  // A refused path gives the same result as no path at all: the store then works on memory_, and
  // its pins last as long as the store object.
  if (unsafe_folder(path) || foreign_file(path)) return std::nullopt;
  return path;
}

TagPinStore::TagPinStore(Clock now) : now_(now ? std::move(now) : Clock(system_seconds)) {}

// The caller must hold mu_. held is the file's write lock if the caller already has it; null means
// this method takes the lock itself, and then only for a damaged file.
Result<PinFile> TagPinStore::load_locked(const std::optional<fs::path>& path, const core::ProfileWriteLock* held) {
  if (!path) return memory_;
  auto read = [&]() -> Result<std::optional<std::string>> {
    auto bytes = core::read_profile_file(*path);
    if (!bytes) return fail(ErrorKind::Other, bytes.error().text());
    if (!*bytes) return std::optional<std::string>();
    return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
  };
  auto text = read();
  if (!text) return fail(text.error());
  if (!*text) return PinFile{};
  if (auto file = parse_pin_file(**text)) return file;
  // Kept aside under the file's write lock, never overwritten; the pins that still read stay.
  std::optional<core::ProfileWriteLock> own;
  if (!held) {
    auto lock = core::ProfileWriteLock::take(*path);
    if (!lock) return fail(ErrorKind::Other, lock.error().text());
    own.emplace(std::move(*lock));
    // Another process may have repaired or replaced the file before the lock was obtained, so it
    // is read and parsed again before being treated as damaged.
    text = read();
    if (!text) return fail(text.error());
    if (!*text) return PinFile{};
    if (auto file = parse_pin_file(**text)) return file;
  }
  PinFile kept = salvage(**text);
  fs::path aside = aside_name(*path);
  // The move comes before any rewrite, so the damaged bytes are still there to look at. A failed
  // move, Interrupted aside, ends the load with nothing written.
  if (auto moved = platform::rename_synced(*path, aside); !moved && moved.error().kind != ErrorKind::Interrupted)
    return fail(ErrorKind::Other, "keep aside " + path->string() + ": " + moved.error().text);
  notices_.push_back(tr_fill("chat.pins_kept_aside", "The contact key pins could not be read; the file was kept as {file}.", {{"file", aside.filename().string()}}));
  // With the caller's lock the rewrite is left to pin_key, which writes the whole file itself.
  // With nothing salvaged no file is written, and the next load starts from an empty PinFile.
  if (own && !kept.pins.empty()) {
    std::string out = write_pin_file(kept);
    (void)core::seal_file(*own, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  }
  return kept;
}

Result<PinFile> TagPinStore::load() {
  std::lock_guard lock(mu_);
  return load_locked(tag_pins_path(), nullptr);
}

void TagPinStore::pin_key(std::string_view tag, std::string_view pubkey) {
  std::lock_guard guard(mu_);
  auto path = tag_pins_path();
  std::optional<core::ProfileWriteLock> held;
  if (path) {
    std::error_code ec;
    if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
    auto lock = core::ProfileWriteLock::take(*path);
    if (!lock) return;
    held.emplace(std::move(*lock));
  }
  // Loaded under the lock taken above, so a pin that another process writes meanwhile cannot be
  // lost between this read and the write below. If the lock or the load fails, the pins stay as
  // they were.
  auto file = load_locked(path, held ? &*held : nullptr);
  if (!file) return;
  const int64_t now = std::max<int64_t>(0, now_());
  std::string key = normalize_tag(tag);
  auto it = file->pins.find(key);
  // The same key keeps first_seen; a different key starts a new record. Pinned at 100 and again at
  // 250, a matching key has first_seen 100 and last_verified 250, while another key has 250 for
  // both.
  if (it != file->pins.end() && core::tag_key_matches(it->second.pubkey, pubkey)) {
    it->second.pubkey = std::string(pubkey);
    it->second.verified = true;
    it->second.last_verified = now;
  } else {
    file->pins[key] = Pin{std::string(pubkey), true, now, now};
  }
  if (!path) {
    memory_ = std::move(*file);
    return;
  }
  std::string out = write_pin_file(*file);
  (void)core::seal_file(*held, std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

PinList TagPinStore::list() {
  auto file = load();
  if (!file) return {};
  PinList out(file->pins.begin(), file->pins.end());
  // Newest confirmation first; the stable sort leaves pins with equal times in the map's tag
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.last_verified > b.second.last_verified; });
  return out;
}

std::optional<TagPin> TagPinStore::find(std::string_view tag) {
  auto file = load();
  if (!file) return std::nullopt;
  // Uses the normalization pin_key stores under; looking up the raw tag would miss entries.
  auto it = file->pins.find(normalize_tag(tag));
  if (it == file->pins.end()) return std::nullopt;
  return TagPin{it->second.pubkey, it->second.verified};
}

std::vector<std::string> TagPinStore::take_notices() {
  std::lock_guard lock(mu_);
  // Leaves the list empty, so each notice is handed out once.
  return std::exchange(notices_, {});
}

}  // namespace vorna::app
