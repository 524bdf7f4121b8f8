/*
 * Measures throughput between a dialler and a listener: they agree on a plan over a control
 * stream, move bytes through several lanes at once and compare what each side counted. run() picks
 * the mode and blocks on its coroutine under the time limit; the HTTPS and QUIC modes differ in
 * setup, then both enter serve_session() or dial_session(). The control stream is the first
 * bidirectional stream, so it must be opened and accepted before the lanes. It carries Hello both
 * ways, one Ack per lane from the listener and Done both ways, while a listener's failure travels
 * as ProtoError.
 */
#include "vorna/lanes_tool/session.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "vorna/base/bytes.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/peertext.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/lanes_tool/certfile.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/transport/lanes/lanes.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::lanes_tool {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::BiStream;
using wire::ControlFrame;
using wire::FrameType;
using transport::SharedPeerConn;

namespace {

// The flush lets a process reading through a pipe see a line such as "listening <port>" while the
// run goes on. It also matters to quic_dial_main(), which can leave through _Exit without relying
// on stdio buffers being written.
void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& text) {
  std::fprintf(stderr, "vorna-lanes: %s\n", text.c_str());
  std::fflush(stderr);
}

// Tasks whose results are wanted together: wait() gives them in spawn order, or the first
// failure to arrive, after which the tasks still running are aborted with the set.
template <class T>
class TaskSet {
 public:
  // n is the number of tasks about to be spawned. With one channel slot for each, a finished task
  // can post its result without waiting for wait() to start; max keeps the capacity at 1 when n is
  // 0.
  explicit TaskSet(size_t n) {
    auto [tx, rx] = rt::channel<std::pair<size_t, Result<T>>>(std::max<size_t>(n, 1));
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // A task's index is the number of handles held before it is added, so the first is 0. wait()
  // uses that index to put results back in order.
  void spawn(const asio::any_io_executor& ex, rt::Task<Result<T>> t) {
    handles_.push_back(rt::spawn(ex, post(tx_, handles_.size(), std::move(t))));
  }

  rt::Task<Result<std::vector<T>>> wait() {
    // Results arrive in order of completion, so each goes into the slot of its index: if tasks
    // finish as 2, 0, 1, slot 2 fills first and the output is still 0, 1, 2. The optional spares T
    // a default constructor, which a stream type may not have.
    std::vector<std::optional<T>> got(handles_.size());
    for (size_t left = handles_.size(); left > 0; --left) {
      auto item = co_await rx_.recv();
      if (!item) co_return fail("a task ended without its result");
      if (!item->second) {
        // Dropping the handles here stops the other tasks before the error travels on, rather than
        // when the set goes out of scope.
        handles_.clear();
        co_return tl::unexpected<Error>(std::move(item->second).error());
      }
      got[item->first] = std::move(*item->second);
    }
    std::vector<T> out;
    // The loop above ended without a failure after one result per handle, and the indexes are
    // distinct, so no slot is empty here.
    for (auto& g : got) out.push_back(std::move(*g));
    co_return out;
  }

 private:
  // Static, with its own copy of the sender, so the coroutine frame holds no pointer to the set. A
  // failed result is posted like a good one; it is wait() that tells them apart.
  static rt::Task<void> post(rt::Sender<std::pair<size_t, Result<T>>> tx, size_t i, rt::Task<Result<T>> t) {
    Result<T> r = co_await std::move(t);
    co_await tx.send({i, std::move(r)});
  }

  rt::Sender<std::pair<size_t, Result<T>>> tx_;
  rt::Receiver<std::pair<size_t, Result<T>>> rx_;
  std::vector<rt::JoinHandle<void>> handles_;
};

// The next control frame, which must be of type want; a ProtoError becomes the peer's error.
rt::Task<Result<ControlFrame>> expect_frame(rt::AsyncRead& r, FrameType want, std::string_view peer) {
  auto f = co_await wire::read_frame(r);
  // Local read failures start with "control stream: ", while the peer's own words start with the
  // peer's name. dial_steps() relies on that difference in prefix.
  if (!f) co_return fail(f.error().kind, "control stream: " + f.error().text);
  // Tested before the type comparison, otherwise the peer's explanation would be lost behind a
  // message about an unexpected frame type. The payload comes from the other side, so it is
  // sanitised and limited to 256 before it can reach a terminal.
  if (f->type == FrameType::ProtoError)
    co_return fail(std::string(peer) + ": " +
                   core::sanitize_peer_text(std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size()), 256));
  if (f->type != want)
    co_return fail(ErrorKind::InvalidData, "control stream: frame type " + std::to_string(int(f->type)) + " where " +
                                               std::to_string(int(want)) + " was due");
  co_return std::move(*f);
}

