// bench_send [--mib N] [--no-goodput] [--no-rate] [--lanes | --quic] [--streams N,M,..] [--dir PATH]
// The sender against a minimal receiver written for this benchmark, on loopback. Every
// configuration runs in two fresh child processes, one sending, one receiving, so the sender's
// CPU time and peak RSS are its own.
//  - goodput: one file of N MiB (default 4096) on tmpfs (/dev/shm, or under --dir when tmpfs is
//    short) at VORNA_STREAMS 1, 8 and 32,
//    over TLS-over-TCP lanes and over QUIC. On each connection the receiver first asks for the
//    in-session speed test (1 GiB, min(streams, 16) streams), then selects the file. Reported:
//    speed-test and file goodput (receiver side, first request to last byte / Done), sender
//    CPU-seconds per GiB and the sender's peak RSS, both over the file's selection (the peak
//    is reset when the selection starts); the resident size before connecting is shown too. Goals: file goodput at least 85 % of the speed test;
//    RSS within 2 x streams x chunk + 64 MiB.
//  - rate: a cap of 80 Mbit/s (10,000,000 bytes/s) on the sender's progress record, once for a
//    300 MB file over lanes (8 streams) and once for 30,000 files of 10,000 bytes in pipelined
//    runs; the receiver counts payload bytes as it reads them and reports the rate over the
//    20 s that follow the first 3 s. Goal: within +-5 % of the cap.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "lane_bench_pieces.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/send/speedtest.hpp"
#include "vorna/transport/quic/config.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/endpoint.hpp"
#include "vorna/transport/quic/quic_peer_conn.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/transport/trust/cert.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"
#include "vorna/wire/frame.hpp"

namespace {

using namespace vorna::bench;
using vorna::bytes_of;
namespace core = vorna::core;
namespace wire = vorna::wire;
namespace send = vorna::send;
namespace catalog = vorna::catalog;
namespace transfer = vorna::transfer;
namespace fs = std::filesystem;
using wire::FrameType;

constexpr uint64_t kRateCap = 10'000'000;  // 80 Mbit/s
constexpr double kGiB = 1024.0 * 1024 * 1024;

enum class Transport { Lanes, Quic };
// Goodput is the mode with a speed test and no cap on the sender; the two rate modes set the cap
// and skip the speed test. RateLanes shares the one-file receiver with Goodput, while RateRuns
// uses receive_runs.
enum class Mode { Goodput, RateLanes, RateRuns };

struct Config {
  Transport transport = Transport::Lanes;
  Mode mode = Mode::Goodput;
  uint32_t streams = 8;
  std::vector<fs::path> files;
  // Set for goodput runs, where main divides the sender's CPU seconds by it; the rate runs leave
  // it at 0.
  uint64_t bytes = 0;  // all files together
};

// Filled in main before the forks, so both children inherit the same certificates and token. Each
// side presents its own certificate and expects the other's fingerprint.
struct Shared {
  tp::SessionCert sender, receiver;
  wire::SessionToken token{};
};

// Returns a view, not a copy, so the certificate must outlive the use of the span.
std::span<const uint8_t> fp_of(const tp::SessionCert& c) { return bytes_of(c.fingerprint); }

double now_s() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// User plus system time of the whole process, all threads included. The value is cumulative, so
// callers subtract an earlier reading. For example 1.30 s user and 2.25 s system give 3.55.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Looks for a line such as "VmHWM:    12345 kB" and parses what follows the key: stoull skips the
// blanks and stops before the unit, so the result is in KiB. The key should carry its colon. A key
// that is not found gives 0.
uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  return 0;
}

// On Linux, writing 5 to clear_refs sets VmHWM back to the current resident size, so a later
// reading covers only what happened after this call. The stream flushes when it closes at the end
// of the function.
void reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// ------------------------------------------------------------------ connections

std::shared_ptr<tp::QuicEndpoint> endpoint_on_lo(const asio::any_io_executor& ex, std::optional<tp::QuicServerConfig> server) {
  // Both ends bind to 127.0.0.1. The listening side passes a server config, the dialing side
  // std::nullopt.
  tp::BondedInterface lo{std::nullopt, std::nullopt, asio::ip::make_address("127.0.0.1")};
  return must(tp::quic_endpoint_on(must(tp::udp_socket_at(ex, lo), "udp socket"), std::move(server)), "endpoint");
}

