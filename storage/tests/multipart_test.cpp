// Uploads with our own signed requests against the project's S3 server: single PUTs, parts,
// resumes from the journal, the interfaces parts go over, and the server's refusals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "fake_s3_peer.hpp"
#include "profilecrypt_fixture.hpp"
#include "vorna/storage/s3/multipart.hpp"
#include "vorna/storage/s3/sign.hpp"

namespace vorna::storage::s3 {
namespace {

namespace fs = std::filesystem;
// The 64-bit type keeps products such as 40 * MiB in uint64_t, so make_pair(32 * MiB, 40 * MiB)
// has the same type as the entries of progress_.
constexpr uint64_t MiB = 1 << 20;

// The same size and seed give the same bytes on each run, since the standard fixes the output of
// mt19937. A size of 0 gives an empty string.
std::string pattern(uint64_t size, uint32_t seed) {
  std::string s(size, '\0');
  std::mt19937 gen(seed);
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t v = gen();
    // The last step copies only what is left: for 16 MiB + 1 bytes, one byte of the final number.
    std::memcpy(s.data() + i, &v, std::min<size_t>(4, size - i));
  }
  return s;
}

// Counts lines, not occurrences, by plain substring. "?uploads" therefore matches an initiation
// but not "?uploadId=", and "partNumber=" does not match "part-number-marker=".
size_t count_if_contains(const std::vector<std::string>& lines, const std::string& what) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; });
}

// Each test gets its own server, runtime and progress list. The usual pattern is to note the log's
// length, upload, then count the request lines added since.
class Multipart : public core::testing::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    s3_.start(server_options());
    // A budget set in the developer's shell must not reach the tests.
    unsetenv("VORNA_INFLIGHT_BUDGET_MB");
  }
  // Every part listing comes in pages of one part.
  virtual std::vector<std::string> server_options() const { return {"--max-parts", "1"}; }
  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // an upload opens the path. An existing file of that name is replaced.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  // Runs one upload to its end and returns its result. A parallel of 1 sends the parts in order,
  // which the resume tests need to know which parts are stored when one fails.
  Result<void> upload(const fs::path& local, const std::string& key, unsigned parallel = 4,
                      std::vector<std::string> addresses = {}, Counters counters = {},
                      std::string secret = FakeS3::kSecret) {
    // progress_ describes the latest upload only.
    progress_.clear();
    auto cb = [this](uint64_t d, uint64_t t) { progress_.emplace_back(d, t); };
    return rt_.block_on(s3_upload_multipart(s3_.profile, std::move(secret), std::move(addresses), std::move(counters),
                                            local, key, parallel, cb));
  }
  // Reads the object back with one signed GET, apart from the upload code under test. A failed
  // read marks the test as failed here, so an empty return cannot pass unnoticed as an empty
  // object.
  std::string stored(const std::string& key) {
    auto c = http::Client::create();
    auto r = rt_.block_on(s3_request(*c, s3_.profile, FakeS3::kSecret, http::Method::Get, key, {},
                                     std::string(kEmptyBodySha256)));
    EXPECT_TRUE(r && r->status == 200) << key;
    return r ? r->body : std::string();
  }
  std::vector<std::string> log_since(size_t from) {
    auto all = s3_.log();
    // The clamp keeps the iterator inside the log; a mark beyond the end gives no lines.
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  std::optional<fs::path> journal(const std::string& key) { return journal_path(s3_.profile, key); }

  FakeS3 s3_;
  // Declared after the server, so it is destroyed before it.
  rt::Runtime rt_{2, 2};
  // Bytes done and total bytes, one pair per report.
  std::vector<std::pair<uint64_t, uint64_t>> progress_;
};

TEST_F(Multipart, OnePutUpToSixteenMebibytesAndPartsAbove) {
  struct {
    uint64_t size;
    size_t parts;  // 0: one PUT
  } cases[] = {{0, 0}, {16 * MiB, 0}, {16 * MiB + 1, 2}, {40 * MiB, 3}};
  for (const auto& c : cases) {
    const std::string bytes = pattern(c.size, static_cast<uint32_t>(c.size));
    const std::string key = "up/" + std::to_string(c.size) + ".bin";
    const size_t mark = s3_.log().size();
    auto r = upload(file("f.bin", bytes), key);
    ASSERT_TRUE(r) << c.size << ": " << r.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(stored(key) == bytes) << c.size;
    auto lines = log_since(mark);
    EXPECT_EQ(count_if_contains(lines, "partNumber="), c.parts) << c.size;
    EXPECT_EQ(count_if_contains(lines, "?uploads"), c.parts ? 1u : 0u) << c.size;
    ASSERT_FALSE(progress_.empty());
    EXPECT_EQ(progress_.back(), std::make_pair(c.size, c.size));
    if (!c.parts) EXPECT_EQ(progress_.size(), 1u) << c.size;
    // Progress only grows and each part adds its own length.
    for (size_t i = 1; i < progress_.size(); ++i) EXPECT_GE(progress_[i].first, progress_[i - 1].first);
    // One report more than there are parts: three parts give four. The resume tests show that the
    // first report carries the bytes already stored.
    if (c.parts) EXPECT_EQ(progress_.size(), c.parts + 1);
    EXPECT_FALSE(fs::exists(*journal(key))) << "journal kept after completion";
  }
  // A 16 MiB + 1 file: part 2 is one byte.
  auto lines = s3_.log();
  // The key is the size in decimal, 16777216 + 1, so the whole log can be searched without meeting
  // another case.
  EXPECT_EQ(count_if_contains(lines, "PUT /vorna-test/up/16777217.bin?partNumber=2&uploadId="), 1u);
}

