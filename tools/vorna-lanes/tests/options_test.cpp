// The command line of vorna-lanes.
#include "vorna/lanes_tool/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorna/testsupport/command.hpp"

namespace vorna::lanes_tool {
namespace {

// Runs command lines through parse_command_line and checks the Options or the error that comes
// back, tries parse_size and parse_endpoint on their own, and last starts the built tool to see
// its exit status and output. parse and with_keys let a test spell out little more than the
// options it is about. The argument lists hold string_views, which own nothing, so the strings
// behind them, here and in the tests, have to outlive the calls that read them. Refusals are kept
// in a table, where a new case is one more row.
const std::string kFp(64, 'A');
// 64 hex digits for 32 bytes: 31 zero bytes and then 0x7f, so a token decoded back to front would
// show.
const std::string kToken = std::string(62, '0') + "7f";

Result<Options> parse(std::vector<std::string_view> args) { return parse_command_line(args); }

// Appends the three key options at the end, which keeps the mode in args the first word. The views
// point at literals and at the two constants above, so they stay valid after the return.
std::vector<std::string_view> with_keys(std::vector<std::string_view> args) {
  for (std::string_view a : {std::string_view("--cert"), std::string_view("c.cert"), std::string_view("--peer-fp"),
                             std::string_view(kFp), std::string_view("--token"), std::string_view(kToken)})
    args.push_back(a);
  return args;
}

TEST(LanesToolOptions, ReadsEveryOptionOfEachMode) {
  // The values are picked to differ from the defaults and to exercise the notations: a bracketed
  // IPv6 address, an upper-case and a lower-case size suffix (64M is 64 * 2^20, 256k is 256 *
  // 2^10) and a list of two interfaces.
  auto d = parse(with_keys({"dial", "--connect", "[::1]:7443", "--lanes", "16", "--bytes", "64M", "--chunk", "256k",
                            "--bind", "veth0,wlan1", "--reverse", "--timeout", "30"}));
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->mode, Mode::Dial);
  EXPECT_EQ(d->cert, "c.cert");
  // kFp was given as 64 capital A's, so this passes only if the parser folds the case.
  EXPECT_EQ(d->peer_fp, std::string(64, 'a')) << "fingerprints are kept in lowercase";
  EXPECT_EQ(d->token[31], 0x7f);
  EXPECT_EQ(d->token[0], 0);
  ASSERT_TRUE(d->connect);
  EXPECT_EQ(d->connect->address().to_string(), "::1");
  EXPECT_EQ(d->connect->port(), 7443);
  EXPECT_FALSE(d->relay);
  EXPECT_EQ(d->lanes, 16u);
  EXPECT_EQ(d->bytes, 64ull << 20);
  EXPECT_EQ(d->chunk, 256u << 10);
  EXPECT_EQ(d->bind, (std::vector<std::string>{"veth0", "wlan1"}));
  EXPECT_TRUE(d->reverse);
  EXPECT_EQ(d->timeout, std::chrono::seconds(30));

  // With just a relay given, the remaining options must show their defaults. An absent --timeout
  // stays empty instead of becoming some number of seconds.
  auto defaults = parse(with_keys({"dial", "--relay", "10.0.0.1:7171"}));
  ASSERT_TRUE(defaults) << defaults.error().text;
  EXPECT_EQ(defaults->lanes, 1u);
  EXPECT_EQ(defaults->bytes, kDefaultBytes);
  EXPECT_EQ(defaults->chunk, kDefaultChunk);
  EXPECT_FALSE(defaults->reverse);
  EXPECT_FALSE(defaults->timeout);
  ASSERT_TRUE(defaults->relay);
  EXPECT_EQ(defaults->relay->port(), 7171);

  // Port 0 is valid for a listener, which then takes a free port; as the target of --connect it is
  // refused in the table below.
  auto l = parse(with_keys({"listen", "--port", "0"}));
  ASSERT_TRUE(l) << l.error().text;
  EXPECT_EQ(l->mode, Mode::Listen);
  EXPECT_EQ(l->port, 0);
  auto lr = parse(with_keys({"listen", "--relay", "127.0.0.1:9", "--timeout", "5"}));
  ASSERT_TRUE(lr) << lr.error().text;
  EXPECT_EQ(lr->relay->port(), 9);