rt::Task<Result<void>> send_frame(transport::PeerSend& w, FrameType type, std::span<const uint8_t> payload) {
  auto r = co_await wire::write_frame(w, type, payload);
  if (!r) co_return fail(r.error().kind, "control stream: " + r.error().text);
  co_return r;
}

// The end of a stream whose last frame has been read.
rt::Task<Result<void>> expect_end(rt::AsyncRead& r, std::string_view what) {
  // One byte of room is enough: a read of 0 means the peer ended the stream, and a read of 1 means
  // it sent something after its last frame.
  uint8_t b = 0;
  auto n = co_await r.read_some(std::span<uint8_t>(&b, 1));
  if (!n) co_return fail(n.error().kind, std::string(what) + ": " + n.error().text);
  if (*n != 0) co_return fail(ErrorKind::InvalidData, std::string(what) + ": bytes after the last frame");
  co_return Result<void>{};
}

// What one lane carried: the direction this side sent and the one it received.
struct LaneOutcome {
  LaneReport sent;
  LaneReport received;
};

// Takes the sending half by value so that the spawned task owns it for as long as send_lane()
// works on the reference. The plan is copied into the frame for the same reason.
rt::Task<Result<LaneReport>> send_owned(std::unique_ptr<transport::PeerSend> send, TestPlan plan, uint32_t lane,
                                        Direction d) {
  co_return co_await send_lane(*send, plan, lane, d);
}

// Sends direction out of a lane in a task of its own while receiving the other direction here.
// in_header: the other direction's LaneFiles frame when the caller has read it already.
rt::Task<Result<LaneOutcome>> exchange(BiStream s, TestPlan plan, uint32_t lane, Direction out,
                                       std::optional<LaneHeader> in_header) {
  const Direction in = out == Direction::Up ? Direction::Down : Direction::Up;
  // Both directions have to run at once. If each end sent everything before reading, both could
  // fill the flow-control window and wait for each other for good. Only s.send moves into the
  // task; s.recv stays here.
  auto sender = rt::spawn(co_await asio::this_coro::executor, send_owned(std::move(s.send), plan, lane, out));
  // The dialler comes here without a header and must read the listener's. The listener had to read
  // the dialler's already, to learn which lane this is, and passes it in because it cannot be read
  // twice.
  if (!in_header) {
    VORNA_CO_TRY_ASSIGN(in_header, co_await read_lane_header(*s.recv));
    if (in_header->lane != lane)
      co_return fail(ErrorKind::InvalidData, "lane " + std::to_string(lane) + ": the listener answered as lane " +
                                                 std::to_string(in_header->lane));
  }
  VORNA_CO_TRY_ASSIGN(LaneReport received, co_await receive_lane(*s.recv, plan, *in_header, in));
  // The receiving side is finished first and the sender joined after it, so a lane counts as done
  // only when both directions are.
  auto sent = co_await sender.join();
  // Two layers of result: the outer one says whether the task itself could be joined, the inner
  // one whether the sending worked. Only the inner failure needs the lane number added.
  if (!sent) co_return tl::unexpected<Error>(std::move(sent).error());
  if (!*sent) co_return fail(sent->error().kind, "lane " + std::to_string(lane) + ": " + sent->error().text);
  co_return LaneOutcome{std::move(**sent), std::move(received)};
}

// Listener: one accepted lane, identified by the dialler's LaneFiles frame.
rt::Task<Result<LaneOutcome>> serve_lane(BiStream s, TestPlan plan) {
  VORNA_CO_TRY_ASSIGN(LaneHeader h, co_await read_lane_header(*s.recv));
  // The number comes from the peer and must lie in 0 to lanes - 1. With 4 lanes, 3 is accepted and
  // 4 is refused before any data is exchanged.
  if (h.lane >= plan.lanes) co_return fail(ErrorKind::InvalidData, "a lane named itself " + std::to_string(h.lane));
  co_return co_await exchange(std::move(s), plan, h.lane, Direction::Down, h);
}

// The connection is taken by value, so the coroutine frame shares ownership of it while the task
// waits in a TaskSet.
rt::Task<Result<BiStream>> open_lane(SharedPeerConn conn) {
  auto s = co_await conn->open_bi();
  if (!s) co_return fail(s.error().kind, "opening a data lane: " + s.error().text);
  co_return std::move(*s);
}