// The receiver listens; the port goes to the sender through port_fd.
rt::Task<tp::SharedPeerConn> listen(const Config& cfg, const Shared& sh, int port_fd) {
  auto ex = co_await asio::this_coro::executor;
  if (cfg.transport == Transport::Lanes) {
    // Port 0 lets the kernel pick a free port, so the runs need no fixed number; the chosen one is
    // read back from the acceptor.
    auto acceptor = must(tp::bind_dual_stack(ex, 0), "bind_dual_stack");
    uint16_t port = acceptor.local_endpoint().port();
    // The port is written only once the listener is bound. The sender blocks on this pipe until
    // then, so it cannot dial a port that does not exist yet.
    if (::write(port_fd, &port, sizeof port) != sizeof port) die("port pipe");
    auto conn = must(co_await tp::https_listen(std::move(acceptor), sh.receiver, sh.sender.fingerprint,
                                               tp::make_in_progress_counter(), sh.token),
                     "https_listen");
    co_return conn;
  }
  auto ep = endpoint_on_lo(ex, must(tp::peer_quic_server_config(sh.receiver, fp_of(sh.sender)), "server config"));
  uint16_t port = ep->local_endpoint().port();
  if (::write(port_fd, &port, sizeof port) != sizeof port) die("port pipe");
  auto c = co_await ep->accept();
  if (!c) die("no QUIC connection accepted");
  // The handshake has to finish before the connection is wrapped and used for streams.
  must(co_await c->established(), "server handshake");
  // The endpoint and its socket go along with the connection, because the local ep goes out of
  // scope when this coroutine returns.
  co_return std::make_shared<tp::QuicPeerConn>(c, tp::PathResources{ep, ep->socket(), std::nullopt, nullptr});
}

// The counterpart of listen: it must take the same transport branch, with the certificate roles
// swapped. Its port comes from the pipe that listen wrote to.
rt::Task<tp::SharedPeerConn> dial(const Config& cfg, const Shared& sh, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  if (cfg.transport == Transport::Lanes) {
    const asio::ip::tcp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    auto conn = must(co_await tp::https_connect({}, target, sh.sender, sh.receiver.fingerprint, sh.token, false),
                     "https_connect");
    co_return conn;
  }
  auto ep = endpoint_on_lo(ex, std::nullopt);
  const asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
  auto c = must(co_await ep->dial(must(tp::peer_quic_client_config(sh.sender, fp_of(sh.receiver)), "client config"),
                                  target, "vorna"),
                "dial");
  co_return std::make_shared<tp::QuicPeerConn>(c, tp::PathResources{ep, ep->socket(), std::nullopt, nullptr});
}

// ------------------------------------------------------------------ the minimal receiver

rt::Task<void> put(tp::PeerSend& s, FrameType t, const std::string& json) {
  must(co_await wire::write_frame(s, t, bytes_of(json)), "write control frame");
}

// Returns the next frame whatever its type; the callers check the type where they expect a
// particular one.
rt::Task<wire::ControlFrame> next(tp::PeerRecv& r) { co_return must(co_await wire::read_frame(r), "read control frame"); }

// Payload bytes read so far, for the rate figure.
std::atomic<uint64_t> g_payload{0};

// Reads payload in pieces so the count follows the stream closely.
rt::Task<void> read_payload(tp::PeerRecv& r, std::vector<uint8_t>& buf, uint64_t n) {
  // The bytes are counted and then overwritten by the next piece. With a 256 KiB buffer a 4 MiB
  // chunk counts in 16 steps; counted whole, a single chunk would be about 0.4 s worth of data at
  // the 10 MB/s cap and make the samples jump. The buffer must not be empty, or n would never
  // shrink.
  while (n > 0) {
    size_t piece = size_t(std::min<uint64_t>(n, buf.size()));
    must(co_await rt::read_exact(r, std::span<uint8_t>(buf.data(), piece)), "read payload");
    g_payload += piece;
    n -= piece;
  }
}