  // The quic modes take the certificate and the peer's fingerprint but need no token, so with_keys
  // is not used here. 2K must come out as 2 * 1024 = 2048.
  auto q = parse({"quic-dial", "--cert", "c", "--peer-fp", kFp, "--connect", "127.0.0.1:9", "--uni", "2K",
                  "--datagram", "1053", "--close-code", "7", "--close-reason", "done", "--vanish", "--idle-ms", "1500"});
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->mode, Mode::QuicDial);
  EXPECT_EQ(q->uni_bytes, 2048u);
  EXPECT_EQ(q->datagram, 1053u);
  EXPECT_EQ(q->close_code, 7u);
  EXPECT_EQ(q->close_reason, "done");
  EXPECT_TRUE(q->vanish);
  EXPECT_EQ(q->idle, std::chrono::milliseconds(1500));
  // Accepted with neither a port nor an address, and the options left out stay unset.
  auto ql = parse({"quic-listen", "--cert", "c", "--peer-fp", kFp});
  ASSERT_TRUE(ql) << ql.error().text;
  EXPECT_FALSE(ql->vanish);
  EXPECT_FALSE(ql->idle);

  auto k = parse({"keygen", "--out", "x.cert"});
  ASSERT_TRUE(k) << k.error().text;
  EXPECT_EQ(k->mode, Mode::Keygen);
  EXPECT_EQ(k->out, "x.cert");

  EXPECT_EQ(parse({"--help"})->mode, Mode::Help);
  // This line has no address and no keys, so the checks for missing options must not get ahead of
  // --help.
  EXPECT_EQ(parse({"dial", "--lanes", "4", "--help"})->mode, Mode::Help) << "--help wins over a half-done line";
}

TEST(LanesToolOptions, RefusesBadCommandLines) {
  // Each string breaks one rule: 63 digits are one too few, 'g' is no hex digit, and 62 digits
  // make 31 bytes. They are named variables because the rows keep only views of them.
  const std::string short_fp(63, 'a'), bad_fp(64, 'g'), short_token(62, '0');
  const struct {
    std::vector<std::string_view> args;
    const char* want;
  } rows[] = {
      {{}, "missing mode"},
      {{"serve"}, "unknown mode 'serve'"},
      {{"keygen"}, "keygen needs --out"},
      {{"keygen", "--out"}, "--out needs a value"},
      {{"keygen", "--out", "f", "--lanes", "2"}, "--lanes is not an option of keygen"},
      {with_keys({"dial"}), "exactly one of --connect and --relay"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--relay", "127.0.0.1:2"}), "exactly one of"},
      {with_keys({"dial", "--relay", "127.0.0.1:2", "--bind", "eth0"}), "--bind does not apply with --relay"},
      {with_keys({"dial", "--connect", "127.0.0.1"}), "has no port"},
      {with_keys({"dial", "--connect", "127.0.0.1:0"}), "the port of"},
      {with_keys({"dial", "--connect", "127.0.0.1:65536"}), "the port of"},
      {with_keys({"dial", "--connect", "example.org:443"}), "'example.org' is not an IP address"},
      {with_keys({"dial", "--connect", "h:1"}), "not an IP address"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--lanes", "0"}), "--lanes needs a whole number from 1 to 64"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--lanes", "65"}), "--lanes needs"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--lanes", "4x"}), "--lanes needs"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--bytes", "12T"}), "bad size '12T'"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--bytes", "-1"}), "bad size"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--bytes", "99999999999G"}), "too large"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--chunk", "512"}), "--chunk needs 1K to 16M"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--chunk", "32M"}), "--chunk needs"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--bind", "a,,b"}), "empty interface name"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--port", "5"}), "--port is not an option of dial"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--timeout", "0"}), "--timeout needs"},
      {with_keys({"listen", "--port", "70000"}), "--port needs"},
      {with_keys({"listen", "--port", "1", "--relay", "127.0.0.1:2"}), "exclude each other"},
      {with_keys({"listen", "--reverse"}), "--reverse is not an option of listen"},
      {with_keys({"listen", "--lanes", "4"}), "--lanes is not an option of listen"},
      {{"listen", "--peer-fp", kFp, "--token", kToken}, "--cert FILE is missing"},
      {{"listen", "--cert", "c", "--token", kToken}, "--peer-fp HEX is missing"},
      {{"listen", "--cert", "c", "--peer-fp", kFp}, "--token HEX64 is missing"},
      {{"listen", "--cert", "c", "--peer-fp", short_fp}, "--peer-fp needs 64 hex digits"},
      {{"listen", "--cert", "c", "--peer-fp", bad_fp}, "--peer-fp needs 64 hex digits"},
      {{"listen", "--cert", "c", "--token", short_token}, "--token needs 64 hex digits"},
      {with_keys({"dial", "--connect", "127.0.0.1:1", "--fast"}), "unknown option '--fast'"},
      {{"quic-listen", "--cert", "c", "--peer-fp", kFp, "--vanish"}, "--vanish is not an option of quic-listen"},
      {{"quic-listen", "--cert", "c", "--peer-fp", kFp, "--idle-ms", "99"}, "--idle-ms needs"},
      {{"quic-dial", "--cert", "c", "--peer-fp", kFp, "--connect", "127.0.0.1:1", "--idle-ms", "3600001"},
       "--idle-ms needs"},
  };
  // A row passes if its text occurs anywhere in the message, so several rows quote just the
  // telling part. Some lines have two faults, and then the row fixes which is reported: the one
  // with the short token also lacks --peer-fp, yet the bad value is named, not the missing option.
  for (const auto& row : rows) {
    auto r = parse(row.args);
    // Stops the test here, since the checks below read r.error(), which only a failed parse has.
    ASSERT_FALSE(r) << row.want;
    EXPECT_NE(r.error().text.find(row.want), std::string::npos) << "want '" << row.want << "', got: " << r.error().text;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
}