rt::Task<Result<BiStream>> accept_lane(SharedPeerConn conn) {
  auto s = co_await conn->accept_bi();
  if (!s) co_return fail(s.error().kind, "accepting a data lane: " + s.error().text);
  co_return std::move(*s);
}

// The control stream is borrowed, not owned: serve_session() still needs it after a failure here,
// to send the error text to the dialler.
rt::Task<Result<ServeReport>> serve_steps(SharedPeerConn conn, BiStream& ctrl) {
  VORNA_CO_TRY_ASSIGN(ControlFrame hello, co_await expect_frame(*ctrl.recv, FrameType::Hello, "dialler"));
  VORNA_CO_TRY_ASSIGN(TestPlan plan, decode_plan(hello.payload));
  // The plan is encoded again from its decoded form instead of echoing the payload, so the
  // dialler's comparison also covers how this side understood it.
  VORNA_CO_CHECK(co_await send_frame(*ctrl.send, FrameType::Hello, encode_plan(plan)));

  const auto ex = co_await asio::this_coro::executor;
  TaskSet<LaneOutcome> lanes(plan.lanes);
  // Lanes may be accepted in another order than the dialler numbered them, so i only counts them;
  // each lane names itself in its header. A lane starts working as soon as it is accepted, without
  // waiting for the rest.
  for (uint32_t i = 0; i < plan.lanes; ++i) {
    VORNA_CO_TRY_ASSIGN(BiStream s, co_await accept_lane(conn));
    lanes.spawn(ex, serve_lane(std::move(s), plan));
  }
  VORNA_CO_TRY_ASSIGN(std::vector<LaneOutcome> outcomes, co_await lanes.wait());
  // Sorting by lane number turns the duplicate test into a comparison with the index. With 3 lanes
  // that called themselves 0, 0 and 2, index 1 holds lane 0 and the session fails; 2, 0, 1 sorts
  // to 0, 1, 2 and passes.
  std::sort(outcomes.begin(), outcomes.end(),
            [](const LaneOutcome& a, const LaneOutcome& b) { return a.received.lane < b.received.lane; });
  ServeReport report{plan.lanes, 0, 0};
  for (uint32_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].received.lane != i)
      co_return fail(ErrorKind::InvalidData, "lane " + std::to_string(outcomes[i].received.lane) + " arrived twice");
    report.bytes_in += outcomes[i].received.bytes;
    report.bytes_out += outcomes[i].sent.bytes;
    // The Ack carries what was received, not what was sent, because the dialler checks it against
    // its own record of sending that lane.
    VORNA_CO_CHECK(co_await send_frame(*ctrl.send, FrameType::Ack, encode_lane_report(outcomes[i].received)));
  }
  VORNA_CO_CHECK(co_await send_frame(*ctrl.send, FrameType::Done, encode_totals({report.bytes_in, report.bytes_out})));
  VORNA_CO_TRY_ASSIGN(ControlFrame done, co_await expect_frame(*ctrl.recv, FrameType::Done, "dialler"));
  VORNA_CO_TRY_ASSIGN(Totals theirs, decode_totals(done.payload));
  // Each side counts from its own point of view, so the totals are compared crosswise: the
  // dialler's bytes in must equal the bytes sent from here, and the reverse.
  if (theirs.bytes_in != report.bytes_out || theirs.bytes_out != report.bytes_in)
    co_return fail(ErrorKind::InvalidData, "the dialler counted " + std::to_string(theirs.bytes_in) + " bytes in and " +
                                               std::to_string(theirs.bytes_out) + " out");
  // The dialler finishes its half first and then waits for the end of this one. Waiting here
  // before finish() fits that order; if both ends waited first, neither would finish.
  VORNA_CO_CHECK(co_await expect_end(*ctrl.recv, "control stream"));
  if (auto f = co_await ctrl.send->finish(); !f) co_return fail(f.error().kind, "control stream: " + f.error().text);
  co_return report;
}

