/*
 * Compares the wording of key exchange names, the encryption tooltip and the finished-file
 * statistics with exact English strings. The texts depend on process-wide language and unit
 * choices, so each test sets what it needs before building any text. The statistics are checked in
 * a long and a short form made from the same record.
 */
#include "vorna/app/texts.hpp"

#include <gtest/gtest.h>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::app {
namespace {

TEST(Texts, GroupNamesAndThePostQuantumTooltip) {
  set_language("en");
  EXPECT_EQ(kx_group_name(0x11EC), "X25519MLKEM768");
  EXPECT_EQ(kx_group_name(29), "X25519");
  // A group without a name of its own is shown as four lower-case hex digits, padded with zeros.
  EXPECT_EQ(kx_group_name(0x0200), "group 0x0200");
  EXPECT_EQ(kx_group_name(0xABCD), "group 0xabcd");
  const std::string on = pq_tooltip(0x11EC);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(on.rfind("Post-quantum encryption is ON", 0), 0u);
  EXPECT_NE(on.find("Key exchange: X25519MLKEM768 \u2014"), std::string::npos);
  const std::string kem512 = pq_tooltip(0x0200);
  EXPECT_EQ(kem512.rfind("This session is NOT post-quantum", 0), 0u) << "ML-KEM-512 alone is not post-quantum here";
  EXPECT_NE(kem512.find("Key exchange: group 0x0200."), std::string::npos);
  EXPECT_NE(pq_tooltip(std::nullopt).find("Key exchange: \u2014."), std::string::npos);
  EXPECT_NE(pq_tooltip(0x0202).find("MLKEM1024"), std::string::npos);
}

TEST(Texts, StatisticsLines) {
  set_language("en");
  UnitChoices::process().rate = RateUnit::Bits;
  UnitChoices::process().size = SizeUnit::Decimal;
  // 750'000 bytes a second times 8 gives 6 Mbps. A single attempt and an unset peak add no parts
  // to the line.
  FinishedFileRecord sent{.size = 1'500'000, .duration_ms = 2000, .avg_rate = 750'000, .attempts = 1, .sent = true};
  EXPECT_EQ(transfer_stats_line(sent),
            "1.5 MB  \u00B7  0:02  \u00B7  avg 6 Mbps  \u00B7  \u2713 verified by the receiver  \u00B7  Not post-quantum");
  EXPECT_EQ(transfer_stats_line_short(sent), "0:02  \u00B7  avg 6 Mbps  \u00B7  \u2713 verified by the receiver  \u00B7  Not post-quantum");

  // 999 ms is the last value below the one-second limit, so the rates are left out although both
  // are set.
  FinishedFileRecord quick{.size = 10, .duration_ms = 999, .avg_rate = 5e6, .peak_rate = 9e6, .pq = true};
  EXPECT_EQ(transfer_stats_line(quick), "10 B  \u00B7  \u2713 checksum verified  \u00B7  Post-quantum") << "no duration or rates under a second";
  EXPECT_EQ(transfer_stats_line_short(quick), "\u2713 checksum verified") << "post-quantum goes unsaid in the short form";

  // 3'725'000 ms is 1 h, 2 min and 5 s. The short form drops size, peak and the post-quantum note,
  // but keeps the resumed part and the connections.
  FinishedFileRecord full{.size = 2'000'000'000, .resumed = 500'000'000, .duration_ms = 3'725'000, .avg_rate = 1.25e6,
                          .peak_rate = 2.5e6, .attempts = 3, .pq = true};
  EXPECT_EQ(transfer_stats_line(full),
            "2.0 GB  \u00B7  1:02:05  \u00B7  avg 10 Mbps  \u00B7  peak 20 Mbps  \u00B7  resumed from 500.0 MB  \u00B7  "
            "3 connections  \u00B7  \u2713 checksum verified  \u00B7  Post-quantum");
  EXPECT_EQ(transfer_stats_line_short(full),
            "1:02:05  \u00B7  avg 10 Mbps  \u00B7  resumed from 500.0 MB  \u00B7  3 connections  \u00B7  \u2713 checksum verified");
}

}  // namespace
}  // namespace vorna::app
