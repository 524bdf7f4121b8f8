// The web-seed pull against the fault seed server on loopback: every way a seed can answer,
// with the outcome, the log line, the ejection and the requests the server saw. Whatever the
// seed did, the sender's part then completes the file.
#include <gtest/gtest.h>

#include <regex>

#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "webseed_util.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::EnvGuard;
using test::FaultSeed;
using test::SeedFixture;

// Short pauses; the fixed per-chunk budget unless a case needs a hang to end sooner.
SeedPullTuning quick_tuning() {
  SeedPullTuning t;
  // The rows below that fail for good expect four requests for a chunk: the first one plus three
  // retries, in step with the three pauses here. They add up to 140 ms, so a range that uses up
  // its retries ends quickly.
  t.pauses = {20ms, 40ms, 80ms};
  return t;
}

// Fills in whatever the seed left out, then checks the journal's count before the bytes. A failed
// ASSERT leaves only this helper, not the test that called it, so the next row of a table still
// runs.
void expect_completes_from_peer(SeedFixture& f) {
  f.complete_from_peer();
  ASSERT_EQ(f.present().size(), f.chunk_count());
  // The flush is asserted as well, so a journal that cannot be written out fails the case even
  // when the bytes in the partial file are right.
  ASSERT_TRUE(catalog::journal_flush(*f.journal()));
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
}