TEST_F(Multipart, ResumeSendsOnlyThePartsTheServerLacks) {
  const std::string bytes = pattern(40 * MiB, 7);
  const fs::path local = file("big.bin", bytes);
  // The refusal is spent on its first hit: nothing clears it, yet the second upload gets part 3
  // through.
  s3_.control(rt_, "fail-part?n=3");
  auto first = upload(local, "big.bin", 1);
  ASSERT_FALSE(first);
  // rfind with position 0 tests for a prefix, leaving the rest of the server's XML open.
  EXPECT_EQ(first.error().message().rfind("upload part 3: 500 Internal Server Error <?xml", 0), 0u)
      << first.error().message();
  auto j = load_journal(*journal("big.bin"));
  ASSERT_TRUE(j) << "the journal stays for the resume";
  EXPECT_EQ(j->size, bytes.size());
  EXPECT_EQ(j->bucket, "vorna-test");
  EXPECT_EQ(j->mtime_ns, file_mtime_ns(local));

  const size_t mark = s3_.log().size();
  auto second = upload(local, "big.bin", 1);
  ASSERT_TRUE(second) << second.error().message();
  auto lines = log_since(mark);
  EXPECT_EQ(count_if_contains(lines, "?uploads"), 0u) << "resumed, not initiated again";
  // Two stored parts at one per page take two requests, and only the second carries a marker.
  EXPECT_EQ(count_if_contains(lines, "part-number-marker="), 1u) << "a listing of two pages";
  EXPECT_EQ(count_if_contains(lines, "partNumber="), 1u);
  // The upload id from the journal shows that the part joined the old upload.
  EXPECT_EQ(count_if_contains(lines, "partNumber=3&uploadId=" + j->upload_id), 1u);
  ASSERT_GE(progress_.size(), 2u);
  // Parts 1 and 2 count as done before anything is sent: 2 * 16 MiB of 40.
  EXPECT_EQ(progress_.front(), std::make_pair(32 * MiB, 40 * MiB));
  EXPECT_TRUE(stored("big.bin") == bytes);
  EXPECT_FALSE(fs::exists(*journal("big.bin")));
}

// The store's ETags as the MD5 of the bytes, or as values unrelated to them (server-side
// encryption and several compatible stores); part listings in pages of one part.
class MultipartETags : public Multipart, public ::testing::WithParamInterface<const char*> {
 protected:
  // Replaces the base list, so the page size has to be repeated. SetUp calls this on the finished
  // object, when the override and GetParam() are both in effect.
  std::vector<std::string> server_options() const override { return {"--etags", GetParam(), "--max-parts", "1"}; }
};

// A resumed upload sends only the parts the store does not list and completes with the ETags
// the listing gave (the store refuses a Complete whose ETags differ from its own).
TEST_P(MultipartETags, ResumeSendsOnlyTheUnlistedParts) {
  // Four parts, the last of 123 bytes.
  const std::string bytes = pattern(3 * 16 * MiB + 123, 11);
  const fs::path local = file("four.bin", bytes);
  // One part at a time: parts 1 and 2 are stored when part 3 is refused.
  s3_.control(rt_, "fail-part?n=3");
  ASSERT_FALSE(upload(local, "four.bin", 1));
  const size_t mark = s3_.log().size();
  auto resumed = upload(local, "four.bin", 2);
  ASSERT_TRUE(resumed) << resumed.error().message();
  auto lines = log_since(mark);
  EXPECT_EQ(count_if_contains(lines, "?uploads"), 0u) << "resumed, not initiated again";
  EXPECT_EQ(count_if_contains(lines, "part-number-marker=1"), 1u) << "a listing of two pages";
  // The trailing "&" ends the number, so part 1 would not match part 10.
  for (int k = 1; k <= 4; ++k)
    EXPECT_EQ(count_if_contains(lines, "PUT /vorna-test/four.bin?partNumber=" + std::to_string(k) + "&"), k >= 3 ? 1u : 0u)
        << "part " << k;
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.front(), std::make_pair(2 * 16 * MiB, uint64_t(bytes.size())));
  EXPECT_EQ(progress_.back(), std::make_pair(uint64_t(bytes.size()), uint64_t(bytes.size())));
  EXPECT_TRUE(stored("four.bin") == bytes);
  EXPECT_FALSE(fs::exists(*journal("four.bin")));
}

