/*
 * Turns settings JSON into the optional-field record and back, and does the same for the benchmark
 * report kept inside it. One table of keys, visit_keys, drives the object reader, the array reader
 * and both writers, so names and order are stated once. Reading goes from the public parse
 * function to the object or array form, then through read_key_value, which handles null, to the
 * read_value overload for the member's type. Writing takes the set members through the matching
 * write_value overloads, a negative depth meaning compact. The first error ends a parse and no
 * partial record is returned.
 */
#include "vorna/settings/app_settings.hpp"

#include <limits>
#include <set>

#include "json_tree.hpp"

namespace vorna::settings {

using core::json::Reader;
using core::json::Type;
using detail::JsonNode;

namespace {

// f(name, member) for each key in declaration order.
template <class S, class F>
void visit_keys(S& s, F&& f) {
  // The position in this list is also the index in the array form: a key inserted in the middle
  // shifts the meaning of every later value in arrays already stored. The number of calls must
  // equal kSettingsKeyCount, which read_array uses as its bound.
  f("settings_rev", s.settings_rev);
  f("language", s.language);
  f("signal", s.signal);
  f("transport", s.transport);
  f("cipher", s.cipher);
  f("pq", s.pq);
  f("relay", s.relay);
  f("no_fallback", s.no_fallback);
  f("allow_fanout", s.allow_fanout);
  f("web_seed_s3", s.web_seed_s3);
  f("force_turn", s.force_turn);
  f("vizezaradare", s.vizezaradare);
  f("selected_ifaces", s.selected_ifaces);
  f("bandwidth_mbps", s.bandwidth_mbps);
  f("compress_codec", s.compress_codec);
  f("compress_level", s.compress_level);
  f("dark_mode", s.dark_mode);
  f("theme", s.theme);
  f("speed_units", s.speed_units);
  f("storage_units", s.storage_units);
  f("resume_on_start", s.resume_on_start);
  f("show_start_page", s.show_start_page);
  f("auto_update", s.auto_update);
  f("tag_enabled", s.tag_enabled);
  f("gen_words", s.gen_words);
  f("skip_junk", s.skip_junk);
  f("share_usage", s.share_usage);
  f("share_diagnostics", s.share_diagnostics);
  f("diagnostics_enabled", s.diagnostics_enabled);
  f("security_profile", s.security_profile);
  f("enforce_verification", s.enforce_verification);
  f("out_dir", s.out_dir);
  f("cloud_dest_dir", s.cloud_dest_dir);
  f("cloud_quic", s.cloud_quic);
  f("cloud_http_mode", s.cloud_http_mode);
  f("s3_dest_dir", s.s3_dest_dir);
  f("s3_parallelism", s.s3_parallelism);
  f("s3_multipath", s.s3_multipath);
  f("s3_ifaces", s.s3_ifaces);
  f("speedtest_server", s.speedtest_server);
  f("speedtest_transport", s.speedtest_transport);
  f("speedtest_streams", s.speedtest_streams);
  f("speedtest_secs", s.speedtest_secs);
  f("speedtest_vizezaradare", s.speedtest_vizezaradare);
  f("hw_bench", s.hw_bench);
}

// ---- reading one value (null was handled by the caller) ----

Result<void> read_value(Reader& r, std::optional<uint32_t>& v) {
  // The bound handed over is 4294967295, so a larger number is an error and the cast drops no
  // bits.
  v = static_cast<uint32_t>(VORNA_TRY(detail::integer_value(VORNA_TRY(r.read_number_literal()),
                                                            std::numeric_limits<uint32_t>::max())));
  return {};
}
Result<void> read_value(Reader& r, std::optional<uint64_t>& v) {
  v = VORNA_TRY(detail::integer_value(VORNA_TRY(r.read_number_literal()), std::numeric_limits<uint64_t>::max()));
  return {};
}
Result<void> read_value(Reader& r, std::optional<double>& v) {
  v = detail::number_value(VORNA_TRY(r.read_number_literal()));
  return {};
}
Result<void> read_value(Reader& r, std::optional<bool>& v) {
  v = VORNA_TRY(r.read_bool());
  return {};
}
Result<void> read_value(Reader& r, std::optional<std::string>& v) {
  v = VORNA_TRY(r.read_string());
  return {};
}
Result<void> read_value(Reader& r, std::optional<std::vector<std::string>>& v) {
  // Filled on the side and moved in at the end, so an error at a later element leaves the member
  // unset instead of half a list.
  std::vector<std::string> list;
  VORNA_TRY(r.read_array([&]() -> Result<void> {
    list.push_back(VORNA_TRY(r.read_string()));
    return {};
  }));
  v = std::move(list);
  return {};
}
Result<void> read_value(Reader& r, std::optional<JsonText>& v) {
  // The value passes through a tree and is stored as compact text, which drops the white space of
  // the source. Nothing here checks that it is a benchmark report, so a value of another shape
  // does not make the settings fail.
  JsonNode n = VORNA_TRY(detail::read_node(r));
  JsonText t;
  detail::write_compact(t.text, n);
  v = std::move(t);
  return {};
}

// Null is consumed here and leaves the member unset, the same result as an absent key, so the
// read_value overloads need no null case.
template <class T>
Result<void> read_key_value(Reader& r, std::optional<T>& v) {
  v.reset();
  if (r.take_null()) return {};
  return read_value(r, v);
}

Result<AppSettings> read_object(Reader& r) {
  AppSettings s;
  // Keys are remembered apart from the record because a member set to null looks untouched: in
  // {"relay":null,"relay":true} only this set notices the second one. Unknown keys are entered
  // too, so repeating one of those is also an error.
  std::set<std::string> seen;
  VORNA_TRY(r.begin_object());
  bool first = true;
  while (VORNA_TRY(r.object_more(first))) {
    const std::string key = r.key();
    if (!seen.insert(key).second) return tl::unexpected(r.error_at(r.key_offset(), "duplicate key `" + key + "`"));
    bool known = false;
    Result<void> got;
    // The walk passes over all the members and cannot stop early; the lambda is instantiated per
    // member type, which picks the right read_value. Its result is carried out in `got` and
    // checked after the walk.
    visit_keys(s, [&](std::string_view name, auto& member) {
      if (!known && name == key) {
        known = true;
        got = read_key_value(r, member);
      }
    });
    // The value of an unknown key still has to be consumed, or the reader would stand on it when
    // the next key is expected.
    if (!known) got = r.skip_value();
    if (!got) return tl::unexpected(std::move(got).error());
  }
  return s;
}

// Values are matched by position: [1,null,"x"] sets settings_rev to 1, leaves language unset and
// sets signal to "x". A shorter array leaves the remaining keys unset.
Result<AppSettings> read_array(Reader& r) {
  AppSettings s;
  size_t index = 0;
  VORNA_TRY(r.read_array([&]() -> Result<void> {
    // Tested before the walk, because at index 45 no member would match and the value would stay
    // unread while `got` still reported success.
    if (index >= kSettingsKeyCount)
      return tl::unexpected(r.error_at(r.value_offset(), "more than 45 values in the array form"));
    size_t i = 0;
    Result<void> got;
    visit_keys(s, [&](std::string_view, auto& member) {
      if (i++ == index) got = read_key_value(r, member);
    });
    ++index;
    return got;
  }));
  return s;
}

// ---- writing ----

void write_value(std::string& out, const uint32_t& v, int) { out += std::to_string(v); }
void write_value(std::string& out, const uint64_t& v, int) { out += std::to_string(v); }
void write_value(std::string& out, const double& v, int) { out += detail::float_text(v); }
void write_value(std::string& out, const bool& v, int) { out += v ? "true" : "false"; }
void write_value(std::string& out, const std::string& v, int) { out += detail::quoted(v); }
// The list is wrapped in a tree node so that both layouts come from the shared tree writers.
void write_value(std::string& out, const std::vector<std::string>& v, int depth) {
  JsonNode n;
  n.type = Type::Array;
  for (const auto& e : v) n.items.push_back(JsonNode{Type::String, e, {}, {}});
  if (depth < 0) detail::write_compact(out, n);
  else detail::write_indented(out, n, depth);
}
void write_value(std::string& out, const JsonText& v, int depth) {
  if (depth < 0) {
    out += v.text;
    return;
  }
  // The stored text is compact, so the file layout parses it again to indent nested objects and
  // arrays at this depth.
  auto n = detail::parse_node(v.text);
  if (n) detail::write_indented(out, *n, depth);
  else out += v.text;  // only texts of this reader get here
}

// depth < 0: compact.
std::string write_settings(const AppSettings& s, int depth) {
  std::string out = "{";
  bool any = false;
  visit_keys(s, [&](std::string_view name, const auto& member) {
    // Unset keys are left out entirely, so the comma depends on whether something was written
    // before, not on the key's position.
    if (!member) return;
    if (depth < 0) {
      if (any) out += ',';
      out += detail::quoted(name) + ":";
    } else {
      out += any ? ",\n  " : "\n  ";
      out += detail::quoted(name) + ": ";
    }
    any = true;
    // Members sit one level inside the object, hence depth 1 in the file layout; of the caller's
    // depth only the sign matters.
    write_value(out, *member, depth < 0 ? -1 : 1);
  });
  // Skipped when no key was set, which keeps the empty record as "{}" in both layouts.
  if (depth >= 0 && any) out += "\n";
  out += "}";
  return out;
}

// ---- the benchmark report ----

Result<double> read_rate(Reader& r) { return detail::number_value(VORNA_TRY(r.read_number_literal())); }
Result<uint64_t> read_count(Reader& r) {
  return detail::integer_value(VORNA_TRY(r.read_number_literal()), std::numeric_limits<uint64_t>::max());
}

Result<DiskBench> read_disk(Reader& r) {
  DiskBench d;
  // `fields` and kNames run in parallel: entry i of one belongs to entry i of the other, and the
  // array form uses the same order. Both must change together.
  double* fields[] = {&d.write_bps,     &d.read_bps,       &d.write_head_bps, &d.write_tail_bps,
                      &d.rand_read_bps, &d.rand_read_iops, &d.rand_write_bps, &d.rand_write_iops};
  static constexpr std::string_view kNames[] = {"write_bps",     "read_bps",       "write_head_bps", "write_tail_bps",
                                                "rand_read_bps", "rand_read_iops", "rand_write_bps", "rand_write_iops"};
  if (VORNA_TRY(r.peek()) == Type::Array) {
    size_t i = 0;
    VORNA_TRY(r.read_array([&]() -> Result<void> {
      // Keeps the index inside `fields`; a ninth value would otherwise be written past its end.
      if (i >= 8) return fail("more than 8 disk values");
      *fields[i++] = VORNA_TRY(read_rate(r));
      return {};
    }));
    if (i != 8) return fail("fewer than 8 disk values");
    return d;
  }
  // The mask has one bit per name, and 0xff marks all eight as required.
  VORNA_TRY(r.read_fields(kNames, 0xff, [&](size_t i) -> Result<void> {
    *fields[i] = VORNA_TRY(read_rate(r));
    return {};
  }));
  return d;
}

// Lets the array form of the report express a missing optional rate: its place must still be
// filled, with null.
Result<std::optional<double>> read_optional_rate(Reader& r) {
  if (r.take_null()) return std::optional<double>();
  return std::optional<double>(VORNA_TRY(read_rate(r)));
}

Result<BenchReport> read_report(Reader& r) {
  BenchReport b;
  // Shared by both forms: i is the array position or the index in kNames, so the cases must follow
  // the order of that table.
  auto field = [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: b.when_ms = VORNA_TRY(read_count(r)); break;
      case 1: b.mib = VORNA_TRY(read_count(r)); break;
      case 2: b.dir = VORNA_TRY(r.read_string()); break;
      case 3: b.disk = VORNA_TRY(read_disk(r)); break;
      case 4: b.hash_bps = VORNA_TRY(read_rate(r)); break;
      case 5: b.crypto_bps = VORNA_TRY(read_rate(r)); break;
      case 6: b.loopback_bps = VORNA_TRY(read_optional_rate(r)); break;
      case 7: b.crypto_chacha_bps = VORNA_TRY(read_optional_rate(r)); break;
    }
    return {};
  };
  if (VORNA_TRY(r.peek()) == Type::Array) {
    size_t i = 0;
    VORNA_TRY(r.read_array([&]() -> Result<void> {
      if (i >= 8) return fail("more than 8 report values");
      return field(i++);
    }));
    if (i != 8) return fail("fewer than 8 report values");
    return b;
  }
  static constexpr std::string_view kNames[] = {"when_ms",  "mib",        "dir",          "disk",
                                                "hash_bps", "crypto_bps", "loopback_bps", "crypto_chacha_bps"};
  // 0x3f sets bits 0 to 5, so when_ms through crypto_bps are required; loopback_bps and
  // crypto_chacha_bps, bits 6 and 7, may be absent.
  VORNA_TRY(r.read_fields(kNames, 0x3f, field));
  return b;
}

}  // namespace