rt::Task<Result<DialReport>> dial_steps(SharedPeerConn conn, BiStream& ctrl, const TestPlan& plan) {
  VORNA_CO_CHECK(co_await send_frame(*ctrl.send, FrameType::Hello, encode_plan(plan)));
  VORNA_CO_TRY_ASSIGN(ControlFrame hello, co_await expect_frame(*ctrl.recv, FrameType::Hello, "listener"));
  VORNA_CO_TRY_ASSIGN(TestPlan echoed, decode_plan(hello.payload));
  // Both ends must work from the same plan, so a difference in any compared field stops the
  // session before a lane is opened.
  if (echoed != plan) co_return fail(ErrorKind::InvalidData, "the listener answered with another plan");

  const auto ex = co_await asio::this_coro::executor;
  TaskSet<BiStream> opening(plan.lanes);
  for (uint32_t i = 0; i < plan.lanes; ++i) opening.spawn(ex, open_lane(conn));
  // Lanes are opened concurrently but come back in spawn order, so streams[i] can be given lane
  // number i below. The clock starts only after this, which keeps the opening of lanes out of the
  // measured time.
  VORNA_CO_TRY_ASSIGN(std::vector<BiStream> streams, co_await opening.wait());

  const auto start = std::chrono::steady_clock::now();
  TaskSet<LaneOutcome> running(plan.lanes);
  for (uint32_t i = 0; i < plan.lanes; ++i)
    running.spawn(ex, exchange(std::move(streams[i]), plan, i, Direction::Up, {}));
  auto outcomes = co_await running.wait();
  if (!outcomes) {
    // The listener may have said why; its word explains more than a reset lane.
    auto why = co_await rt::select_timeout(2s, expect_frame(*ctrl.recv, FrameType::Ack, "listener"));
    // The prefix is the one expect_frame() puts before a ProtoError's text. Other failures of this
    // read, such as a closed control stream, say less than the lane's own error, which is then
    // returned. Changing the name passed above or the prefix here requires changing both.
    if (why && !*why && why->error().text.starts_with("listener: ")) co_return tl::unexpected<Error>(why->error());
    co_return tl::unexpected<Error>(std::move(outcomes).error());
  }

  std::vector<bool> reported(plan.lanes, false);
  uint64_t bytes_in = 0, bytes_out = 0;
  for (const LaneOutcome& o : *outcomes) bytes_in += o.received.bytes, bytes_out += o.sent.bytes;
  // Exactly one Ack per lane is taken, in any order of lanes. The range test has to come first, as
  // r.lane is the peer's number and indexes both reported and outcomes.
  for (uint32_t i = 0; i < plan.lanes; ++i) {
    VORNA_CO_TRY_ASSIGN(ControlFrame ack, co_await expect_frame(*ctrl.recv, FrameType::Ack, "listener"));
    VORNA_CO_TRY_ASSIGN(LaneReport r, decode_lane_report(ack.payload));
    if (r.lane >= plan.lanes || reported[r.lane])
      co_return fail(ErrorKind::InvalidData, "the listener reported lane " + std::to_string(r.lane) + " out of turn");
    reported[r.lane] = true;
    // outcomes is in spawn order, which is lane order here, so r.lane picks the matching lane. The
    // whole report is compared, although the message mentions only the byte count.
    if (r != (*outcomes)[r.lane].sent)
      co_return fail(ErrorKind::InvalidData, "lane " + std::to_string(r.lane) + ": the listener received " +
                                                 std::to_string(r.bytes) + " bytes, not the ones sent");
  }
  VORNA_CO_TRY_ASSIGN(ControlFrame done, co_await expect_frame(*ctrl.recv, FrameType::Done, "listener"));
  VORNA_CO_TRY_ASSIGN(Totals theirs, decode_totals(done.payload));
  if (theirs.bytes_in != bytes_out || theirs.bytes_out != bytes_in)
    co_return fail(ErrorKind::InvalidData, "the listener counted " + std::to_string(theirs.bytes_in) +
                                               " bytes in and " + std::to_string(theirs.bytes_out) + " out");
  // The clock stops after the listener's Done, so the time covers delivery as the listener
  // confirmed it and not merely handing bytes to local buffers.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  VORNA_CO_CHECK(co_await send_frame(*ctrl.send, FrameType::Done, encode_totals({bytes_in, bytes_out})));
  if (auto f = co_await ctrl.send->finish(); !f) co_return fail(f.error().kind, "control stream: " + f.error().text);
  VORNA_CO_CHECK(co_await expect_end(*ctrl.recv, "control stream"));
  co_return DialReport{plan.lanes, bytes_in + bytes_out, took.count(), conn->link_stats()};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  // An IPv6 address contains colons itself, so it needs brackets to keep the port apart.
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

// The modes' runs print their progress and report lines; a failure comes back as the error.
rt::Task<Result<void>> listen_main(const Options& o, const transport::SessionCert& cert) {
  auto counter = transport::make_in_progress_counter();
  // Holds an error until one of the two branches assigns the real outcome; it is overwritten on
  // both paths that reach the test below.
  Result<transport::SharedLaneConn> conn = fail("not listening");
  if (o.relay) {
    say("parking at relay " + endpoint_text(*o.relay) + "\n");
    conn = co_await transport::https_listen_via_relay(*o.relay, cert, o.peer_fp, counter, o.token);
  } else {
    auto acceptor = transport::bind_dual_stack(co_await asio::this_coro::executor, o.port);
    if (!acceptor)
      co_return fail(acceptor.error().kind, "listen on port " + std::to_string(o.port) + ": " + acceptor.error().text);
    // The port is read back from the socket rather than taken from the options, so a request for
    // port 0 prints the port the system chose.
    say("listening " + std::to_string(acceptor->local_endpoint().port()) + "\n");
    conn = co_await transport::https_listen(std::move(*acceptor), cert, o.peer_fp, counter, o.token);
  }
  if (!conn) co_return tl::unexpected<Error>(std::move(conn).error());
  VORNA_CO_TRY_ASSIGN(ServeReport report, co_await serve_session(*conn));
  say(format_serve_report(report));
  co_return Result<void>{};
}

rt::Task<Result<void>> dial_main(const Options& o, const transport::SessionCert& cert) {
  // One of the two endpoints has to be set: without connect, relay is dereferenced unchecked. The
  // choice also fixes the address family that resolve_interfaces() prefers.
  const asio::ip::tcp::endpoint target = o.connect ? *o.connect : *o.relay;
  VORNA_CO_TRY_ASSIGN(auto interfaces, resolve_interfaces(o.bind, target.address()));
  VORNA_CO_TRY_ASSIGN(auto conn, co_await transport::https_connect(std::move(interfaces), target, cert, o.peer_fp,
                                                                   o.token, o.relay.has_value()));
  TestPlan plan{o.lanes, o.bytes, o.chunk, o.reverse, 0};
  // The seed is filled in after the rest of the plan and must be set before dial_session() sends
  // the plan.
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&plan.seed), sizeof plan.seed));
  VORNA_CO_TRY_ASSIGN(DialReport report, co_await dial_session(conn, plan));
  say(format_dial_report(report));
  co_return Result<void>{};
}