// Handles one data stream: drops the 16-byte tag, then reads header and payload in turn until no
// further header comes. An index is reported only after its whole payload was read, so an Ack
// never runs ahead of the data.
rt::Task<void> read_file_lane(tp::BiStream s, uint64_t chunk_size, rt::Sender<uint64_t> arrived) {
  std::array<uint8_t, 16> tag{};
  if (!(co_await rt::read_exact(*s.recv, tag))) co_return;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto h = co_await wire::read_chunk_header(*s.recv, false, chunk_size, std::nullopt);
    // A normal end of the stream and a read error both end the lane here. Chunks still missing are
    // noticed by receive_one_file, which counts them.
    if (!h) co_return;
    co_await read_payload(*s.recv, buf, h->length);
    if (!co_await arrived.send(h->index)) co_return;
  }
}

// Accepts as many lanes as the sender opens, without knowing their number. It runs until the
// connection yields no more streams or receive_one_file aborts it.
rt::Task<void> accept_file_lanes(tp::SharedPeerConn conn, uint64_t chunk_size, rt::Sender<uint64_t> arrived) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> readers;
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    // Each reader gets its own copy of the channel's sending end, so the channel stays open as
    // long as a lane can still report.
    readers.push_back(rt::spawn(ex, read_file_lane(std::move(*s), chunk_size, arrived)));
  }
}

// Samples the payload counter every 50 ms until stopped.
struct Sampler {
  // Guards points. The stop flag is atomic and needs no lock.
  std::mutex mu;
  // Pairs of time in seconds and total payload bytes so far, in the order they were taken;
  // window_rate relies on that order.
  std::vector<std::pair<double, uint64_t>> points;
  std::atomic<bool> stop{false};
};
rt::Task<void> sample(std::shared_ptr<Sampler> s) {
  while (!s->stop.load()) {
    {
      // The inner scope releases the lock before the co_await below, so it is not held while the
      // coroutine sleeps.
      std::lock_guard lk(s->mu);
      s->points.emplace_back(now_s(), g_payload.load());
    }
    co_await rt::sleep_for(std::chrono::milliseconds(50));
  }
}

// Bytes per second over [start + 3 s, start + 23 s], start being the first byte; 0 when the
// transfer was shorter.
double window_rate(Sampler& s) {
  std::lock_guard lk(s.mu);
  // A negative start means that no sample has seen a byte yet. The first sample with a nonzero
  // count stands for the first byte, which puts start about one sampling interval late at most.
  double start = -1;
  for (auto& [t, b] : s.points)
    if (b > 0) {
      start = t;
      break;
    }
  if (start < 0) return 0;
  // Finds the first sample at or after t, or nothing if sampling stopped before that.
  auto at = [&](double t) -> std::optional<std::pair<double, uint64_t>> {
    for (auto& p : s.points)
      if (p.first >= t) return p;
    return std::nullopt;
  };
  auto a = at(start + 3), b = at(start + 23);
  if (!a || !b || b->first <= a->first) return 0;
  // Divides by the time between the two samples, not by a nominal 20 s. With samples at 103.02 s
  // (30.2 MB) and 123.04 s (230.4 MB) this gives 200.2 MB / 20.02 s = 10.0 MB/s.
  return double(b->second - a->second) / (b->first - a->first);
}

struct Received {
  // All three are bytes per second, and a figure the mode does not measure stays 0. The struct
  // crosses a pipe as raw bytes, so it must stay trivially copyable.
  double speedtest_bps = 0, file_bps = 0, rate_bps = 0;
};

