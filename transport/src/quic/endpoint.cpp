#include "vorna/transport/quic/endpoint.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include <unistd.h>

#include "quic/endpoint_core.hpp"
#include "quic/wait_until.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/quic/udp.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"

namespace vorna::transport {
namespace quic_detail {
namespace {

constexpr size_t kReceiveSlots = 16;
constexpr size_t kMaxRun = 128;  // datagrams handed to a connection before it answers
constexpr size_t kMaxPendingIncoming = 64;
constexpr size_t kMinInitialDatagram = 1200;

std::string key_of(std::span<const uint8_t> cid) { return std::string(cid.begin(), cid.end()); }

}  // namespace

udp::endpoint as_seen_by(const udp::endpoint& local, const udp::endpoint& remote) {
  if (local.address().is_v6() && remote.address().is_v4())
    return udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, remote.address().to_v4()),
                         remote.port());
  return remote;
}

EndpointCore::EndpointCore(boost::asio::any_io_executor ex, std::shared_ptr<DatagramSocket> socket,
                           QuicEndpointConfig cfg, udp::endpoint local)
    : ex_(std::move(ex)), socket_(std::move(socket)), cfg_(cfg), local_(local) {}

EndpointCore::~EndpointCore() { receiver_.abort(); }

void EndpointCore::start() { receiver_ = rt::spawn(ex_, receive_loop(weak_from_this(), socket_)); }

rt::Task<void> EndpointCore::receive_loop(std::weak_ptr<EndpointCore> weak, std::shared_ptr<DatagramSocket> socket) {
  const size_t slot_size = socket->recv_buffer_size();
  std::vector<uint8_t> storage(slot_size * kReceiveSlots);
  std::vector<RecvSlot> slots(kReceiveSlots);
  for (size_t i = 0; i < kReceiveSlots; ++i) slots[i].buffer = {storage.data() + i * slot_size, slot_size};
  std::vector<std::pair<udp::endpoint, std::vector<uint8_t>>> replies;
  std::vector<std::span<const uint8_t>> run;  // consecutive datagrams for one connection
  std::vector<uint8_t> answer_buf;
  std::vector<Transmit> answer_out;
  for (;;) {
    auto n = co_await socket->recv(slots);
    if (!n) co_return;
    // A socket that hands over one datagram at a time: the rest of the burst joins this pass.
    if (*n < slots.size()) *n += socket->try_recv(std::span(slots).subspan(*n));
    auto core = weak.lock();
    if (!core) co_return;
    std::shared_ptr<ConnDriver> to;
    udp::endpoint from;
    std::array<uint8_t, kCidLength> run_cid{};
    bool run_cid_set = false;
    size_t unanswered = 0;  // datagrams the run's connection took since it last answered
    // A connection answers each run before the next is read, so that the peer sees
    // acknowledgements while a long batch is still being worked through.
    for (;;) {
      for (size_t i = 0; i < *n; ++i) {
        const RecvSlot& s = slots[i];
        const size_t stride = s.stride ? s.stride : s.len;
        for (size_t off = 0; off < s.len; off += stride) {
          const std::span<const uint8_t> d(s.buffer.data() + off, std::min(stride, s.len - off));
          // A short-header packet with the run's connection ID from the run's source joins the
          // run without a lookup (the connection IDs of this side are all kCidLength long).
          const bool short_header = d.size() > kCidLength && (d[0] & 0x80) == 0;
          if (short_header && run_cid_set && to && s.source == from && unanswered + run.size() < kMaxRun &&
              std::memcmp(d.data() + 1, run_cid.data(), kCidLength) == 0) {
            run.push_back(d);
            continue;
          }
          std::optional<std::vector<uint8_t>> reply;
          auto conn = core->route(s.source, d, reply);
          if (reply) replies.emplace_back(s.source, std::move(*reply));
          if (to && (conn != to || s.source != from || unanswered + run.size() >= kMaxRun)) {
            if (!run.empty()) to->on_datagrams(from, run);  // empty: all taken before the refill
            run.clear();
            unanswered = 0;
            co_await to->answer(answer_buf, answer_out);
          }
          if (conn != to || s.source != from) {
            run.clear();
            to = std::move(conn);
            from = s.source;
          }
          run_cid_set = false;
          if (to) {
            run.push_back(d);
            if (short_header) {
              std::memcpy(run_cid.data(), d.data() + 1, kCidLength);
              run_cid_set = true;
            }
          }
        }
      }
      if (to && !run.empty()) {
        to->on_datagrams(from, run);
        unanswered += run.size();
        run.clear();
      }
      // A socket that fills one slot a datagram ran out of slots before the run reached its
      // length: the slots are free again for what else has arrived.
      if (!to || unanswered == 0 || unanswered >= kMaxRun || *n < slots.size()) break;
      *n = socket->try_recv(slots);
      if (*n == 0) break;
    }
    if (to && unanswered > 0) co_await to->answer(answer_buf, answer_out);
    to.reset();
    core.reset();
    for (const auto& [dest, packet] : replies) (void)co_await socket->send(Transmit{dest, packet, 0});
    replies.clear();
  }
}