// ---------------------------------------------------------------- over one QUIC connection

// The connection's keying material, as both ends print it.
Result<std::string> exporter_text(const transport::PeerConn& conn) {
  auto m = VORNA_TRY_CTX(conn.sas_keying_material(), "exporter");
  return to_hex(m);
}

// The bytes of the unidirectional stream and of the datagram: pseudo-random from a fixed seed,
// so that the listener can hash what came and compare with the dialler's line.
std::vector<uint8_t> side_bytes(uint64_t n, uint64_t seed) {
  // A linear congruential generator whose arithmetic wraps modulo 2^64. The top byte is taken
  // because the low bits of such a generator repeat quickly; the lowest one merely alternates. The
  // same n and seed give the same bytes on every run.
  std::vector<uint8_t> b(n);
  uint64_t x = seed;
  for (auto& c : b) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = uint8_t(x >> 56);
  }
  return b;
}

std::string uni_line(uint64_t bytes, const crypto::Blake3Hash& h) {
  return "uni bytes=" + std::to_string(bytes) + " blake3=" + to_hex(h) + "\n";
}

// Listener: the peer's unidirectional streams, each read to its end and reported.
rt::Task<void> report_uni_streams(std::shared_ptr<transport::QuicConnection> conn) {
  for (;;) {
    auto s = co_await conn->accept_uni();
    if (!s) co_return;
    // The hash and the total start anew with each stream, so each printed line stands for one
    // stream. A stream that ends without data still gets a line, with bytes=0.
    crypto::Blake3 h;
    uint64_t total = 0;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n) {
        complain("unidirectional stream: " + n.error().text);
        co_return;
      }
      if (*n == 0) break;
      h.update(std::span<const uint8_t>(buf.data(), *n));
      total += *n;
    }
    say(uni_line(total, h.finalize()));
  }
}