// One file over send lanes: Hello, ResumeState with nothing present, an Ack for every chunk
// and the high-water mark, then Done with the announced root.
rt::Task<double> receive_one_file(tp::SharedPeerConn conn, tp::BiStream& ctl) {
  auto ex = co_await asio::this_coro::executor;
  // The clock starts before the request, so the time until the Hello counts against the file's
  // goodput, just as the speed test counts its own request.
  const double t0 = now_s();
  co_await put(*ctl.send, FrameType::Select, "{\"indices\":[0],\"req\":1,\"features\":[\"redial\",\"skip\"]}");
  auto hf = co_await next(*ctl.recv);
  if (hf.type != FrameType::Hello) die("expected a Hello");
  const double t_hello = now_s();
  auto hello = must(core::parse_hello(core::as_text(hf.payload)), "hello");
  const auto& m = hello.manifest;
  co_await put(*ctl.send, FrameType::ResumeState, core::resume_state_to_json(core::ResumeState{}));
  auto [tx, rx] = rt::unbounded_channel<uint64_t>();
  auto acceptor = rt::spawn(ex, accept_file_lanes(conn, uint64_t(m.chunk_size), tx));
  // Drops this coroutine's own sending end. Otherwise the channel could not close after the
  // acceptor and the lanes have ended, and the loop below would wait forever instead of reporting
  // the early end.
  tx = {};
  std::vector<bool> seen(size_t(m.chunk_count), false);
  int64_t acked = 0;
  double t_first = 0;
  while (acked < m.chunk_count) {
    auto idx = co_await rx.recv();
    if (!idx) die("data streams ended early");
    if (t_first == 0) t_first = now_s();
    // An index out of range or seen before is not counted; counting a repeat would end the loop
    // while another chunk is still missing.
    if (*idx >= seen.size() || seen[*idx]) continue;
    seen[*idx] = true;
    acked += 1;
    core::Ack a;
    a.index = int64_t(*idx);
    co_await put(*ctl.send, FrameType::Ack, core::ack_to_json(a));
    core::Ack hw;
    hw.index = -1;
    // The last chunk may be short, so the product is capped at the file size. With 4 MiB chunks
    // and a 10 MiB file the marks are 4, 8 and then min(12, 10) = 10 MiB.
    hw.high_water = std::min<int64_t>(acked * m.chunk_size, m.size);
    co_await put(*ctl.send, FrameType::Ack, core::ack_to_json(hw));
  }
  core::Done d;
  d.ok = true;
  d.root_hash = m.root_hash;
  co_await put(*ctl.send, FrameType::Done, core::done_to_json(d));
  // Taken once Done is written, so the sender's work between Done and SelectEnd is left out of the
  // figure.
  const double t1 = now_s();
  // Setting this variable to any value prints the breakdown to stderr, apart from the result table
  // on stdout.
  if (std::getenv("BENCH_SEND_TIMES"))
    std::fprintf(stderr, "file: hello after %.3f s, first chunk after %.3f s, all %.3f s\n", t_hello - t0,
                 t_first - t0, t1 - t0);
  auto end = co_await next(*ctl.recv);
  if (end.type != FrameType::SelectEnd) die("expected SelectEnd");
  // The acceptor would otherwise keep waiting for further streams on a connection that stays open.
  acceptor.abort();
  co_return double(m.size) / (t1 - t0);
}

// Every file in pipelined runs: each LaneFiles answered by LaneDone once its frames are read.
rt::Task<void> receive_runs(tp::SharedPeerConn conn, tp::BiStream& ctl) {
  co_await put(*ctl.send, FrameType::Select,
               "{\"all\":true,\"req\":1,\"features\":[\"redial\",\"skip\",\"pipe\",\"batch\"]}");
  // The runs share one data stream. It is accepted at the first LaneFiles and its tag is read
  // once; later runs continue on it.
  std::optional<tp::BiStream> data;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto f = co_await next(*ctl.recv);
    if (f.type == FrameType::SelectEnd) co_return;
    // Acks arriving from the sender need no answer here and are skipped.
    if (f.type == FrameType::Ack) continue;
    if (f.type != FrameType::LaneFiles) die("expected LaneFiles, got type " + std::to_string(int(f.type)));
    auto lf = must(core::parse_lane_files(core::as_text(f.payload)), "LaneFiles");
    if (!data) {
      data = must(co_await conn->accept_bi(), "run data stream");
      std::array<uint8_t, 16> tag{};
      must(co_await rt::read_exact(*data->recv, tag), "run tag");
    }
    std::vector<core::Hash32> roots;
    // Frames are read in the order of lf.files, one per file, so roots[k] belongs to lf.files[k].
    // The hash from the frame header is returned as the file's root, without hashing the payload
    // here.
    for (size_t k = 0; k < lf.files.size(); ++k) {
      auto h = must(co_await wire::read_chunk_header(*data->recv, false, 1 << 20, std::nullopt), "run frame");
      co_await read_payload(*data->recv, buf, h.length);
      roots.push_back(h.hash);
    }
    co_await put(*ctl.send, FrameType::LaneDone,
                 core::lane_done_to_json(core::make_lane_done(lf.files, roots, std::nullopt)));
  }
}

