// The row buffer and its switch, and the rows built from a connection and a finished transfer.
#include <gtest/gtest.h>

#include <limits>

#include "diag_fixture.hpp"
#include "vorna/diag/ledger.hpp"

namespace vorna::diag {
namespace {

// Only ts is set, and the other fields keep their defaults, so a test can tell rows apart by
// number and check which ones survived and in what order.
Row connect_with_ts(uint64_t ts) {
  ConnectRow c;
  c.ts = ts;
  return Row(c);
}

// Gives the ts values in the order of pending(), so one vector comparison checks both content and
// order. It calls connect() on each row, so use it only on buffers filled with connect rows.
std::vector<uint64_t> ts_of(const LedgerBuffer& b) {
  std::vector<uint64_t> out;
  for (const auto& r : b.pending()) out.push_back(r.connect().ts);
  return out;
}

TEST(LedgerBuffer, StartsOnAndKeepsTheNewest2048Rows) {
  LedgerBuffer b;
  EXPECT_TRUE(b.append(connect_with_ts(0))) << "a new buffer takes rows before any setting is applied";
  // Row 0 is already in, so counting from 1 to 2047 fills the buffer to exactly 2048 rows without
  // dropping one. The next append, ts 2048, is the first to go over the cap: it pushes out ts 0
  // and leaves 1 to 2048.
  for (uint64_t i = 1; i < 2048; ++i) b.append(connect_with_ts(i));
  ASSERT_EQ(b.pending_count(), 2048u);
  EXPECT_TRUE(b.append(connect_with_ts(2048)));
  const auto ts = ts_of(b);
  ASSERT_EQ(ts.size(), 2048u);
  EXPECT_EQ(ts.front(), 1u) << "the oldest row went";
  EXPECT_EQ(ts.back(), 2048u) << "the new row is last";
}

TEST(LedgerBuffer, SwitchingOffDropsRowsAndRefusesNewOnes) {
  LedgerBuffer b;
  for (uint64_t i = 0; i < 5; ++i) b.append(connect_with_ts(i));
  b.set_enabled(false);
  EXPECT_EQ(b.pending_count(), 0u);
  // A refused append reports false, which lets the caller know that the row was not kept.
  EXPECT_FALSE(b.append(connect_with_ts(9)));
  EXPECT_EQ(b.pending_count(), 0u);
  b.set_enabled(true);
  EXPECT_EQ(b.pending_count(), 0u) << "switching on brings nothing back";
  EXPECT_TRUE(b.append(connect_with_ts(10)));
  // Neither the rows 0 to 4 from before the switch nor the refused 9 may show up here.
  EXPECT_EQ(ts_of(b), std::vector<uint64_t>{10});
}

TEST(LedgerBuffer, RowsOfAFailedFlushGoBackInFrontUnlessTheUserDroppedThem) {
  {
    LedgerBuffer b;
    for (uint64_t i = 0; i < 2000; ++i) b.append(connect_with_ts(i));
    // Taking the rows empties the buffer, so rows that arrive during a flush collect separately.
    // Here 2000 taken and 100 new rows make 2100, which is 52 over the cap, so ts 0 to 51 go. The
    // last taken row, 1999, then stands at index 1999 - 52 = 1947, and the new rows start at 1948.
    auto taken = b.take_all();
    EXPECT_EQ(b.pending_count(), 0u);
    for (uint64_t i = 0; i < 100; ++i) b.append(connect_with_ts(5000 + i));
    b.put_back(std::move(taken));
    const auto ts = ts_of(b);
    ASSERT_EQ(ts.size(), 2048u) << "capped at 2048, the oldest dropped";
    EXPECT_EQ(ts.front(), 52u);
    EXPECT_EQ(ts[1947], 1999u) << "the taken rows stand before the new ones, in order";
    EXPECT_EQ(ts[1948], 5000u);
    EXPECT_EQ(ts.back(), 5099u);
  }
  // A clear, or switching off and on, while the flush ran: its rows stay gone.
  for (int how = 0; how < 2; ++how) {
    LedgerBuffer b;
    for (uint64_t i = 0; i < 10; ++i) b.append(connect_with_ts(i));
    auto taken = b.take_all();
    // Both ways of dropping rows must also reach those already taken out. At this moment the
    // buffer itself is empty, so it has to remember that a drop happened between take_all and
    // put_back.
    if (how == 0) {
      b.clear();
    } else {
      b.set_enabled(false);
      b.set_enabled(true);
    }
    // This row comes after the drop, so it must stay while the older taken rows are refused.
    b.append(connect_with_ts(77));
    b.put_back(std::move(taken));
    EXPECT_EQ(ts_of(b), std::vector<uint64_t>{77}) << (how == 0 ? "after a clear" : "after switching off");
  }
}

TEST(LedgerRows, TransportLabels) {
  // For a direct link turn has no effect and ipv6 adds the "-v6" suffix. For a relayed link ipv6
  // has no effect: HTTPS gives "https-relay", while QUIC gives "quic-turn" or "ws-relay" depending
  // on turn.
  const struct {
    bool relayed;
    TransportKind kind;
    bool turn, ipv6;
    const char* label;
  } rows[] = {
      {false, TransportKind::Https, false, false, "https-direct"},
      {false, TransportKind::Https, true, true, "https-direct-v6"},
      {false, TransportKind::Quic, false, false, "quic-direct"},
      {false, TransportKind::Quic, true, true, "quic-direct-v6"},
      {true, TransportKind::Https, false, true, "https-relay"},
      {true, TransportKind::Quic, true, true, "quic-turn"},
      {true, TransportKind::Quic, false, false, "ws-relay"},
      {true, TransportKind::Quic, false, true, "ws-relay"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(transport_label(r.relayed, r.kind, r.turn, r.ipv6), r.label) << r.label;
}

TEST(LedgerRows, SummaryCopiesTheLinkAndItsConnection) {
  // The counter is shared, not copied: the link holds the same pointer, so an increment made after
  // the link was filled in is still seen when the summary is built.
  auto limited = std::make_shared<std::atomic<uint64_t>>(0);
  ConnFacts link;
  link.is_sender = false;
  link.relayed = true;
  link.turn = true;
  link.vizezaradare = true;
  link.transport = TransportKind::Quic;
  link.ipv6 = true;
  link.relay_limited = limited;
  link.rungs = {{"ice", 30, ""}, {"turn", 0, "timeout"}};
  // The third link has moved no bytes but must keep its place in link_bytes, because the transfer
  // row numbers its links by position.
  link.conn = std::make_shared<testing::StatsConn>(3, std::vector<transport::LinkStat>{{"eth0", 10}, {"wlan0", 20}, {"x", 0}});
  limited->fetch_add(1);  // as the relay path counts throttling while the session runs
  const ConnSummary s = ledger_connect_row(link);
  EXPECT_EQ(s.transport, "quic-turn");
  EXPECT_EQ(s.link_bytes, (std::vector<uint64_t>{10, 20, 0}));
  EXPECT_EQ(s.subflows, 3u);
  EXPECT_TRUE(s.relay_limited);
  EXPECT_EQ(s.rungs, link.rungs);

  // The role text is derived from is_sender, which is false here. The time and the network name
  // are passed in, so the result doesn't depend on the clock or the profile.
  const ConnectRow c = connect_row_from(s, 99, "net");
  EXPECT_EQ(c.role, "receiver");
  EXPECT_EQ(c.transport, "quic-turn");
  EXPECT_TRUE(c.relayed && c.turn && c.vizezaradare);
  EXPECT_EQ(c.subflows, 3u);
  EXPECT_EQ(c.ts, 99u);

  TransferFigures f;
  const TransferRow t = transfer_row_from(s, f, std::nullopt, 1, "net");
  ASSERT_EQ(t.links.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    // Per-link bytes are known from the summary, but a rate per link is not, so bps stays empty
    // instead of being 0.
    EXPECT_EQ(t.links[i].index, i);
    EXPECT_EQ(t.links[i].bytes, s.link_bytes[i]);
    EXPECT_FALSE(t.links[i].bps);
  }
  EXPECT_TRUE(t.relay_limited);

  ConnFacts single;  // a single QUIC connection reports no per-link statistics
  single.conn = std::make_shared<testing::StatsConn>(1, std::vector<transport::LinkStat>{});
  EXPECT_TRUE(transfer_row_from(ledger_connect_row(single), f, std::nullopt, 1, "n").links.empty());
  // Only conn was set, so this also pins the defaults of ConnFacts: not relayed, QUIC and not
  // IPv6.
  EXPECT_EQ(ledger_connect_row(single).transport, "quic-direct");
}

TEST(LedgerRows, StageRatesNeedMoreThan8MiBAndMoreThan50ms) {
  // Both limits are exclusive: exactly 8 MiB gives no rate however long it took, and neither does
  // exactly 50 ms. One byte more over 60 ms gives 8388609 / 0.06 bytes per second.
  const int64_t mib8 = 8 * 1024 * 1024;
  EXPECT_FALSE(stage_rate(mib8, 60'000'000));
  EXPECT_FALSE(stage_rate(mib8 + 1, 50'000'000));
  ASSERT_TRUE(stage_rate(mib8 + 1, 60'000'000));
  EXPECT_DOUBLE_EQ(*stage_rate(mib8 + 1, 60'000'000), double(mib8 + 1) / 0.06);

  ConnSummary s;
  TransferFigures f;
  f.net_bytes = mib8 + 1;
  f.net_busy_ns = 60'000'000;
  // The expected rates are bytes over busy time: 16 MiB read in 1 s gives 16 MiB/s. The written
  // bytes serve two stages, 32 MiB verified in 2 s giving 16 MiB/s and the same 32 MiB written in
  // 0.5 s giving 64 MiB/s. The codec time is never set, so that rate is missing.
  f.read_bytes = mib8 * 2;
  f.read_busy_ns = 1'000'000'000;
  f.hash_busy_ns = 10;  // too short for a hash rate
  f.written_bytes = mib8 * 4;
  f.verify_busy_ns = 2'000'000'000;
  f.write_busy_ns = 500'000'000;
  f.bottleneck = Bottleneck::DestDisk;
  const TransferRow t = transfer_row_from(s, f, HwCeilings{1, 2, 3, 4, 5}, 1, "n");
  EXPECT_TRUE(t.net_bps);
  EXPECT_DOUBLE_EQ(*t.read_bps, double(mib8 * 2));
  EXPECT_FALSE(t.hash_bps);
  EXPECT_FALSE(t.codec_bps);
  EXPECT_DOUBLE_EQ(*t.verify_bps, double(mib8 * 2));
  EXPECT_DOUBLE_EQ(*t.write_bps, double(mib8 * 8));
  EXPECT_EQ(t.bottleneck, "dest-disk");
  EXPECT_EQ(t.hw, (HwCeilings{1, 2, 3, 4, 5}));
}

TEST(LedgerRows, WallTimeAndAchievedRate) {
  // In the first case 10 s less 2 s excluded leaves 8000 ms, and 1000 - 200 = 800 bytes over 8 s
  // is 100 per second. In the last case wall_ms is capped, but the rate still comes from the
  // uncapped time: 10 / 1e300 = 1e-299.
  const struct {
    double elapsed;
    uint64_t excluded_ns, now, start;
    uint64_t wall_ms, bytes;
    double achieved;
  } rows[] = {
      {10.0, 2'000'000'000, 1000, 200, 8000, 800, 100.0},
      {1.0, 1'000'000'000, 50, 0, 0, 50, 0.0},    // zero wall time
      {1.0, 3'000'000'000, 50, 0, 0, 50, 0.0},    // negative wall time
      {2.0, 0, 100, 300, 2000, 0, 0.0},           // a counter below its start counts 0
      {1e300, 0, 10, 0, std::numeric_limits<uint64_t>::max(), 10, 1e-299},  // saturates
  };
  for (const auto& r : rows) {
    TransferFigures f;
    f.elapsed_secs = r.elapsed;
    f.excluded_ns = r.excluded_ns;
    f.transferred = r.now;
    f.transferred_at_start = r.start;
    const TransferRow t = transfer_row_from(ConnSummary{}, f, std::nullopt, 0, "");
    EXPECT_EQ(t.wall_ms, r.wall_ms) << r.elapsed;
    EXPECT_EQ(t.bytes, r.bytes) << r.elapsed;
    EXPECT_DOUBLE_EQ(t.achieved_bps, r.achieved) << r.elapsed;
  }
}

class LedgerRecord : public testing::ProfileFixture {};

TEST_F(LedgerRecord, RowsAreBuiltOnlyWhileTheLedgerIsOnAndCarryTheCeilingsAndPseudonym) {
  LedgerBuffer b;
  ConnFacts link;
  link.is_sender = true;
  link.transport = TransportKind::Https;
  record_connect_row(link, b);
  EXPECT_TRUE(record_transfer_row(link, TransferFigures{}, HwCeilings{1, 2, 3, 4, std::nullopt}, b));
  // A copy, so the rows checked below don't change when more are appended to the buffer.
  auto rows = b.pending();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].connect().role, "sender");
  EXPECT_EQ(rows[0].connect().transport, "https-direct");
  EXPECT_EQ(rows[0].connect().net.size(), 16u);
  EXPECT_EQ(rows[1].transfer().hw, (HwCeilings{1, 2, 3, 4, std::nullopt}));
  EXPECT_EQ(rows[1].transfer().net, rows[0].connect().net) << "same network, same salt";
  // The row took its time from the clock a moment earlier, so a few seconds of difference are
  // allowed.
  EXPECT_NEAR(double(rows[0].connect().ts), double(unix_seconds_now()), 5);
  EXPECT_TRUE(record_transfer_row(link, TransferFigures{}, std::nullopt, b));
  EXPECT_FALSE(b.pending().back().transfer().hw) << "no benchmark, no ceilings";

  b.set_enabled(false);
  // This call returns nothing to check, so the empty buffer at the end is what shows that the row
  // was not kept.
  record_connect_row(link, b);
  EXPECT_FALSE(record_transfer_row(link, TransferFigures{}, std::nullopt, b));
  EXPECT_EQ(b.pending_count(), 0u);
}

}  // namespace
}  // namespace vorna::diag