// Listener: every datagram goes back as it came.
rt::Task<void> echo_datagrams(std::shared_ptr<transport::QuicConnection> conn) {
  for (;;) {
    auto d = co_await conn->recv_datagram();
    if (!d) co_return;
    auto sent = co_await conn->send_datagram(*d);
    if (!sent) co_return;
  }
}

// Dialler: one datagram and its echo, sent again every 250 ms (at most 40 times) until it is back.
rt::Task<Result<void>> datagram_round_trip(std::shared_ptr<transport::QuicConnection> conn, uint32_t size) {
  const std::vector<uint8_t> d = side_bytes(size, 0xD47A);
  for (int attempt = 0; attempt < 40; ++attempt) {
    auto sent = co_await conn->send_datagram(d);
    if (!sent) co_return fail(sent.error().kind, "datagram: " + sent.error().text);
    auto back = co_await rt::select_timeout(250ms, conn->recv_datagram());
    // Three layers: an empty back means the 250 ms ran out, an error in *back means the connection
    // failed, and **back is the datagram. Only the first leads to another attempt, giving about 10
    // s in all before TimedOut. A late echo of an earlier attempt counts too, as the bytes are the
    // same.
    if (!back) continue;
    if (!*back) co_return fail(back->error().kind, "datagram: " + back->error().text);
    if (**back != d) co_return fail(ErrorKind::InvalidData, "datagram: the echo differs");
    say("datagram echoed bytes=" + std::to_string(size) + "\n");
    co_return Result<void>{};
  }
  co_return fail(ErrorKind::TimedOut, "datagram: no echo");
}

rt::Task<Result<void>> send_uni(std::shared_ptr<transport::QuicConnection> conn, uint64_t bytes) {
  const std::vector<uint8_t> data = side_bytes(bytes, 0x0A11);
  auto s = co_await conn->open_uni();
  if (!s) co_return fail(s.error().kind, "unidirectional stream: " + s.error().text);
  VORNA_CO_CHECK(co_await rt::write_all(**s, data));
  auto f = co_await (*s)->finish();
  if (!f) co_return fail(f.error().kind, "unidirectional stream: " + f.error().text);
  // Printed after finish() succeeded, in the same format as the listener's line, so the two
  // outputs can be compared as text.
  say(uni_line(bytes, crypto::blake3(data)));
  // A second finish must fail.
  auto again = co_await (*s)->finish();
  if (again) co_return fail("unidirectional stream: a second finish was taken");
  say("uni after-end " + again.error().text + "\n");
  co_return Result<void>{};
}

// Code and reason are printed only for a close that the peer's application asked for. A
// transport-level close by the peer falls through to "closed otherwise", and the reason is
// sanitised because the peer chose it.
std::string close_text(const std::optional<transport::QuicCloseInfo>& c) {
  if (!c) return "closed\n";
  if (c->origin == transport::QuicCloseInfo::Origin::Peer && c->application)
    return "closed code=" + std::to_string(c->code) + " reason=" + core::sanitize_peer_text(c->reason, 256) + "\n";
  return std::string("closed ") + (c->origin == transport::QuicCloseInfo::Origin::IdleTimeout ? "idle" : "otherwise") +
         "\n";
}

rt::Task<Result<void>> quic_listen_main(const Options& o, const transport::SessionCert& cert) {
  const auto ex = co_await asio::this_coro::executor;
  VORNA_CO_TRY_ASSIGN(auto server, transport::peer_quic_server_config(cert, bytes_of(o.peer_fp)));
  if (o.idle) server.transport.idle_timeout = *o.idle;
  auto socket = transport::udp_socket_any(ex, o.port);
  if (!socket)
    co_return fail(socket.error().kind, "listen on UDP port " + std::to_string(o.port) + ": " + socket.error().text);
  VORNA_CO_TRY_ASSIGN(auto ep, transport::quic_endpoint_on(std::move(*socket), std::move(server)));
  say("listening " + std::to_string(ep->local_endpoint().port()) + "\n");
  auto conn = co_await ep->accept();
  if (!conn) co_return fail("the endpoint closed");
  ep->close();  // one dialler only
  VORNA_CO_CHECK(co_await conn->established());
  auto pc = std::make_shared<transport::QuicPeerConn>(conn, transport::PathResources{ep, ep->socket(), {}, {}});
  VORNA_CO_TRY_ASSIGN(std::string exporter, exporter_text(*pc));
  say("exporter " + exporter + "\n");
  // Both tasks must run before serve_session(): the dialler sends its unidirectional stream and
  // waits for its datagram's echo before it opens the control stream. Without the echo it would
  // give up and the session would never begin.
  auto uni = rt::spawn(ex, report_uni_streams(conn));
  auto datagrams = rt::spawn(ex, echo_datagrams(conn));
  VORNA_CO_TRY_ASSIGN(ServeReport report, co_await serve_session(pc));
  say(format_serve_report(report));
  // The close comes from the dialler after its report. Once the connection has ended, both helper
  // tasks run out and can be joined, so their lines are printed ahead of the closing line and
  // close_info() describes the finished connection.
  co_await conn->closed();
  co_await uni.join();
  co_await datagrams.join();
  say(close_text(conn->close_info()));
  co_return Result<void>{};
}