TEST(LanesToolOptions, SizesAndAddresses) {
  // The last row is the largest count of G that fits in 64 bits: 17179869183 is 2^34 - 1, and
  // times 2^30 that gives 2^64 - 2^30.
  const struct {
    const char* text;
    uint64_t want;
  } sizes[] = {{"0", 0},
               {"4096", 4096},
               {"1k", 1024},
               {"64K", 65536},
               {"16M", 16ull << 20},
               {"2g", 2ull << 30},
               {"17179869183G", 17179869183ull << 30}};
  for (const auto& s : sizes) {
    auto v = parse_size(s.text);
    ASSERT_TRUE(v) << s.text << ": " << v.error().text;
    EXPECT_EQ(*v, s.want) << s.text;
  }
  // Nothing but digits and one suffix letter may pass: no empty text, lone suffix, fraction,
  // two-letter suffix, hex prefix or leading blank. 17179869184G is exactly 2^64, one step past
  // the largest row above, and must be refused rather than wrap to 0.
  for (const char* bad : {"", "K", "1.5M", "1KB", "0x10", " 1", "17179869184G"}) EXPECT_FALSE(parse_size(bad)) << bad;

  // 65535 is the highest port there is; the table above has 65536 refused.
  auto v4 = parse_endpoint("192.0.2.7:65535");
  ASSERT_TRUE(v4) << v4.error().text;
  EXPECT_TRUE(v4->address().is_v4());
  EXPECT_EQ(v4->port(), 65535);
  auto v6 = parse_endpoint("[fe80::1]:80");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_TRUE(v6->address().is_v6());
  // An IPv6 address needs its brackets before a port, because ::1:80 also reads as an address by
  // itself. The others lack a port, leave it empty or have something other than digits in it.
  for (const char* bad : {"[::1]", "::1:80", "1.2.3.4:", "1.2.3.4:x", "[1.2.3.4]:80x"})
    EXPECT_FALSE(parse_endpoint(bad)) << bad;
}

TEST(LanesToolOptions, ExecutableExitStatus) {
  const std::string exe = testsupport::shell_quote(VORNA_LANES_TOOL);
  // Here stderr is not redirected, so the help text has to arrive on stdout.
  auto help = testsupport::run_command(exe + " --help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("vorna-lanes dial"), std::string::npos);
  EXPECT_NE(help.out.find("goodput_mbit"), std::string::npos);
  // The keys and the address are missing too, but the bad --lanes value is what gets reported.
  // 2>&1 puts the error message into out, whichever stream the tool writes it to.
  auto bad = testsupport::run_command(exe + " dial --lanes 0 2>&1");
  // Status 2 marks a bad command line; a dial that times out ends with 1, as the namespace test
  // expects.
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.out.find("vorna-lanes: --lanes needs"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("(see --help)"), std::string::npos) << bad.out;
  auto none = testsupport::run_command(exe + " 2>&1");
  EXPECT_EQ(none.exit_code, 2);
}

}  // namespace
}  // namespace vorna::lanes_tool