TEST(WebSeedPull, EveryFaultOfTheSeed) {
  // The seed listens on loopback, which the address check refuses while this switch is unset;
  // without it every row would end before its first request.
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  // One row of the table. Rows use designated initializers, so a field left out keeps its default,
  // and C++20 wants the named fields in declaration order: a new field has to go where the
  // existing rows still list theirs in that order.
  struct Case {
    std::string name{};
    std::string query{};            // the seed's behaviour (see seed-fault.mjs)
    uint64_t chunks = 12;
    // Left empty, the guard below gets nullopt and the pull runs without a limit taken from the
    // environment.
    std::optional<std::string> pull_secs{};
    // Time for one range, not for the whole pull. The stall and hang rows lower it to 1500 ms, and
    // the expected line then reports 1.5 s with 0 retries, because the first attempt used all of
    // it.
    std::chrono::milliseconds budget{60000};
    uint64_t slow_floor_ms = 5000;
    uint32_t workers = 8;
    // Sends the pull to a port with no listener; the query is then unused, and the seed server of
    // the row sees nothing.
    bool refused_port = false;
    // Expected:
    std::string error{};            // non-empty: the step's error (a regex)
    // The pattern is searched for, not matched whole, so a row may give just the telling part. A
    // closing $ marks the rows where nothing may follow, such as the deadline row that must not
    // announce skipping the seed.
    std::string log{};              // non-empty: the diagnostics line (a regex); empty: none at all
    // False asserts nothing about how many chunks came; only true adds a check.
    bool all_pulled = false;      // every chunk came from the seed
    // Compared in both directions: false demands that the seed is kept.
    bool ejected = false;
    // A count of 0 means the chunk must never have been asked for. Chunks not named here are not
    // checked.
    std::map<uint64_t, int> requests_of{};  // chunk -> requests the server saw for it
  };
  // The tail of each line that reports an ejection. It is appended to regex patterns, so it must
  // stay free of characters with a special meaning there.
  const std::string ej = " \u2014 the sender delivers the rest; skipping this seed for the rest of the transfer";
  // In a query, chunks= limits the fault to those chunks and times= ends it after that many
  // answers. So 503 with times=2 on chunk 3 gives two failures and one success, three requests,
  // while the same status without times= gives 1 + 3 retries = 4. With one worker and times=1 on
  // every range, chunks 0, 1 and 2 each take two requests; the third troubled range in a row ends
  // the pull, so chunk 3 is never asked for.
  const std::vector<Case> cases = {
      {.name = "honest", .query = "mode=honest", .all_pulled = true, .requests_of = {{0, 1}, {5, 1}, {11, 1}}},
      {.name = "200 with the whole file", .query = "mode=whole",
       .log = "ejecting seed after 0/12 chunk\\(s\\): chunk \\d+: http 200 \\(not a usable Range server\\)" + ej,
       .ejected = true},
      {.name = "301", .query = "mode=redirect&code=301",
       .log = "ejecting seed after 0/12 chunk\\(s\\): chunk \\d+: http 301 \\(not a usable Range server\\)" + ej,
       .ejected = true},
      {.name = "302", .query = "mode=redirect&code=302",
       .log = "chunk \\d+: http 302 \\(not a usable Range server\\)" + ej, .ejected = true},
      {.name = "501 is not retried", .query = "mode=status&code=501&cs=16384&chunks=3",
       .log = "chunk\\(s\\): chunk 3: http 501 \\(not a usable Range server\\)", .ejected = true, .requests_of = {{3, 1}}},
      {.name = "503 twice then success", .query = "mode=status&code=503&times=2&cs=16384&chunks=3",
       .all_pulled = true, .requests_of = {{3, 3}, {4, 1}}},
      {.name = "429 once", .query = "mode=status&code=429&times=1&cs=16384&chunks=1",
       .all_pulled = true, .requests_of = {{1, 2}}},
      {.name = "503 for good", .query = "mode=status&code=503&cs=16384&chunks=5",
       .log = "chunk 5: http 503 \\(retries exhausted after 3 retries\\)" + ej, .ejected = true,
       .requests_of = {{5, 4}}},
      {.name = "every range retried once", .query = "mode=status&code=502&times=1", .chunks = 40,
       .log = "ejecting seed after \\d+/40 chunk\\(s\\): degraded seed: \\d+ consecutive troubled range\\(s\\) on one "
              "worker, \\d+ across the seed \\(last: chunk \\d+, 1 retries, slow=false\\)" + ej,
       .ejected = true},
      {.name = "one byte too many", .query = "mode=extra&cs=16384&chunks=2",
       .log = "chunk 2: body exceeds the requested range" + ej, .ejected = true, .requests_of = {{2, 1}}},
      {.name = "short body once", .query = "mode=short&times=1&cs=16384&chunks=4", .all_pulled = true,
       .requests_of = {{4, 2}}},
      {.name = "short body for good", .query = "mode=short&cs=16384&chunks=4",
       .log = "chunk 4: short body 8192/16384 \\(retries exhausted after 3 retries\\)" + ej, .ejected = true,
       .requests_of = {{4, 4}}},
      {.name = "short body and close", .query = "mode=shortclose&cs=16384&chunks=4",
       .log = "chunk 4: read failed mid-body: .* \\(retries exhausted after 3 retries\\)" + ej, .ejected = true,
       .requests_of = {{4, 4}}},
      {.name = "stall mid-body", .query = "mode=stall&cs=16384&chunks=6", .budget = 1500ms,
       .log = "chunk 6: no complete answer within 1.5 s \\(range budget spent after 0 retries\\)" + ej,
       .ejected = true, .requests_of = {{6, 1}}},
      {.name = "hang before headers", .query = "mode=hang&cs=16384&chunks=6", .budget = 1500ms,
       .log = "chunk 6: no complete answer within 1.5 s \\(range budget spent after 0 retries\\)" + ej,
       .ejected = true, .requests_of = {{6, 1}}},
      {.name = "hang until the pull deadline", .query = "mode=hang", .pull_secs = "1",
       .log = "pull deadline \\(1s\\) reached after 0/12 chunk\\(s\\) \u2014 proceeding; the sender delivers the "
              "rest \\(VORNA_WEBSEED_PULL_SECS\\); skipping this seed for the rest of the transfer$",
       .ejected = true},
      // One worker, so that the slow ranges come in a row; a seed slow throughout would only
      // raise the median.
      // Everything else arrives long before the deadline: the seed delivered, so it is kept.
      {.name = "one range hangs until the pull deadline", .query = "mode=hang&cs=16384&chunks=6", .pull_secs = "3",
       .log = "pull deadline \\(3s\\) reached after 11/12 chunk\\(s\\) \u2014 proceeding; the sender delivers the "
              "rest \\(VORNA_WEBSEED_PULL_SECS\\)$",
       .requests_of = {{6, 1}}},
      {.name = "slow ranges", .query = "mode=delay&ms=1000&cs=16384&chunks=4,5,6", .slow_floor_ms = 400, .workers = 1,
       .log = "ejecting seed after 7/12 chunk\\(s\\): degraded seed: 3 consecutive troubled range\\(s\\) on one "
              "worker, 3 across the seed \\(last: chunk 6, 0 retries, slow=true\\)" + ej,
       .ejected = true, .requests_of = {{6, 1}, {7, 0}}},
      {.name = "retried ranges in a row", .query = "mode=status&code=504&times=1", .workers = 1,
       .log = "ejecting seed after 3/12 chunk\\(s\\): degraded seed: 3 consecutive troubled range\\(s\\) on one "
              "worker, 3 across the seed \\(last: chunk 2, 1 retries, slow=false\\)" + ej,
       .ejected = true, .requests_of = {{0, 2}, {2, 2}, {3, 0}}},
      {.name = "wrong bytes", .query = "mode=wrong&cs=16384&chunks=3",
       .error = "^web-seed served chunk 3 failing its authenticated hash \u2014 ejecting seed; skipping this seed for "
                "the rest of the transfer$",
       .ejected = true},
      {.name = "refused port", .refused_port = true,
       .log = "ejecting seed after 0/12 chunk\\(s\\): chunk \\d+: request failed: .*" + ej, .ejected = true},
  };

  // The runtime is shared by all rows; the fixture, the server, the ejected set and the log
  // capture are made anew for each, so no row sees what an earlier one left behind.
  rt::Runtime rt(4, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeedFixture f(c.chunks);
    FaultSeed seed(f.original());
    EnvGuard secs("VORNA_WEBSEED_PULL_SECS", c.pull_secs);
    SeedPullTuning tuning = quick_tuning();
    tuning.chunk_budget = c.budget;
    // For the slow row, chunks 0 to 3 arrive fast and give the four samples needed before anything
    // can be slow. Four times their median stays under the 400 ms floor, so the 1000 ms of chunks
    // 4, 5 and 6 count as slow. The median is still a fast sample at chunk 6, which makes three in
    // a row and stops the pull at 7 of 12.
    tuning.slow_floor_ms = c.slow_floor_ms;
    tuning.workers = c.workers;
    const std::string url = c.refused_port ? "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/f.bin"
                                           : seed.url("/f.bin?" + c.query);
    // Kept outside the call because the second pull further down must find the ejection that this
    // one recorded.
    auto ejected = std::make_shared<EjectedSeeds>();
    testsupport::DiagCapture diag;
    auto r = rt.block_on(pull_from_web_seed(f.manifest(), url, &f.cv_layer(), f.journal(), f.partial(), ejected, tuning));

    // Only bytes that fail their hash make the step itself fail, and that row logs nothing. The
    // other faults give a successful result with a partial count, plus one line in the log.
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::regex_search(r.error().text, std::regex(c.error))) << r.error().text;
    } else {
      ASSERT_TRUE(r) << r.error().text;
      // The journal starts empty in each row, so the chunks present at this point are exactly
      // those the seed delivered, also when the pull stopped halfway.
      EXPECT_EQ(*r, f.present().size()) << "the count is what was written and marked";
      if (c.all_pulled) {
        EXPECT_EQ(*r, f.chunk_count());
      }
    }
    const auto lines = diag.lines();
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << diag.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << diag.text();
      EXPECT_TRUE(std::regex_search(lines[0], std::regex(c.log))) << lines[0];
      // Finding the text at position 0 makes this a prefix test, which the pattern search above
      // does not give.
      EXPECT_EQ(lines[0].rfind("[receiver] web-seed: ", 0), 0u) << lines[0];
    }
    // The two deadline rows differ here: with 0 of 12 chunks delivered the seed is ejected, with
    // 11 of 12 it is kept.
    EXPECT_EQ(is_seed_ejected(*ejected, url), c.ejected);
    const auto per_chunk = seed.per_chunk(f.chunk_size());
    for (auto [chunk, n] : c.requests_of) {
      // A chunk that was never requested has no entry in the map, so a missing key is read as 0.
      // The slow row relies on this for chunk 7.
      auto it = per_chunk.find(chunk);
      EXPECT_EQ(it == per_chunk.end() ? 0 : it->second, n) << "requests for chunk " << chunk;
    }
    for (const auto& req : seed.requests()) EXPECT_NE(req.path, "/moved") << "a redirect is never followed";
    // The bound is the largest worker count in the table: one worker has at most one request under
    // way.
    EXPECT_LE(seed.peak(), 8);

    // A chunk that failed its check is never written.
    if (c.name == "wrong bytes") {
      EXPECT_FALSE(f.present().count(3));
      // Still all zeros, as before the pull: the hash is checked before the bytes go to the file,
      // not after.
      EXPECT_EQ(f.partial_bytes(3), std::vector<uint8_t>(f.chunk(3).size(), 0));
    }
    // After an ejection, another file on the same origin asks nothing.
    if (c.ejected) {
      const size_t before = seed.requests().size();
      SeedFixture other(4, 16384, 0, 99);
      // The added text changes the URL but not its scheme, host or port, and the ejection is kept
      // by those.
      auto again = rt.block_on(pull_from_web_seed(other.manifest(), url + "&another=path", &other.cv_layer(),
                                                  other.journal(), other.partial(), ejected, tuning));
      ASSERT_TRUE(again);
      // A skipped seed is a success with nothing pulled, not an error, so the transfer simply goes
      // on with the sender.
      EXPECT_EQ(*again, 0u);
      EXPECT_EQ(seed.requests().size(), before) << "no request after ejection";
    }
    // The sender's part completes the file in every case.
    expect_completes_from_peer(f);
  }
}