std::vector<uint8_t> EndpointCore::new_cid(const std::weak_ptr<ConnDriver>& conn) {
  std::vector<uint8_t> cid(kCidLength);
  std::lock_guard lk(m_);
  for (;;) {
    crypto::random_bytes(cid);
    if (cids_.emplace(key_of(cid), conn).second) return cid;
  }
}

void EndpointCore::add_cid(std::span<const uint8_t> cid, const std::weak_ptr<ConnDriver>& conn) {
  std::lock_guard lk(m_);
  cids_[key_of(cid)] = conn;
}

void EndpointCore::remove_cid(std::span<const uint8_t> cid) {
  std::lock_guard lk(m_);
  cids_.erase(key_of(cid));
}

void EndpointCore::connection_started() {
  std::lock_guard lk(m_);
  ++live_;
}

void EndpointCore::connection_finished() {
  std::lock_guard lk(m_);
  if (live_) --live_;
}

size_t EndpointCore::connection_count() const {
  std::lock_guard lk(m_);
  return live_;
}

void EndpointCore::set_server_config(std::optional<QuicServerConfig> server) {
  std::lock_guard lk(m_);
  server_ = std::move(server);
}

Result<std::shared_ptr<QuicConnection>> EndpointCore::connect(const QuicClientConfig& cfg, udp::endpoint remote,
                                                              std::string_view server_name) {
  auto st =
      VORNA_TRY(ConnDriver::make_client(shared_from_this(), cfg, local_, as_seen_by(local_, remote), server_name));
  st->start();
  return QuicConnection::wrap(std::move(st));
}

rt::Task<std::shared_ptr<QuicConnection>> EndpointCore::accept() {
  using C = std::shared_ptr<QuicConnection>;
  co_return co_await wait_until<C>(m_, [this](WaitGuard& g) -> std::optional<C> {
    if (!incoming_.empty()) {
      C c = std::move(incoming_.front());
      incoming_.pop_front();
      return c;
    }
    if (!accepting_) return C{};
    g = WaitGuard(acceptors_.add());
    return std::nullopt;
  }, [this] { acceptors_.wake_one(); });
}

void EndpointCore::close_accepting() {
  std::deque<std::shared_ptr<QuicConnection>> dropped;  // closed outside the lock
  std::optional<QuicServerConfig> server;
  {
    std::lock_guard lk(m_);
    accepting_ = false;
    server.swap(server_);
    dropped.swap(incoming_);
    acceptors_.wake_all();
  }
}

std::shared_ptr<ConnDriver> EndpointCore::route(const udp::endpoint& from, std::span<const uint8_t> data,
                                                std::optional<std::vector<uint8_t>>& reply) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    {
      std::lock_guard lk(m_);
      if (!server_ || !accepting_) return nullptr;
    }
    // A client's first flight fills at least 1200 bytes; anything shorter gets no answer.
    if (data.size() < kMinInitialDatagram) return nullptr;
    std::vector<uint8_t> out(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t unused = 0;
    crypto::random_bytes({&unused, 1});
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      out.resize(size_t(n));
      reply = std::move(out);
    }
    return nullptr;
  }
  if (rv != 0) return nullptr;

  {
    std::lock_guard lk(m_);
    auto it = cids_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != cids_.end()) return it->second.lock();
  }

  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.version != NGTCP2_PROTO_VER_V1) return nullptr;
  std::optional<QuicServerConfig> cfg;
  {
    std::lock_guard lk(m_);
    if (!server_ || !accepting_ || incoming_.size() >= kMaxPendingIncoming) return nullptr;
    cfg = *server_;
  }
  auto st = ConnDriver::make_server(shared_from_this(), *cfg, local_, from, hd);
  if (!st) {
    // The client's handshake times out; say once why nobody answers it.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      diag::linef("[quic] incoming connection refused: %s", st.error().text.c_str());
    return nullptr;
  }
  auto handle = QuicConnection::wrap(*st);
  (*st)->start();
  {
    std::lock_guard lk(m_);
    if (accepting_) {
      incoming_.push_back(handle);
      acceptors_.wake_one();
    }
  }
  return *st;
}

}  // namespace quic_detail

