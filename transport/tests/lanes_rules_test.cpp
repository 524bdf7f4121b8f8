// The lane transport's rules that need no connection: the lane-0 boost parser, the weighted
// slot choice, lane index allocation with its wrap-around (also under concurrent callers), and
// the speed test's server-name check.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "lanes/dialling.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"

namespace vorna::transport {
namespace {

TEST(LaneRules, Lane0BoostParser) {
  struct Case {
    std::optional<std::string_view> value;
    uint8_t want;
  };
  // One leading plus sign and leading zeros are accepted, while a value above 8 gives 0 instead of
  // being cut down to 8. The 20-digit row is too large for 64 bits and must give 0 too.
  const Case cases[] = {
      {"+3", 3},      {"3", 3},   {"0", 0},    {"8", 8},  {"+8", 8},     {"08", 8},  {"9", 0},
      {"-1", 0},      {"word", 0}, {"3x", 0},  {" 3", 0}, {"", 0},       {"+", 0},   {"++3", 0},
      {"99999999999999999999", 0}, {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_lane0_boost(c.value), c.want) << (c.value ? std::string(*c.value) : "unset");
  }
}

TEST(LaneRules, SlotChoiceFavoursTheFirstInterface) {
  // Feeds the counter values 0, 1, 2 and so on to pick_slot, so the result shows its cycle from
  // the start.
  auto picks = [](size_t n, uint8_t b, size_t count) {
    std::vector<size_t> out;
    for (uint64_t i = 0; i < count; ++i) out.push_back(pick_slot(i, n, b));
    return out;
  };
  // With 3 slots and a boost of 2 the cycle is 3 + 2 = 5 picks long: counters 0 to 2 give slot 0,
  // 3 gives slot 1, 4 gives slot 2, and 5 starts again.
  EXPECT_EQ(picks(3, 2, 10), (std::vector<size_t>{0, 0, 0, 1, 2, 0, 0, 0, 1, 2}));
  EXPECT_EQ(picks(3, 0, 6), (std::vector<size_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(picks(1, 8, 5), (std::vector<size_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(picks(2, 1, 6), (std::vector<size_t>{0, 0, 1, 0, 0, 1}));
  // The counter wraps at 2^64 without leaving the range.
  EXPECT_LT(pick_slot(UINT64_MAX, 3, 8), 3u);
}

TEST(LaneRules, LaneIndicesSkipZeroOnlyForBidirectionalLanes) {
  struct Case {
    const char* what;
    uint16_t bidi_start, send_only_start;
    std::vector<uint16_t> bidi, send_only;
  };
  const Case cases[] = {
      {"new connection", 1, 0, {1, 2, 3}, {0, 1, 2}},
      {"at the wrap", 65535, 65535, {65535, 1, 2}, {65535, 0, 1}},
      {"one before", 65534, 65534, {65534, 65535, 1}, {65534, 65535, 0}},
  };
  for (const Case& c : cases) {
    // Both kinds of index are drawn from one allocator, so a row also shows that taking
    // bidirectional indices does not move the send-only counter. From 65535 the first goes on to
    // 1, the second to 0.
    LaneIndexAllocator a(c.bidi_start, c.send_only_start);
    std::vector<uint16_t> bidi, send_only;
    for (size_t i = 0; i < c.bidi.size(); ++i) bidi.push_back(a.next_bidi());
    for (size_t i = 0; i < c.send_only.size(); ++i) send_only.push_back(a.next_send_only());
    EXPECT_EQ(bidi, c.bidi) << c.what;
    EXPECT_EQ(send_only, c.send_only) << c.what;
  }
}

TEST(LaneRules, ConcurrentIndexAllocationNeverRepeatsOrGivesZero) {
  // 8 threads take 8000 indices across the wrap: all distinct, none 0.
  LaneIndexAllocator a(65000, 0);
  // Sized before the threads start, so the references they hold stay valid. Each thread appends to
  // its own vector, and the allocator is the one thing they share.
  std::vector<std::vector<uint16_t>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&a, &g] {
      for (int i = 0; i < 1000; ++i) g.push_back(a.next_bidi());
    });
  }
  for (auto& t : threads) t.join();
  // The set drops duplicates, so a size of 8000 proves that no index was given twice.
  std::set<uint16_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(all.count(0), 0u);
  // 65000 to 65535 are 536 indices, and the other 7464 continue from 1, so the highest value shows
  // that the wrap was reached.
  EXPECT_EQ(*all.rbegin(), 65535);
}

TEST(LaneRules, ServerNamesTheSpeedTestAccepts) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  // A single trailing dot is allowed, but an empty label is not. IPv6 addresses stand without
  // brackets, and a non-ASCII name passes in its xn-- form only.
  const Case cases[] = {
      {"speed.example.com", true},  {"vorna", true},        {"a-b.c_d.example.", true}, {"127.0.0.1", true},
      {"::1", true},                {"2001:db8::7", true},  {"xn--bcher-kva.example", true},
      {"", false},                  {".", false},           {"a..b", false},            {"-a.example", false},
      {"a-.example", false},        {"bad name", false},    {"bad/name", false},        {"é.example", false},
      {"a.example..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_server_name(c.name), c.ok) << c.name;
  EXPECT_TRUE(is_valid_server_name(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(is_valid_server_name(std::string(64, 'a') + ".example"));
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefghi.";
  // The loop stops at exactly 250 characters, so this name has 254, one more than DNS permits. Its
  // labels are at most 9 long, which leaves the total length as the reason to refuse it.
  EXPECT_FALSE(is_valid_server_name(long_name + "abcd"));
}

}  // namespace
}  // namespace vorna::transport
