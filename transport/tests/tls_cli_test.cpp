// The stream face against independent peers in their own processes on 127.0.0.1:
// `openssl s_server` / `s_client` and `gnutls-serv` / `gnutls-cli`. Each row checks the
// negotiated suite and group, the exporter against the peer's printout, data both ways, a
// KeyUpdate asked for by one side and answered by the other, and close_notify.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <optional>

#include "tls_support.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::transport::tls {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Runs the TLS stream against the openssl and gnutls command-line programs, started as child
// processes. A table row gives the peer's arguments, an edit of our Config and the expected
// values; a coroutine plays a fixed dialogue and returns an Outcome, which the test compares with
// the row and with the child's output. In each dialogue, text is exchanged before a key update is
// requested, and the exporter and key generations are read before shutdown. run_with_deadline ends
// a stalled child so that the dialogue can finish. Both sides get the label below, since their
// exporter values agree only for the same label, context and length.
constexpr const char* kLabel = "EXPORTER-vorna-cli";

// The fields after status are filled by finish() near the end of a dialogue, so they mean
// something only when status is a success.
struct Outcome {
  Result<void> status;
  SessionInfo info;
  std::string exporter;
  uint64_t read_gen = 0;
  uint64_t write_gen = 0;
};

// acc belongs to the caller and keeps everything read so far, including bytes that came after
// want. If want is already in it, the call returns without reading, so text that arrived early is
// not lost to the next call.
rt::Task<Result<void>> read_until(TlsStream& s, std::string want, std::string& acc) {
  std::vector<uint8_t> buf(4096);
  // The whole text is searched again after each read because want may arrive in pieces, such as
  // "after up" and then "date\n".
  while (acc.find(want) == std::string::npos) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return tl::unexpected<Error>(n.error());
    if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, "ended before \"" + want + "\"; had \"" + acc + "\"");
    acc.append(buf.begin(), buf.begin() + ptrdiff_t(*n));
  }
  co_return Result<void>{};
}

// Owns its text, so it can run as a separate task without a reference to the caller's string. The
// stream must still outlive it.
rt::Task<Result<std::string>> read_text_until(TlsStream& s, std::string want) {
  std::string acc;
  auto r = co_await read_until(s, want, acc);
  if (!r) co_return tl::unexpected<Error>(r.error());
  co_return acc;
}

// Waits (a few seconds at most) until the stream has followed a KeyUpdate of the peer.
rt::Task<void> until_read_generation(const TlsStream& s, uint64_t gen) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 500 rounds of 10 ms make about 5 seconds. Running out of rounds is not reported here; the
  // test's check of read_gen shows it.
  for (int i = 0; i < 500 && s.read_key_generation() < gen; ++i) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// The temporary bytes live until the awaited write is done, as they belong to the same full
// expression.
rt::Task<Result<void>> say(TlsStream& s, std::string text) { co_return co_await rt::write_all(s, bytes_of(text)); }

// Needs a completed handshake, because the exporter result is used directly. It is called before
// shutdown, once the dialogue has gone through its key update.
void finish(Outcome& o, TlsStream& s) {
  o.info = s.info();
  o.exporter = to_hex(*s.export_keying_material(kLabel, {}, 32));
  o.read_gen = s.read_key_generation();
  o.write_gen = s.write_key_generation();
}

// Evaluates the expression once and, on failure, leaves the coroutine with the error in a local
// Outcome that must be named out. It uses just the truth value and error() of the result, so it
// fits a Result of any type.
#define STEP(expr)                              \
  if (auto&& r_ = (expr); !r_) {                \
    out.status = tl::unexpected<Error>(r_.error()); \
    co_return out;                              \
  }

