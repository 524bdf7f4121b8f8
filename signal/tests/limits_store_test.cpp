// The process-wide plan, limits and upgrade-notice stores, with several connections.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <vorna/core/servercaps.hpp>
#include <vorna/signal/limits.hpp>

namespace vorna::signal {
namespace {

struct Stores : ::testing::Test {
  Stores() {
    clear_server_notices();
    clear_limits_plan();
  }
  ~Stores() override {
    clear_server_notices();
    clear_limits_plan();
  }
};

Limits limits_with(std::string plan, std::vector<std::string> disabled, uint64_t reauth = 0) {
  Limits l;
  l.plan = std::move(plan);
  l.disabled_caps = std::move(disabled);
  l.reauth_secs = reauth;
  return l;
}

using Caps = std::vector<std::string>;

TEST_F(Stores, PlanOutlivesNoticesAndEmptyPlanKeepsIt) {
  NoticeOwner a;
  Limits pro = limits_with("pro", {});
  pro.max_bytes = 1000;
  apply_server_limits(a, pro);
  EXPECT_EQ(limits_plan(), (PlanLimit{"pro", 1000}));
  apply_server_limits(a, limits_with("", {"fec"}, 600));
  EXPECT_EQ(limits_plan(), (PlanLimit{"pro", 1000}));
  EXPECT_EQ(last_server_limits()->reauth_secs, 600u);
  clear_server_notices();
  EXPECT_EQ(server_disabled_caps(), Caps{});
  EXPECT_EQ(core::server_disabled_caps(), Caps{});
  EXPECT_FALSE(last_server_limits());
  EXPECT_FALSE(upgrade_notice());
  EXPECT_EQ(limits_plan(), (PlanLimit{"pro", 1000}));
  clear_limits_plan();
  EXPECT_FALSE(limits_plan());
}

// Stores of their own publish to their own caps context and leave the process's alone.
TEST_F(Stores, OwnContextPublishesToItsOwnCaps) {
  core::ServerCapsContext caps;
  LimitsContext own(caps);
  NoticeOwner a, b;
  own.apply_limits(a, limits_with("team", {"fec"}));
  EXPECT_EQ(caps.disabled(), Caps{"fec"});
  EXPECT_EQ(own.disabled_caps(), Caps{"fec"});
  EXPECT_EQ(own.plan(), (PlanLimit{"team", 0}));
  EXPECT_TRUE(own.apply_error(a, SignalError{"update", "upgradeRequired", "", ""}));

  apply_server_limits(b, limits_with("pro", {"packed"}));
  EXPECT_EQ(core::server_disabled_caps(), Caps{"packed"});
  EXPECT_EQ(caps.disabled(), Caps{"fec"});
  EXPECT_EQ(limits_plan(), (PlanLimit{"pro", 0}));
  EXPECT_FALSE(upgrade_notice());

  own.clear_notices();
  EXPECT_EQ(caps.disabled(), Caps{});
  EXPECT_FALSE(own.upgrade_notice());
  EXPECT_EQ(server_disabled_caps(), Caps{"packed"});
  EXPECT_EQ(core::server_disabled_caps(), Caps{"packed"});
}

TEST_F(Stores, UpgradeNoticeOnlyForTheExactCode) {
  NoticeOwner a;
  struct Case {
    const char* code;
    bool stored;
  } cases[] = {{"UpgradeRequired", false}, {"upgradeRequired ", false}, {"", false}, {"upgradeRequired", true}};
  for (const auto& c : cases) {
    SignalError e{"please update", c.code, "0.40.0", "https://u"};
    EXPECT_EQ(apply_server_error(a, e), c.stored) << c.code;
    EXPECT_EQ(upgrade_notice().has_value(), c.stored) << c.code;
    if (c.stored) {
      EXPECT_EQ(*upgrade_notice(), e);
    }
  }
}

TEST_F(Stores, ConnectsOfOtherSessionsDoNotWipeALiveSessionsLimits) {
  auto a = std::make_unique<NoticeOwner>();
  store_server_limits(*a, limits_with("pro", {"fec"}));
  store_upgrade_notice(*a, SignalError{"update", "upgradeRequired", "", ""});

  // Another session connects (a usage report, say): nothing of A's goes.
  auto b = std::make_unique<NoticeOwner>();
  clear_stale_server_notices();
  EXPECT_EQ(server_disabled_caps(), Caps{"fec"});
  EXPECT_EQ(core::server_disabled_caps(), Caps{"fec"});
  ASSERT_TRUE(upgrade_notice());

  // Its own limits win while it is the newest.
  store_server_limits(*b, limits_with("pro", {"skip"}));
  EXPECT_EQ(server_disabled_caps(), Caps{"skip"});
  EXPECT_EQ(core::server_disabled_caps(), Caps{"skip"});

  // It ends; its record stays visible until the next connect, which brings back A's.
  b.reset();
  EXPECT_EQ(server_disabled_caps(), Caps{"skip"});
  NoticeOwner c;
  clear_stale_server_notices();
  EXPECT_EQ(server_disabled_caps(), Caps{"fec"});
  EXPECT_EQ(core::server_disabled_caps(), Caps{"fec"});

  // A newer record of A replaces A's older one.
  store_server_limits(*a, limits_with("pro", {"cv"}));
  EXPECT_EQ(last_server_limits()->disabled_caps, Caps{"cv"});

  // Once A has ended too, the next connect finds nothing live and starts empty.
  a.reset();
  EXPECT_EQ(server_disabled_caps(), Caps{"cv"});
  ASSERT_TRUE(upgrade_notice());
  NoticeOwner d;
  clear_stale_server_notices();
  EXPECT_EQ(server_disabled_caps(), Caps{});
  EXPECT_EQ(core::server_disabled_caps(), Caps{});
  EXPECT_FALSE(last_server_limits());
  EXPECT_FALSE(upgrade_notice());
}

TEST_F(Stores, SignOutClearsRecordsOfLiveSessionsToo) {
  NoticeOwner a;
  store_server_limits(a, limits_with("pro", {"fec"}));
  store_upgrade_notice(a, SignalError{"update", "upgradeRequired", "", ""});
  clear_server_notices();
  EXPECT_FALSE(last_server_limits());
  EXPECT_FALSE(upgrade_notice());
  EXPECT_EQ(core::server_disabled_caps(), Caps{});
}

TEST_F(Stores, CopiesOfAnOwnerAreOneConnection) {
  auto a = std::make_unique<NoticeOwner>();
  NoticeOwner copy = *a;
  store_server_limits(*a, limits_with("pro", {"fec"}));
  store_server_limits(copy, limits_with("pro", {"skip"}));
  a.reset();
  clear_stale_server_notices();
  EXPECT_EQ(server_disabled_caps(), Caps{"skip"});  // the copy keeps the connection alive
}

// A live session keeps receiving the same limits while other sessions connect and end over and
// over: at no moment may a reader see the disabled words wiped.
TEST_F(Stores, ConcurrentConnectsNeverWipeLiveLimits) {
  NoticeOwner live;
  store_server_limits(live, limits_with("pro", {"fec", "zctl"}));
  std::atomic<bool> stop{false};
  std::atomic<int> wiped{0}, disagreed{0};
  std::thread writer([&] {
    while (!stop) store_server_limits(live, limits_with("pro", {"fec", "zctl"}));
  });
  std::thread connector([&] {
    while (!stop) {
      NoticeOwner other;
      clear_stale_server_notices();
      store_server_limits(other, limits_with("pro", {"fec", "zctl"}));
    }
  });
  std::thread reader([&] {
    while (!stop) {
      if (server_disabled_caps().empty()) ++wiped;
      if (core::server_disabled_caps() != Caps{"fec", "zctl"}) ++disagreed;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  writer.join();
  connector.join();
  reader.join();
  EXPECT_EQ(wiped.load(), 0);
  EXPECT_EQ(disagreed.load(), 0);
}

}  // namespace
}  // namespace vorna::signal