TEST(WebSeedPull, OnlyMissingChunksAreAskedForAndEjectionIsByOrigin) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  rt::Runtime rt(4, 4);
  SeedFixture f(20);
  FaultSeed a(f.original()), b(f.original());
  // Four of the 20 chunks are in place beforehand, which leaves the 16 expected below. Their bytes
  // are written too, since the file's hash matches at the end without any help from the sender.
  for (uint64_t i : {0, 5, 6, 19}) f.mark_present(i);
  auto ejected = std::make_shared<EjectedSeeds>();
  testsupport::DiagCapture diag;
  auto r = rt.block_on(pull_from_web_seed(f.manifest(), a.url("/f.bin"), &f.cv_layer(), f.journal(), f.partial(),
                                          ejected, quick_tuning()));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 16u);
  const auto per_chunk = a.per_chunk(f.chunk_size());
  EXPECT_EQ(per_chunk.size(), 16u);
  for (uint64_t i : {0, 5, 6, 19}) EXPECT_FALSE(per_chunk.count(i)) << "chunk " << i << " was already present";
  for (auto [chunk, n] : per_chunk) EXPECT_EQ(n, 1) << chunk;
  // The last chunk is short and asked for to its last byte.
  bool saw_last = false;
  for (const auto& req : a.requests())
    if (req.range && req.range->first == 18 * f.chunk_size()) {
      // Both ends of a range are inclusive. With chunks of 16384 bytes, chunk 18 runs from 294912
      // to 311295, one less than the start of chunk 19.
      EXPECT_EQ(req.range->second, 19 * f.chunk_size() - 1);
      saw_last = true;
    }
  // Without this the loop would also pass if no request had started at chunk 18.
  EXPECT_TRUE(saw_last);
  EXPECT_TRUE(diag.lines().empty()) << diag.text();
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));

  // A complete file asks nothing and does not wait for the pull time.
  const size_t before = a.requests().size();
  auto none = rt.block_on(pull_from_web_seed(f.manifest(), a.url("/f.bin"), &f.cv_layer(), f.journal(), f.partial(),
                                             ejected, quick_tuning()));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(a.requests().size(), before);

  // Seed a fails for a second file: its origin is ejected, not b's on another port.
  SeedFixture g(20);
  auto failed = rt.block_on(pull_from_web_seed(g.manifest(), a.url("/g.bin?mode=whole"), &g.cv_layer(), g.journal(),
                                               g.partial(), ejected, quick_tuning()));
  // The pull succeeds although the seed answered with the whole file; the failure shows only in
  // the ejected set.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(is_seed_ejected(*ejected, a.url("/elsewhere")));
  EXPECT_FALSE(is_seed_ejected(*ejected, b.url("/g.bin")));
  // Empties the receiver's side, so the 20 chunks counted next can only come from b.
  g.reset_receiver();
  // The server b was given f's original, yet g's chunks pass their hash check. That works because
  // f and g are built with the same arguments and hold the same bytes; changing one of them alone
  // would break this part.
  auto from_b = rt.block_on(pull_from_web_seed(g.manifest(), b.url("/g.bin"), &g.cv_layer(), g.journal(), g.partial(),
                                               ejected, quick_tuning()));
  ASSERT_TRUE(from_b) << from_b.error().text;
  EXPECT_EQ(*from_b, 20u);
  EXPECT_TRUE(b.per_chunk(g.chunk_size()).size() == 20u);
}