rt::Task<Result<void>> quic_dial_main(const Options& o, const transport::SessionCert& cert) {
  const auto ex = co_await asio::this_coro::executor;
  VORNA_CO_TRY_ASSIGN(auto client, transport::peer_quic_client_config(cert, bytes_of(o.peer_fp)));
  if (o.idle) client.transport.idle_timeout = *o.idle;
  // Port 0 lets the system choose the local port. The endpoint below gets no server configuration,
  // as this side only dials.
  auto socket = transport::udp_socket_any(ex, 0);
  if (!socket) co_return fail(socket.error().kind, "UDP socket: " + socket.error().text);
  VORNA_CO_TRY_ASSIGN(auto ep, transport::quic_endpoint_on(std::move(*socket), std::nullopt));
  const asio::ip::udp::endpoint target(o.connect->address(), o.connect->port());
  VORNA_CO_TRY_ASSIGN(auto conn, co_await ep->dial(client, target, "vorna"));
  auto pc = std::make_shared<transport::QuicPeerConn>(conn, transport::PathResources{ep, ep->socket(), {}, {}});
  VORNA_CO_TRY_ASSIGN(std::string exporter, exporter_text(*pc));
  say("exporter " + exporter + "\n");
  if (o.uni_bytes > 0) VORNA_CO_CHECK(co_await send_uni(conn, o.uni_bytes));
  if (o.datagram > 0) VORNA_CO_CHECK(co_await datagram_round_trip(conn, o.datagram));
  TestPlan plan{o.lanes, o.bytes, o.chunk, o.reverse, 0};
  crypto::random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&plan.seed), sizeof plan.seed));
  VORNA_CO_TRY_ASSIGN(DialReport report, co_await dial_session(pc, plan));
  say(format_dial_report(report));
  // Must stay after the report, which say() has already flushed, and before close(). _Exit runs no
  // destructors, so nothing gets the chance to tell the listener; with an idle timeout its line
  // then reads "closed idle".
  if (o.vanish) std::_Exit(0);  // no CONNECTION_CLOSE, no goodbye of any kind
  conn->close(o.close_code, o.close_reason);
  // Gives the close up to 5 s to complete. The outcome is ignored, because the test itself has
  // already succeeded.
  co_await rt::select_timeout(5s, conn->closed());
  co_return Result<void>{};
}

// The run under the time limit; the exit status. A run cut short by the limit reports the
// limit, not the cancellation it caused.
rt::Task<int> with_limit(const Options& o, rt::Task<Result<void>> main) {
  const auto deadline = o.timeout ? rt::deadline_after(*o.timeout) : rt::Clock::time_point::max();
  auto r = co_await rt::select_until(deadline, std::move(main));
  // The limit shows in two ways: select_until() returns empty, or the cancelled run comes back
  // first with an error of its own, after the deadline. A success that arrives late still counts
  // as a success. Without a limit the deadline is the clock's maximum, so o.timeout is not
  // dereferenced when empty.
  if (!r || (!*r && rt::Clock::now() >= deadline)) {
    complain("timed out after " + std::to_string(o.timeout->count()) + " s");
    co_return 1;
  }
  if (!*r) {
    complain(r->error().text);
    co_return 1;
  }
  co_return 0;
}

}  // namespace

rt::Task<Result<ServeReport>> serve_session(SharedPeerConn conn) {
  auto ctrl = co_await conn->accept_bi();
  if (!ctrl) co_return fail(ctrl.error().kind, "control stream: " + ctrl.error().text);
  auto r = co_await serve_steps(conn, *ctrl);
  // Sending the reason is a best effort: the connection may be what failed, so the result is
  // dropped and the original error returned.
  if (!r) (void)co_await send_frame(*ctrl->send, FrameType::ProtoError, bytes_of(r.error().text));
  co_return r;
}

