// The speed test's pieces that need no server: the document's reader and endpoint list, the
// stream header and refusal texts, address texts, the resolver's choice, the window rate, the
// payload, the acknowledgement reader over an in-memory stream, and the fixed labels.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "vorna/base/hex.hpp"
#include "vorna/rt/pipe.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/speedtest/info.hpp"
#include "vorna/speedtest/labels.hpp"
#include "vorna/speedtest/phase.hpp"
#include "vorna/speedtest/planes.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::speedtest {
namespace {

namespace ip = boost::asio::ip;

// A row checks only whether a value comes back, not which error a refusal gives. Unknown keys are
// ignored even when nested, and the other keys may be null, but "enabled" must be a real boolean,
// and text after the closing brace fails the whole document.
TEST(SpeedtestInfo, ReaderTakesTheDocumentStrictly) {
  const struct {
    const char* text;
    bool ok;
  } rows[] = {
      {R"({"enabled":true})", true},
      {R"({"enabled":false,"x":[1,{"y":2}]})", true},
      {R"({"name":null,"tcp":null,"certSha256":null,"enabled":true})", true},
      {R"({"name":"a"})", false},                       // "enabled" is required
      {R"({"enabled":null})", false},
      {R"({"enabled":"true"})", false},
      {R"({"enabled":true,"name":"a","name":"b"})", false},  // a key twice
      {R"({"enabled":true,"tcp":5})", false},
      {R"({"enabled":true} x)", false},
      {R"([true])", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_speedtest_info(r.text).has_value(), r.ok) << r.text;
  auto info = parse_speedtest_info(
      R"({"name":"N","enabled":true,"tcp":"h:1","tcpAlt":"h:2","tcpAltSni":"alt","quic":"h:3","quicAlt":"h:4",)"
      R"("certSha256":"ab","clientIp":"1.2.3.4","clientCountry":"C","clientCity":"Town","serverLocation":"S"})");
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->tcp_alt_sni, "alt");
  EXPECT_EQ(info->quic_alt, "h:4");
  EXPECT_EQ(info->server_location, "S");
  EXPECT_EQ(client_location(*info), "Town, C");
  // The fields are cleared one at a time so that all four combinations are seen: both give "Town,
  // C", either one alone stands without a comma, and neither gives nullopt rather than an empty
  // text.
  info->client_country.reset();
  EXPECT_EQ(client_location(*info), "Town");
  info->client_city.reset();
  info->client_country = "C";
  EXPECT_EQ(client_location(*info), "C");
  info->client_country.reset();
  EXPECT_EQ(client_location(*info), std::nullopt);
}

// The list is the order in which endpoints are tried: primary, then alternative. Forcing drops the
// primary only when an alternative is listed, so only_tcp with force still gives "h:1"; a plane
// with no address gives an empty list, not an error.
TEST(SpeedtestInfo, EndpointsInOrderAndTheAlternativeAlone) {
  SpeedtestInfo both;
  both.tcp = "h:1", both.tcp_alt = "h:2", both.quic = "h:3", both.quic_alt = "h:4";
  // Differs from both only in the alternative's server name. The rows below then show that the
  // name applies to "h:2" alone while "h:1" keeps the default.
  SpeedtestInfo sni = both;
  sni.tcp_alt_sni = "alt.test";
  SpeedtestInfo only_tcp;
  only_tcp.tcp = "h:1";
  SpeedtestInfo none;
  using E = std::vector<SpeedtestEndpoint>;
  const struct {
    const SpeedtestInfo* info;
    bool tls, force;
    E want;
  } rows[] = {
      {&both, true, false, E{{"h:1", "vorna-cloud"}, {"h:2", "vorna-cloud"}}},
      {&sni, true, false, E{{"h:1", "vorna-cloud"}, {"h:2", "alt.test"}}},
      {&sni, true, true, E{{"h:2", "alt.test"}}},
      {&both, true, true, E{{"h:2", "vorna-cloud"}}},
      {&only_tcp, true, true, E{{"h:1", "vorna-cloud"}}},
      {&both, false, false, E{{"h:3", "vorna-cloud"}, {"h:4", "vorna-cloud"}}},
      {&both, false, true, E{{"h:4", "vorna-cloud"}}},
      {&only_tcp, false, false, E{}},
      {&none, true, false, E{}},
  };
  for (const auto& r : rows) EXPECT_EQ(speedtest_endpoints(*r.info, r.tls, r.force), r.want);

  const struct {
    const char* value;
    bool on;
  } env[] = {{"1", true}, {"true", false}, {" 1", false}, {"0", false}, {"", false}};
  // The last argument of setenv makes it overwrite, so each round replaces the value left by the
  // one before. Only the exact text "1" switches forcing on.
  for (const auto& e : env) {
    setenv("VORNA_SPEEDTEST_FORCE_ALT", e.value, 1);
    EXPECT_EQ(force_alt_from_env(), e.on) << '"' << e.value << '"';
  }
  // An absent variable is a case of its own. Removing it also matters for later tests, since the
  // environment is shared by the whole process.
  unsetenv("VORNA_SPEEDTEST_FORCE_ALT");
  EXPECT_FALSE(force_alt_from_env());
}

TEST(SpeedtestInfo, BaseUrlFromTheEnvironmentOrTheScreenWithoutTrailingSlashes) {
  unsetenv("VORNA_SPEEDTEST_URL");
  EXPECT_EQ(speedtest_base_url("https://st.example//"), "https://st.example");
  setenv("VORNA_SPEEDTEST_URL", "   ", 1);
  EXPECT_EQ(speedtest_base_url("https://screen/"), "https://screen") << "blank is ignored";
  // The spaces have to go before the slash: with the trailing blank still there, the text would
  // not end in "/" and the slash would stay. The path "/x" belongs to the base and is kept.
  setenv("VORNA_SPEEDTEST_URL", " http://127.0.0.1:9/x/ ", 1);
  EXPECT_EQ(speedtest_base_url("https://screen"), "http://127.0.0.1:9/x");
  unsetenv("VORNA_SPEEDTEST_URL");
  EXPECT_EQ(speedtest_info_url("https://a"), "https://a/storage/speedtest-info");
}

// A request is a four-byte big-endian length followed by that many bytes of JSON.
// {"op":"down","secs":10} has 23 characters, hence 00000017; the "up" request with one digit has
// 20, hence 00000014.
TEST(SpeedtestProtocol, HeaderBytesAndRefusalTexts) {
  auto down = encode_stream_request("down", 10);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(down.data(), 4)), "00000017");
  EXPECT_EQ(std::string(down.begin() + 4, down.end()), R"({"op":"down","secs":10})");
  auto up = encode_stream_request("up", 5);
  EXPECT_EQ(to_hex(std::span<const uint8_t>(up.data(), 4)), "00000014");
  auto ping = encode_stream_request("ping", 0);
  EXPECT_EQ(std::string(ping.begin() + 4, ping.end()), R"({"op":"ping","secs":0})");

  // Only a string under "error" reaches the user, with its JSON escapes decoded. Another type, a
  // missing key, an array or text that is not JSON all fall back to the word "refused", so a
  // malformed body still gives a usable message.
  const struct {
    const char* body;
    const char* text;
  } rows[] = {
      {R"({"error":"busy"})", "server refused: busy"},
      {R"({"error":"a \"quoted\" reason","x":1})", "server refused: a \"quoted\" reason"},
      {R"({"error":5})", "server refused: refused"},
      {R"({"reason":"x"})", "server refused: refused"},
      {"[1]", "server refused: refused"},
      {"<html>nope", "server refused: refused"},
      {"", "server refused: refused"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusal_text(r.body), r.text) << r.body;
}