TEST(WebSeedPull, StepsThatDoNotRunOrFailBeforeAnyRequest) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  rt::Runtime rt(2, 2);
  SeedFixture f(6);
  FaultSeed seed(f.original());
  auto ejected = std::make_shared<EjectedSeeds>();
  const std::string url = seed.url("/f.bin");

  // No seed, or no chaining values: nothing happens.
  auto no_url = rt.block_on(pull_from_web_seed(f.manifest(), std::nullopt, &f.cv_layer(), f.journal(), f.partial(), ejected));
  auto no_cvs = rt.block_on(pull_from_web_seed(f.manifest(), url, nullptr, f.journal(), f.partial(), ejected));
  ASSERT_TRUE(no_url && no_cvs);
  EXPECT_EQ(*no_url + *no_cvs, 0u);

  // A copy, so the fixture's own layer stays whole for the later calls. With one value removed it
  // has 5 for 6 chunks.
  core::CvLayer short_layer = f.cv_layer();
  short_layer.cvs.pop_back();
  auto mismatch = rt.block_on(pull_from_web_seed(f.manifest(), url, &short_layer, f.journal(), f.partial(), ejected));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "web-seed: cv layer length does not match the manifest");

  // Without the switch the second check runs: a loopback seed is refused there.
  {
    EnvGuard strict("VORNA_WEBSEED_ALLOW_LOCAL", std::nullopt);
    auto refused = rt.block_on(pull_from_web_seed(f.manifest(), seed.url("/f.bin").replace(7, 9, "localhost"),
                                                  &f.cv_layer(), f.journal(), f.partial(), ejected));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "web-seed: localhost resolves to a disallowed address");
  }
  // Ejected only now: earlier, the calls above could have been skipped for this reason instead of
  // the one they test.
  ejected->eject(url);
  auto skipped = rt.block_on(pull_from_web_seed(f.manifest(), url, &f.cv_layer(), f.journal(), f.partial(), ejected));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, 0u);
  // Covers all the calls so far, the refused and mismatched ones included. It has to stay ahead of
  // the next pull, which does reach the server.
  EXPECT_TRUE(seed.requests().empty());

  // Without a set, a failure is logged without the suffix and nothing is remembered.
  testsupport::DiagCapture diag;
  ejected = std::make_shared<EjectedSeeds>();
  auto unset = rt.block_on(pull_from_web_seed(f.manifest(), seed.url("/f.bin?mode=whole"), &f.cv_layer(), f.journal(),
                                              f.partial(), nullptr));
  ASSERT_TRUE(unset);
  ASSERT_EQ(diag.lines().size(), 1u);
  EXPECT_NE(diag.lines()[0].find("the sender delivers the rest"), std::string::npos);
  EXPECT_EQ(diag.lines()[0].find("skipping"), std::string::npos) << diag.lines()[0];
  EXPECT_TRUE(ejected->keys().empty());

  // The receiver's line about the outcome.
  diag.clear();
  // A count of 0 prints nothing: three calls, but two lines in the expected text.
  report_web_seed_pull(f.manifest(), Result<uint64_t>(0));
  report_web_seed_pull(f.manifest(), Result<uint64_t>(4));
  report_web_seed_pull(f.manifest(), Result<uint64_t>(fail("web-seed: cv layer length does not match the manifest")));
  EXPECT_EQ(diag.text(),
            "[receiver] web-seed: pulled 4/6 chunk(s) of seeded.bin\n"
            "[receiver] web-seed for seeded.bin: web-seed: cv layer length does not match the manifest\n");
}