rt::Task<Result<DialReport>> dial_session(SharedPeerConn conn, TestPlan plan) {
  auto ctrl = co_await conn->open_bi();
  if (!ctrl) co_return fail(ctrl.error().kind, "control stream: " + ctrl.error().text);
  co_return co_await dial_steps(conn, *ctrl, plan);
}

std::string format_dial_report(const DialReport& r) {
  // bytes is the sum of both directions. For example, 125000000 bytes in 2 s give 125000000 * 8 /
  // 2 / 1e6 = 500.0 Mbit/s. A time of 0 prints 0 instead of dividing by it.
  const double mbit = r.seconds > 0 ? double(r.bytes) * 8 / r.seconds / 1e6 : 0;
  char line[160];
  std::snprintf(line, sizeof line, "ok lanes=%u bytes=%llu seconds=%.3f goodput_mbit=%.1f\n", r.lanes,
                static_cast<unsigned long long>(r.bytes), r.seconds, mbit);
  std::string out = line;
  for (const auto& l : r.links) out += "link " + l.label + " bytes=" + std::to_string(l.bytes) + "\n";
  return out;
}

std::string format_serve_report(const ServeReport& r) {
  return "served lanes=" + std::to_string(r.lanes) + " bytes_in=" + std::to_string(r.bytes_in) +
         " bytes_out=" + std::to_string(r.bytes_out) + "\n";
}

Result<std::vector<transport::BondedInterface>> resolve_interfaces(const std::vector<std::string>& names,
                                                                   const asio::ip::address& peer) {
  std::vector<transport::BondedInterface> out;
  // No names is a valid request and gives an empty list without asking the system.
  if (names.empty()) return out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(std::string("getifaddrs: ") + std::strerror(errno));
  // Frees the list on the error returns inside the loop as well as at the end.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);
  for (const std::string& name : names) {
    const unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0) return fail(ErrorKind::NotFound, "no interface '" + name + "'");
    // An address of the peer's family first (IPv6: not link-local), else any.
    std::optional<asio::ip::address> best, other;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
      // getifaddrs() gives one entry per address, so a name can appear several times, and an entry
      // may have no address at all.
      if (!a->ifa_addr || name != a->ifa_name) continue;
      std::optional<asio::ip::address> addr;
      if (a->ifa_addr->sa_family == AF_INET) {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        // The address is stored in network byte order, while address_v4 takes an integer in host
        // order.
        addr = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
      } else if (a->ifa_addr->sa_family == AF_INET6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, b.size());
        const asio::ip::address_v6 v6(b);
        if (v6.is_link_local()) continue;
        addr = v6;
      }
      if (!addr) continue;
      // The first address of the peer's family wins, and the first of the other family is kept as
      // a fallback. For an IPv4 peer, an interface listing a global IPv6 address and then an IPv4
      // one yields the IPv4 one.
      if (addr->is_v6() == peer.is_v6()) {
        if (!best) best = addr;
      } else if (!other) {
        other = addr;
      }
    }
    if (!best) best = other;
    if (!best) return fail(ErrorKind::NotFound, "interface '" + name + "' has no IP address");
    out.push_back(transport::BondedInterface{name, index, *best});
  }
  return out;
}

int run(const Options& o) {
  if (o.mode == Mode::Keygen) {
    auto cert = transport::generate_self_signed_cert();
    if (!cert) {
      complain(cert.error().text);
      return 1;
    }
    if (auto w = write_cert_file(o.out, *cert); !w) {
      complain(w.error().text);
      return 1;
    }
    say(cert->fingerprint + "\n");
    return 0;
  }
  auto cert = read_cert_file(o.cert);
  if (!cert) {
    complain(cert.error().text);
    return 1;
  }
  rt::Runtime runtime;
  // The lambda only forwards to a coroutine and is not one itself, so its captures need not
  // outlive the call. The coroutines hold references to o and *cert, which live in run() until
  // block_on() has returned.
  auto main_of = [&]() -> rt::Task<Result<void>> {
    switch (o.mode) {
      case Mode::Listen: return listen_main(o, *cert);
      case Mode::QuicListen: return quic_listen_main(o, *cert);
      case Mode::QuicDial: return quic_dial_main(o, *cert);
      default: return dial_main(o, *cert);
    }
  };
  const int status = runtime.block_on(with_limit(o, main_of()));
  runtime.shutdown();
  return status;
}

}  // namespace vorna::lanes_tool