TEST(SpeedtestAddresses, IpTextsEndpointsAndTheResolversChoice) {
  // The text must be one whole address, so a zone suffix, a trailing space or a comma-separated
  // list is refused. What is accepted comes back in one spelling: lower case, with zero groups
  // compressed.
  EXPECT_EQ(canonical_ip_text("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(canonical_ip_text("2001:DB8:0:0::1"), "2001:db8::1");
  for (const char* bad : {"", "Bad Gateway", "=1+2", "1.2.3", "fe80::1%eth0", "1.2.3.4 ", "1.2.3.4,5.6.7.8"})
    EXPECT_EQ(canonical_ip_text(bad), std::nullopt) << bad;

  // An IPv6 host needs brackets, which are stripped from the result; without them "::1:5" does not
  // show where the port starts. The port must fit 16 bits, so 70000 is refused, and no characters
  // may follow its digits.
  EXPECT_EQ(split_host_port("st.example:4443").value(), (std::pair<std::string, uint16_t>{"st.example", 4443}));
  EXPECT_EQ(split_host_port("[::1]:7").value(), (std::pair<std::string, uint16_t>{"::1", 7}));
  for (const char* bad : {"host", "host:", ":5", "::1:5", "[::1]5", "h:70000", "h:5x"})
    EXPECT_FALSE(split_host_port(bad)) << bad;

  const ip::tcp::endpoint v4(ip::make_address("192.0.2.1"), 1), v6(ip::make_address("2001:db8::1"), 1);
  // Every link made here has the name "eth", so the choices below can depend only on the address
  // family.
  auto iface = [](const char* a) {
    transport::BondedInterface b;
    b.name = "eth";
    b.address = ip::make_address(a);
    return SpeedtestLink{b};
  };
  // The IPv6 endpoint is listed first on purpose: getting v4 back shows a preference for the
  // family, not for the position in the list.
  EXPECT_EQ(pick_server_address({v6, v4}, {SpeedtestLink::default_route()}), v4) << "IPv4 first by default";
  EXPECT_EQ(pick_server_address({v6}, {SpeedtestLink::default_route()}), v6) << "else the first address";
  // The default route has no address and so no family to offer; the choice looks past it to the
  // first link that has one. When two bound links disagree, as in the next check, the earlier
  // decides.
  EXPECT_EQ(pick_server_address({v4, v6}, {SpeedtestLink::default_route(), iface("2001:db8::9")}), v6)
      << "the family of the first bound link";
  EXPECT_EQ(pick_server_address({v4, v6}, {iface("10.0.0.1"), iface("2001:db8::9")}), v4);
  EXPECT_EQ(pick_server_address({}, {}), std::nullopt);
  EXPECT_EQ(iface("10.0.0.1").label(), "eth");
  EXPECT_EQ(SpeedtestLink::default_route().label(), "default");
  transport::BondedInterface unnamed;
  unnamed.address = ip::make_address("2001:db8::5");
  EXPECT_EQ(SpeedtestLink{unnamed}.label(), "2001:db8::5");
  // A bound link can reach only servers of its own family, while the default route rules out
  // neither.
  EXPECT_FALSE(iface("10.0.0.1").reaches(v6.address()));
  EXPECT_TRUE(SpeedtestLink::default_route().reaches(v6.address()));

  rt::Runtime runtime(1);
  // Names under .invalid are reserved and do not resolve. Only the start of the text is compared,
  // because the rest is the system resolver's own wording.
  auto r = runtime.block_on(resolve_speedtest_server("no-such-host.invalid:1", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("resolve no-such-host.invalid:1: ", 0), 0u) << r.error().text;
  auto lo = runtime.block_on(resolve_speedtest_server("localhost:9", {}));
  ASSERT_TRUE(lo) << lo.error().text;
  EXPECT_TRUE(lo->address().is_v4()) << "IPv4 preferred when every link is the default route";
}

// The short window of 6 samples applies only when the flag is false and the count is 1; changing
// either one gives 16.
TEST(SpeedtestRate, WindowsAndTheirMinimumSpans) {
  EXPECT_EQ(sample_window(false, 1), 6u);
  EXPECT_EQ(sample_window(false, 2), 16u);
  EXPECT_EQ(sample_window(true, 1), 16u);
  // Six samples 100 ms apart: a span of 0.5 s, above the minimum of 0.45 s.
  WindowRate six(6);
  std::optional<double> last;
  // The totals run from 0 at 0 s to 5000 at 0.5 s, and the rate is growth over span: 5000 / 0.5 =
  // 10000. Earlier samples may give no rate, so only the last result is kept.
  for (int i = 0; i < 6; ++i) last = six.add(0.1 * i, uint64_t(i) * 1000);
  ASSERT_TRUE(last);
  EXPECT_NEAR(*last, 10000, 1e-6);
  // From here the total grows by 3000 every 0.1 s. Once the window holds only these samples it
  // spans 8000 to 23000 in 0.5 s, a rate of 30000, so the peak must rise above the first 10000.
  for (int i = 6; i < 12; ++i) six.add(0.1 * i, 5000 + uint64_t(i - 5) * 3000);
  EXPECT_GT(six.peak(), 10000) << "the peak keeps the best window";
  // Sixteen: nothing before a span of 1.2 s.
  WindowRate sixteen(16);
  // Twelve samples reach 1.1 s at most. The next one, at 1.25 s, gives a rate although the window
  // holds only 13 of its 16 samples: the span decides, not a full window.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(sixteen.add(0.1 * i, uint64_t(i) * 100)) << i;
  EXPECT_TRUE(sixteen.add(1.25, 1250));
  // A total that never grows gives no rate and a peak of 0.
  WindowRate flat(6);
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(flat.add(0.1 * i, 42));
  EXPECT_EQ(flat.peak(), 0);
}

TEST(SpeedtestPayload, IsOneMibOfDeriveKeyOutputMadeOnce) {
  std::span<const uint8_t> a, b;
  // Both threads may make the first call at the same moment, so this also covers the race to build
  // the buffer. The spans may be read only after both joins.
  std::thread t1([&] { a = speedtest_payload(); }), t2([&] { b = speedtest_payload(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.data(), b.data()) << "one buffer for every caller";
  ASSERT_EQ(a.size(), 1u << 20);
  testsupport::TempDir dir("payload");
  // The key material is empty, so the expected bytes depend on the label alone. A changed label
  // therefore means a different payload.
  const auto empty = testsupport::write_bytes(dir / "empty", std::span<const uint8_t>());
  const std::string want = testsupport::b3sum(
      empty, "--derive-key " + testsupport::shell_quote(labels::kUploadPayload) + " --length 1048576");
  EXPECT_EQ(to_hex(a), want) << "b3sum's key-derivation output over empty material";
}

TEST(SpeedtestLabels, LengthsArePinned) {
  EXPECT_EQ(labels::kUploadPayload.size(), 23u);
  EXPECT_EQ(labels::kDiskBenchData.size(), 19u);
  EXPECT_EQ(labels::kHashBenchData.size(), 16u);
  EXPECT_EQ(labels::kCipherBenchData.size(), 18u);
  EXPECT_EQ(labels::kCipherBenchKey.size(), 32u);
}

// Each value goes out as eight bytes, highest first: 1000 is six zero bytes, then 03 and e8. The
// values are running totals, not increments. With end false the stream stays open, and the reader
// sees silence instead of an end.
rt::Task<void> write_acks(rt::PipeStream& out, std::vector<uint64_t> values, bool end) {
  for (uint64_t v : values) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    (void)co_await rt::write_all(out, b);
  }
  if (end) (void)co_await out.shutdown();
}

// The acknowledgements are in the pipe before the reader starts; a writer that falls silent
// without ending the stream leaves the reader to its own limit.
TEST(SpeedtestProtocol, AcknowledgementsCountOnlyTheirGrowth) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(2);
  // Growth is measured against the highest value so far. For 100, 50, 300 that adds 100, 0 and
  // 200, which is 300; if the mark dropped to 50, the sum would be 350.
  const struct {
    std::vector<uint64_t> acks;
    uint64_t counted;
    bool end = true;
  } rows[] = {
      {{100, 250, 250, 1000}, 1000},
      {{100, 50, 300}, 300},  // a smaller one adds nothing
      {{}, 0},
      {{7}, 7},
      {{100, 400}, 400, false},  // then silence: the reader gives up after its limit
  };
  for (const auto& r : rows) {
    auto [a, b] = rt::duplex_pipe();
    // There are two link slots and the reader is given the second, so the check that link 0 stays
    // at zero catches bytes credited to the wrong link.
    auto counters = std::make_shared<PhaseCounters>(2);
    auto reader = std::make_shared<rt::PipeStream>(std::move(a));
    auto writer = std::move(b);
    // The captures live in the closure, not in the coroutine. The temporary closure lasts until
    // the full expression ends, and block_on returns before that, so the references stay valid
    // throughout.
    runtime.block_on([&]() -> rt::Task<void> {
      co_await write_acks(writer, r.acks, r.end);
      // For streams that end, the limit is far beyond any ordinary delay, so only the end of the
      // stream stops the reader. The silent row has to wait its limit out, so that one is short.
      co_await read_acks(reader, counters, 1, r.end ? 120'000ms : 200ms);
    }());
    EXPECT_EQ(counters->total(), r.counted);
    EXPECT_EQ(counters->link(1), r.counted);
    EXPECT_EQ(counters->link(0), 0u);
  }
}

}  // namespace
}  // namespace vorna::speedtest