Result<AppSettings> parse_app_settings(std::string_view text) {
  return core::json::read_document(text, [](Reader& r) -> Result<AppSettings> {
    auto t = VORNA_TRY(r.peek());
    if (t == Type::Object) return read_object(r);
    if (t == Type::Array) return read_array(r);
    return tl::unexpected(r.error_at(r.value_offset(), "expected a settings object"));
  });
}

Result<AppSettings> parse_app_settings(std::span<const uint8_t> bytes) {
  // Only a view over the caller's bytes is made; the record owns its strings, so the buffer may go
  // once the call returns.
  return parse_app_settings(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string compact_settings_text(const AppSettings& s) { return write_settings(s, -1); }
std::string settings_file_text(const AppSettings& s) { return write_settings(s, 0); }

std::optional<BenchReport> read_bench_report(const JsonText& value) {
  auto r = core::json::read_document(value.text, [](Reader& rd) { return read_report(rd); });
  // The error text is dropped, so malformed text and a missing required field look the same to the
  // caller.
  if (!r) return std::nullopt;
  return std::move(*r);
}

JsonText bench_report_json(const BenchReport& b) {
  auto rate = [](double v) { return detail::float_text(v); };
  const DiskBench& d = b.disk;
  // The ascending key order is written out by hand, so a new key has to be inserted at its sorted
  // place, for example crypto_bps before crypto_chacha_bps because "b" sorts before "c".
  // read_report finds object fields by name and does not depend on this order.
  std::string t = "{\"crypto_bps\":" + rate(b.crypto_bps);
  // An unset optional rate is omitted, not written as null; reading accepts either.
  if (b.crypto_chacha_bps) t += ",\"crypto_chacha_bps\":" + rate(*b.crypto_chacha_bps);
  t += ",\"dir\":" + detail::quoted(b.dir);
  t += ",\"disk\":{\"rand_read_bps\":" + rate(d.rand_read_bps) + ",\"rand_read_iops\":" + rate(d.rand_read_iops) +
       ",\"rand_write_bps\":" + rate(d.rand_write_bps) + ",\"rand_write_iops\":" + rate(d.rand_write_iops) +
       ",\"read_bps\":" + rate(d.read_bps) + ",\"write_bps\":" + rate(d.write_bps) +
       ",\"write_head_bps\":" + rate(d.write_head_bps) + ",\"write_tail_bps\":" + rate(d.write_tail_bps) + "}";
  t += ",\"hash_bps\":" + rate(b.hash_bps);
  if (b.loopback_bps) t += ",\"loopback_bps\":" + rate(*b.loopback_bps);
  t += ",\"mib\":" + std::to_string(b.mib) + ",\"when_ms\":" + std::to_string(b.when_ms) + "}";
  return JsonText{std::move(t)};
}

}  // namespace vorna::settings