TEST(WebSeedPull, ABracketedIpv6LiteralSeedWorks) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  if (!IpAddress::parse("::1") || test::closed_port() == 0) GTEST_SKIP();
  rt::Runtime rt(2, 2);
  SeedFixture f(6);
  // Optional because the constructor can throw where ::1 cannot be used, and the server has to
  // outlive the try block.
  std::optional<FaultSeed> seed;
  try {
    seed.emplace(f.original(), "::1");
  } catch (const std::exception& e) {
    // GTEST_SKIP returns from the test, so past this point the server exists.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  const std::string url = seed->url("/f.bin");
  // The address itself contains colons, so the brackets are what sets the port apart.
  ASSERT_EQ(url.rfind("http://[::1]:", 0), 0u);
  auto r = rt.block_on(pull_from_web_seed(f.manifest(), url, &f.cv_layer(), f.journal(), f.partial(),
                                          std::make_shared<EjectedSeeds>(), quick_tuning()));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 6u);
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
}

TEST(WebSeedPull, TheSlowThresholdFollowsTheMedianOfTheRing) {
  SeedPullShared s;
  EXPECT_FALSE(record_range_duration(s, 100000, 5000)) << "fewer than four samples: nothing is slow";
  // Every call also stores its duration, so the ring is cleared or set again wherever the next
  // check needs known samples.
  s.durations_ms.clear();
  // The upper middle of 100, 110, 120 and 130 is 120, and 4 x 120 = 480 lies below the 5000 floor,
  // so the floor decides.
  for (uint64_t d : {100, 120, 130, 110}) EXPECT_FALSE(record_range_duration(s, d, 5000));
  EXPECT_FALSE(record_range_duration(s, 5000, 5000)) << "the floor itself is not slow";
  s.durations_ms = {100, 120, 130, 110};
  EXPECT_TRUE(record_range_duration(s, 5001, 5000));
  // 4 x the upper middle value once that is above the floor.
  s.durations_ms = {2000, 3000, 1000, 4000};
  // Sorted, the samples are 1000, 2000, 3000, 4000; the upper middle is 3000 and the limit 12000.
  // Reaching the limit is not slow, one more is. The lower middle would give 8000 and the mean of
  // the two 10000, and 12000 would then count as slow.
  EXPECT_FALSE(record_range_duration(s, 12000, 5000));
  s.durations_ms = {2000, 3000, 1000, 4000};
  EXPECT_TRUE(record_range_duration(s, 12001, 5000));
  // The ring keeps the latest 64.
  s.durations_ms.clear();
  for (int i = 0; i < 100; ++i) record_range_duration(s, static_cast<uint64_t>(i), 5000);
  EXPECT_EQ(s.durations_ms.size(), 64u);
  // Of the values 0 to 99 the last 64 remain, so the oldest one left is 100 - 64 = 36.
  EXPECT_EQ(s.durations_ms.front(), 36u);

  EXPECT_EQ(troubled_range_limit(8), 16u);
  EXPECT_EQ(troubled_range_limit(2), 4u);
  // Twice the workers would be 2 here; the limit does not go below 3. The rows with one worker in
  // the fault table stop at their third troubled range for this reason.
  EXPECT_EQ(troubled_range_limit(1), 3u);

  // The first stop reason stays; every one raises the flag.
  set_stop_reason(s, SeedStopDeadline{});
  set_stop_reason(s, SeedStopFailed{"later"});
  EXPECT_TRUE(s.stop.load());
  EXPECT_TRUE(std::holds_alternative<SeedStopDeadline>(*s.stop_reason));
}