rt::Task<double> receive_speed_test(tp::SharedPeerConn conn, tp::BiStream& ctl, uint32_t streams) {
  auto ex = co_await asio::this_coro::executor;
  // Stream counts 1, 8 and 32 become 1, 8 and 16 test streams.
  const int64_t n = std::clamp<int64_t>(streams, 1, 16);
  const double t0 = now_s();
  co_await put(*ctl.send, FrameType::SpeedTest,
               core::speed_test_to_json(core::SpeedTest{send::kSpeedTestMaxBytes, n}));
  std::vector<rt::JoinHandle<vorna::Result<uint64_t>>> sinks;
  for (int64_t i = 0; i < n; ++i) {
    auto s = must(co_await conn->accept_bi(), "speed-test stream");
    // Each stream is drained as soon as it is accepted, so the early ones keep flowing while the
    // rest are still being accepted.
    sinks.push_back(rt::spawn(ex, sink_bytes(std::move(s.recv))));
  }
  uint64_t got = 0;
  for (auto& h : sinks) got += must(must(co_await h.join(), "join"), "speed-test read");
  const double t1 = now_s();
  if (got != uint64_t(send::kSpeedTestMaxBytes)) die("speed test lost bytes");
  co_return double(got) / (t1 - t0);
}

// Config and Shared are taken by value so that they live in this coroutine's frame; listen gets
// references to those copies and stays valid across its suspensions.
rt::Task<Received> receive(Config cfg, Shared sh, int port_fd) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = co_await listen(cfg, sh, port_fd);
  // The order follows the sender's session: the first stream is the control stream, and its first
  // frame must be read off before replies to requests can be told apart.
  auto ctl = must(co_await conn->accept_bi(), "control stream");
  (void)co_await next(*ctl.recv);  // the first catalog page
  Received out;
  auto sampler = std::make_shared<Sampler>();
  auto sampling = rt::spawn(ex, sample(sampler));
  if (cfg.mode == Mode::Goodput) {
    out.speedtest_bps = co_await receive_speed_test(conn, ctl, cfg.streams);
    out.file_bps = co_await receive_one_file(conn, ctl);
  } else if (cfg.mode == Mode::RateLanes) {
    out.file_bps = co_await receive_one_file(conn, ctl);
  } else {
    co_await receive_runs(conn, ctl);
  }
  // Sampling ends and is joined before the rate is worked out, so the list is complete by then.
  sampler->stop = true;
  (void)co_await sampling.join();
  out.rate_bps = window_rate(*sampler);
  (void)co_await ctl.send->finish();
  (void)co_await rt::select_timeout(std::chrono::seconds(10), conn->closed());
  co_return out;
}

// ------------------------------------------------------------------ the sender

rt::Task<vorna::Result<void>> confirmed() { co_return vorna::Result<void>{}; }

// Written to the parent through a pipe as raw bytes, so its members must stay trivially copyable.
struct SentFigures {
  double cpu = 0;
  uint64_t rss_kib = 0;
  uint64_t base_kib = 0;  // resident before connecting
  uint64_t read_ns = 0, hash_ns = 0, net_ns = 0, read_bytes = 0, net_bytes = 0;  // the lanes' stage counters
};

