// The relay preamble codec and the vorna-relay command line.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/relay/cli.hpp"
#include "vorna/relay/preamble.hpp"

namespace vorna::relay {
namespace {

// Fixes the relay preamble's wire bytes, its parse errors and the option parser's results as exact
// values. The preamble tests build bytes with encode_preamble, damage copies of them and feed
// these to parse_preamble. The command-line test checks error texts row by row, then one full set
// of options field by field, then the defaults. Error texts are compared whole, so rewording a
// message means changing its row here. The tests share no state and can run in any order.
TEST(RelayServerPreamble, LayoutIsMagicVersionRoleToken) {
  Token t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto b = encode_preamble(Preamble{Role::Listener, t});
  ASSERT_EQ(b.size(), 38u);
  EXPECT_EQ(to_hex(b), "56524e520101" + to_hex(t));  // "VRNR", 01, 01, token
  EXPECT_EQ(to_hex(encode_preamble(Preamble{Role::Dialler, t})).substr(0, 12), "56524e520100");
}

TEST(RelayServerPreamble, ParseTable) {
  Token t{};
  t.fill(0x5A);
  const auto good = encode_preamble(Preamble{Role::Dialler, t});
  // Each call copies the good preamble and changes one byte, so a row made this way has a single
  // fault. The index must be below 38, as nothing checks it.
  auto with = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> p(good.begin(), good.end());
    p[at] = v;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* error;  // nullptr: accepted
    // Compared only for accepted rows; rejected rows leave it as {}.
    Role role;
  };
  std::vector<std::uint8_t> v(good.begin(), good.end());
  // Two faults at once, magic and version, fix the order of the checks: the magic error must be
  // the one reported.
  std::vector<std::uint8_t> bad_both = with(0, 'X');
  bad_both[4] = 9;
  const std::vector<Case> cases = {
      {"dialler", v, nullptr, Role::Dialler},
      {"listener", with(5, 1), nullptr, Role::Listener},
      {"bad magic", with(2, 'M'), "bad relay preamble magic", {}},
      {"bad magic and version", bad_both, "bad relay preamble magic", {}},
      {"version 0", with(4, 0), "unsupported relay preamble version", {}},
      {"version 2", with(4, 2), "unsupported relay preamble version", {}},
      {"role 2", with(5, 2), "bad relay role", {}},
      {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 37),
       "relay preamble of 37 bytes, expected 38", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_preamble(c.bytes);
    if (c.error) {
      // ASSERT leaves the whole test on failure, so error() is not read from a result that holds a
      // value, and later rows do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(r->role, c.role);
      EXPECT_EQ(r->token, t);
    }
  }
}

TEST(RelayServerPreamble, TokenTagShowsOnlyAPrefix) {
  Token t{};
  // The first bytes are 3, 12, 21 and 30, so the expected tag is "030c151e...". The cast wraps
  // from i = 29, where 264 becomes 8.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 9 + 3);
  EXPECT_EQ(token_tag(t), to_hex(t).substr(0, 8) + "...");
}

TEST(RelayServerCli, CommandLineTable) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;  // nullptr: accepted
  };
  // Both spellings, "--port=0" and "--port 0", are meant to parse. 65536 is one past the largest
  // 16-bit port, and "12x" shows that trailing characters spoil a number instead of being dropped.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"--listen", "127.0.0.1", "--port=0", "--unmatched", "close"}, nullptr},
      {{"--port", "65536"}, "bad value '65536' for --port"},
      {{"--port", "-1"}, "bad value '-1' for --port"},
      {{"--unmatched", "drop"}, "bad value 'drop' for --unmatched"},
      {{"--hold-ms"}, "--hold-ms needs a value"},
      {{"--hold-ms", "12x"}, "bad value '12x' for --hold-ms"},
      {{"--preamble-ms", "0"}, "bad value '0' for --preamble-ms"},
      {{"--buffer-kib", "0"}, "bad value '0' for --buffer-kib"},
      {{"--max-pending", "0"}, "bad value '0' for --max-pending"},
      {{"--max-pending-per-source", "0"}, "bad value '0' for --max-pending-per-source"},
      {{"--max-connections-per-source", "0"}, "bad value '0' for --max-connections-per-source"},
      {{"--buffer-budget-mib", "1x"}, "bad value '1x' for --buffer-budget-mib"},
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"stray"}, "unexpected argument 'stray'"},
  };
  for (const auto& c : cases) {
    auto r = parse_command_line(c.args);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text, c.error);
    } else {
      // Accepted rows show only that parsing succeeds; stored values are checked further down.
      EXPECT_TRUE(r.has_value()) << r.error().text;
    }
  }

  // The ten connection limits all have different values, so one stored in another's field fails a
  // check below. --verbose takes no value, and the option right after it must still be read as an
  // option.
  std::vector<std::string_view> all = {
      "--listen=::1",          "--port", "9000",         "--unmatched=close", "--hold-ms", "1500",
      "--park-close-ms", "250", "--preamble-ms", "700",   "--idle-ms", "0",
      "--max-parked-per-token", "3", "--max-parked", "40", "--max-held-per-token", "2",
      "--max-held", "20",       "--max-pending", "5",     "--max-connections", "50",
      "--buffer-kib", "64",     "--sockbuf", "1048576",   "--workers", "2",  "--verbose",
      "--max-parked-per-source", "7", "--max-held-per-source", "6", "--max-pending-per-source", "4",
      "--max-connections-per-source", "30", "--buffer-budget-mib", "0"};
  auto r = parse_command_line(all);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  const auto& o = r->relay;
  EXPECT_EQ(o.address, "::1");
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.unmatched, Unmatched::Close);
  EXPECT_EQ(o.hold_time.count(), 1500);
  EXPECT_EQ(o.park_close_after.count(), 250);
  EXPECT_EQ(o.preamble_timeout.count(), 700);
  // Zero is accepted here, whereas --preamble-ms refuses it.
  EXPECT_EQ(o.idle_timeout.count(), 0);
  EXPECT_EQ(o.max_parked_per_token, 3u);
  EXPECT_EQ(o.max_parked_total, 40u);
  EXPECT_EQ(o.max_held_per_token, 2u);
  EXPECT_EQ(o.max_held_total, 20u);
  EXPECT_EQ(o.max_pending, 5u);
  EXPECT_EQ(o.max_connections, 50u);
  EXPECT_EQ(o.max_parked_per_source, 7u);
  EXPECT_EQ(o.max_held_per_source, 6u);
  EXPECT_EQ(o.max_pending_per_source, 4u);
  EXPECT_EQ(o.max_connections_per_source, 30u);
  // Given in KiB but stored in bytes: 64 becomes 65,536. --sockbuf, by contrast, is stored as
  // given.
  EXPECT_EQ(o.buffer_size, 64u * 1024);
  EXPECT_EQ(o.buffer_budget, 0u);
  EXPECT_EQ(o.socket_buffer, 1048576);
  // The worker count sits beside the relay options in the result, not inside them.
  EXPECT_EQ(r->workers, 2u);
  EXPECT_EQ(o.log, LogLevel::Verbose);

  // With no arguments the defaults come back; the buffer budget is 256 << 20, or 268,435,456
  // bytes.
  auto d = parse_command_line({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->relay.port, 7171);
  EXPECT_EQ(d->relay.unmatched, Unmatched::Hold);
  EXPECT_EQ(d->relay.buffer_budget, 256u << 20);
  EXPECT_TRUE(d->relay.address.empty());
}

}  // namespace
}  // namespace vorna::relay
