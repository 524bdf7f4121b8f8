// NAT64: the prefix out of the discovery answer, which IPv4 addresses get a counterpart, the
// synthesised address, and the once-per-process cell.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "session_fixture.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/session/https_endpoints.hpp"
#include "vorna/session/nat64.hpp"
#include "vorna/session/tcp_candidates.hpp"

namespace vorna::session {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Keeps the first 12 of the 16 address bytes, a 96-bit prefix, so the last four, where the IPv4
// address goes, are dropped. "64:ff9b::" gives 00 64 ff 9b followed by eight zero bytes.
Nat64Prefix prefix_of(const char* v6) {
  const auto b = make_address(v6).to_v6().to_bytes();
  Nat64Prefix p{};
  std::copy_n(b.begin(), 12, p.begin());
  return p;
}

tcp::endpoint ep(const char* a, uint16_t port) { return {make_address(a), port}; }

TEST(Nat64, PrefixFromTheDiscoveryAnswer) {
  struct Case {
    const char* name;
    std::vector<const char*> answer;
    std::optional<const char*> want;
  };
  const std::vector<Case> cases = {
      {"ends in .171", {"64:ff9b::c000:ab"}, "64:ff9b::"},
      {"ends in .170", {"2001:db8:64::c000:aa"}, "2001:db8:64::"},
      {"first marked one wins", {"2001:db8::1", "2001:db8:1::c000:aa", "64:ff9b::c000:ab"}, "2001:db8:1::"},
      {"only IPv4", {"192.0.0.170", "192.0.0.171"}, std::nullopt},
      {"other last bytes", {"64:ff9b::c000:ac", "64:ff9b::c000:a9"}, std::nullopt},
      {"empty answer", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<address> answer;
    for (const char* a : c.answer) answer.push_back(make_address(a));
    auto got = nat64_prefix_from(answer);
    // The continue also keeps the code below from dereferencing an empty want.
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, prefix_of(*c.want)) << c.name;
  }
}

TEST(Nat64, EligibleAddresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"203.0.113.9", true},     {"8.8.8.8", true},        {"100.63.255.255", true}, {"100.128.0.1", true},
      {"172.15.0.1", true},      {"172.32.0.1", true},     {"10.1.2.3", false},      {"127.0.0.1", false},
      {"169.254.1.1", false},    {"100.64.0.1", false},    {"100.127.255.255", false}, {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.1.4", false},   {"192.169.0.1", true},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(nat64_eligible(make_address(a).to_v4()), want) << a;
}

TEST(Nat64, CandidatesGainTheirCounterparts) {
  const Nat64Prefix p = prefix_of("64:ff9b::");
  EXPECT_EQ(socket_address_text(nat64_synthesize(p, ep("203.0.113.9", 9000))), "[64:ff9b::cb00:7109]:9000");

  CandidateList list;
  // Of the four entries, the private one and the IPv6 one gain nothing. The two public IPv4 ones
  // do, and their counterparts go to the end in list order, so the original order stays intact.
  list.addrs = {ep("192.168.1.4", 9000), ep("203.0.113.9", 9000), ep("2001:db8::7", 9000), ep("198.51.100.1", 1)};
  add_nat64_candidates(list, p);
  std::vector<std::string> got;
  for (const auto& a : list.addrs) got.push_back(socket_address_text(a));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.4:9000", "203.0.113.9:9000", "[2001:db8::7]:9000",
                                           "198.51.100.1:1", "[64:ff9b::cb00:7109]:9000", "[64:ff9b::c633:6401]:1"}));
  // Already listed counterparts are not repeated; without a prefix nothing changes.
  add_nat64_candidates(list, p);
  EXPECT_EQ(list.addrs.size(), 6u);
  add_nat64_candidates(list, std::nullopt);
  EXPECT_EQ(list.addrs.size(), 6u);
}

TEST(Nat64, OneLookupKeepsItsOutcomeAbsenceIncluded) {
  rt::Runtime r(4, 4);
  // The pass without a prefix shows that a stored "none" counts as an outcome and does not trigger
  // a second lookup.
  for (const bool with_prefix : {true, false}) {
    std::atomic<int> calls{0};
    Nat64PrefixCache cell([&] {
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the callers meet
      return with_prefix ? std::vector<address>{make_address("192.0.0.170"), make_address("64:ff9b::c000:aa")}
                         : std::vector<address>{make_address("192.0.0.170")};
    });
    // The closure holds the reference to cell, not the coroutine frame, so both must outlive the
    // run; as locals of this loop pass they do.
    auto many = [&cell]() -> rt::Task<std::vector<std::optional<Nat64Prefix>>> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<rt::JoinHandle<std::optional<Nat64Prefix>>> hs;
      // All six start before the first join; joining inside this loop would run them one after
      // another and never test overlapping callers.
      for (int i = 0; i < 6; ++i) hs.push_back(rt::spawn(ex, cell.prefix()));
      std::vector<std::optional<Nat64Prefix>> out;
      for (auto& h : hs) {
        auto v = co_await h.join();
        out.push_back(v ? *v : std::nullopt);
      }
      // A seventh call, made once the others are done, reads the settled outcome.
      out.push_back(co_await cell.prefix());
      co_return out;
    };
    auto got = signal::test::run(r, many());
    EXPECT_EQ(calls.load(), 1) << with_prefix;
    EXPECT_EQ(cell.lookups(), 1u);
    for (const auto& g : got) {
      if (with_prefix) {
        ASSERT_TRUE(g);
        EXPECT_EQ(*g, prefix_of("64:ff9b::"));
      } else {
        EXPECT_FALSE(g);
      }
    }
  }
}

}  // namespace
}  // namespace vorna::session