rt::Task<vorna::Result<void>> timed_select(send::SelectHandler inner, send::ControlChannel& ch, const core::Select& s,
                                           rt::Watch<uint8_t>& delta, SentFigures* out,
                                           transfer::ProgressHandle progress) {
  reset_peak_rss();  // the speed test before is not the file's
  const double c0 = cpu_seconds();
  // The selection clears the stage counters as it ends: their last values are sampled.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes everything as parameters: parameters are copied into the
  // coroutine's frame, while captures would stay in the lambda object.
  auto watch = [](std::shared_ptr<std::atomic<bool>> stop, SentFigures* out,
                  transfer::ProgressHandle progress) -> rt::Task<void> {
    while (!stop->load()) {
      const auto& st = progress->stage;
      // A total below the one already stored means the counters were cleared, so the stored values
      // are kept. After 4 GiB was seen, a reading of 0 is ignored.
      if (st.read_bytes.load() >= out->read_bytes) {
        out->read_ns = st.read_ns.load();
        out->hash_ns = st.hash_ns.load();
        out->net_ns = st.net_ns.load();
        out->read_bytes = st.read_bytes.load();
        out->net_bytes = st.net_bytes.load();
      }
      co_await rt::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto ex = co_await asio::this_coro::executor;
  auto watching = rt::spawn(ex, watch(stop, out, progress));
  auto r = co_await inner(ch, s, delta);
  // Added up, while the peak below takes the maximum, so several selections in one session would
  // still give one sensible set of figures.
  out->cpu += cpu_seconds() - c0;
  out->rss_kib = std::max(out->rss_kib, status_kib("VmHWM:"));
  *stop = true;
  (void)co_await watching.join();
  // The watcher has been joined by now, so nothing writes through out after this returns.
  co_return r;
}

rt::Task<SentFigures> send_all(Config cfg, Shared sh, uint16_t port, catalog::CatalogHandle cat, uint64_t base_kib) {
  auto conn = co_await dial(cfg, sh, port);
  // One progress record serves the session, the selection handler and the stage sampling; the rate
  // cap is set on it before the session starts.
  auto progress = transfer::TransferProgress::create();
  if (cfg.mode != Mode::Goodput) progress->set_rate_limit(kRateCap);
  SentFigures out;
  out.base_kib = base_kib;
  send::SelectionConfig sc;
  sc.catalog = cat;
  sc.progress = progress;
  sc.compression = 0;
  sc.conn = conn;
  auto inner = send::make_selection_handler(sc);
  send::SendSessionOptions opt;
  // Confirms at once, as no user is there to compare anything.
  opt.confirm_sas = [] { return confirmed(); };
  // The pointer stays valid because out lives in this coroutine's frame until the session has
  // ended.
  SentFigures* figures = &out;
  opt.on_select = [inner, figures, progress](send::ControlChannel& ch, const core::Select& s, rt::Watch<uint8_t>& d) {
    return timed_select(inner, ch, s, d, figures, progress);
  };
  must(co_await send::run_send_session(conn, cat, progress, opt), "send session");
  // The receiver waits up to 10 s for the connection to close; closing it here ends that wait
  // early.
  conn->close(0, "done");
  co_return out;
}

// ------------------------------------------------------------------ processes

pid_t child(const std::function<void()>& body) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    body();
    // _exit skips the stdio flush, the static destructors and the exit handlers, so the child's
    // output has to be flushed by hand.
    std::fflush(stdout);
    ::_exit(0);
  }
  return pid;
}

template <class T>
void put_pod(int fd, const T& v) {
  if (::write(fd, &v, sizeof v) != sizeof v) die("result pipe");
}
template <class T>
T get_pod(int fd) {
  T v{};
  // A read from a pipe may return fewer bytes than asked for, so the value is put together piece
  // by piece.
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&v) + got, sizeof v - got);
    if (n <= 0) die("a child ended without its figures");
    got += size_t(n);
  }
  return v;
}

struct Figures {
  Received recv;
  SentFigures sent;
};

Figures run_pair(const Config& cfg, const Shared& sh) {
  // The port goes from receiver to sender, and the other two pipes carry each child's figures to
  // this process.
  int port_pipe[2], recv_pipe[2], send_pipe[2];
  if (::pipe(port_pipe) || ::pipe(recv_pipe) || ::pipe(send_pipe)) die("pipe");
  pid_t r = child([&] {
    // The runtime is created after the fork, since threads of a parent do not exist in its child.
    rt::Runtime runtime;
    Received got = runtime.block_on(receive(cfg, sh, port_pipe[1]));
    put_pod(recv_pipe[1], got);
  });
  pid_t s = child([&] {
    ::setenv("VORNA_STREAMS", std::to_string(cfg.streams).c_str(), 1);
    rt::Runtime runtime;
    auto cat = catalog::catalog_new();
    // Files are hashed before the port is read, so this work falls outside both the receiver's
    // clock and the CPU time taken around the selection.
    for (const auto& p : cfg.files) {
      auto idx = catalog::catalog_add_pending(*cat, p, "", fs::file_size(p));
      must(catalog::hash_catalog_file(cat, idx, p), "hash");
    }
    reset_peak_rss();
    const uint64_t base = status_kib("VmRSS:");
    uint16_t port = get_pod<uint16_t>(port_pipe[0]);
    SentFigures f = runtime.block_on(send_all(cfg, sh, port, cat, base));
    put_pod(send_pipe[1], f);
  });
  Figures out;
  // The figures are read before waiting for the children; both structs are small enough to sit in
  // a pipe, so the sender can finish even while the receiver's are awaited.
  out.recv = get_pod<Received>(recv_pipe[0]);
  out.sent = get_pod<SentFigures>(send_pipe[0]);
  int st = 0;
  ::waitpid(r, &st, 0);
  ::waitpid(s, &st, 0);
  for (int fd : {port_pipe[0], port_pipe[1], recv_pipe[0], recv_pipe[1], send_pipe[0], send_pipe[1]}) ::close(fd);
  return out;
}

