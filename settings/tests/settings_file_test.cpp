// The settings record's reader and its two layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::settings {
namespace {

// One row of the reader's table. The compact field holds what the writer makes of the record that
// was read, not an echo of the input, so an accepted row checks the reader and the compact writer
// together.
struct ReadCase {
  std::string input;
  std::optional<std::string> compact;  // none: the read fails
};

TEST(SettingsReader, Table) {
  // An array of nulls, one element longer than the 45 keys of the record. Null is accepted at a
  // position and leaves its field unset, so the length is the only reason left to refuse this
  // input.
  std::string fortysix = "[";
  for (int i = 0; i < 46; ++i) fortysix += i ? ",null" : "null";
  fortysix += "]";
  // An object is read by key and an array by position in record order, with positions past its end
  // left unset. Unknown keys are skipped, yet an unknown key given twice is refused; inside a
  // skipped value a repeated key passes. Integers stop at their type's limit: 4294967295 is read
  // as settings_rev, 4294967296 is not. For a bandwidth, 1e400 is read but comes out as null, and
  // -0 keeps its sign, while the integer speedtest_secs turns -0 into 0.
  const ReadCase cases[] = {
      // Not a settings file at all.
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {"\"{}\"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"{\"relay\":true,}", std::nullopt},
      {"[1,]", std::nullopt},
      {"{/* note */}", std::nullopt},
      {"// note\n{}", std::nullopt},
      // Repeated keys, also after a null, after unescaping, and of unknown keys.
      {"{\"theme\":\"dark\",\"theme\":\"light\"}", std::nullopt},
      {"{\"theme\":null,\"theme\":\"dark\"}", std::nullopt},
      {"{\"sett\\u0069ngs_rev\":1,\"settings_rev\":1}", std::nullopt},
      {"{\"later\":1,\"later\":2}", std::nullopt},
      // Types and ranges.
      {"{\"settings_rev\":1.0}", std::nullopt},
      {"{\"settings_rev\":1e0}", std::nullopt},
      {"{\"settings_rev\":-1}", std::nullopt},
      {"{\"settings_rev\":4294967296}", std::nullopt},
      {"{\"s3_parallelism\":18446744073709551616}", std::nullopt},
      {"{\"relay\":\"true\"}", std::nullopt},
      {"{\"relay\":1}", std::nullopt},
      {"{\"language\":5}", std::nullopt},
      {"{\"bandwidth_mbps\":\"10\"}", std::nullopt},
      {"{\"selected_ifaces\":\"10.0.0.1\"}", std::nullopt},
      {"{\"selected_ifaces\":[\"10.0.0.1\",null]}", std::nullopt},
      {"{\"language\":\"\\ud800\"}", std::nullopt},
      {"{\"language\":\"a\x01\"}", std::nullopt},
      {"{\"later\":[1,}", std::nullopt},
      {"{\"later\":NaN}", std::nullopt},
      {fortysix, std::nullopt},
      {"[\"x\"]", std::nullopt},  // position 1 is settings_rev, an integer
      // Read.
      {"{}", "{}"},
      {"[]", "{}"},
      {" \r\n{}\t", "{}"},
      {"{\"theme\":null}", "{}"},
      {"[2,\"de\"]", "{\"settings_rev\":2,\"language\":\"de\"}"},
      {"[null,null,\"wss://s/ws\"]", "{\"signal\":\"wss://s/ws\"}"},
      {"{\"sett\\u0069ngs_rev\":3}", "{\"settings_rev\":3}"},
      {"{\"bandwidth_mbps\":10}", "{\"bandwidth_mbps\":10.0}"},
      {"{\"bandwidth_mbps\":-0}", "{\"bandwidth_mbps\":-0.0}"},
      {"{\"bandwidth_mbps\":2.5e-7}", "{\"bandwidth_mbps\":2.5e-07}"},
      {"{\"bandwidth_mbps\":1e400}", "{\"bandwidth_mbps\":null}"},
      {"{\"settings_rev\":4294967295,\"s3_parallelism\":18446744073709551615,\"speedtest_secs\":-0}",
       "{\"settings_rev\":4294967295,\"s3_parallelism\":18446744073709551615,\"speedtest_secs\":0}"},
      {"{\"later\":{\"a\":[1,{\"b\":null}],\"a\":2},\"theme\":\"Dark\"}", "{\"theme\":\"Dark\"}"},
      {"{\"hw_bench\":5}", "{\"hw_bench\":5}"},
      {"{\"hw_bench\": { \"x\" : [ 1E2 , -0 , \"\\u00e9\" ] } }", "{\"hw_bench\":{\"x\":[100.0,0,\"\xC3\xA9\"]}}"},
      {"{\"selected_ifaces\":[],\"s3_ifaces\":[\"::1\",\"10.0.0.2\"]}",
       "{\"selected_ifaces\":[],\"s3_ifaces\":[\"::1\",\"10.0.0.2\"]}"},
      {"{\"out_dir\":\"C:\\\\Users\\\\\\\"q\\\"\\n\\u001f\"}", "{\"out_dir\":\"C:\\\\Users\\\\\\\"q\\\"\\n\\u001f\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse_app_settings(c.input);
    if (!c.compact) {
      // The streamed text is evaluated only when the expectation fails, that is when a record was
      // read after all. It then shows what the reader made of the input.
      EXPECT_FALSE(r.has_value()) << compact_settings_text(r.value_or(AppSettings{}));
      continue;
    }
    // The record is dereferenced on the next step, so a refused input has to end the test here;
    // the rows after it are then not run.
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(compact_settings_text(*r), *c.compact);
  }
}

// Every key set, with the benchmark report written as the snapshot writes it.
AppSettings full_record() {
  // Together with kFullFile this pins the whole record. A new key needs a value here and a line
  // there at the same position, and it moves the length at which an array becomes too long.
  AppSettings s;
  s.settings_rev = 1;
  s.language = "auto";
  s.signal = "wss://signal.example/ws";
  s.transport = "auto";
  s.cipher = "auto";
  s.pq = "prefer";
  s.relay = false;
  s.no_fallback = false;
  s.allow_fanout = false;
  s.web_seed_s3 = "";
  s.force_turn = false;
  s.vizezaradare = true;
  s.selected_ifaces = std::vector<std::string>{"192.168.1.20", "10.0.0.7"};
  // The field is a double, so the zero is written as 0.0 in both layouts, unlike the integer
  // counts, which get no fraction.
  s.bandwidth_mbps = 0;
  s.compress_codec = "off";
  s.compress_level = "default";
  s.dark_mode = true;
  s.theme = "auto";
  s.speed_units = "mbps";
  s.storage_units = "mb";
  s.resume_on_start = false;
  s.show_start_page = true;
  s.auto_update = false;
  s.tag_enabled = true;
  s.gen_words = false;
  s.skip_junk = false;
  s.share_usage = true;
  s.share_diagnostics = true;
  s.diagnostics_enabled = true;
  s.security_profile = "standard";
  s.enforce_verification = false;
  s.out_dir = "/home/u/Downloads";
  s.cloud_dest_dir = "/home/u/Downloads";
  s.cloud_quic = false;
  s.cloud_http_mode = "h2-adaptive";
  s.s3_dest_dir = "/home/u/Downloads";
  s.s3_parallelism = 8;
  s.s3_multipath = false;
  // A list that is set but empty is not the same as an unset one: it is written as [], while an
  // unset field leaves no key at all.
  s.s3_ifaces = std::vector<std::string>{};
  s.speedtest_server = "https://speed.example";
  s.speedtest_transport = "quic";
  s.speedtest_streams = 8;
  s.speedtest_secs = 10;
  s.speedtest_vizezaradare = false;
  BenchReport b;
  b.when_ms = 1700000000000;
  b.mib = 1024;
  b.dir = "/home/u/Downloads";
  // The order is that of the struct: write, read, write head, write tail, then rate and operations
  // for random reads, then the same pair for random writes. The written object sorts its keys
  // instead, so 1.8e9, first here, appears as write_bps near the end of the disk block.
  b.disk = {1.8e9, 2.5e9, 1.9e9, 1.7e9, 3.5e8, 85000, 3e8, 73000};
  b.hash_bps = 3e9;
  b.crypto_bps = 2.1e9;
  b.loopback_bps = 5e9;
  b.crypto_chacha_bps = 1.4e9;
  s.hw_bench = bench_report_json(b);
  return s;
}

// The exact bytes of the file layout: two spaces per level, an empty list kept on one line, and no
// newline after the last brace. Record keys follow the order of the fields, but members inside
// hw_bench are sorted by name. The text is also the first seed for the generated documents, so a
// change here alters those too.
constexpr std::string_view kFullFile = R"({
  "settings_rev": 1,
  "language": "auto",
  "signal": "wss://signal.example/ws",
  "transport": "auto",
  "cipher": "auto",
  "pq": "prefer",
  "relay": false,
  "no_fallback": false,
  "allow_fanout": false,
  "web_seed_s3": "",
  "force_turn": false,
  "vizezaradare": true,
  "selected_ifaces": [
    "192.168.1.20",
    "10.0.0.7"
  ],
  "bandwidth_mbps": 0.0,
  "compress_codec": "off",
  "compress_level": "default",
  "dark_mode": true,
  "theme": "auto",
  "speed_units": "mbps",
  "storage_units": "mb",
  "resume_on_start": false,
  "show_start_page": true,
  "auto_update": false,
  "tag_enabled": true,
  "gen_words": false,
  "skip_junk": false,
  "share_usage": true,
  "share_diagnostics": true,
  "diagnostics_enabled": true,
  "security_profile": "standard",
  "enforce_verification": false,
  "out_dir": "/home/u/Downloads",
  "cloud_dest_dir": "/home/u/Downloads",
  "cloud_quic": false,
  "cloud_http_mode": "h2-adaptive",
  "s3_dest_dir": "/home/u/Downloads",
  "s3_parallelism": 8,
  "s3_multipath": false,
  "s3_ifaces": [],
  "speedtest_server": "https://speed.example",
  "speedtest_transport": "quic",
  "speedtest_streams": 8,
  "speedtest_secs": 10,
  "speedtest_vizezaradare": false,
  "hw_bench": {
    "crypto_bps": 2100000000.0,
    "crypto_chacha_bps": 1400000000.0,
    "dir": "/home/u/Downloads",
    "disk": {
      "rand_read_bps": 350000000.0,
      "rand_read_iops": 85000.0,
      "rand_write_bps": 300000000.0,
      "rand_write_iops": 73000.0,
      "read_bps": 2500000000.0,
      "write_bps": 1800000000.0,
      "write_head_bps": 1900000000.0,
      "write_tail_bps": 1700000000.0
    },
    "hash_bps": 3000000000.0,
    "loopback_bps": 5000000000.0,
    "mib": 1024,
    "when_ms": 1700000000000
  }
})";

TEST(SettingsWriter, FileLayoutOfEveryKeyAndBackAgain) {
  const AppSettings full = full_record();
  EXPECT_EQ(settings_file_text(full), kFullFile);
  const std::string compact = compact_settings_text(full);
  // This works as a test of the layout only because no string in the full record contains a space
  // or a newline.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // A search that may match only at position 0 is a starts-with test: it gives 0 for a match at
  // the front and npos otherwise.
  EXPECT_EQ(compact.rfind("{\"settings_rev\":1,\"language\":\"auto\",", 0), 0u);
  EXPECT_NE(compact.find(",\"hw_bench\":{\"crypto_bps\":2100000000.0,\"crypto_chacha_bps\":1400000000.0,"),
            std::string::npos);
  // Both layouts read back as the same record; the snapshot read back gives the same file.
  EXPECT_EQ(parse_app_settings(settings_file_text(full)).value(), full);
  EXPECT_EQ(parse_app_settings(compact).value(), full);
  // The benchmark report passes through the compact form on this way round, so the file writer has
  // to indent the nested object afresh and cannot rely on the spacing it was read with.
  EXPECT_EQ(settings_file_text(parse_app_settings(compact).value()), kFullFile);

  // With no field set, both layouts give the same two characters; the file layout puts no line
  // break between the braces.
  EXPECT_EQ(settings_file_text(AppSettings{}), "{}");
  EXPECT_EQ(compact_settings_text(AppSettings{}), "{}");
  AppSettings sparse;
  // Assigned before language on purpose of the check below: the output still puts language first,
  // because the order comes from the record and not from the assignments.
  sparse.selected_ifaces = std::vector<std::string>{};
  sparse.language = "d\"e\\";
  EXPECT_EQ(settings_file_text(sparse), "{\n  \"language\": \"d\\\"e\\\\\",\n  \"selected_ifaces\": []\n}");

  // A bandwidth that is not finite is written as null and reads back unset.
  for (double v : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    AppSettings odd;
    odd.bandwidth_mbps = v;
    // The key is still written, since the field is set. An unset bandwidth would leave it out, as
    // the empty record above shows.
    EXPECT_EQ(compact_settings_text(odd), "{\"bandwidth_mbps\":null}");
    EXPECT_FALSE(parse_app_settings(settings_file_text(odd)).value().bandwidth_mbps.has_value());
  }
}

TEST(BenchReportReader, Table) {
  // Eight different numbers in struct order, so that two fields swapped by the reader would show
  // up in the comparison with want.
  const std::string disk_obj =
      "{\"write_bps\":1,\"read_bps\":2,\"write_head_bps\":3,\"write_tail_bps\":4,\"rand_read_bps\":5,"
      "\"rand_read_iops\":6,\"rand_write_bps\":7,\"rand_write_iops\":8}";
  // A report without its braces and without crypto_bps. A row can therefore add the missing key
  // before or after it, leave it out, or cut off the front up to mib and supply another when_ms
  // without creating a repeated key.
  const std::string head = "\"when_ms\":17,\"mib\":64,\"dir\":\"/d\",\"disk\":" + disk_obj + ",\"hash_bps\":9";
  BenchReport want;
  want.when_ms = 17;
  want.mib = 64;
  want.dir = "/d";
  want.disk = {1, 2, 3, 4, 5, 6, 7, 8};
  want.hash_bps = 9;
  want.crypto_bps = 10;
  BenchReport chacha = want;
  chacha.crypto_chacha_bps = 11.5;
  // A report is stricter than the settings record. Its array form needs exactly eight entries and
  // the disk array exactly eight numbers, where a short settings array just leaves the rest unset.
  // Only loopback_bps and crypto_chacha_bps may be null or absent; without crypto_bps the whole
  // report is refused. Key order is free, an unknown key is ignored, and the disk block may be an
  // object inside an array.
  struct Case {
    std::string value;
    std::optional<BenchReport> report;
  } cases[] = {
      {"{" + head + ",\"crypto_bps\":10}", want},
      {"{\"crypto_bps\":10,\"extra\":[1]," + head + ",\"loopback_bps\":null,\"crypto_chacha_bps\":11.5}", chacha},
      {"[17,64,\"/d\",[1,2,3,4,5,6,7,8],9,10,null,11.5]", chacha},
      {"[17,64,\"/d\"," + disk_obj + ",9,10,null,null]", want},
      {"{" + head + "}", std::nullopt},                             // crypto_bps missing
      {"{" + head + ",\"crypto_bps\":10,\"hash_bps\":9}", std::nullopt},  // a field twice
      {"{" + head + ",\"crypto_bps\":\"10\"}", std::nullopt},
      {"{" + head + ",\"crypto_bps\":10,\"crypto_chacha_bps\":true}", std::nullopt},
      {"{\"when_ms\":1.5," + head.substr(head.find("\"mib\"")) + ",\"crypto_bps\":10}", std::nullopt},
      {"{\"when_ms\":-1," + head.substr(head.find("\"mib\"")) + ",\"crypto_bps\":10}", std::nullopt},
      {"[17,64,\"/d\",[1,2,3,4,5,6,7],9,10,null,null]", std::nullopt},
      {"[17,64,\"/d\",[1,2,3,4,5,6,7,8],9,10,null]", std::nullopt},
      {"[17,64,\"/d\",[1,2,3,4,5,6,7,8],9,10,null,null,0]", std::nullopt},
      {"5", std::nullopt},
      {"\"report\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Whole optionals are compared, so a refused report has to equal nullopt and an accepted one
    // has to match in each field, including those left unset.
    EXPECT_EQ(read_bench_report(JsonText{c.value}), c.report);
  }
  // The writer's object reads back, whatever order the report was built in.
  EXPECT_EQ(read_bench_report(bench_report_json(chacha)), chacha);
  const std::string j = bench_report_json(want).text;
  // An unset optional rate is left out of the object. Both a missing key and a null read back as
  // unset.
  EXPECT_EQ(j.find("loopback_bps"), std::string::npos);
  // Neither optional rate is set in want, so dir follows crypto_bps directly in the sorted object.
  EXPECT_EQ(j.rfind("{\"crypto_bps\":10.0,\"dir\":\"/d\",\"disk\":{\"rand_read_bps\":5.0,", 0), 0u) << j;
}

// ---- against Python's json module ----

std::string hex_of(std::string_view s) { return to_hex(bytes_of(s)); }

// Sends the inputs to the Python script in one run and returns its output split into lines, with
// answer i meant for input i. Inputs travel as hex because they can contain newlines and bytes
// that are not text, which would break a format of one input per line.
std::vector<std::string> oracle(const std::vector<std::string>& inputs) {
  testsupport::TempDir dir("vorna-settings-oracle");
  const std::string path = (dir / "inputs.txt").string();
  {
    // The stream lives in a block of its own so that it is flushed and closed before the script
    // opens the file.
    std::ofstream f(path, std::ios::binary);
    for (const auto& in : inputs) f << hex_of(in) << '\n';
  }
  const std::string cmd =
      "python3 " + std::string(VORNA_REPO_ROOT) + "/settings/tests/py/settings_oracle.py " + path;
  const auto r = testsupport::run_command(cmd);
  // A fatal assertion is not possible in a function that returns a value, so a failed run is
  // recorded here and the caller's size check stops the test.
  EXPECT_TRUE(r.ok()) << cmd;
  std::vector<std::string> out;
  // Each answer ends at a newline, and text after the last newline is dropped. For "err\nskip\n"
  // the newlines are at 3 and 8, giving the pieces 0 to 2 and 4 to 7.
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(r.out.substr(start, nl - start));
  return out;
}

// Documents made from valid settings by random edits: bytes dropped, inserted and replaced,
// members added with values of every type, stretches repeated, and bandwidths of random bits.
std::vector<std::string> generated_documents(size_t count) {
  // The fixed seed makes a failure repeatable with the same build. Another compiler or standard
  // library may give other documents, because the order in which call arguments draw numbers and
  // the algorithms of the distributions below are left to the implementation.
  std::mt19937_64 rng(20250719);
  // Gives an index from 0 to n - 1. It must not be called with 0, which would divide by zero; the
  // loop condition on d.empty() below guards the edits that draw from the document's length.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> seeds = {
      std::string(kFullFile),
      "{}",
      "[1,\"de\",\"wss://x/ws\",\"quic\",\"aes128\",\"off\",true,false,true,\"s3\",false,true,[\"a\"],12.5]",
      "{\"theme\":\"dark\",\"later\":{\"nested\":[1,2,{\"k\":null}]},\"s3_parallelism\":33}",
      "{\"hw_bench\":[1,2,\"d\",[1,2,3,4,5,6,7,8],1.5,2.5,null,3.5],\"language\":\"\\u00e9\\n\"}",
      "{\"out_dir\":\"C:\\\\x\\\\\\u0041\",\"selected_ifaces\":[],\"bandwidth_mbps\":-0}",
  };
  const std::vector<std::string> keys = {"settings_rev", "language", "relay", "selected_ifaces", "bandwidth_mbps",
                                         "s3_parallelism", "hw_bench", "theme", "later", "speedtest_secs"};
  // Mostly values at the edge of a type: both sides of the 32-bit and 64-bit limits, integers
  // spelled as floats, a lone surrogate, and NaN, which is not JSON.
  const std::vector<std::string> values = {
      "null", "true", "false", "0", "-0", "7", "-1", "1.0", "1e2", "2.5E-3", "4294967295", "4294967296",
      "18446744073709551615", "18446744073709551616", "1e400", "\"\"", "\"x\"", "\"\\ud83d\\ude00\"",
      "\"\\ud800\"", "[]", "[\"a\",\"b\"]", "[1]", "{}", "{\"a\":1,\"a\":2}", "{\"b\":[{}]}", "NaN", "\"\xC3\xA9\""};
  const std::string alphabet = "{}[]\",:0123456789.eE+-tfnul as\\\t\n/";
  std::vector<std::string> out;
  while (out.size() < count) {
    std::string d = seeds[pick(seeds.size())];
    const size_t edits = 1 + pick(3);
    // Erasing can use up a short document: two such edits turn the seed {} into nothing. The loop
    // then stops, and the empty document is kept as an input.
    for (size_t e = 0; e < edits && !d.empty(); ++e) {
      switch (pick(6)) {
        case 0: d.erase(pick(d.size()), 1); break;
        case 1: d.insert(pick(d.size() + 1), 1, alphabet[pick(alphabet.size())]); break;
        case 2: d[pick(d.size())] = alphabet[pick(alphabet.size())]; break;
        case 3: {
          // The length is 1 to 20 but never runs past the end. At the last byte, min(20, 1) is 1,
          // so pick gets 1 and len is 1.
          const size_t at = pick(d.size()), len = 1 + pick(std::min<size_t>(20, d.size() - at));
          d.insert(at, d.substr(at, len));
          break;
        }
        case 4:
          // The new member goes directly after the opening brace. The comma is needed only when
          // something follows it, so the two-character {} gets none. The key may already be
          // present, which yields a repeated key. A document that does not start with a brace
          // stays unchanged.
          if (d[0] == '{') d.insert(1, "\"" + keys[pick(keys.size())] + "\":" + values[pick(values.size())] + (d.size() > 2 ? "," : ""));
          break;
        case 5: {
          // Random bits reach all magnitudes, including subnormal ones, that a uniform
          // distribution would hardly ever give. Infinity and NaN have no JSON spelling and are
          // replaced. Seventeen significant digits identify a double exactly, and the longest such
          // text, 24 characters, fits the buffer.
          uint64_t bits = rng();
          double v;
          std::memcpy(&v, &bits, sizeof v);
          if (!std::isfinite(v)) v = 1.0 / 3;
          char buf[40];
          std::snprintf(buf, sizeof buf, "%.17g", v);
          d = "{\"bandwidth_mbps\":" + std::string(buf) + ",\"language\":\"de\"}";
          break;
        }
      }
    }
    out.push_back(std::move(d));
  }
  // Where the layout of a float changes: fixed notation up to 1e16 and from 1e-4, shortest digits.
  const char* edges[] = {"1e15", "9.999999999999998e15", "1e16", "1.0000000000000002e16", "123456789012345678",
                         "1e-4", "9.99e-5", "1e-5", "0.1", "5e-324", "1.7976931348623157e308", "9007199254740993",
                         "-0.0", "100", "1e22", "0.30000000000000004"};
  // These come after the edited documents and are not edited. One of them, 9007199254740993, is
  // 2^53 + 1 and has no double of its own; it is read as 9007199254740992.
  for (const char* e : edges) out.push_back(std::string("{\"bandwidth_mbps\":") + e + "}");
  // Exponents from -9 to 20 lie on both sides of 1e-4 and 1e16, so both notations are produced.
  // The digit count varies from 1 to 17 to exercise short and long fractions.
  std::uniform_int_distribution<int> exp10(-9, 20);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  for (int i = 0; i < 400; ++i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*ge%d", 1 + static_cast<int>(pick(17)), mant(rng), exp10(rng));
    out.push_back(std::string("{\"bandwidth_mbps\":") + buf + "}");
  }
  return out;
}

TEST(SettingsReader, AgreesWithPythonJson) {
  // The count covers only the edited documents. With 16 edge values and 400 random floats the test
  // runs 4416 inputs.
  const auto inputs = generated_documents(4000);
  const auto answers = oracle(inputs);
  // Answers are matched to inputs by index alone, so one line too few or too many would compare
  // the wrong pairs.
  ASSERT_EQ(answers.size(), inputs.size());
  size_t accepted = 0, rejected = 0, skipped = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    auto ours = parse_app_settings(inputs[i]);
    // The script gives one of three answers: err when the input must be refused, skip when it must
    // be read but its output is not compared, and otherwise the expected file text in hex.
    if (answers[i] == "err") {
      ++rejected;
      EXPECT_FALSE(ours.has_value()) << "accepted: " << settings_file_text(ours.value_or(AppSettings{}));
    } else if (answers[i] == "skip") {
      ++skipped;
      EXPECT_TRUE(ours.has_value()) << ours.error().text;
    } else {
      ++accepted;
      ASSERT_TRUE(ours.has_value()) << ours.error().text;
      auto want = from_hex(answers[i]);
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(settings_file_text(*ours), std::string(want->begin(), want->end()));
    }
  }
  // The edits must reach both sides of the line and the float writer.
  EXPECT_GT(accepted, 1000u);
  EXPECT_GT(rejected, 1000u);
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("skipped", static_cast<int>(skipped));
}

}  // namespace
}  // namespace vorna::settings