INSTANTIATE_TEST_SUITE_P(Stores, MultipartETags, ::testing::Values("md5", "opaque"));

TEST_F(Multipart, StaleJournalsAndRefusedCompletesStartAnew) {
  const std::string bytes = pattern(20 * MiB, 3);
  const fs::path local = file("f.bin", bytes);
  struct Case {
    std::string name;
    std::function<void()> between;  // after a failed first upload
    // Only a journal that can be read and an upload the server still knows leave something to
    // abort.
    size_t aborts;                  // DELETE ?uploadId in the second upload
  };
  std::vector<Case> cases = {
      {"file saved again",
       [&] {
         // Changes the modification time alone; size and bytes stay the same. A failed ASSERT here
         // leaves only the lambda. Later cases keep this time, and their journals record it from
         // the start.
         struct timespec t[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, local.c_str(), t, 0), 0);
       },
       1},
      {"upload unknown to the server", [&] { s3_.control(rt_, "forget-uploads"); }, 0},
      {"journal not readable", [&] { std::ofstream(*journal("f.bin")) << "{\"v\":1}"; }, 0},
  };
  for (const auto& c : cases) {
    s3_.control(rt_, "fail-part?n=2");
    ASSERT_FALSE(upload(local, "f.bin", 1)) << c.name;
    // Loaded before the journal is spoiled, as the old upload id is needed for the DELETE count
    // below.
    auto old = load_journal(*journal("f.bin"));
    ASSERT_TRUE(old) << c.name;
    c.between();
    const size_t mark = s3_.log().size();
    auto r = upload(local, "f.bin", 1);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    auto lines = log_since(mark);
    EXPECT_EQ(count_if_contains(lines, "DELETE /vorna-test/f.bin?uploadId=" + old->upload_id), c.aborts) << c.name;
    EXPECT_EQ(count_if_contains(lines, "?uploads"), 1u) << c.name;
    // 20 MiB makes two parts. Part 1 was stored by the failed upload, so sending both shows that
    // nothing was reused.
    EXPECT_EQ(count_if_contains(lines, "partNumber="), 2u) << c.name;
    EXPECT_TRUE(stored("f.bin") == bytes) << c.name;
  }

  // A Complete that reports an error inside status 200 aborts the upload and drops the journal.
  s3_.control(rt_, "complete-error");
  auto refused = upload(local, "f.bin", 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "complete multipart error: <Error><Code>InternalError</Code><Message>try again</Message></Error>");
  EXPECT_FALSE(fs::exists(*journal("f.bin")));
  // Counted over the whole log: one abort from the file saved again, one from this refused
  // Complete.
  EXPECT_EQ(count_if_contains(s3_.log(), "DELETE /vorna-test/f.bin?uploadId="), 2u);

  // Parts answered without an ETag are completed with empty ETag elements.
  s3_.control(rt_, "no-etag");
  auto bare = upload(local, "bare.bin", 2);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_TRUE(stored("bare.bin") == bytes);
}

