// vorna-quic-peer against itself over loopback: streams, datagrams and close codes arrive, the
// negotiated group and suite agree on both sides, pins and ALPN refuse what they should, and the
// client catches a server whose echo is wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.hpp"
#include "vorna/quic_peer/server.hpp"

namespace vorna::quic_peer {
namespace {

using namespace test;

using namespace std::chrono_literals;

// ---- echo through the real server ----

struct EchoCase {
  const char* name;
  // Options for the server after "--once", as one string that the shell splits into words.
  std::string server_args;
  std::string client_args;              // --connect and --pin are added
  std::string ok_prefix;                // the client's "ok" line starts with it
  std::string handshake_line;           // the server's handshake line starts with it
  std::vector<std::string> server_lines;  // whole lines the server must print
};

// Each case runs a real server and a real client as child processes, then compares what the two
// printed. The exit statuses alone would not show that both sides negotiated the same thing.
TEST(QuicPeer, EchoesStreamsAndDatagramsAndReportsTheClose) {
  // The byte totals follow from the client options: 4 streams of 3 MiB give 4 * 3 * 1048576 =
  // 12582912, and 200 streams of 1000 bytes give 200000. The ALPN case passes no --bytes, so its
  // 65536 holds the client to its default. Unidirectional streams opened by a client have the ids
  // 2, 6, 10 and so on, hence "uni 2" and "uni 6"; their bytes are not part of the echoed total.
  const std::vector<EchoCase> cases = {
      {"streams, MiB, datagram, close code", "", "--streams 4 --bytes 3m --datagram 1000 --close-code 42 --close-reason done",
       "ok 12582912 x25519 ", "handshake vorna/1 x25519 ", {"close app 42 done"}},
      {"client's group and suite", "", "--groups secp384r1 --ciphers chacha20 --bytes 100000",
       "ok 100000 secp384r1 TLS_CHACHA20_POLY1305_SHA256", "handshake vorna/1 secp384r1 TLS_CHACHA20_POLY1305_SHA256",
       {"echoed 1 100000 0", "close app 0"}},
      {"server's group, suite and ALPN list",
       "--groups secp256r1 --ciphers aes128 --alpn other/2,vorna/1", "--alpn vorna/2,vorna/1",
       "ok 65536 secp256r1 TLS_AES_128_GCM_SHA256", "handshake vorna/1 secp256r1 TLS_AES_128_GCM_SHA256", {}},
      {"Ed25519 certificate, more streams than the initial limit, uni streams", "--key-type ed25519",
       "--streams 200 --uni 2 --bytes 1000", "ok 200000 x25519 ", "handshake vorna/1 ",
       {"uni 2 1000", "uni 6 1000", "echoed 200 200000 0"}},
      {"empty streams", "", "--streams 3 --bytes 0", "ok 0 ", "handshake ", {"echoed 3 0 0"}},
  };
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-quic-peer");
    // dir is declared before server and so outlives it, because locals are destroyed in reverse
    // order.
    ServerProcess server(dir, "--once " + c.server_args);
    // Stops here on failure, since without a port and a fingerprint the client's command line
    // below would mean nothing.
    ASSERT_TRUE(server.started()) << server.err();
    const ClientRun client = run_client(dir, "--connect " + server.address() + " --pin " + server.fingerprint + " " + c.client_args);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    // rfind with position 0 can match only at the very start, so this is a "starts with" test that
    // doesn't search the rest of the text.
    EXPECT_EQ(client.out.rfind(c.ok_prefix, 0), 0u) << client.out;
    // The server ends by itself because of --once. Waiting for that before reading its stderr
    // means the log below is complete.
    EXPECT_EQ(server.wait_exit_code(), 0);
    const std::string log = server.err();
    const std::string handshake = line_starting(log, "handshake ");
    EXPECT_EQ(handshake.rfind(c.handshake_line, 0), 0u) << log;
    // Both sides name the same group and suite.
    std::istringstream words(client.out), theirs(handshake);
    // Splits both lines on spaces: "ok 100000 secp384r1 TLS_X" puts secp384r1 in group, and
    // "handshake vorna/1 secp384r1 TLS_X" puts it in s_group. A missing line leaves its strings
    // empty; the prefix checks above report that case.
    std::string ok, bytes, group, cipher, hs, alpn, s_group, s_cipher;
    words >> ok >> bytes >> group >> cipher;
    theirs >> hs >> alpn >> s_group >> s_cipher;
    EXPECT_EQ(group, s_group) << log;
    EXPECT_EQ(cipher, s_cipher) << log;
    for (const std::string& line : c.server_lines) EXPECT_TRUE(has_line(log, line)) << line << "\n" << log;
    // Checked for all cases, including those whose server_lines name no "echoed" line.
    EXPECT_FALSE(line_starting(log, "echoed ").empty()) << log;
  }
}

// Runs without --once, so one server process takes both connections and goes on until it gets the
// signal.
TEST(QuicPeer, ServesClientsAtTheSameTimeAndStopsOnSigterm) {
  TempDir dir("vorna-quic-peer");
  ServerProcess server(dir, "");
  ASSERT_TRUE(server.started()) << server.err();
  const std::string base = "--connect " + server.address() + " --pin " + server.fingerprint;
  // The long client is held still once its handshake is done and let go when the short one has
  // closed: the short connection comes and goes during the long one however the two are scheduled.
  ClientProcess long_one(dir, base + " --streams 2 --bytes 48m --cc bbr2 --close-code 5", "long");
  // The stop has to come after the server has logged this handshake. Stopped earlier, the long
  // client might not have connected yet, and the two connections would not be known to overlap.
  ASSERT_TRUE(server.wait_err("handshake ")) << server.err();
  long_one.signal(SIGSTOP);
  const ClientRun short_one = run_client(dir, base + " --streams 3 --bytes 1m --datagram 1150", "short");
  // Waits for the server's own record of the short close before the long client continues. The
  // short client's exit alone doesn't show that the server has logged it, and the order of the log
  // lines is checked below.
  EXPECT_TRUE(server.wait_err("close app 0")) << server.err();
  // Must come before the wait below, because a stopped process cannot exit.
  long_one.signal(SIGCONT);
  EXPECT_EQ(long_one.wait_exit_code(), 0) << long_one.err();
  // 2 streams of 48 MiB: 2 * 48 * 1048576 = 100663296. The short client's 3 streams of 1 MiB give
  // 3145728 in the same way.
  EXPECT_EQ(trim_end(long_one.out()).rfind("ok 100663296 ", 0), 0u) << long_one.out();
  EXPECT_EQ(short_one.exit_code, 0) << short_one.err;
  EXPECT_EQ(short_one.out.rfind("ok 3145728 ", 0), 0u) << short_one.out;
  // Sent only when both clients have exited; status 0 shows that the server treats the signal as a
  // normal end.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit_code(), 0);
  // The short connection came and went while the long one ran.
  const std::string log = server.err();
  std::istringstream in(log);
  // Reduces the log to the first words of its handshake and close lines, so "close app 5" becomes
  // "close". Two handshakes ahead of both closes prove that the connections were open together.
  std::vector<std::string> order;
  for (std::string l; std::getline(in, l);)
    if (l.rfind("handshake ", 0) == 0 || l.rfind("close ", 0) == 0) order.push_back(l.substr(0, l.find(' ')));
  const std::vector<std::string> expected = {"handshake", "handshake", "close", "close"};
  EXPECT_EQ(order, expected) << log;
  EXPECT_TRUE(has_line(log, "close app 0")) << log;
  EXPECT_TRUE(has_line(log, "close app 5")) << log;
  EXPECT_TRUE(has_line(log, "echoed 2 100663296 0")) << log;
  EXPECT_FALSE(line_starting(log, "echoed 3 3145728 ").empty()) << log;
  // This needs the has_line checks above: if "close app 5" were missing, find would return npos,
  // the largest value, and the comparison would still hold.
  EXPECT_LT(log.find("close app 0"), log.find("close app 5")) << log;
}

// A network namespace of the test's own whose loopback drops a share of all UDP datagrams.
class LossyNamespace {
 public:
  // The process id in the name keeps test processes that run at the same time from using the same
  // namespace.
  explicit LossyNamespace(int percent) : name_("vqp-" + std::to_string(::getpid())) {
    // numgen yields 0 to 99 for each UDP datagram, so with percent 10 the values 0 to 9 are
    // dropped. Both peers run inside the namespace, so the output hook sees the traffic of both
    // directions.
    const std::string rules = "table inet lossy { chain out { type filter hook output priority 0; "
                              "meta l4proto udp numgen random mod 100 < " + std::to_string(percent) + " drop; }; }";
    // The steps run in order and stop at the first failure. The loopback must be brought up
    // because it is down in a new namespace, and the tests use 127.0.0.1.
    ok_ = ::geteuid() == 0 && run_command("ip netns add " + name_ + " 2>/dev/null").ok() &&
          run_command(prefix() + " ip link set lo up").ok() &&
          run_command(prefix() + " nft " + shell_quote(rules) + " 2>/dev/null").ok();
  }
  // Runs even when setup failed halfway, so a namespace that was added but got no rules is removed
  // too.
  ~LossyNamespace() { run_command("ip netns del " + name_ + " 2>/dev/null"); }
  bool ok() const { return ok_; }
  // Goes in front of a command, e.g. "ip netns exec vqp-4711". Server and client both need it, as
  // each namespace has a loopback of its own.
  std::string prefix() const { return "ip netns exec " + name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(QuicPeer, EchoAndCloseSurviveALossyPath) {
  LossyNamespace ns(10);  // each way: one datagram in ten is dropped
  if (!ns.ok()) GTEST_SKIP() << "needs root, ip netns and nft";
  TempDir dir("vorna-quic-peer");
  // ns was declared first, so the namespace is deleted only after this server object is gone.
  ServerProcess server(dir, "--once", ns.prefix());
  ASSERT_TRUE(server.started()) << server.err();
  const ClientRun client = run_client(dir, "--connect " + server.address() + " --pin " + server.fingerprint +
                                               " --streams 4 --bytes 1m --datagram 600 --close-code 11",
                                      "client", ns.prefix());
  EXPECT_EQ(client.exit_code, 0) << client.err;
  // 4 streams of 1 MiB make 4194304 bytes: lost stream data is retransmitted, so the total must be
  // exact despite the drops.
  EXPECT_EQ(client.out.rfind("ok 4194304 ", 0), 0u) << client.out;
  EXPECT_EQ(server.wait_exit_code(), 0);  // the close came through (sent again while closing)
  EXPECT_TRUE(has_line(server.err(), "close app 11")) << server.err();
}

// ---- certificates and refusals ----

// A certificate and key made by openssl, and the SHA-256 of the certificate's DER.
struct OpensslCert {
  // The first four are paths as strings; sha256 is the hash itself in hex, 64 digits, or shorter
  // if openssl failed.
  std::string cert, key, der_cert, der_key, sha256;
};

// newkey goes to the shell unquoted on purpose, because "ec -pkeyopt ec_paramgen_curve:P-256" has
// to split into several words. name is unquoted in the subject as well, so it must be a plain
// word.
OpensslCert make_cert(const TempDir& dir, const std::string& name, const std::string& newkey) {
  OpensslCert c{(dir / (name + ".pem")).string(), (dir / (name + ".key")).string(), (dir / (name + ".der")).string(),
                (dir / (name + ".key.der")).string(), {}};
  // The commands are joined with &&, so sha256sum prints a hash only if the steps before it
  // succeeded. -nodes leaves the key unencrypted, so no passphrase is asked for.
  const std::string made = run_command("openssl req -x509 -newkey " + newkey + " -nodes -subj /CN=" + name + " -days 2 -keyout " +
                                       shell_quote(c.key) + " -out " + shell_quote(c.cert) + " 2>/dev/null && openssl x509 -in " +
                                       shell_quote(c.cert) + " -outform DER -out " + shell_quote(c.der_cert) +
                                       " && openssl pkey -in " + shell_quote(c.key) + " -outform DER -out " +
                                       shell_quote(c.der_key) + " && sha256sum " + shell_quote(c.der_cert))
                               .out;
  // sha256sum prints 64 hex digits and then the file name. After a failure the output is empty and
  // so is this, which is why callers check for a size of 64.
  c.sha256 = made.substr(0, 64);
  return c;
}

TEST(QuicPeer, CertificateFilesAreServedAndPinnedByTheirDerHash) {
  TempDir dir("vorna-quic-peer");
  const OpensslCert ec = make_cert(dir, "server-ec", "ec -pkeyopt ec_paramgen_curve:P-256");
  const OpensslCert rsa = make_cert(dir, "server-rsa", "rsa:2048");
  ASSERT_EQ(ec.sha256.size(), 64u);
  ASSERT_EQ(rsa.sha256.size(), 64u);
  struct Case {
    const char* name;
    std::string files;
    std::string sha256;
  } cases[] = {
      {"P-256, PEM", "--cert " + ec.cert + " --key " + ec.key, ec.sha256},
      {"P-256, DER", "--cert " + ec.der_cert + " --key " + ec.der_key, ec.sha256},
      {"RSA, PEM", "--cert " + rsa.cert + " --key " + rsa.key, rsa.sha256},
  };
  // PEM is a text wrapping of the DER bytes, so the PEM and DER forms of the P-256 certificate
  // must give the same fingerprint.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(dir, "--once " + c.files);
    ASSERT_TRUE(server.started()) << server.err();
    // The expected value comes from sha256sum, not from the peer's own code, so both sides can't
    // agree on a wrong hash.
    EXPECT_EQ(server.fingerprint, c.sha256);
    const ClientRun client = run_client(dir, "--connect " + server.address() + " --pin " + c.sha256);
    EXPECT_EQ(client.exit_code, 0) << client.err;
    EXPECT_EQ(server.wait_exit_code(), 0) << server.err();
  }
}

TEST(QuicPeer, RefusedHandshakesFailOnBothSides) {
  TempDir dir("vorna-quic-peer");
  const OpensslCert mine = make_cert(dir, "client", "ec -pkeyopt ec_paramgen_curve:P-256");
  const OpensslCert other = make_cert(dir, "other", "ec -pkeyopt ec_paramgen_curve:P-256");
  ASSERT_EQ(mine.sha256.size(), 64u);
  // Well-formed hex of the right length, so it is accepted as an option and fails only when
  // compared with the certificate.
  const std::string wrong_pin(64, 'a');
  // QUIC carries a TLS alert as transport error 256 + alert: 298 is alert 42 (bad certificate),
  // 372 is 116 (certificate required) and 376 is 120 (no application protocol).
  struct Case {
    const char* name;
    std::string server_args;
    std::string client_args;
    std::string client_says;  // in the client's stderr
    std::string server_says;  // in the server's close line
  } cases[] = {
      {"server certificate off the pin", "", "--pin " + wrong_pin, "does not match the pin", "close transport 298"},
      {"no common ALPN protocol", "--alpn vorna/1", "--alpn vorna/9", "close transport 376 (TLS alert 120",
       "close error TLS handshake failed (alert 120"},
      {"client certificate demanded, none sent", "--client-pin " + mine.sha256, "",
       "close transport 372 (TLS alert 116", "close error TLS handshake failed (alert 116"},
      {"client certificate off the pin", "--client-pin " + mine.sha256, "--client-cert " + other.cert + " --client-key " + other.key,
       "close transport 298 (TLS alert 42", "close error TLS handshake refused: peer certificate " + other.sha256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(dir, "--once " + c.server_args);
    ASSERT_TRUE(server.started()) << server.err();
    const ClientRun client = run_client(dir, "--connect " + server.address() + " " + c.client_args);
    // In TLS 1.3 a client can finish its handshake before the server has judged its certificate.
    // The refusal then arrives as a close, and the client must still exit with 1 and print no "ok"
    // line.
    EXPECT_EQ(client.exit_code, 1);
    EXPECT_EQ(client.out, "");
    EXPECT_NE(client.err.find(c.client_says), std::string::npos) << client.err;
    EXPECT_EQ(server.wait_exit_code(), 1);
    const std::string log = server.err();
    // The server must not report a handshake that it refused.
    EXPECT_EQ(line_starting(log, "handshake "), "") << log;
    EXPECT_EQ(line_starting(log, "close ").rfind(c.server_says, 0), 0u) << log;
  }
  // The right client certificate passes the same server.
  ServerProcess server(dir, "--once --client-pin " + mine.sha256);
  ASSERT_TRUE(server.started());
  const ClientRun client = run_client(dir, "--connect " + server.address() + " --client-cert " + mine.cert + " --client-key " + mine.key);
  EXPECT_EQ(client.exit_code, 0) << client.err;
  EXPECT_EQ(server.wait_exit_code(), 0) << server.err();
}

TEST(QuicPeer, ClientGivesUpWhenNobodyAnswers) {
  TempDir dir("vorna-quic-peer");
  // Port 0 lets the system choose a free port. The socket stays bound through the test, so the
  // client meets silence and not an ICMP "port unreachable".
  auto silent = UdpSocket::bind("127.0.0.1", 0);  // takes the datagrams, answers none
  ASSERT_TRUE(silent.has_value());
  const auto start = std::chrono::steady_clock::now();
  // As --timeout is given here, run_client doesn't add its own 300 s.
  const ClientRun client = run_client(dir, "--connect 127.0.0.1:" + std::to_string(silent->local().port()) + " --timeout 2");
  EXPECT_EQ(client.exit_code, 1);
  EXPECT_NE(client.err.find("timed out after 2 s"), std::string::npos) << client.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "gave up by its own limit, long before the wrapper's";
}

TEST(QuicPeer, BadCommandLinesExitWithStatusTwo) {
  TempDir dir("vorna-quic-peer");
  struct Case {
    std::string args, says;
  } cases[] = {
      {"client --bytes 10", "client needs --connect HOST:PORT"},
      {"client --connect 127.0.0.1:1 --pin abc", "--pin needs 64 hex digits"},
      {"server --pin " + std::string(64, 'a'), "--pin is a client option"},
      {"client --connect 127.0.0.1:1 --datagram 1151", "bad value '1151' for --datagram"},
      {"server --groups x25519,foo", "unknown group 'foo'"},
      {"server --cert only.pem", "--cert and --key go together"},
      {"peer", "unknown mode 'peer'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Run directly and not through run_client, which would add options and split the streams; here
    // the message may be on either one. 1151 lies just above the 1150 byte datagram that the test
    // with two clients sends.
    auto r = run_command(shell_quote(kExe) + " " + c.args + " 2>&1");
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
}

// ---- the client's checks, against a server that gets the echo wrong ----

enum class Fault { FlipByte, StopEarly, AddByte, ResetStream, FlipDatagram };

// The echo server with one deliberate fault.
class FaultyEcho : public EchoHandler {
 public:
  explicit FaultyEcho(Fault f) : fault_(f) {}
  // The stream offset where the echo goes wrong. Cases that depend on it must send more than this,
  // as the 200000 byte ones do.
  static constexpr uint64_t kAt = 70000;

  // Applies the fault to a copy and lets the real EchoHandler send it, so everything but the fault
  // is the normal echo. Offsets are counted from the sizes received, which relies on data arriving
  // in stream order.
  void on_stream_data(Connection& c, int64_t id, std::span<const uint8_t> data, bool fin) override {
    // The map creates a missing entry as 0, so a new stream starts at offset 0.
    uint64_t& seen = seen_[id];
    std::vector<uint8_t> copy(data.begin(), data.end());
    const uint64_t start = seen;
    seen += data.size();
    switch (fault_) {
      case Fault::FlipByte:
        // This chunk covers offsets start up to but not including seen. With start 69000 and 1200
        // bytes, seen is 70200 and copy[1000] is changed; no other chunk of the stream contains
        // that offset.
        if (kAt >= start && kAt < seen) copy[kAt - start] ^= 0x01;
        break;
      case Fault::StopEarly:
        // A chunk of 1200 bytes at 69000 is cut to 1000, and later ones to nothing. start is
        // compared first because kAt - start would wrap around for a larger start, and the minimum
        // keeps resize from lengthening the chunk. fin still goes through, so the echo ends
        // cleanly at 70000.
        copy.resize(start >= kAt ? 0 : std::min<uint64_t>(copy.size(), kAt - start));
        break;
      case Fault::AddByte:
        // Only the final chunk grows, so 5000 bytes come back as 5001.
        if (fin) copy.push_back(0);
        break;
      case Fault::ResetStream:
        if (start == 0) c.reset_stream(id, 9);
        break;
      case Fault::FlipDatagram: break;
    }
    EchoHandler::on_stream_data(c, id, copy, fin);
  }
  void on_datagram(Connection& c, std::span<const uint8_t> data) override {
    std::vector<uint8_t> copy(data.begin(), data.end());
    if (fault_ == Fault::FlipDatagram) copy[0] ^= 0x80;
    EchoHandler::on_datagram(c, copy);
  }

 private:
  Fault fault_;
  // Bytes received so far by stream id. Ids repeat between connections, so a handler must serve
  // just one.
  std::map<int64_t, uint64_t> seen_;
};

TEST(QuicPeer, ClientCatchesAWrongEcho) {
  struct Case {
    const char* name;
    Fault fault;
    std::string client_args;
    std::string says;
  } cases[] = {
      {"one byte flipped", Fault::FlipByte, "--bytes 200000", "stream 0: the echo differs at byte 70000"},
      {"echo ends early", Fault::StopEarly, "--bytes 200000", "stream 0: the echo ended after 70000 of 200000 bytes"},
      {"echo too long", Fault::AddByte, "--bytes 5000", "stream 0: the echo is longer than the 5000 bytes sent"},
      {"stream reset", Fault::ResetStream, "--bytes 5000", "stream 0 was reset by the server (code 9)"},
      {"datagram altered", Fault::FlipDatagram, "--bytes 10 --datagram 300", "the datagram echo differs from the 300 bytes sent"},
  };
  // One identity serves all cases; each case still gets its own socket, endpoint and handler.
  auto id = Identity::generate(KeyType::P256);
  ASSERT_TRUE(id.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("vorna-quic-peer");
    auto socket = UdpSocket::bind("127.0.0.1", 0);
    ASSERT_TRUE(socket.has_value());
    TlsSetup tls;
    tls.server = true;
    tls.alpn = {"vorna/1"};
    tls.credentials = id->credentials();
    // Written on the server thread and read here only after join, so it needs no lock. The atomic
    // flag is set after it and is the only one of the two polled while the thread runs.
    std::optional<Ending> ending;
    std::atomic<bool> ended{false}, stop{false};
    // The callbacks capture locals by reference, so the thread must be joined before this
    // iteration ends.
    ServerEndpoint endpoint(
        *socket, tls, QuicSetup{}, [&] { return std::make_unique<FaultyEcho>(c.fault); },
        [&](Connection& conn, Handler&) {
          ending = conn.ending();
          ended = true;
        });
    std::thread serve([&] { endpoint.run(stop, true); });
    const ClientRun client = run_client(dir, "--connect 127.0.0.1:" + std::to_string(socket->local().port()) + " --pin " +
                                                 id->fingerprint() + " " + c.client_args);
    // Gives the server up to 60 s to see the client's close, because stopping at once could end
    // the loop before that packet is handled.
    for (const auto until = std::chrono::steady_clock::now() + 60s; !ended && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    stop = true;  // in case the connection never ended
    // No ASSERT may stand between the thread's start and this join: it would return early, and
    // destroying a joinable thread ends the whole program.
    serve.join();
    EXPECT_EQ(client.exit_code, 1);
    EXPECT_NE(client.err.find(c.says), std::string::npos) << client.err;
    // The client tells the server with application code 1 and the same text.
    ASSERT_TRUE(ending.has_value());
    EXPECT_EQ(ending->kind, Ending::Kind::PeerApplication);
    EXPECT_EQ(ending->code, 1u);
    // Compared whole, while stderr only has to contain the text.
    EXPECT_EQ(ending->reason, c.says);
  }
}

}  // namespace
}  // namespace vorna::quic_peer