// ---------------------------------------------------------------- QuicEndpoint

QuicEndpoint::QuicEndpoint(std::shared_ptr<quic_detail::EndpointCore> core) : core_(std::move(core)) {}

QuicEndpoint::~QuicEndpoint() { core_->close_accepting(); }

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::create(const boost::asio::any_io_executor& ex,
                                                           std::shared_ptr<DatagramSocket> socket,
                                                           QuicEndpointConfig cfg,
                                                           std::optional<QuicServerConfig> server) {
  auto local = VORNA_TRY(socket->local_endpoint());
  auto core = std::make_shared<quic_detail::EndpointCore>(ex, std::move(socket), cfg, local);
  core->set_server_config(std::move(server));
  core->start();
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(core)));
}

void QuicEndpoint::set_server_config(std::optional<QuicServerConfig> server) {
  core_->set_server_config(std::move(server));
}

Result<std::shared_ptr<QuicConnection>> QuicEndpoint::connect(const QuicClientConfig& cfg,
                                                              const boost::asio::ip::udp::endpoint& remote,
                                                              std::string_view server_name) {
  return core_->connect(cfg, remote, server_name);
}

rt::Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::dial(const QuicClientConfig& cfg,
                                                                     boost::asio::ip::udp::endpoint remote,
                                                                     std::string_view server_name) {
  VORNA_CO_TRY_ASSIGN(auto conn, core_->connect(cfg, remote, server_name));
  VORNA_CO_CHECK(co_await conn->established());
  co_return conn;
}

rt::Task<std::shared_ptr<QuicConnection>> QuicEndpoint::accept() { return core_->accept(); }

void QuicEndpoint::close() { core_->close_accepting(); }

boost::asio::ip::udp::endpoint QuicEndpoint::local_endpoint() const { return core_->local(); }

const std::shared_ptr<DatagramSocket>& QuicEndpoint::socket() const { return core_->socket(); }

size_t QuicEndpoint::connection_count() const { return core_->connection_count(); }

// ---------------------------------------------------------------- endpoint builders

namespace {

// The endpoint's receiving task and its connections' drivers hand packets to each other all
// the time; they run on one of the runtime's I/O threads, where a hand-off wakes no other thread.
Result<boost::asio::ip::udp::socket> onto_io_thread(boost::asio::ip::udp::socket socket) {
  const auto ex = rt::io_thread_executor(socket.get_executor());
  if (ex == socket.get_executor()) return socket;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return tl::unexpected<Error>(socket_error(ec));
  }
  const int fd = socket.release(ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return tl::unexpected<Error>(socket_error(ec));
  }
  boost::asio::ip::udp::socket moved(ex);
  moved.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::unexpected<Error>(socket_error(ec));
  }
  return moved;
}

Result<std::shared_ptr<QuicEndpoint>> endpoint_over(boost::asio::ip::udp::socket given,
                                                    std::optional<QuicServerConfig> server) {
  auto socket = VORNA_TRY(onto_io_thread(std::move(given)));
  const auto ex = socket.get_executor();
  apply_udp_options(socket.native_handle());
  auto usock = VORNA_TRY(UdpSocket::create(std::move(socket)));
  return QuicEndpoint::create(ex, std::move(usock), QuicEndpointConfig{}, std::move(server));
}

}  // namespace

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint(const boost::asio::any_io_executor& ex,
                                                    const std::optional<BondedInterface>& iface) {
  auto socket = VORNA_TRY(iface ? udp_socket_at(ex, *iface) : udp_socket_any(ex, 0));
  return endpoint_over(std::move(socket), std::nullopt);
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on(boost::asio::ip::udp::socket socket,
                                                       std::optional<QuicServerConfig> server) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return tl::unexpected<Error>(socket_error(ec));
  }
  return endpoint_over(std::move(socket), std::move(server));
}

}  // namespace vorna::transport