// Our client against an openssl s_server, which prints what it receives and sends its stdin.
rt::Task<Outcome> client_vs_s_server(uint16_t port, Config cfg, Child* srv) {
  Outcome out;
  auto io = co_await tcp_connect(port);
  STEP(io);
  auto hs = co_await TlsStream::handshake(std::move(*io), std::move(cfg));
  STEP(hs);
  // The stream is owned by hs, so the reference is valid while hs lives, that is, to the end of
  // the coroutine.
  TlsStream& s = **hs;
  std::string got;
  // Our side speaks first, so the connection is known to work before anything goes to the child's
  // stdin.
  STEP(co_await say(s, "hello from vorna\n"));
  srv->send("from openssl\n");
  STEP(co_await read_until(s, "from openssl\n", got));
  // s_server's "K" command: a KeyUpdate that asks for ours in return. It prints nothing we
  // could wait for, so a reading task shows when the update has arrived.
  auto reader = rt::spawn(co_await asio::this_coro::executor, read_text_until(s, "after update\n"));
  srv->send("K\n");
  // The stream follows an update while it is being read, which the spawned task does. Waiting here
  // keeps "K" and the next text apart on the child's stdin and makes that text arrive under the
  // new keys.
  co_await until_read_generation(s, 1);
  srv->send("after update\n");
  auto joined = co_await reader.join();
  // Two results are checked: the first for the task itself, the second for what the task read.
  STEP(joined);
  STEP(*joined);
  // Our answering KeyUpdate goes out before this text, so the peer can print it only if it has
  // followed our new keys. It also explains the write generation of 1 that the test expects.
  STEP(co_await say(s, "answer\n"));
  finish(out, s);
  STEP(co_await s.shutdown());
  co_return out;
}

// Our server against an openssl s_client.
rt::Task<Outcome> server_vs_s_client(asio::ip::tcp::acceptor& acc, Config cfg, Child* cli) {
  Outcome out;
  auto io = co_await tcp_accept(acc);
  STEP(io);
  auto hs = co_await TlsStream::handshake(std::move(*io), std::move(cfg));
  STEP(hs);
  TlsStream& s = **hs;
  std::string got;
  cli->send("hello from openssl\n");
  STEP(co_await read_until(s, "hello from openssl\n", got));
  STEP(co_await say(s, "from vorna\n"));
  // This blocks the thread instead of suspending the coroutine. A timeout is not looked at here;
  // the steps and checks that follow would show it. Waiting keeps the "K" command from reaching
  // s_client before our text is printed.
  cli->wait_out("from vorna", 5s);
  cli->send("K\n");
  // s_client prints this word when it takes the command, so the next line is sent after its
  // update.
  cli->wait_out("KEYUPDATE", 5s);
  cli->send("after update\n");
  // got still holds the greeting; the search finds the new text behind it. By then our stream has
  // read the update that came first.
  STEP(co_await read_until(s, "after update\n", got));
  STEP(co_await say(s, "answer\n"));
  // s_client has to print the answer before we close, since our close_notify ends its session.
  cli->wait_out("answer", 5s);
  finish(out, s);
  STEP(co_await s.shutdown());
  co_return out;
}

// Our client against gnutls-serv --echo: we ask for the KeyUpdate, gnutls answers it.
rt::Task<Outcome> client_vs_gnutls_echo(uint16_t port, Config cfg) {
  Outcome out;
  auto io = co_await tcp_connect(port);
  STEP(io);
  auto hs = co_await TlsStream::handshake(std::move(*io), std::move(cfg));
  STEP(hs);
  TlsStream& s = **hs;
  std::string got;
  STEP(co_await say(s, "ping\n"));
  // The echo is awaited first, so that a failure before the key update can be told from one after
  // it.
  STEP(co_await read_until(s, "ping\n", got));
  // The true asks the peer to update its keys as well. Our write generation rises with this call,
  // the read generation when the answer arrives.
  STEP(co_await s.update_keys(true));
  STEP(co_await say(s, "after update\n"));
  // TLS 1.3 has the peer send its own KeyUpdate before its next data, so once this echo is read,
  // our read generation is 1.
  STEP(co_await read_until(s, "after update\n", got));
  finish(out, s);
  STEP(co_await s.shutdown());
  co_return out;
}