// A range hashed as it arrives, in pieces of any size, has the value of the whole range.
TEST(WebSeedPull, ARangeHashedAsItArrivesHasTheWholeRangesValue) {
  struct Case {
    size_t length;
    // Position of the range in the file, in BLAKE3 chunks of 1024 bytes: 4 MiB are 4096 of them,
    // so 3 * 4096 puts that range three lengths in.
    uint64_t counter;
  } cases[] = {{1, 0},           {1024, 7},          {65536, 64},       {65537, 128},
               {131072, 128},    {3 * 65536 + 5, 512}, {4u << 20, 3 * 4096}, {(4u << 20) - 1000, 4096}};
  for (const auto& c : cases) {
    const auto bytes = testsupport::pattern_bytes(c.length, c.length);
    const auto want = crypto::subtree_cv(bytes, c.counter);
    // 1000 does not line up with the hash's 1024-byte chunks, 65536 + 7 runs a little past a 64
    // KiB boundary each time, and the full length delivers everything in one call.
    for (size_t piece : {size_t{1000}, size_t{16384}, size_t{65536 + 7}, c.length}) {
      if (piece == 1000 && c.length > (1u << 20)) continue;  // no need for thousands of calls
      SCOPED_TRACE(std::to_string(c.length) + " bytes in pieces of " + std::to_string(piece));
      RangeCvHasher h;
      h.reset(c.counter, c.length);
      // Each call gets all bytes received so far, not just the new piece. For 65537 bytes in
      // pieces of 16384 the spans are 16384, 32768, 49152, 65536 and 65537 long; min keeps the
      // last one inside the buffer.
      for (size_t at = 0; at < c.length; at += piece) h.advance(std::span(bytes).first(std::min(c.length, at + piece)));
      EXPECT_EQ(h.finish(bytes), want);
    }
  }
}

