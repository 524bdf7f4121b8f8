/*
 * Keeps resumable uploads and speed test results in one JSON file in the profile directory.
 * Changes go through change_journal, which takes the process mutex and then the file's write lock,
 * loads the current store, applies a callback and writes the result back. Lookups load the file
 * without these locks. Trouble with reading, locking or writing is not reported to callers: a
 * lookup then finds nothing, and a change may not be kept.
 */
#include "vorna/cloud/journal.hpp"

#include <charconv>
#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "records.hpp"
#include "vorna/base/env.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"

namespace vorna::cloud {

using detail::Field;
using detail::Reader;

namespace {

// The returned reader holds a reference to out, so the record must outlive it. The same goes for
// the two field makers below.
auto f64_field(double& out) {
  return [&out](Reader& r) -> Result<void> {
    auto lit = r.read_number_literal();
    if (!lit) return fail(lit.error());
    // strtod needs a terminating zero, which the copy into a string supplies.
    std::string s(*lit);
    out = std::strtod(s.c_str(), nullptr);
    return {};
  };
}
// An explicit null clears the value. A number is read into a local first, so a failed read leaves
// out untouched.
auto opt_f64_field(std::optional<double>& out) {
  return [&out](Reader& r) -> Result<void> {
    if (r.take_null()) {
      out.reset();
      return {};
    }
    double v = 0;
    if (auto e = f64_field(v)(r); !e) return e;
    out = v;
    return {};
  };
}
auto u32_field(uint32_t& out) {
  return [&out](Reader& r) -> Result<void> {
    auto v = r.read_u32();
    if (!v) return fail(v.error());
    out = *v;
    return {};
  };
}

// An object of records by key; a key twice: the later one wins.
template <class T, class F>
Result<void> read_map(Reader& r, std::unordered_map<std::string, T>& out, F read_one) {
  // The first bad record ends the read with its error; entries read before it are already in out,
  // and the caller has to discard them.
  if (auto b = r.begin_object(); !b) return b;
  bool first = true;
  for (;;) {
    auto more = r.object_more(first);
    if (!more) return fail(more.error());
    if (!*more) return {};
    std::string key = r.key();
    T v{};
    if (auto e = read_one(r, v); !e) return e;
    out.insert_or_assign(std::move(key), std::move(v));
  }
}

// The names here must match those written by encode_uploads_journal, or saved entries will not
// load again.
Result<void> read_entry(Reader& r, ResumeEntry& e) {
  const Field f[] = {{"upload_id", true, detail::text_field(e.upload_id)},
                     {"size", true, detail::u64_field(e.size)},
                     {"mtime", true, detail::i64_field(e.mtime)},
                     {"part_size", true, detail::u64_field(e.part_size)},
                     {"part_count", true, u32_field(e.part_count)}};
  return detail::read_record(r, f);
}

Result<void> read_speedtest(Reader& r, SpeedtestRecord& s) {
  const Field f[] = {{"mb", true, detail::u64_field(s.mb)},
                     {"parallel", true, detail::u64_field(s.parallel)},
                     {"single_up_bps", true, f64_field(s.single_up_bps)},
                     {"parallel_up_bps", true, f64_field(s.parallel_up_bps)},
                     {"single_down_bps", true, f64_field(s.single_down_bps)},
                     {"parallel_down_bps", true, f64_field(s.parallel_down_bps)},
                     {"protocol", false, detail::opt_text_field(s.protocol)},
                     {"quic_up_bps", false, opt_f64_field(s.quic_up_bps)},
                     {"at", false, detail::i64_field(s.at)}};
  return detail::read_record(r, f);
}

// Journal changes of this process, one at a time per file; the file's write lock keeps other
// processes out as well.
std::mutex& journal_mutex() {
  static std::mutex m;
  return m;
}

// A failed read, an absent file and a journal that does not parse all give an empty store.
ResumeStore load_from(const std::filesystem::path& path) {
  auto bytes = core::read_profile_file(path);
  if (!bytes || !*bytes) return {};
  // The view points into bytes, which therefore has to stay alive until parsing is done.
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto store = parse_uploads_journal(text);
  return store ? std::move(*store) : ResumeStore{};
}

// One load, change and save; the change tells whether anything changed.
void change_journal(const std::function<bool(ResumeStore&)>& change) {
  // Without a profile directory there is nowhere to store the journal, so the change is dropped
  // silently.
  auto path = uploads_journal_path();
  if (!path) return;
  // The mutex is not recursive, so a change callback must not call a function that itself changes
  // the journal.
  std::lock_guard lk(journal_mutex());
  auto held = core::ProfileWriteLock::take(*path);
  if (!held) return;
  // Loading comes after both locks are held. A store read earlier could miss an entry another
  // process has just added, and the save would then erase it.
  ResumeStore store = load_from(*path);
  // False means nothing changed and spares the write.
  if (!change(store)) return;
  const std::string text = encode_uploads_journal(store);
  (void)core::seal_file(*held, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

// All or nothing: an error in one record fails the whole parse, and the partly filled store is not
// returned.
Result<ResumeStore> parse_uploads_journal(std::string_view text) {
  ResumeStore store;
  // Blank text is not valid JSON, so it is accepted here as an empty journal before the reader
  // sees it.
  if (utf8::trim_space(text).empty()) return store;
  auto r = core::json::read_document(text, [&](Reader& rd) -> Result<void> {
    auto uploads = [&](Reader& x) { return read_map(x, store.uploads, read_entry); };
    auto speed = [&](Reader& x) { return read_map(x, store.speedtests, read_speedtest); };
    const Field f[] = {{"uploads", false, uploads}, {"speedtests", false, speed}};
    return detail::read_record(rd, f);
  });
  if (!r) return fail(r.error());
  return store;
}

// Keys within a record keep the order of assignment below, while the records themselves follow the
// unordered maps, so their order can differ between saves.
std::string encode_uploads_journal(const ResumeStore& store) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Both objects are created up front, so an empty store still writes "uploads" and "speedtests"
  // as empty objects.
  j["uploads"] = nlohmann::ordered_json::object();
  j["speedtests"] = nlohmann::ordered_json::object();
  for (const auto& [k, e] : store.uploads) {
    nlohmann::ordered_json v;
    v["upload_id"] = e.upload_id;
    v["size"] = e.size;
    v["mtime"] = e.mtime;
    v["part_size"] = e.part_size;
    v["part_count"] = e.part_count;
    j["uploads"][k] = std::move(v);
  }
  // JSON has no notation for infinity or NaN, so such a rate is written as null.
  auto rate = [](double d) { return std::isfinite(d) ? nlohmann::ordered_json(d) : nlohmann::ordered_json(nullptr); };
  for (const auto& [k, s] : store.speedtests) {
    nlohmann::ordered_json v;
    v["mb"] = s.mb;
    v["parallel"] = s.parallel;
    v["single_up_bps"] = rate(s.single_up_bps);
    v["parallel_up_bps"] = rate(s.parallel_up_bps);
    v["single_down_bps"] = rate(s.single_down_bps);
    v["parallel_down_bps"] = rate(s.parallel_down_bps);
    v["protocol"] = s.protocol ? nlohmann::ordered_json(*s.protocol) : nlohmann::ordered_json(nullptr);
    v["quic_up_bps"] = s.quic_up_bps ? rate(*s.quic_up_bps) : nlohmann::ordered_json(nullptr);
    v["at"] = s.at;
    j["speedtests"][k] = std::move(v);
  }
  // The replace handler swaps invalid UTF-8 for the replacement character; the strict default
  // would throw, for example on a key with stray bytes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::filesystem::path> uploads_journal_path() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  return *dir / "cloud_uploads.json";
}

ResumeStore load_uploads_journal() {
  auto path = uploads_journal_path();
  if (!path) return {};
  return load_from(*path);
}

// Replaces the whole content, including entries added since the caller loaded its copy. To change
// one key and keep the others, use the functions below.
void save_uploads_journal(const ResumeStore& store) {
  change_journal([&](ResumeStore& s) {
    s = store;
    return true;
  });
}

// An entry already stored under the key is overwritten, so a restarted upload leaves no old
// upload_id behind.
void remember_upload(const std::string& key, const ResumeEntry& entry) {
  change_journal([&](ResumeStore& s) {
    s.uploads.insert_or_assign(key, entry);
    return true;
  });
}

void forget_upload(const std::string& key) {
  // erase returns the number removed; for an unknown key that is 0, and the file is not rewritten.
  change_journal([&](ResumeStore& s) { return s.uploads.erase(key) > 0; });
}

// The URL is compared as an exact string, so the same address with a trailing slash is a different
// key. The result is a copy, unaffected by later changes.
std::optional<SpeedtestRecord> speedtest_record_for(const std::string& base_url) {
  ResumeStore s = load_uploads_journal();
  auto it = s.speedtests.find(base_url);
  if (it == s.speedtests.end()) return std::nullopt;
  return it->second;
}

void forget_speedtest_record(const std::string& base_url) {
  change_journal([&](ResumeStore& s) { return s.speedtests.erase(base_url) > 0; });
}

void store_speedtest_record(const std::string& base_url, const SpeedtestRecord& record) {
  change_journal([&](ResumeStore& s) {
    s.speedtests.insert_or_assign(base_url, record);
    return true;
  });
}

// The environment variable can only switch tuning off: " OFF " is trimmed and lowered to "off" and
// gives nothing. Other values, such as "1", act as if it were unset, and the stored record, if
// there is one, is returned.
std::optional<SpeedtestRecord> speedtest_tune(const std::string& base_url) {
  if (auto v = env_get("VORNA_CLOUD_SPEEDTEST_TUNE")) {
    std::string t(utf8::trim_space(*v));
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (t == "0" || t == "no" || t == "off" || t == "false") return std::nullopt;
  }
  return speedtest_record_for(base_url);
}

}  // namespace vorna::cloud
