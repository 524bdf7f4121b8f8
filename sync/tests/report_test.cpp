/*
 * Checks how a finished run's counters become a bottleneck verdict, a network interface hint and a
 * ledger row. The first tests build run measures and stage times by hand and feed them to the
 * classifier and the text functions; later ones set the counters of a real progress object and let
 * run_measures derive the figures. Both kinds of line are read back through the progress object's
 * events. Clock times are computed rather than waited for, so a ten-second run costs no time.
 */
#include "vorna/sync/report.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::sync {
namespace {

using testsupport::ScopedEnv;

// Elapsed and t are the same here, as if the run had no setup time. The rate divides by t, so t
// must not be zero.
RunMeasures measures(int64_t moved, double t, int64_t files = 0) {
  RunMeasures m;
  m.elapsed = t;
  m.t = t;
  m.moved = moved;
  // The unsigned count stops at zero, because casting a negative moved directly would wrap to a
  // huge number.
  m.moved_plus = moved > 0 ? uint64_t(moved) : 0;
  m.rate = double(m.moved_plus) / t;
  m.files_finished = files;
  return m;
}

// Takes busy times in seconds and stores nanoseconds, so 0.05 becomes 50,000,000. The verify stage
// gets a time only, no byte count of its own.
transfer::StageValues stages(uint64_t write_bytes, double write_s, double verify_s) {
  transfer::StageValues s;
  s.write_bytes = write_bytes;
  s.write_ns = uint64_t(write_s * 1e9);
  s.verify_ns = uint64_t(verify_s * 1e9);
  return s;
}

// A stage is suspected when its own speed is close to that of the whole run. At 90 MB/s overall, 9
// s of writing means 100 MB/s, barely faster, while 2 s means 450 MB/s, which clears the disk. Two
// slow stages give no verdict, since neither stands out. In the small-files row 1000 files average
// only 100 kB, which rules the run out although its writes look slow.
TEST(SyncReport, BottleneckClasses) {
  constexpr int64_t kMoved = 900'000'000;  // over 10 s: 90 MB/s
  struct Case {
    const char* name;
    RunMeasures m;
    transfer::StageValues s;
    Bottleneck want;
  } cases[] = {
      {"slow writes", measures(kMoved, 10), stages(kMoved, 9, 1), diag::Bottleneck::DestDisk},
      {"slow verify", measures(kMoved, 10), stages(kMoved, 1, 9), diag::Bottleneck::ReceiverCpu},
      {"both fast", measures(kMoved, 10), stages(kMoved, 2, 2), diag::Bottleneck::SenderOrNetwork},
      {"both slow", measures(kMoved, 10), stages(kMoved, 9, 9), std::nullopt},
      {"write only, fast", measures(kMoved, 10), stages(kMoved, 2, 0.01), diag::Bottleneck::SenderOrNetwork},
      {"busy times too short", measures(kMoved, 10), stages(kMoved, 0.05, 0.05), std::nullopt},
      {"bytes too few to count", measures(kMoved, 10), stages(8'388'608, 9, 1), std::nullopt},
      {"under 5 s", measures(kMoved, 4.99), stages(kMoved, 4, 0.5), std::nullopt},
      {"70 MiB in 4 s", measures(70 << 20, 4), stages(70 << 20, 3, 1), std::nullopt},
      {"small files", measures(100'000'000, 10, 1000), stages(100'000'000, 9, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_bottleneck(c.m, c.s), c.want) << c.name;
}

TEST(SyncReport, VolumeBoundaryAndLineText) {
  EXPECT_TRUE(report_volume_ok(measures(kReportMinBytes, 10)));
  EXPECT_FALSE(report_volume_ok(measures(kReportMinBytes - 1, 10)));
  // The average file must reach 1 MiB: 64 MiB over 64 files is exactly that, and a 65th file drops
  // it below.
  EXPECT_TRUE(report_volume_ok(measures(64 * 1048576, 10, 64)));
  EXPECT_FALSE(report_volume_ok(measures(64 * 1048576, 10, 65)));

  // Units are decimal megabytes. 9.94 keeps one decimal as 9.9, but 9.95 would round to 10.0 and
  // is printed whole.
  EXPECT_EQ(bottleneck_text(diag::Bottleneck::DestDisk, 9'940'000),
            "likely bottleneck: destination disk (write) \u2014 this transfer averaged 9.9 MB/s");
  EXPECT_EQ(bottleneck_text(diag::Bottleneck::SenderOrNetwork, 9'950'000),
            "likely bottleneck: network or the sender side \u2014 this transfer averaged 10 MB/s");
  EXPECT_EQ(bottleneck_text(diag::Bottleneck::ReceiverCpu, 123'456'789),
            "likely bottleneck: receiver CPU (verify) \u2014 this transfer averaged 123 MB/s");

  auto p = transfer::TransferProgress::create();
  p->bytes_done = 900'000'000;
  p->stage.write_bytes = 900'000'000;
  p->stage.write_ns = 9'000'000'000;
  p->stage.verify_ns = 1'000'000'000;
  const auto start = std::chrono::steady_clock::now();
  // The end time is passed in, which fixes the rate at exactly 90 MB/s.
  const auto m = run_measures(*p, start, start + std::chrono::seconds(10));
  EXPECT_EQ(sync_bottleneck_line(*p, m), Bottleneck(diag::Bottleneck::DestDisk));
  EXPECT_EQ(p->take_events(),
            std::vector<std::string>{"likely bottleneck: destination disk (write) \u2014 this transfer averaged 90 MB/s"});
}

nat::RankedAddr addr(std::string name, bool usable = true, bool is_virtual = false) {
  nat::RankedAddr a;
  a.name = std::move(name);
  a.usable = usable;
  a.is_virtual = is_virtual;
  return a;
}

// Names count once, and tunnel-like names are dropped even when flagged usable and not virtual, so
// the first row's five entries leave two. The third row keeps only eth0, and one interface gives
// no hint. The count is a word for two and a digit for three.
TEST(SyncReport, InterfaceHintText) {
  struct Case {
    std::vector<nat::RankedAddr> addrs;
    std::optional<std::string> want;
  } cases[] = {
      {{addr("Ethernet"), addr("Wi-Fi"), addr("Tailscale"), addr("wg0"), addr("Ethernet")},
       "Two network interfaces detected (Ethernet, Wi-Fi) \u2014 Vizezaradare can bond them for more bandwidth "
       "(Settings \u203a Vizezaradare)."},
      {{addr("eth0"), addr("wlan0"), addr("enp3s0")},
       "3 network interfaces detected (eth0, wlan0, enp3s0) \u2014 Vizezaradare can bond them for more bandwidth "
       "(Settings \u203a Vizezaradare)."},
      {{addr("eth0"), addr("utun3"), addr("tun"), addr("MyVPN")}, std::nullopt},
      {{addr("eth0"), addr("lo", false), addr("docker0", true, true)}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nic_hint_text(c.addrs), c.want);
}

// The shown flag belongs to the caller. Each row gets a fresh one so that an earlier hint cannot
// silence a later row, and a suppressed hint must leave it false so that a later run can still
// show it. Lane count matters only on the receiving side.
TEST(SyncReport, InterfaceHintConditionsAndOncePerProcess) {
  ScopedEnv env("VORNA_NIC_HINT", nullptr);
  const auto big = measures(100 << 20, 2);  // the hint does not need 5 s
  auto two = [] { return std::vector<nat::RankedAddr>{addr("eth0"), addr("eth1")}; };
  struct Case {
    const char* name;
    HintLink link;
    RunMeasures m;
    bool shows;
  } cases[] = {
      {"plain", {}, big, true},
      {"bonded", {.bonded = true}, big, false},
      {"relayed", {.relayed = true}, big, false},
      {"https setting", {.https_setting = true}, big, false},
      {"three lanes", {.lanes = 3}, big, false},
      {"sender with three lanes", {.receiver = false, .lanes = 3}, big, true},
      {"too little moved", {}, measures(kReportMinBytes - 1, 10), false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> shown{false};
    auto p = transfer::TransferProgress::create();
    nic_hint_line(*p, c.m, c.link, two, shown);
    EXPECT_EQ(p->take_events().size(), c.shows ? 1u : 0u) << c.name;
    EXPECT_EQ(shown.load(), c.shows) << c.name;
  }
  // Spaces around the zero are ignored, but only a plain 0 turns the hint off; "00" and "off"
  // leave it on.
  for (const char* off : {"0", " 0 "}) {
    ScopedEnv e("VORNA_NIC_HINT", off);
    std::atomic<bool> shown{false};
    auto p = transfer::TransferProgress::create();
    nic_hint_line(*p, big, {}, two, shown);
    EXPECT_TRUE(p->take_events().empty()) << off;
  }
  EXPECT_TRUE(parse_nic_hint_on("00"));
  EXPECT_TRUE(parse_nic_hint_on("off"));

  // A second sync in the same process shows nothing.
  std::atomic<bool> shown{false};
  auto p = transfer::TransferProgress::create();
  nic_hint_line(*p, big, {}, two, shown);
  nic_hint_line(*p, big, {}, two, shown);
  EXPECT_EQ(p->take_events().size(), 1u);
  // A new progress object with the old flag shows that the limit follows the flag, not the
  // transfer.
  auto q = transfer::TransferProgress::create();
  nic_hint_line(*q, big, {}, two, shown);
  EXPECT_TRUE(q->take_events().empty());
}

}  // namespace
}  // namespace vorna::sync

namespace vorna::sync {
namespace {

// Resumed bytes and setup time are taken out first: 300 MB less 100 MB over 12 s less 2 s gives
// 200 MB in 10 s, or 20 MB/s. Stage rates need more than 8 MiB written, so one extra byte makes
// both appear. The bottleneck is handed in, so it is recorded even when the rates are absent.
TEST(SyncReport, LedgerRowFromTheRun) {
  boost::asio::io_context io;
  struct Case {
    uint64_t write_bytes;
    bool rates;
  } cases[] = {{8'388'608, false}, {8'388'609, true}};
  for (const auto& c : cases) {
    auto p = transfer::TransferProgress::create();
    p->bytes_done = 300'000'000;
    p->bytes_resumed = 100'000'000;
    p->setup_ns = 2'000'000'000;
    p->stage.write_bytes = c.write_bytes;
    p->stage.write_ns = 60'000'000;
    p->stage.verify_ns = 60'000'000;
    const auto start = std::chrono::steady_clock::now();
    const auto m = run_measures(*p, start, start + std::chrono::seconds(12));
    EXPECT_DOUBLE_EQ(m.t, 10.0);

    diag::LedgerBuffer buffer;
    diag::ConnFacts link;
    ASSERT_TRUE(append_sync_transfer_row(link, sync_transfer_figures(*p, m, diag::Bottleneck::DestDisk, 4 << 20, 8),
                                         diag::HwCeilings{4e9, 2e9, 3e9, 1e9, 2e9}, io.get_executor(), buffer));
    const auto rows = buffer.pending();
    ASSERT_EQ(rows.size(), 1u);
    const auto& t = rows[0].transfer();
    EXPECT_EQ(t.role, "receiver");
    EXPECT_EQ(t.bytes, 200'000'000u);
    EXPECT_EQ(t.wall_ms, 10'000u);
    EXPECT_DOUBLE_EQ(t.achieved_bps, 20'000'000.0);
    EXPECT_EQ(t.bottleneck, "dest-disk");
    EXPECT_EQ(t.chunk_size, 4 << 20);
    EXPECT_EQ(t.streams, 8);
    EXPECT_EQ(t.hw, (diag::HwCeilings{4e9, 2e9, 3e9, 1e9, 2e9}));
    EXPECT_EQ(t.write_bps.has_value(), c.rates) << c.write_bytes;
    EXPECT_EQ(t.verify_bps.has_value(), c.rates) << c.write_bytes;

    // A disabled buffer refuses the row, and the caller learns this from the false result.
    buffer.set_enabled(false);
    EXPECT_FALSE(append_sync_transfer_row(link, sync_transfer_figures(*p, m, std::nullopt, 0, 0), std::nullopt,
                                          io.get_executor(), buffer));
  }
}

}  // namespace
}  // namespace vorna::sync
