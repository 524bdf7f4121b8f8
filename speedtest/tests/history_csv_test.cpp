// The history's CSV export read back by Python's csv module: every field as written, server
// texts quoted and defused, numbers in their fixed forms.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "vorna/speedtest/history_csv.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::speedtest {
namespace {

TEST(SpeedtestCsv, PythonsCsvReaderGivesTheRowsBack) {
  SpeedtestReport plain;
  plain.server = "loopback";
  plain.streams = 4;
  plain.secs = 10;
  plain.tls_plane = true;
  // Rates are bytes a second: times 8 and divided by a million this gives 98.765, written as
  // 98.77.
  plain.download_bps = 12'345'678.9;  // 98.765... Mbit/s
  plain.upload_bps = 125'000;         // 1 Mbit/s
  // 3.25 is exact in binary, so rounding it to one decimal is a true tie.
  plain.ping_ms = 3.25;
  plain.my_ip = "192.0.2.7";
  plain.finished_at = 0;

  SpeedtestReport nasty;
  nasty.server = "=HYPERLINK(\"http://x\",\"a, b\")\nline two";
  nasty.streams = 2;
  nasty.secs = 1;
  nasty.vizezaradare = true;
  nasty.links = {{"eth0", 1'000'000, 500'000}, {"-wlan \"0\"", 250'000, 125'000}};
  nasty.download_bps = 1'250'000;
  nasty.upload_bps = 625'000;
  nasty.my_ip = "1.2.3.4,=cmd";  // not an address: left out
  nasty.finished_at = 1'700'000'000'000;

  SpeedtestReport other;
  // The server text becomes "+1-1@SUM(A1)". Only its first character can start a formula, so a
  // single apostrophe is expected in front.
  for (const char* lead : {"+1", "-1", "@SUM(A1)"}) other.server += lead;
  other.links = {{"@x", 0, 0}};

  testsupport::TempDir dir("csv");
  const std::string path = (dir / "vorna-speedtest.csv").string();
  const std::string text = speedtest_history_csv({plain, nasty, other});
  EXPECT_EQ(text.find('\r'), std::string::npos) << "line feeds only";
  // Binary mode writes the bytes unchanged, so the reader sees the line feeds exactly as exported.
  std::ofstream(path, std::ios::binary) << text;
  // newline="" stops Python from translating line ends before its csv module sees them, which
  // matters for the break inside the quoted server text.
  const std::string out = testsupport::checked_output(
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\")))))' " +
      testsupport::shell_quote(path));
  const auto rows = nlohmann::json::parse(out);
  // One header and three reports; the line break inside the second server name must not start a
  // fifth row.
  ASSERT_EQ(rows.size(), 4u) << out;
  EXPECT_EQ(rows[0], nlohmann::json::parse(
                         R"(["date_time","server","transport","streams","seconds","vizezaradare","links","my_ip",)"
                         R"("ping_ms","download_mbps","upload_mbps","per_link_mbps"])"));
  const auto& p = rows[1];
  EXPECT_EQ(p[0], format_timestamp(0));
  EXPECT_EQ(p[1], "loopback");
  EXPECT_EQ(p[2], "HTTPS");
  EXPECT_EQ(p[3], "4");
  EXPECT_EQ(p[4], "10");
  EXPECT_EQ(p[5], "false");
  EXPECT_EQ(p[6], "");
  EXPECT_EQ(p[7], "192.0.2.7");
  EXPECT_EQ(p[8], "3.2") << "one decimal, the tie to even";
  EXPECT_EQ(p[9], "98.77");
  EXPECT_EQ(p[10], "1.00");
  EXPECT_EQ(p[11], "");
  const auto& n = rows[2];
  EXPECT_EQ(n[1], "'" + nasty.server) << "a leading = is defused, quotes, commas and line breaks survive";
  EXPECT_EQ(n[2], "QUIC");
  EXPECT_EQ(n[5], "true");
  // Link names are joined with "+". The dash of the second one is not defused, because the field
  // as a whole begins with "eth0".
  EXPECT_EQ(n[6], "eth0+-wlan \"0\"");
  EXPECT_EQ(n[7], "") << "a client address that is no address is not written";
  EXPECT_EQ(n[8], "");
  EXPECT_EQ(n[9], "10.00");
  // The link rates are converted like the totals: 1000000 bytes a second is 8.00 Mbit/s.
  EXPECT_EQ(n[11], "eth0 down 8.00 up 4.00 | -wlan \"0\" down 2.00 up 1.00");
  EXPECT_EQ(rows[3][1], "'+1-1@SUM(A1)");
  EXPECT_EQ(rows[3][6], "'@x");
}

TEST(SpeedtestCsv, QuotingAndNumbers) {
  EXPECT_EQ(csv_quoted("a\"b"), "\"a\"\"b\"");
  for (const char* lead : {"=", "+", "-", "@"}) EXPECT_EQ(csv_quoted(std::string(lead) + "x"), "\"'" + std::string(lead) + "x\"");
  // An equals sign past the first character needs no apostrophe.
  EXPECT_EQ(csv_quoted("x=1"), "\"x=1\"");
  // 0.125 and 0.375 are exact in binary, so both are real ties: 0.12 keeps its even 2, while 0.37
  // would end in an odd 7 and goes up to 0.38.
  EXPECT_EQ(fixed_decimals(0.125, 2), "0.12") << "an exact tie goes to the even digit";
  EXPECT_EQ(fixed_decimals(0.375, 2), "0.38");
  EXPECT_EQ(fixed_decimals(2.5, 0), "2");
  EXPECT_EQ(fixed_decimals(1234567.891, 1), "1234567.9") << "no thousands separators";
}

}  // namespace
}  // namespace vorna::speedtest