// Our server against gnutls-cli.
rt::Task<Outcome> server_vs_gnutls_cli(asio::ip::tcp::acceptor& acc, Config cfg, Child* cli) {
  Outcome out;
  auto io = co_await tcp_accept(acc);
  STEP(io);
  auto hs = co_await TlsStream::handshake(std::move(*io), std::move(cfg));
  STEP(hs);
  TlsStream& s = **hs;
  std::string got;
  cli->send("hello from gnutls\n");
  STEP(co_await read_until(s, "hello from gnutls\n", got));
  // The request travels ahead of the next text, so a client that has printed the text has also
  // seen the request.
  STEP(co_await s.update_keys(true));
  STEP(co_await say(s, "from vorna\n"));
  // Because of this wait, the client's next line follows its answering update; sent earlier, it
  // could still come under the old keys and leave the read generation at 0.
  cli->wait_out("from vorna", 5s);
  cli->send("after update\n");
  STEP(co_await read_until(s, "after update\n", got));
  finish(out, s);
  STEP(co_await s.shutdown());
  co_return out;
}

// Runs t; if it has not ended in time, ends the child so that its sockets close and t ends.
template <class T>
T run_with_deadline(rt::Runtime& runtime, rt::Task<T> t, Child& child) {
  // The runtime has two threads. The strand keeps the dialogue and the reader task it may spawn,
  // which runs on the same executor, from using the stream at the same time.
  auto fut = asio::co_spawn(asio::make_strand(runtime.executor()), std::move(t), asio::use_future);
  if (fut.wait_for(30s) == std::future_status::timeout) child.terminate();
  // Waits for the end of t in either case, so references held by the coroutine stay valid until
  // then.
  return fut.get();
}

// Takes 64 characters, the hex form of the 32 bytes requested from both sides. Without the marker
// the result is empty and cannot match an exporter value.
std::string gnutls_key_material(const std::string& out) {
  const std::string key = "- Key material: ";
  const auto at = out.find(key);
  if (at == std::string::npos) return {};
  return out.substr(at + key.size(), 64);
}

// The certificates are made by the member initializers before the constructor's body writes them
// out. The children read them by path, so this object must outlive each child that uses it.
struct Files {
  TempDir dir;
  std::string cert, key, client_cert, client_key;
  TestCert server_id = make_cert(KeyKind::P256, "vorna-server");
  TestCert client_id = make_cert(KeyKind::P384, "vorna-client");
  Files() {
    cert = dir.write("server.pem", server_id.cert_pem);
    key = dir.write("server.key", server_id.key_pem);
    client_cert = dir.write("client.pem", client_id.cert_pem);
    client_key = dir.write("client.key", client_id.key_pem);
  }
};

using Edit = std::function<void(Config&, const Files&)>;

// The constructor lets a table row stop after the group; retry is then false and no ALPN or extra
// output is expected.
struct Row {
  Row(const char* n, std::vector<std::string> args, Edit e, uint16_t suite_id, uint16_t grp, bool retry = false,
      std::string alpn = "", std::string output = "")
      : name(n), peer_args(std::move(args)), edit(std::move(e)), want_suite(suite_id), want_group(grp), want_retry(retry),
        want_alpn(std::move(alpn)), peer_output(std::move(output)) {}
  const char* name;
  std::vector<std::string> peer_args;
  // May be empty, which leaves the default config as it is; the tests check for that before
  // calling.
  Edit edit;
  uint16_t want_suite;
  uint16_t want_group;
  // True when the key share in the first hello is not for the group the server accepts, so that a
  // second hello is needed.
  bool want_retry;
  std::string want_alpn;
  std::string peer_output;  // the peer's printout must contain this
};

