// The uploads journal: its written form, what it refuses, and changes from several threads.
#include <gtest/gtest.h>

#include <thread>

#include "upload_fixture.hpp"

namespace vorna::cloud {
namespace {

// The size is one byte more than three full parts (3 * 16777216 = 50331648), so the entry has four
// parts. The mtime is signed and keeps its minus sign. The comparison covers the whole text, so
// member order, indentation and the empty "speedtests" object are all part of the written form.
TEST(UploadsJournal, WrittenFormOfOneEntry) {
  ResumeStore s;
  s.uploads["a/b.bin"] = ResumeEntry{"up1", 50331649, -3, 16777216, 4};
  EXPECT_EQ(encode_uploads_journal(s),
            "{\n  \"uploads\": {\n    \"a/b.bin\": {\n      \"upload_id\": \"up1\",\n      \"size\": 50331649,\n"
            "      \"mtime\": -3,\n      \"part_size\": 16777216,\n      \"part_count\": 4\n    }\n  },\n"
            "  \"speedtests\": {}\n}");
  ResumeStore t;
  // Rates with short, long and very large decimal forms: 0.1 must be written as 0.1 and not with
  // trailing digits, and 1e300 must come back as the same double. The members not set here keep
  // their defaults, which the check on "protocol" below relies on.
  t.speedtests["https://n/storage"] = SpeedtestRecord{.mb = 8, .parallel = 4, .single_up_bps = 1.5, .parallel_up_bps = 100,
                                                      .single_down_bps = 0.1, .parallel_down_bps = 1e300};
  const std::string text = encode_uploads_journal(t);
  EXPECT_NE(text.find("\"single_up_bps\": 1.5,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"single_down_bps\": 0.1,"), std::string::npos) << text;
  // Unset optionals are written as null and not left out, and "at" follows them as the last
  // member.
  EXPECT_NE(text.find("\"protocol\": null,\n      \"quic_up_bps\": null,\n      \"at\": 0\n"), std::string::npos) << text;
  auto back = parse_uploads_journal(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->speedtests["https://n/storage"].parallel_down_bps, 1e300);
}

// Each row only says whether the text is accepted. Empty or blank text is an empty journal, and
// unknown members are skipped at the top level and inside an entry. A key may repeat within
// "uploads", but a member may not repeat within one entry, nor "uploads" within the document. Null
// is fine for the optional "quic_up_bps" and refused for a required rate.
TEST(UploadsJournal, ReadingRules) {
  const std::string entry = R"({"upload_id":"u","size":1,"mtime":-1,"part_size":2,"part_count":3})";
  const std::string rec = R"({"mb":1,"parallel":2,"single_up_bps":3,"parallel_up_bps":4.5,"single_down_bps":5,"parallel_down_bps":6})";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"empty", "", true},
      {"blank", " \n\t", true},
      {"entry", R"({"uploads":{"k":)" + entry + "}}", true},
      {"other members skipped", R"({"x":1,"uploads":{"k":{"extra":[1],"upload_id":"u","size":1,"mtime":0,"part_size":2,"part_count":3}}})", true},
      {"record without optionals", R"({"speedtests":{"b":)" + rec + "}}", true},
      {"quic null", R"({"speedtests":{"b":{"mb":1,"parallel":2,"single_up_bps":3,"parallel_up_bps":4,"single_down_bps":5,"parallel_down_bps":6,"quic_up_bps":null}}})", true},
      {"same key twice, later wins", R"({"uploads":{"k":)" + entry + R"(,"k":)" + entry + "}}", true},
      {"entry lacks a member", R"({"uploads":{"k":{"upload_id":"u","size":1,"mtime":0,"part_size":2}}})", false},
      {"negative size", R"({"uploads":{"k":{"upload_id":"u","size":-1,"mtime":0,"part_size":2,"part_count":3}}})", false},
      {"fractional part size", R"({"uploads":{"k":{"upload_id":"u","size":1,"mtime":0,"part_size":2.5,"part_count":3}}})", false},
      {"part count above 32 bits", R"({"uploads":{"k":{"upload_id":"u","size":1,"mtime":0,"part_size":2,"part_count":4294967296}}})", false},
      {"member twice", R"({"uploads":{"k":{"upload_id":"u","size":1,"size":1,"mtime":0,"part_size":2,"part_count":3}}})", false},
      {"uploads twice", R"({"uploads":{},"uploads":{}})", false},
      {"null rate", R"({"speedtests":{"b":{"mb":1,"parallel":2,"single_up_bps":null,"parallel_up_bps":4,"single_down_bps":5,"parallel_down_bps":6}}})", false},
      {"trailing data", "{} {}", false},
      {"not JSON", "nope", false},
  };
  // The limit on the part count is tested at its edge: 4294967296 is 2^32, one more than 32 bits
  // can hold, so the row must be refused and not wrapped to 0.
  for (const auto& c : cases) EXPECT_EQ(parse_uploads_journal(c.text).has_value(), c.ok) << c.name;
  auto s = parse_uploads_journal(R"({"speedtests":{"b":)" + rec + "}}");
  ASSERT_TRUE(s);
  // The required members alone are enough: the optionals stay unset, "at" falls back to 0, and the
  // JSON integer 3 is read as the double 3.0.
  EXPECT_FALSE(s->speedtests["b"].protocol);
  EXPECT_FALSE(s->speedtests["b"].quic_up_bps);
  EXPECT_EQ(s->speedtests["b"].at, 0);
  EXPECT_EQ(s->speedtests["b"].single_up_bps, 3.0);
}

