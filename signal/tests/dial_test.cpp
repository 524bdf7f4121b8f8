// The signaling dial: addresses, attempts, failure texts, TLS, and where the bearer token goes.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <vorna/signal/dial.hpp>

#include "session_fixture.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::signal {
namespace {

using namespace test;
using tcp = boost::asio::ip::tcp;

// Takes a bare address: make_address throws on the bracketed form that URLs use for IPv6.
tcp::endpoint ep(const char* addr, uint16_t port) { return {boost::asio::ip::make_address(addr), port}; }

// A port on which nothing listens (bound, then closed).
uint16_t closed_port(const char* addr) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one. It has to be read before the close, because a closed
  // acceptor has no local endpoint. Nothing holds the port afterwards, so a connect to it is
  // refused.
  tcp::acceptor a(io, ep(addr, 0));
  uint16_t p = a.local_endpoint().port();
  a.close();
  return p;
}

// The token store and provider slot are process-wide: every test starts and ends empty.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    set_signal_token(std::nullopt);
    set_signal_token_provider(std::nullopt);
  }
  rt::Runtime rt_{2, 2};
};

// The families take turns, starting with IPv6, and each keeps its own order. When one runs out,
// the rest of the other follows: with two IPv6 addresses and one IPv4, the second IPv6 address
// comes last. A list of one family stays as it is.
TEST(DialAddresses, InterleavesFamiliesIpv6First) {
  struct Case {
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  const Case cases[] = {
      {{"2001:db8::1", "2001:db8::2", "192.0.2.1"}, {"2001:db8::1", "192.0.2.1", "2001:db8::2"}},
      {{"192.0.2.1", "192.0.2.2", "2001:db8::1"}, {"2001:db8::1", "192.0.2.1", "192.0.2.2"}},
      {{"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
      {{"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2", "2001:db8::3"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2", "2001:db8::3"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<tcp::endpoint> in, want;
    for (auto a : c.in) in.push_back(ep(a, 443));
    for (auto a : c.out) want.push_back(ep(a, 443));
    EXPECT_EQ(interleave_families(in), want);
  }
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ(endpoint_text(ep("192.0.2.10", 443)), "192.0.2.10:443");
  EXPECT_EQ(endpoint_text(ep("2001:db8::10", 443)), "[2001:db8::10]:443");
}

TEST(DialTexts, UnauthorizedMatchesAnyCaseAndTheDialText) {
  // The match looks for a phrase anywhere in the text and ignores case. The word "authorized"
  // alone is not enough, and a 403 does not count, so neither is taken for a rejected token.
  const std::pair<std::string_view, bool> cases[] = {
      {kDialUnauthorized, true},
      {"signal: not authorized for this room", true},
      {"NOT AUTHORIZED", true},
      {"unauthorized", true},
      {"signal: code already in use", false},
      {"signal dial: HTTP error: 403 Forbidden", false},
      {"authorized", false},
      {"", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_unauthorized_error(text), want) << text;

  // A 401 is replaced as a whole by the fixed text, which is_unauthorized_error recognises above.
  // Other statuses keep their description behind the "signal dial: " prefix.
  EXPECT_EQ(dial_error_text({"HTTP error: 401 Unauthorized", 401, "Unauthorized"}), kDialUnauthorized);
  EXPECT_EQ(dial_error_text({"HTTP error: 403 Forbidden", 403, "Forbidden"}),
            "signal dial: HTTP error: 403 Forbidden");
  // Pins the first 30 characters, the blank after "Unauthorized" included, and leaves the rest of
  // the wording free.
  EXPECT_EQ(kDialUnauthorized.substr(0, 30), "signal dial: 401 Unauthorized ");
}

TEST(DialTexts, HeaderValueBytes) {
  // Tab and bytes from 0x80 up may stand in a header value; other control characters and DEL may
  // not. A line break would end the header line early. The explicit length of 10 keeps the NUL
  // inside the string: without it the value would stop at "Bearer a" and pass.
  const std::pair<std::string, bool> cases[] = {
      {"Bearer abc.def-ghi_~+/=", true},
      {"Bearer a\tb", true},
      {"Bearer caf\xc3\xa9", true},
      {"Bearer a\nb", false},
      {"Bearer a\rb", false},
      {"Bearer a\x7f", false},
      {std::string("Bearer a\0b", 10), false},
      {"Bearer \x1f", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(is_valid_header_value(v), want) << v;
}

TEST_F(DialTest, AttemptErrorNamesTheAttemptThatFinishedLast) {
  // Both refuse at once; the second starts 2 s later (long after the first was refused,
  // however busy the machine) and so finishes last.
  uint16_t p6 = closed_port("::1"), p4 = closed_port("127.0.0.1");
  DialTiming timing;
  timing.stagger = 2s;
  auto r = run(rt_, connect_first({ep("127.0.0.1", p4), ep("::1", p6)}, "example", timing));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("signal dial [::1]:" + std::to_string(p6) + ": ", 0), 0u) << r.error().text;

  // With no address there is no attempt whose error could be reported, so the text names the host
  // instead.
  auto none = run(rt_, connect_first({}, "nothing.example"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "signal dial: no address for nothing.example");
}

TEST_F(DialTest, LaterAttemptWinsAfterAnEarlierOneFails) {
  boost::asio::io_context io;
  // Nobody calls accept: the system completes connections to a listening socket by itself, which
  // is enough for the dial to succeed.
  tcp::acceptor l(io, ep("127.0.0.1", 0));
  uint16_t refused = closed_port("::1");
  // The refusal comes almost at once, so nearly all of the time measured is the wait before the
  // second attempt. Starting that attempt as soon as the first fails would break the lower bound
  // below.
  auto start = std::chrono::steady_clock::now();
  auto r = run(rt_, connect_first({ep("::1", refused), ep("127.0.0.1", l.local_endpoint().port())}, "localhost"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GE(took, 240ms);  // the second attempt waited its turn
  // Starts at 0 so that a getsockopt that fails also fails the check.
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  getsockopt(r->native_handle(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
  EXPECT_EQ(nodelay, 1);
}

TEST_F(DialTest, DroppedDialLeavesNoAttemptRunning) {
  boost::asio::io_context io;
  tcp::acceptor l(io, ep("127.0.0.1", 0));
  // Lets the accept at the end report would_block when no connection is waiting. A blocking accept
  // would hang in just the case the test wants to see.
  l.non_blocking(true);
  uint16_t refused = closed_port("127.0.0.1");
  // The second attempt waits 1.5 s; the dial is dropped after 80 ms, long before it starts.
  DialTiming timing;
  timing.stagger = 1500ms;
  // r tells whether the dial finished in time, not whether it connected. A dial that failed within
  // the 80 ms would still make r true, so the check below proves that it was dropped while
  // waiting.
  auto r = rt_.block_on(rt::select_timeout(
      80ms, connect_first({ep("127.0.0.1", refused), ep("127.0.0.1", l.local_endpoint().port())}, "h", timing)));
  EXPECT_FALSE(r);
  std::this_thread::sleep_for(2s);  // past the second attempt's start
  boost::system::error_code ec;
  tcp::socket s(io);
  l.accept(s, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "an attempt connected after the dial was dropped";
}

TEST_F(DialTest, RefusedUpgradesAndBadUrls) {
  NodeServer srv401({"--upgrade-status", "401"});
  NodeServer srv403({"--upgrade-status", "403"});
  NodeServer srv503({"--upgrade-status", "503"});
  // Each wanted text is compared as a prefix. The ones that end in a colon and a blank leave the
  // wording after them open, as it comes from the system or the URL parser. The two WSS rows
  // differ only in the port: where the connect succeeds the scheme is refused, and where it fails
  // the error names the address.
  const std::pair<std::string, std::string> cases[] = {
      {srv401.url(), std::string(kDialUnauthorized)},
      {srv403.url(), "signal dial: HTTP error: 403 Forbidden"},
      {srv503.url(), "signal dial: HTTP error: 503 Service Unavailable"},
      {"http://127.0.0.1:" + std::to_string(srv403.port()) + "/ws", "signal dial: URL scheme not supported"},
      // The scheme is compared as written, and only a connected socket meets the refusal.
      {"WSS://127.0.0.1:" + std::to_string(srv403.port()) + "/ws", "signal dial: URL scheme not supported"},
      {"Ws://127.0.0.1:" + std::to_string(srv403.port()) + "/ws", "signal dial: URL scheme not supported"},
      {"WSS://127.0.0.1:1/ws", "signal dial 127.0.0.1:1: "},
      {"ws:///ws", "signal dial: bad url: "},
      {"not a url", "signal dial: bad url: "},
      {"ws://127.0.0.1:99999/ws", "signal dial: bad url: "},
  };
  for (const auto& [url, want] : cases) {
    auto r = run(rt_, dial_signal(url));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text.substr(0, want.size()), want) << url << " gave " << r.error().text;
  }
}

// One row: a URL form and whether the token may go there.
struct TokenRow {
  std::string host;        // as it appears in the URL
  bool tls;                // wss:// to the TLS server, else ws:// to the plain one
  // Value for VORNA_SIGNAL_TRUSTED_HOSTS while the row runs: host names separated by commas.
  std::optional<std::string> trusted_hosts;
  // Checked twice, against token_attached and against the header the server received, so the flag
  // cannot drift from what was sent.
  bool token_sent;
};

TEST_F(DialTest, BearerTokenGoesOnlyToLoopbackOrTrustedWssHosts) {
  TestPki pki;
  ScopedRoots ca(pki.ca);
  const std::vector<std::string> tokens = {"--token", "tok-alice=alice"};
  NodeServer plain(tokens);
  auto tls_opts = tokens;
  tls_opts.insert(tls_opts.end(), {"--tls-cert", pki.cert, "--tls-key", pki.key});
  NodeServer secure(tls_opts, true);
  // ::ffff:127.0.0.1 reaches the loopback server, but an IPv4-mapped address is no loopback
  // host for the token rule.
  const TokenRow rows[] = {
      {"127.0.0.1", false, std::nullopt, true},
      {"localhost", false, std::nullopt, true},
      {"LocalHost", false, std::nullopt, true},
      {"[::ffff:127.0.0.1]", false, std::nullopt, false},
      {"[::ffff:127.0.0.1]", false, "::ffff:127.0.0.1", false},  // cleartext: never
      {"localhost", true, std::nullopt, true},
      {"127.0.0.1", true, std::nullopt, true},
      {"[::ffff:127.0.0.1]", true, std::nullopt, false},
      {"[::ffff:127.0.0.1]", true, " other.example , ::FFFF:127.0.0.1", true},
      {"[::ffff:127.0.0.1]", true, "[::ffff:127.0.0.1]", false},  // brackets never match
  };
  set_signal_token("tok-alice");
  for (const auto& row : rows) {
    ScopedEnv trusted("VORNA_SIGNAL_TRUSTED_HOSTS", row.trusted_hosts);
    const NodeServer& srv = row.tls ? secure : plain;
    std::string url = std::string(row.tls ? "wss://" : "ws://") + row.host + ":" + std::to_string(srv.port()) + "/ws";
    // Marks the end of the server's log before the dial. The rows share two servers, so without
    // the mark the query below would also return upgrades of earlier rows and the count would not
    // be 1.
    auto before = srv.get("/_test/log")["last"].get<int>();
    // Has to exist before the dial, since the warning is printed during it. The text is compared
    // whole, so an extra line fails the row too.
    testsupport::DiagCapture diag;
    auto r = run(rt_, dial_signal(url));
    std::string err = diag.text();
    ASSERT_TRUE(r) << url << ": " << r.error().text;
    EXPECT_EQ(r->token_attached, row.token_sent) << url;
    EXPECT_EQ(r->ws->is_tls(), row.tls);
    auto ups = srv.wait_log("since=" + std::to_string(before) + "&kind=upgrade", 1);
    ASSERT_EQ(ups.size(), 1u) << url;
    // Stays empty when the header is missing, which keeps a missing header distinct from one with
    // an empty value.
    std::optional<std::string> auth;
    for (auto& h : ups[0]["headers"])
      if (h[0].get<std::string>() == "Authorization") auth = h[1].get<std::string>();
    if (row.token_sent) {
      EXPECT_EQ(auth, "Bearer tok-alice") << url;
      EXPECT_EQ(err, "") << url;
    } else {
      EXPECT_EQ(auth, std::nullopt) << url;
      EXPECT_EQ(err, "[signal] refusing to attach bearer token to untrusted or cleartext signal URL (" + url +
                         "): dialing without Authorization. Set VORNA_SIGNAL_TRUSTED_HOSTS to allow a "
                         "self-hosted wss:// server.\n")
          << url;
    }
  }
}

TEST_F(DialTest, UntrustedUrlWithoutTokenOrProviderPrintsNothing) {
  NodeServer srv;
  testsupport::DiagCapture diag;
  // The same kind of host gets a warning in the test above. Here the fixture has cleared both the
  // token and the provider, so there is nothing to withhold and nothing to report.
  auto r = run(rt_, dial_signal(srv.url("[::ffff:127.0.0.1]")));
  std::string err = diag.text();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(r->token_attached);
  EXPECT_EQ(err, "");
}

TEST_F(DialTest, ProviderTokenIsStoredAndSentAndBadTokensAreNot) {
  NodeServer srv({"--token", "tok-new=alice", "--token", "tok-old=alice"});
  struct Row {
    std::optional<std::string> stored;
    bool provider;
    std::optional<std::string> provided;
    // The whole header value with its "Bearer " prefix; empty means that no Authorization header
    // may arrive.
    std::optional<std::string> want_header;
    std::optional<std::string> want_stored_after;
  };
  // In the second row the provider's tok-new replaces tok-old in the store and is the one sent. In
  // the third it gives nothing, so tok-old is sent and stays. A token with a newline or DEL does
  // not fail the dial: the connection is made without the header, and the store still holds the
  // token.
  const Row rows[] = {
      {"tok-old", false, std::nullopt, "Bearer tok-old", "tok-old"},
      {"tok-old", true, "tok-new", "Bearer tok-new", "tok-new"},
      {"tok-old", true, std::nullopt, "Bearer tok-old", "tok-old"},  // nothing from the provider
      {std::nullopt, true, "bad\ntoken", std::nullopt, "bad\ntoken"},  // stored, not sent
      {"bad\x7ftoken", false, std::nullopt, std::nullopt, "bad\x7ftoken"},
      {std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    set_signal_token(row.stored);
    int calls = 0;
    if (row.provider) {
      auto v = row.provided;
      // The captures of a coroutine lambda live in the lambda object and not in the coroutine's
      // frame, so the provider must outlast the wait inside it. calls is captured by reference, so
      // the provider may run only during this pass of the loop.
      set_signal_token_provider(SignalTokenProvider([v, &calls]() -> rt::Task<std::optional<std::string>> {
        ++calls;
        co_await rt::sleep_for(10ms);  // a provider may take its time
        co_return v;
      }));
    } else {
      set_signal_token_provider(std::nullopt);
    }
    auto before = srv.get("/_test/log")["last"].get<int>();
    auto r = run(rt_, dial_signal(srv.url()));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->token_attached, row.want_header.has_value());
    // One dial asks the provider exactly once; a second call could yield a different token from
    // the one stored.
    EXPECT_EQ(calls, row.provider ? 1 : 0);
    auto ups = srv.wait_log("since=" + std::to_string(before) + "&kind=upgrade", 1);
    ASSERT_EQ(ups.size(), 1u);
    std::optional<std::string> auth;
    for (auto& h : ups[0]["headers"])
      if (h[0].get<std::string>() == "Authorization") auth = h[1].get<std::string>();
    EXPECT_EQ(auth, row.want_header);
    EXPECT_EQ(signal_token(), row.want_stored_after);
  }
}

TEST_F(DialTest, OwnTokenContextKeepsItsTokenAndProviderApart) {
  set_signal_token("process-token");
  SignalTokenContext own;
  // An empty context yields nothing; it does not fall back to the process-wide token set just
  // before.
  EXPECT_EQ(run(rt_, own.fetch()), std::nullopt);
  own.set_token("own-old");
  std::optional<std::string> next = "own-new";
  // next is captured by reference, so resetting it further down changes what the provider answers
  // without installing another.
  own.set_provider(SignalTokenProvider([&next]() -> rt::Task<std::optional<std::string>> { co_return next; }));
  EXPECT_TRUE(own.has_provider());
  EXPECT_FALSE(has_signal_token_provider());
  EXPECT_EQ(run(rt_, own.fetch()), "own-new");
  EXPECT_EQ(own.token(), "own-new");
  next.reset();
  // renewed() and fetch() part ways here: with a provider that gives nothing, the first passes
  // that on, while the second falls back to the stored own-new.
  EXPECT_EQ(run(rt_, own.renewed()), std::nullopt);  // a provider's nothing is not replaced
  EXPECT_EQ(run(rt_, own.fetch()), "own-new");
  EXPECT_EQ(signal_token(), "process-token");
  EXPECT_EQ(run(rt_, fetch_signal_token()), "process-token");
}

TEST_F(DialTest, TlsRefusesACertificateFromAnUnknownCa) {
  // Two unrelated CAs; the server's certificate comes from the first.
  TestPki pki;
  TestPki other;
  NodeServer secure({"--tls-cert", pki.cert, "--tls-key", pki.key}, true);
  {
    ScopedRoots ca(other.ca);
    auto r = run(rt_, dial_signal(secure.url("localhost")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("signal dial: ", 0), 0u);
    EXPECT_NE(r.error().text.find("certificate verify failed"), std::string::npos) << r.error().text;
  }
  {
    // The same server and URL now succeed, which shows that the refusal above was due to the CA
    // and not to a broken certificate or a wrong host name.
    ScopedRoots ca(pki.ca);
    auto r = run(rt_, dial_signal(secure.url("localhost")));
    EXPECT_TRUE(r) << r.error().text;
  }
}

// A server that takes connections and then says nothing; with a certificate it finishes TLS
// first. Runs on a thread of its own until it is destroyed.
class SilentServer {
 public:
  explicit SilentServer(const TestPki* pki = nullptr) : acceptor_(io_, ep("127.0.0.1", 0)) {
    if (pki) {
      tls_.emplace(boost::asio::ssl::context::tls_server);
      tls_->use_certificate_chain_file(pki->cert);
      tls_->use_private_key_file(pki->key, boost::asio::ssl::context::pem);
    }
    // Queued before the thread starts, because run() returns at once when the io_context has no
    // work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentServer() {
    // stop() makes run() return although reads and an accept are still pending. The join has to
    // come before the members go, since the handlers use them.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Connections whose client has gone.
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // count is a running total since the server started, not a number of new closes. The predicate
  // is checked before waiting, so a close that has already happened is not missed.
  bool wait_closed(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_ >= count; });
  }

 private:
  void count_close() {
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
  }
  // Reads (and drops) what the client sends until it goes.
  template <class Stream>
  void drain(Stream& s) {
    // Each read starts the next from its handler until one fails, so a connection is counted as
    // closed once. All connections share sink_, as nothing looks at the bytes.
    s.async_read_some(boost::asio::buffer(sink_), [this, &s](boost::system::error_code ec, std::size_t) {
      if (ec) return count_close();
      drain(s);
    });
  }
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      if (tls_) {
        // The handlers keep references to the stored streams. A std::list leaves those valid as it
        // grows; a vector would move its elements.
        auto& stream = held_tls_.emplace_back(std::move(s), *tls_);
        stream.async_handshake(boost::asio::ssl::stream_base::server, [this, &stream](boost::system::error_code hec) {
          // A client that gives up during the handshake counts as gone too; drain never starts for
          // it.
          if (hec) return count_close();
          drain(stream);
        });
      } else {
        drain(held_.emplace_back(std::move(s)));
      }
      accept();
    });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
  char sink_[4096];
  // Declared before the acceptor, sockets and streams so that it is destroyed after them, as they
  // need it to close.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  std::list<tcp::socket> held_;
  std::list<boost::asio::ssl::stream<tcp::socket>> held_tls_;
  std::thread thread_;
};

// A server that stalls TLS or the upgrade is given up at the dial's limit with a text naming
// the stage, and its socket is closed.
TEST_F(DialTest, AStalledHandshakeIsGivenUpWithinTheLimitAndItsSocketClosed) {
  TestPki pki;
  ScopedRoots ca(pki.ca);
  // plain never speaks TLS, so a wss dial to it stalls in the TLS handshake and a ws dial in the
  // upgrade. tls_done completes TLS and stalls only after that, which must change the stage named
  // in the text.
  SilentServer plain, tls_done(&pki);
  struct Case {
    std::string what, url, text;
    SilentServer& server;
  } cases[] = {
      {"no answer to the upgrade", "ws://127.0.0.1:" + std::to_string(plain.port()) + "/ws",
       "signal dial: the server did not answer the upgrade within 300 ms", plain},
      {"no answer to TLS", "wss://localhost:" + std::to_string(plain.port()) + "/ws",
       "signal dial: the server did not complete the TLS handshake within 300 ms", plain},
      {"TLS, then no answer to the upgrade", "wss://localhost:" + std::to_string(tls_done.port()) + "/ws",
       "signal dial: the server did not answer the upgrade within 300 ms", tls_done},
  };
  DialTiming timing;
  timing.upgrade_timeout = 300ms;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // plain serves two cases and its count carries over: the second begins at 1 and waits for 2.
    // Waiting for a fixed 1 would pass there without any new close.
    const int closed_before = c.server.closed();
    auto r = run(rt_, dial_signal(c.url, timing));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    // The client's socket closes a little after the dial returns, so the test waits for it. The 30
    // s is only an upper bound; the wait ends with the close.
    EXPECT_TRUE(c.server.wait_closed(closed_before + 1, 30s)) << "the dial left its socket open";
  }
}

TEST_F(DialTest, MessageSizeLimitIs64KiB) {
  NodeServer srv;
  // The two sides of the limit: 65,536 bytes must arrive whole, one more must fail the read. Each
  // size gets its own connection, as the failed read ends the one it happens on.
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    auto conn = run(rt_, dial_signal(srv.url()));
    ASSERT_TRUE(conn) << conn.error().text;
    auto ws = conn->ws;
    // The newest connection is the last in the list; its id directs the message below to it.
    int id = srv.connections().back()["id"].get<int>();
    // The connect-time limits message comes first.
    auto first = run(rt_, ws->read());
    // Two checks: that the read did not fail, and that it brought a message, since an empty
    // optional means the connection ended.
    ASSERT_TRUE(first && *first);
    std::string bytes(size, '\x5a');
    srv.send({{"conn", id}, {"binary", b64(bytes)}});
    auto m = run(rt_, ws->read());
    if (size == 65536) {
      ASSERT_TRUE(m && *m) << (m ? "ended" : m.error().text);
      EXPECT_EQ((*m)->kind, WsKind::Binary);
      EXPECT_EQ((*m)->data.size(), size);
    } else {
      ASSERT_FALSE(m) << "a 65,537-byte message was read";
      // The error for an oversized message is InvalidData and not ConnectionAborted, which
      // ws_error keeps for other failures of the connection.
      EXPECT_EQ(m.error().kind, ErrorKind::InvalidData);
      EXPECT_EQ(m.error().text, "the server broke the WebSocket protocol: a message or frame over 65536 bytes");
    }
  }
}

}  // namespace
}  // namespace vorna::signal