// With all three suites allowed, the negotiated one depends on preference and not on what is
// available; the rows using this list expect 0x1302.
const std::vector<std::string> kAllSuites = {"-ciphersuites",
                                             "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The list is captured by copy, since the edit runs long after this function has returned.
auto groups_only(std::vector<uint16_t> g) {
  return [g](Config& c, const Files&) { c.groups = g; };
}

TEST(TlsCli, OurClientAgainstOpensslServer) {
  rt::Runtime runtime(2, 2);
  Files f;
  // In the retry row our default first key share is not for P-384, the one group the server
  // allows, so a second hello follows. The P-256 and chacha20 rows restrict our groups as well, so
  // the first share already fits. In the server preference row we list 0x1301 before 0x1303 and
  // the server lists them the other way round; the expected 0x1303 shows that its order decided.
  const std::vector<Row> rows = {
      {"aes128 x25519", {"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}, nullptr, 0x1301, group::kX25519},
      {"aes256 P-256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-256"}, groups_only({group::kSecp256r1}),
       0x1302, group::kSecp256r1},
      {"chacha20 P-384", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-384"},
       groups_only({group::kSecp384r1}), 0x1303, group::kSecp384r1},
      {"retry: the server wants P-384", concat(kAllSuites, {"-groups", "P-384"}), nullptr, 0x1302, group::kSecp384r1, true},
      {"alpn", concat(kAllSuites, {"-alpn", "vorna/1"}), [](Config& c, const Files&) { c.alpn = {"h2", "vorna/1"}; },
       0x1302, group::kX25519, false, "vorna/1"},
      {"mandatory client certificate", concat(kAllSuites, {"-Verify", "1"}),
       [](Config& c, const Files& f) { c.signer = *classical_signer(f.client_id.key.get(), f.client_id.der); }, 0x1302,
       group::kX25519, false, "", "vorna-client"},
      {"server preference", {"-serverpref", "-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"},
       [](Config& c, const Files&) { c.cipher_suites = {0x1301, 0x1303}; }, 0x1303, group::kX25519},
      {"tickets are dropped", concat(kAllSuites, {"-num_tickets", "2"}), nullptr, 0x1302, group::kX25519},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The server takes one connection and then ends.
    std::vector<std::string> args = {"-cert", f.cert, "-key", f.key, "-tls1_3", "-naccept", "1",
                                     "-keymatexport", kLabel, "-keymatexportlen", "32"};
    // Tickets are turned off unless the row sets its own number, so the option is not passed
    // twice.
    if (std::find(row.peer_args.begin(), row.peer_args.end(), "-num_tickets") == row.peer_args.end())
      args = concat(args, {"-num_tickets", "0"});
    std::optional<Child> server;
    const uint16_t port = start_s_server(server, concat(args, row.peer_args), f.dir.file("s_server.out"));
    Child& srv = *server;
    ASSERT_NE(port, 0) << srv.out();
    Config cfg = client_config(f.server_id.der);
    // The edit comes after the defaults, so a row changes just what it names.
    if (row.edit) row.edit(cfg, f);
    Outcome o = run_with_deadline(runtime, client_vs_s_server(port, cfg, &srv), srv);
    ASSERT_TRUE(o.status) << o.status.error().text << "\n" << srv.out();
    EXPECT_EQ(o.info.cipher_suite, row.want_suite);
    EXPECT_EQ(o.info.group, row.want_group);
    EXPECT_EQ(o.info.hello_retry, row.want_retry);
    EXPECT_EQ(o.info.alpn, row.want_alpn);
    EXPECT_EQ(o.info.peer_certificate, f.server_id.der);
    // Waiting for the end of the session first means that the key material and the answer are
    // already in the output copied below.
    EXPECT_TRUE(srv.wait_out("DONE")) << "s_server saw our close_notify\n" << srv.out();
    const std::string out = srv.out();
    EXPECT_EQ(keying_material(out), o.exporter);
    EXPECT_NE(out.find("hello from vorna"), std::string::npos);
    EXPECT_NE(out.find("answer"), std::string::npos) << "read after our answering KeyUpdate";
    // One update each way: the server's own, started by "K", and the answer it asked for.
    EXPECT_EQ(o.read_gen, 1u);
    EXPECT_EQ(o.write_gen, 1u);
    if (!row.peer_output.empty()) {
      EXPECT_NE(out.find(row.peer_output), std::string::npos) << out;
    }
  }
  runtime.shutdown();
}

TEST(TlsCli, OurServerAgainstOpensslClient) {
  rt::Runtime runtime(2, 2);
  Files f;
  // For the retry row the client lists X25519 first and sends its share for it, while we accept
  // P-384 alone. In the server preference row our list starts with 0x1303, so that suite must win
  // whatever order the client offers.
  const std::vector<Row> rows = {
      {"aes128 x25519", {"-ciphersuites", "TLS_AES_128_GCM_SHA256", "-groups", "X25519"}, nullptr, 0x1301, group::kX25519},
      {"aes256 P-256", {"-ciphersuites", "TLS_AES_256_GCM_SHA384", "-groups", "P-256"}, nullptr, 0x1302, group::kSecp256r1},
      {"chacha20 P-384", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256", "-groups", "P-384"}, nullptr, 0x1303,
       group::kSecp384r1},
      {"retry: we want P-384", {"-groups", "X25519:P-384"}, groups_only({group::kSecp384r1}), 0x1302, group::kSecp384r1, true},
      {"alpn", {"-alpn", "x,vorna/1"}, [](Config& c, const Files&) { c.alpn = {"vorna/1"}; }, 0x1302, group::kX25519, false,
       "vorna/1", "ALPN protocol: vorna/1"},
      {"mandatory client certificate", {"-cert", "CLIENT_CERT", "-key", "CLIENT_KEY"},
       [](Config& c, const Files& f) {
         c.require_client_certificate = true;
         c.verify_certificate = PinCheck{f.client_id.der}.hook();
       },
       0x1302, group::kX25519},
      {"server preference", {}, [](Config& c, const Files&) {
         c.cipher_suites = {0x1303, 0x1302, 0x1301};
         c.server_preference = true;
       },
       0x1303, group::kX25519},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Listening starts before the client does, so its connect cannot be refused; it waits in the
    // backlog until the dialogue accepts it.
    asio::ip::tcp::acceptor acc(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    const uint16_t port = acc.local_endpoint().port();
    std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3",
                                     "-keymatexport", kLabel, "-keymatexportlen", "32"};
    // The two placeholders in the table are replaced with the paths of this run's certificate
    // files; other arguments pass unchanged.
    for (auto a : row.peer_args) args.push_back(a == "CLIENT_CERT" ? f.client_cert : a == "CLIENT_KEY" ? f.client_key : a);
    Child cli(args, tool_io(f.dir.file("s_client.out")));
    Config cfg = server_config(f.server_id);
    if (row.edit) row.edit(cfg, f);
    Outcome o = run_with_deadline(runtime, server_vs_s_client(acc, cfg, &cli), cli);
    ASSERT_TRUE(o.status) << o.status.error().text << "\n" << cli.out();
    EXPECT_EQ(o.info.cipher_suite, row.want_suite);
    EXPECT_EQ(o.info.group, row.want_group);
    EXPECT_EQ(o.info.hello_retry, row.want_retry);
    EXPECT_EQ(o.info.alpn, row.want_alpn);
    // The name is a C string, so one side is made a std::string to compare the text and not the
    // pointers. The other rows do not ask for a client certificate.
    if (row.name == std::string("mandatory client certificate")) {
      EXPECT_EQ(o.info.peer_certificate, f.client_id.der);
    }
    EXPECT_TRUE(cli.wait_out("closed")) << "s_client saw our close_notify\n" << cli.out();
    const std::string out = cli.out();
    EXPECT_EQ(keying_material(out), o.exporter);
    EXPECT_NE(out.find("answer"), std::string::npos);
    EXPECT_EQ(out.find("New Session Ticket"), std::string::npos) << "we issue no tickets";
    EXPECT_EQ(o.read_gen, 1u);
    EXPECT_EQ(o.write_gen, 1u);
    if (!row.peer_output.empty()) {
      EXPECT_NE(out.find(row.peer_output), std::string::npos) << out;
    }
  }
  runtime.shutdown();
}

// The refusal happens during the handshake, so the dialogue stops at its second step and sends
// nothing to the client. The error on our side and the alert printed by the client are both
// checked.
TEST(TlsCli, OpensslClientWithoutCertificateIsRefused) {
  rt::Runtime runtime(2, 2);
  Files f;
  asio::ip::tcp::acceptor acc(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  Child cli({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(acc.local_endpoint().port()), "-tls1_3"},
            tool_io(f.dir.file("s_client.out")));
  Config cfg = server_config(f.server_id);
  cfg.require_client_certificate = true;
  // No certificate is pinned, because the handshake must fail on the missing certificate before
  // there is one to compare.
  cfg.verify_certificate = PinCheck{}.hook();
  Outcome o = run_with_deadline(runtime, server_vs_s_client(acc, cfg, &cli), cli);
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().text, "peer sent no certificate");
  // In TLS 1.3 the client finishes its part of the handshake before the server judges its
  // certificate, so the alert reaches it afterwards and has to be waited for.
  EXPECT_TRUE(cli.wait_out("alert certificate required")) << cli.out();
  runtime.shutdown();
}


// The first port handed to each server is taken meanwhile, as a parallel test may take it: the
// server reports the bind (openssl ends; gnutls-serv goes on with IPv6 only) and starts again
// on another port.
TEST(TlsCli, AServerWhosePortIsTakenStartsOnAnother) {
  Files f;
  struct Tool {
    const char* name;
    std::function<std::vector<std::string>(uint16_t)> args;
    // The text that shows the server is ready. For gnutls-serv it names the IPv4 socket and the
    // port, since a server left with IPv6 alone must not count as ready.
    std::function<std::string(uint16_t)> ready;
  };
  const Tool tools[] = {
      {"openssl s_server",
       [&](uint16_t p) {
         return std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p), "-cert", f.cert, "-key", f.key};
       },
       [](uint16_t) { return std::string("ACCEPT"); }},
      {"gnutls-serv",
       [&](uint16_t p) {
         return std::vector<std::string>{"gnutls-serv", "-p", std::to_string(p), "--x509certfile", f.cert, "--x509keyfile", f.key};
       },
       [](uint16_t p) { return "IPv4 0.0.0.0 port " + std::to_string(p) + "...done"; }},
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    asio::io_context io;
    std::optional<asio::ip::tcp::acceptor> holder;
    std::vector<uint16_t> tried;
    std::optional<Child> srv;
    const uint16_t port = testsupport::listen_on_free_port(
        [&](uint16_t p) -> Child& {
          // Takes the port on the first attempt only, just before the server starts, so that the
          // server's own bind is the one to fail.
          if (tried.empty()) holder.emplace(io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), p});
          tried.push_back(p);
          // emplace destroys the child of the previous attempt before it starts the new one.
          return srv.emplace(tool.args(p), tool_io(f.dir.file("server.out")));
        },
        tool.ready);
    ASSERT_NE(port, 0) << srv->out();
    // The first port was held, so success needs at least two attempts, and the port returned must
    // be the last one tried.
    ASSERT_GE(tried.size(), 2u);
    EXPECT_EQ(port, tried.back());
    EXPECT_NE(port, tried.front());
    asio::ip::tcp::socket probe(io);
    boost::system::error_code ec;
    // A real IPv4 connection shows that the server listens there, beyond having printed so.
    probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