// The steps build on each other in one journal file: absent, written, left alone, then replaced by
// a text that does not parse. Their order matters.
TEST(UploadsJournal, FileOperations) {
  test::ConfigRoot root;
  auto path = uploads_journal_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(speedtest_record_for("b"), std::nullopt);
  // Forgetting from a journal that does not exist must not create the file.
  forget_upload("k");
  forget_speedtest_record("b");
  EXPECT_FALSE(std::filesystem::exists(*path));

  // The two keys differ only in case and must stay two entries; folding case would leave one.
  remember_upload("K", ResumeEntry{"u1", 1, 0, 2, 3});
  remember_upload("k", ResumeEntry{"u2", 1, 0, 2, 3});
  auto s = load_uploads_journal();
  EXPECT_EQ(s.uploads.size(), 2u);
  EXPECT_EQ(s.uploads["K"].upload_id, "u1");

  // Forgetting what is not there leaves the file as it is.
  const auto written = std::filesystem::last_write_time(*path);
  const std::string before = test::read_file(*path);
  forget_upload("nothing");
  EXPECT_EQ(test::read_file(*path), before);
  // The bytes alone would not show a rewrite with the same content, so the write time is compared
  // too.
  EXPECT_EQ(std::filesystem::last_write_time(*path), written);

  // Records are found by the exact text of the key: the same address with a slash at its end is
  // another key and finds nothing.
  store_speedtest_record("https://n/storage", SpeedtestRecord{.mb = 1, .parallel = 4, .single_up_bps = 1});
  EXPECT_TRUE(speedtest_record_for("https://n/storage"));
  EXPECT_FALSE(speedtest_record_for("https://n/storage/"));
  // The variable can switch the stored record off. " OFF " shows that blanks and case are ignored;
  // an empty value and an unset variable (nullopt) both leave the record in use.
  struct Tune {
    std::optional<std::string> v;
    bool found;
  } tunes[] = {{" OFF ", false}, {"No", false}, {"0", false}, {"false", false}, {"1", true}, {"yes", true}, {"", true}, {std::nullopt, true}};
  for (const auto& t : tunes) {
    // The variable is held by an object of the loop body, so each row's setting ends before the
    // next one starts.
    test::ScopedEnv env("VORNA_CLOUD_SPEEDTEST_TUNE", t.v);
    EXPECT_EQ(speedtest_tune("https://n/storage").has_value(), t.found) << t.v.value_or("(unset)");
  }

  // A rejected file reads as empty, and the next change leaves only that change.
  test::write_file(*path, R"({"uploads":{"k":{"upload_id":"u"}}})");
  // The entry for "k" has only an upload_id, and one incomplete entry is enough to reject the
  // whole file.
  EXPECT_TRUE(load_uploads_journal().uploads.empty());
  remember_upload("new", ResumeEntry{"u3", 1, 0, 2, 3});
  s = load_uploads_journal();
  // A size of 1 shows that "k" was not carried over from the rejected text into the new file.
  EXPECT_EQ(s.uploads.size(), 1u);
  EXPECT_TRUE(s.speedtests.empty());
}

// Changes from several threads at once never drop each other's entries.
TEST(UploadsJournal, ConcurrentChangesAllLand) {
  // Each change reads the journal, adds an entry and writes it back. If two threads could
  // interleave these steps, the later write would lose the earlier entry and the count at the end
  // would fall short.
  test::ConfigRoot root;
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The keys run from "t0/0" to "t3/24", all distinct, so no entry can replace another and the
      // total must be 4 * 25 = 100.
      for (int i = 0; i < kEach; ++i)
        remember_upload("t" + std::to_string(t) + "/" + std::to_string(i), ResumeEntry{"u", 1, 0, 2, 3});
    });
  // The count is only final once every thread has ended; a std::thread destroyed while still
  // joinable would also terminate the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_uploads_journal().uploads.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace vorna::cloud