TEST_F(Multipart, PartsTakeTheInterfacesInTurn) {
  const std::string bytes = pattern(40 * MiB, 5);
  // One counter per address, in the same order.
  Counters counters = {std::make_shared<std::atomic<uint64_t>>(0), std::make_shared<std::atomic<uint64_t>>(0)};
  const size_t mark = s3_.log().size();
  auto r = upload(file("f.bin", bytes), "two.bin", 3, {"127.0.0.1", "127.0.0.2"}, counters);
  ASSERT_TRUE(r) << r.error().message();
  auto lines = log_since(mark);
  EXPECT_EQ(count_if_contains(lines, "127.0.0.1 PUT /vorna-test/two.bin?partNumber=1&"), 1u);
  EXPECT_EQ(count_if_contains(lines, "127.0.0.2 PUT /vorna-test/two.bin?partNumber=2&"), 1u);
  EXPECT_EQ(count_if_contains(lines, "127.0.0.1 PUT /vorna-test/two.bin?partNumber=3&"), 1u);
  EXPECT_EQ(count_if_contains(lines, "127.0.0.1 POST /vorna-test/two.bin?uploadId="), 1u) << "complete on the first";
  // The first address carries parts 1 and 3, 16 + 8 MiB, and the second carries part 2. The
  // Complete adds nothing to the count.
  EXPECT_EQ(counters[0]->load(), 24 * MiB);
  EXPECT_EQ(counters[1]->load(), 16 * MiB);
  EXPECT_TRUE(stored("two.bin") == bytes);

  // An address this host does not have fails the part that goes over it.
  auto bad = upload(file("g.bin", pattern(17 * MiB, 2)), "g.bin", 1, {"127.0.0.1", "192.0.2.1"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("request g.bin: ", 0), 0u) << bad.error().message();
}

TEST_F(Multipart, WrongSecretsAreRefusedByTheServer) {
  struct {
    uint64_t size;
    // The size picks the request that meets the refusal: 10 bytes go as a single PUT, 17 MiB fails
    // at the initiation, before any part.
    std::string start;
  } cases[] = {{10, "upload failed: 403 Forbidden <?xml"}, {17 * MiB, "initiate multipart failed: 403 Forbidden <?xml"}};
  for (const auto& c : cases) {
    auto r = upload(file("f.bin", pattern(c.size, 1)), "f.bin", 2, {}, {}, "NOT-THE-SECRET");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind(c.start, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("SignatureDoesNotMatch"), std::string::npos);
  }
  auto missing = upload(root_ / "absent.bin", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("open " + (root_ / "absent.bin").string() + ": ", 0), 0u);
}

TEST(MultipartPieces, JournalPartsInFlightAndXml) {
  // The values test the writer: spaces around the endpoint stay, the accented letter stays as
  // UTF-8 bytes, and the quote in the id is escaped.
  const MpJournal j{1, " https://e ", "b", "k/\xC3\xA9", "id\"1", 17 * MiB, kPartSize, 1734567890123456700ull};
  const std::string text = journal_json(j);
  EXPECT_EQ(text, "{\"v\":1,\"endpoint\":\" https://e \",\"bucket\":\"b\",\"key\":\"k/\xC3\xA9\",\"upload_id\":\"id\\\"1\","
                  "\"size\":17825792,\"part_size\":16777216,\"mtime_ns\":1734567890123456700}");
  EXPECT_EQ(parse_journal(text), j);
  // Fields may come in any order, unknown ones are skipped, and neither another version number nor
  // an empty endpoint is refused.
  EXPECT_EQ(parse_journal(R"({"mtime_ns":0,"extra":[],"part_size":1,"size":2,"upload_id":"u","key":"k","bucket":"b","endpoint":"","v":9})")
                .value()
                .upload_id,
            "u");
  // Refused are missing fields, a negative size, an id that is a number, a value that is no
  // object, and text cut short.
  for (const char* bad : {R"({"v":1})", R"({"v":1,"endpoint":"","bucket":"b","key":"k","upload_id":"u","size":-1,"part_size":1,"mtime_ns":0})",
                          R"({"v":1,"endpoint":"","bucket":"b","key":"k","upload_id":7,"size":1,"part_size":1,"mtime_ns":0})", "[]", "{"})
    EXPECT_FALSE(parse_journal(bad)) << bad;

  struct {
    unsigned parallel;
    std::optional<uint64_t> budget;
    unsigned want;
  } limits[] = {{8, std::nullopt, 8}, {8, 0, 8}, {8, 64 * MiB, 4}, {8, 8 * MiB, 1}, {0, std::nullopt, 1}, {2, 1024 * MiB, 2}};
  for (const auto& l : limits) EXPECT_EQ(parts_in_flight(l.parallel, l.budget), l.want) << l.parallel;

  // The text comes back raw, with its spaces kept and entities not decoded. An opening tag with
  // attributes or a missing closing tag gives none.
  EXPECT_EQ(xml_tag_text("<a><UploadId> x&amp;y </UploadId></a>", "UploadId"), " x&amp;y ");
  EXPECT_EQ(xml_tag_text("<UploadId id=\"1\">x</UploadId>", "UploadId"), std::nullopt);
  EXPECT_EQ(xml_tag_text("<UploadId>x", "UploadId"), std::nullopt);

  testsupport::TempDir dir("vorna-part");
  std::ofstream(dir / "f") << "0123456789";
  // Offset, then length: bytes 2 to 6 of the ten.
  EXPECT_EQ(read_part(dir / "f", 2, 5).value(), "23456");
  // Only two bytes are left at offset 8, and a part cut short is an error, not a smaller part.
  auto short_read = read_part(dir / "f", 8, 5);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().message(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace vorna::storage::s3