// Removes all protocol versions and adds TLS 1.3 back; each row appends its ciphers and groups.
const std::string kGnutlsBase = "NORMAL:-VERS-ALL:+VERS-TLS1.3";

TEST(TlsCli, OurClientAgainstGnutlsServer) {
  rt::Runtime runtime(2, 2);
  Files f;
  // As with openssl, the P-256 and chacha20 rows restrict our groups so that the first key share
  // fits, and the retry row leaves our defaults so that it does not.
  const std::vector<Row> rows = {
      {"aes128 x25519", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519"}, {}), nullptr, 0x1301, group::kX25519},
      {"aes256 P-256", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-SECP256R1"}, {}), groups_only({group::kSecp256r1}),
       0x1302, group::kSecp256r1},
      {"chacha20 P-384", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-SECP384R1"}, {}),
       groups_only({group::kSecp384r1}), 0x1303, group::kSecp384r1},
      {"retry: gnutls wants P-384", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-SECP384R1"}, {}), nullptr, 0x1301,
       group::kSecp384r1, true},
      {"mandatory client certificate", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM"}, {"--require-client-cert"}),
       [](Config& c, const Files& f) { c.signer = *classical_signer(f.client_id.key.get(), f.client_id.der); }, 0x1301,
       group::kX25519},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Child> server;
    const uint16_t port = testsupport::listen_on_free_port(
        [&](uint16_t p) -> Child& {
          std::vector<std::string> args = {"gnutls-serv", "-p", std::to_string(p), "--x509certfile", f.cert, "--x509keyfile",
                                           f.key, "--echo", "--keymatexport", kLabel, "--keymatexportsize", "32"};
          // Each attempt starts a new child in the same optional, so server holds the one that
          // became ready.
          return server.emplace(concat(args, row.peer_args), tool_io(f.dir.file("gnutls-serv.out")));
        },
        // "...done" follows once the IPv4 socket listens; "listening" comes before the bind.
        [](uint16_t p) { return "IPv4 0.0.0.0 port " + std::to_string(p) + "...done"; });
    Child& srv = *server;
    ASSERT_NE(port, 0) << srv.out();
    Config cfg = client_config(f.server_id.der);
    if (row.edit) row.edit(cfg, f);
    // The echo dialogue needs nothing typed into the server, but the child is still passed on so
    // that the deadline can end it.
    Outcome o = run_with_deadline(runtime, client_vs_gnutls_echo(port, cfg), srv);
    ASSERT_TRUE(o.status) << o.status.error().text << "\n" << srv.out();
    EXPECT_EQ(o.info.cipher_suite, row.want_suite);
    EXPECT_EQ(o.info.group, row.want_group);
    EXPECT_EQ(o.info.hello_retry, row.want_retry);
    EXPECT_EQ(o.write_gen, 1u);
    EXPECT_EQ(o.read_gen, 1u) << "gnutls answered our KeyUpdate request";
    // The child prints this in its own time, so it is awaited before the output is searched for
    // the value.
    EXPECT_TRUE(srv.wait_out("- Key material: "));
    EXPECT_EQ(gnutls_key_material(srv.out()), o.exporter);
  }
  runtime.shutdown();
}

TEST(TlsCli, OurServerAgainstGnutlsClient) {
  rt::Runtime runtime(2, 2);
  Files f;
  // The retry row leaves the client's groups at their defaults while we accept P-384 alone, so its
  // first key share does not fit. The last row combines ALPN with a pinned client certificate in
  // one handshake.
  const std::vector<Row> rows = {
      {"aes128 x25519", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519"}, {}), nullptr, 0x1301, group::kX25519},
      {"chacha20 P-256", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-SECP256R1"}, {}), nullptr, 0x1303,
       group::kSecp256r1},
      {"aes256 P-384", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-SECP384R1"}, {}), nullptr, 0x1302,
       group::kSecp384r1},
      {"retry: we want P-384", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM"}, {}), groups_only({group::kSecp384r1}), 0x1301,
       group::kSecp384r1, true},
      {"alpn and client certificate", concat({"--priority", kGnutlsBase + ":-CIPHER-ALL:+AES-128-GCM"}, {"--alpn", "vorna/1", "--x509certfile", "CLIENT_CERT", "--x509keyfile", "CLIENT_KEY"}),
       [](Config& c, const Files& f) {
         c.alpn = {"vorna/1"};
         c.require_client_certificate = true;
         c.verify_certificate = PinCheck{f.client_id.der}.hook();
       },
       0x1301, group::kX25519, false, "vorna/1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::ip::tcp::acceptor acc(runtime.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    // The client is told to go on without verifying our certificate, which the test has made
    // itself.
    std::vector<std::string> args = {"gnutls-cli", "-p", std::to_string(acc.local_endpoint().port()), "127.0.0.1",
                                     "--insecure", "--keymatexport", kLabel, "--keymatexportsize", "32"};
    for (auto a : row.peer_args) args.push_back(a == "CLIENT_CERT" ? f.client_cert : a == "CLIENT_KEY" ? f.client_key : a);
    Child cli(args, tool_io(f.dir.file("gnutls-cli.out")));
    Config cfg = server_config(f.server_id);
    if (row.edit) row.edit(cfg, f);
    Outcome o = run_with_deadline(runtime, server_vs_gnutls_cli(acc, cfg, &cli), cli);
    ASSERT_TRUE(o.status) << o.status.error().text << "\n" << cli.out();
    EXPECT_EQ(o.info.cipher_suite, row.want_suite);
    EXPECT_EQ(o.info.group, row.want_group);
    EXPECT_EQ(o.info.hello_retry, row.want_retry);
    EXPECT_EQ(o.info.alpn, row.want_alpn);
    EXPECT_EQ(o.read_gen, 1u) << "gnutls answered our KeyUpdate request";
    // Printed when the client has seen our side close; the key material was printed earlier, so
    // the output can then be searched.
    EXPECT_TRUE(cli.wait_out("Peer has closed")) << cli.out();
    EXPECT_EQ(gnutls_key_material(cli.out()), o.exporter);
  }
  // Reached after the last row, when no dialogue is left running on the runtime.
  runtime.shutdown();
}

}  // namespace
}  // namespace vorna::transport::tls