// Incompressible bytes, fast: xorshift64*.
void write_random_file(const fs::path& p, uint64_t size, uint64_t seed) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("create " + p.string());
  std::vector<uint64_t> buf(2 << 20);
  // An xorshift state of zero would stay zero forever, so the lowest bit is forced on.
  uint64_t x = seed | 1;
  for (uint64_t left = size; left > 0;) {
    for (auto& w : buf) {
      x ^= x >> 12;
      x ^= x << 25;
      x ^= x >> 27;
      w = x * 0x2545F4914F6CDD1Dull;
    }
    // The buffer holds 2,097,152 words, or 16 MiB. A file of 300,000,000 bytes takes 17 full
    // buffers and a last piece of 14,787,328 bytes.
    size_t n = size_t(std::min<uint64_t>(left, buf.size() * 8));
    if (::write(fd, buf.data(), n) != ssize_t(n)) die("write " + p.string());
    left -= n;
  }
  ::close(fd);
}

const char* name_of(Transport t) { return t == Transport::Lanes ? "TLS lanes" : "QUIC"; }

}  // namespace

int main(int argc, char** argv) {
  bench_name = "bench_send";
  uint64_t mib = 4096;
  bool goodput = true, rate = true;
  std::vector<Transport> transports{Transport::Lanes, Transport::Quic};
  std::vector<uint32_t> stream_counts{1, 8, 32};
  std::string base_dir = "/dev/shm";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
    else if (a == "--no-goodput") goodput = false;
    else if (a == "--no-rate") rate = false;
    else if (a == "--lanes") transports = {Transport::Lanes};
    else if (a == "--quic") transports = {Transport::Quic};
    else if (a == "--dir" && i + 1 < argc) base_dir = argv[++i];
    else if (a == "--streams" && i + 1 < argc) {
      stream_counts.clear();
      std::string list = argv[++i];
      // For "1,8,32" the items start at 0, 2 and 4. After the last one find returns npos, which is
      // cut to the length 6, so at becomes 7 and the loop ends.
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        stream_counts.push_back(uint32_t(std::stoul(list.substr(at, comma - at))));
        at = comma + 1;
      }
    } else
      die("usage: bench_send [--mib N] [--no-goodput] [--no-rate] [--lanes | --quic] [--streams N,M,..] [--dir PATH]");
  }
  // Chosen before the forks, so both children start with the same setting.
  tp::set_cipher_choice(tp::CipherChoice::Aes128);
  Shared sh{must(tp::generate_self_signed_cert(), "certificate"), must(tp::generate_self_signed_cert(), "certificate"), {}};
  vorna::crypto::random_bytes(sh.token);
  std::string tmpl = base_dir + "/vorna-bench-send-XXXXXX";
  // mkdtemp writes the final name into tmpl itself, which is why dir is built from it only
  // afterwards.
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl.c_str();
  // Used for the memory goal and the per-chunk times below. It does not set the chunk size; the
  // receiver takes that from the manifest.
  const double chunk_mib = 4;

  if (goodput) {
    const fs::path big = dir / "big.bin";
    write_random_file(big, mib << 20, 7);
    std::printf("one file of %" PRIu64 " MiB under %s, 4 MiB chunks; goodput in Gbit/s (receiver side)\n", mib,
                base_dir.c_str());
    std::printf("%-10s %7s %10s %10s %7s %12s %9s %9s %10s %s\n", "transport", "streams", "speedtest", "file", "ratio",
                "cpu-s/GiB", "base MiB", "rss MiB", "rss goal", "goals");
    for (Transport t : transports)
      for (uint32_t n : stream_counts) {
        Config cfg;
        cfg.transport = t;
        cfg.streams = n;
        cfg.files = {big};
        cfg.bytes = mib << 20;
        auto f = run_pair(cfg, sh);
        const double ratio = f.recv.file_bps / f.recv.speedtest_bps;
        const double rss = double(f.sent.rss_kib) / 1024;
        // For 1, 8 and 32 streams the goal is 72, 128 and 320 MiB.
        const double rss_goal = 2 * n * chunk_mib + 64;
        std::printf("%-10s %7u %10.2f %10.2f %6.0f%% %12.2f %9.0f %9.0f %10.0f %s%s\n", name_of(t), n,
                    f.recv.speedtest_bps * 8 / 1e9, f.recv.file_bps * 8 / 1e9, ratio * 100,
                    f.sent.cpu / (double(cfg.bytes) / kGiB), double(f.sent.base_kib) / 1024, rss, rss_goal, ratio >= 0.85 ? "goodput ok" : "goodput MISSED",
                    rss <= rss_goal ? ", rss ok" : ", rss MISSED");
        // Busy time per chunk of each lane stage, summed over the lanes.
        const double chunks = double(f.sent.read_bytes) / (chunk_mib * 1024 * 1024);
        // Without any sampled stage figures there is nothing to divide by, and the line is left
        // out.
        if (chunks > 0)
          std::printf("%-10s %7s per chunk: read %.2f ms, hash %.2f ms, write %.2f ms\n", "", "",
                      double(f.sent.read_ns) / chunks / 1e6, double(f.sent.hash_ns) / chunks / 1e6,
                      double(f.sent.net_ns) / chunks / 1e6);
        std::fflush(stdout);
      }
    // Gives the space back before the rate files are written, which matters when the directory is
    // on tmpfs.
    fs::remove(big);
  }

  if (rate) {
    std::printf("\nrate cap %.0f Mbit/s, measured over 20 s after the first 3 s (receiver side)\n", kRateCap * 8 / 1e6);
    {
      const fs::path f = dir / "capped.bin";
      // At 10,000,000 bytes/s this lasts 30 s, enough to cover the 23 s that window_rate needs.
      // The 30,000 small files below add up to the same size.
      write_random_file(f, 300'000'000, 11);
      Config cfg;
      cfg.mode = Mode::RateLanes;
      cfg.streams = 8;
      cfg.files = {f};
      auto r = run_pair(cfg, sh);
      // The relative deviation: 9.7 MB/s gives -0.03, shown as -3.0% and within the limit, while
      // 9.4 MB/s gives -6.0% and misses it.
      const double dev = r.recv.rate_bps / double(kRateCap) - 1;
      std::printf("%-28s %8.2f Mbit/s  %+5.1f%%  %s\n", "lanes, 8 streams, one file", r.recv.rate_bps * 8 / 1e6,
                  dev * 100, std::abs(dev) <= 0.05 ? "ok" : "MISSED");
      fs::remove(f);
    }
    {
      const fs::path small = dir / "small";
      fs::create_directories(small);
      Config cfg;
      cfg.mode = Mode::RateRuns;
      for (int i = 0; i < 30'000; ++i) {
        auto p = small / ("f" + std::to_string(i));
        write_random_file(p, 10'000, 100 + i);
        cfg.files.push_back(p);
      }
      auto r = run_pair(cfg, sh);
      const double dev = r.recv.rate_bps / double(kRateCap) - 1;
      std::printf("%-28s %8.2f Mbit/s  %+5.1f%%  %s\n", "runs, 30,000 x 10,000 B", r.recv.rate_bps * 8 / 1e6,
                  dev * 100, std::abs(dev) <= 0.05 ? "ok" : "MISSED");
    }
  }
  fs::remove_all(dir);
  // A missed goal shows only in the printed text; the exit status is 0 either way.
  return 0;
}