// Large chunks (hashed block by block as they arrive) pulled into a partial file the sink has
// just made, still empty: the file ends up exactly the original.
TEST(WebSeedPull, LargeChunksIntoAnEmptyPartialFile) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  rt::Runtime rt(4, 4);
  SeedFixture f(6, 256 * 1024, 1000);
  // Must come before the chunk is marked present: cutting the file afterwards would remove its
  // bytes while the journal still lists it.
  ASSERT_TRUE(f.partial()->set_len(0));
  f.mark_present(2);
  FaultSeed seed(f.original());
  auto r = rt.block_on(pull_from_web_seed(f.manifest(), seed.url("/f.bin"), &f.cv_layer(), f.journal(), f.partial(),
                                          std::make_shared<EjectedSeeds>(), quick_tuning()));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, 5u);
  EXPECT_EQ(f.present().size(), 6u);
  EXPECT_EQ(fs::file_size(f.partial_path()), fs::file_size(f.original()));
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
}

// A partial file that cannot be written: the write error ends the step, nothing counts as
// pulled, and the seed (which did nothing wrong) is kept.
TEST(WebSeedPull, AWriteErrorEndsTheStepAndKeepsTheSeed) {
  EnvGuard local("VORNA_WEBSEED_ALLOW_LOCAL", "1");
  rt::Runtime rt(4, 4);
  SeedFixture f(12, 256 * 1024, 1000);
  // A second handle on the same file, opened for reading only. The ranges arrive and pass their
  // hash, and then the write fails.
  auto read_only = platform::FdFile::open_read(f.partial_path());
  ASSERT_TRUE(read_only);
  auto partial = std::make_shared<const platform::FdFile>(std::move(*read_only));
  FaultSeed seed(f.original());
  auto ejected = std::make_shared<EjectedSeeds>();
  auto r = rt.block_on(pull_from_web_seed(f.manifest(), seed.url("/f.bin"), &f.cv_layer(), f.journal(), partial,
                                          ejected, quick_tuning()));
  ASSERT_FALSE(r);
  // Several workers write at once, so which chunk fails first is not fixed and any number is
  // accepted.
  EXPECT_TRUE(std::regex_match(r.error().text, std::regex("web-seed write chunk [0-9]+: .+"))) << r.error().text;
  EXPECT_TRUE(ejected->keys().empty());
  // A chunk enters the journal only after its write succeeded.
  EXPECT_TRUE(f.present().empty());
  // This writes through the fixture's own handle, which is still writable.
  expect_completes_from_peer(f);
}

// Chunks copied into the mapping land at their offsets; one the mapping cannot take goes by a
// positional write.
TEST(WebSeedPull, MappedChunkWritesAndTheirFallback) {
  SeedFixture f(4, 16384, 1000);
  ASSERT_TRUE(f.partial()->set_len(0));
  const uint64_t cs = f.chunk_size();
  {
    // The mapping covers the first two chunks only.
    auto mapping = PartialMapping::map(*f.partial(), 2 * cs);
    ASSERT_TRUE(mapping);
    // The file was empty, so creating the mapping is what extended it to 32768 bytes.
    EXPECT_EQ(fs::file_size(f.partial_path()), 2 * cs) << "the mapped length is the file's";
    // Starting at 16385, the 16384 bytes would end at 32769, one byte beyond the mapping.
    EXPECT_FALSE(mapping->copy_in(cs + 1, f.chunk(1))) << "past the mapping's end";
    // Chunks 1 and 0 fit into the mapping, 3 and 2 lie past it and take the fallback. Both pairs
    // go in reverse, so writing chunk 3 first leaves a gap that chunk 2 then fills.
    for (uint64_t i : {1, 0, 3, 2})
      ASSERT_TRUE(write_seed_chunk(*f.partial(), *f.journal(), i, cs, f.chunk(i), nullptr, mapping.get()));
  }
  // Both ways of writing mark the chunk in the journal.
  EXPECT_EQ(f.present().size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) {
    const auto c = f.chunk(i);
    EXPECT_EQ(f.partial_bytes(i), std::vector<uint8_t>(c.begin(), c.end())) << "chunk " << i;
  }
  EXPECT_EQ(testsupport::b3sum(f.partial_path()), testsupport::b3sum(f.original()));
}

}  // namespace
}  // namespace vorna::recv
