// The listening side: the channel set, the preamble handling, the accept loop with its
// per-connection tasks, and the listening connection built around the control connection.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lanes/state.hpp"
#include "vorna/transport/peer_stream.hpp"
#include "vorna/transport/lanes/tcp_socket.hpp"
#include "vorna/transport/trust/tls_config.hpp"

namespace vorna::transport {

namespace asio = boost::asio;
using lanes::SharedLane;
using lanes::tcp;

LaneChannels make_lane_channels() {
  auto [control_tx, control_rx] = rt::channel<AcceptedControl>(1);
  auto [bidi_tx, bidi_rx] = rt::channel<AcceptedLane>(kLaneChannelCapacity);
  auto [uni_tx, uni_rx] = rt::channel<AcceptedSendOnly>(kLaneChannelCapacity);
  LaneChannels c;
  c.senders = {std::move(control_tx), std::move(bidi_tx), std::move(uni_tx),
               std::make_shared<rt::Semaphore>(kLiveDataLaneCap), std::make_shared<std::atomic<bool>>(false)};
  c.receivers = {std::move(control_rx), std::move(bidi_rx), std::move(uni_rx)};
  return c;
}

rt::Task<void> handle_lane_preamble(TlsLane lane, LaneSenders senders, wire::SessionToken token,
                                    std::optional<tcp::endpoint> remote) {
  wire::LanePreambleBytes bytes{};
  if (auto r = co_await rt::read_exact(*lane, bytes); !r) {
    lanes::print_line(kLineClosedBeforePreamble);
    co_return;
  }
  auto p = wire::check_lane_preamble(bytes, token);
  if (!p) {
    lanes::print_line(stale_dial_line(p.error().text));
    (void)co_await lane->shutdown();
    co_return;
  }
  // A dialler opens its lanes after its control connection: a lane that comes first belongs to
  // a session that never reached this listener, and would be taken for one of the next.
  const bool after_control = !senders.control_arrived || senders.control_arrived->load();
  switch (p->role()) {
    case wire::LaneRole::Control: {
      auto sas = export_sas_keying_material(*lane);
      if (!sas) {
        lanes::print_line(kLineControlExportFailed);
        co_return;
      }
      AcceptedControl item;
      item.peer_address = remote;
      item.sas_keying_material = *sas;
      if (const uint16_t g = lane->info().group; g != 0) item.kx_group = g;
      SharedLane shared(std::move(lane));
      item.lane = shared;
      item.stream = split_stream(std::move(shared));
      if (senders.control_arrived) senders.control_arrived->store(true);
      if (!co_await senders.control.send(std::move(item))) lanes::print_line(kLineLateControl);
      co_return;
    }
    case wire::LaneRole::DataLane: {
      if (!after_control) {
        lanes::print_line(kLineEarlyDataLane);
        (void)co_await lane->shutdown();
        co_return;
      }
      auto permit = senders.cap->try_acquire();
      if (!permit) {
        lanes::print_line(data_lane_cap_line());
        (void)co_await lane->shutdown();
        co_return;
      }
      SharedLane shared(std::move(lane));
      AcceptedLane item{split_stream(shared, std::make_shared<rt::Permit>(std::move(*permit))), shared};
      shared.reset();
      if (!co_await senders.bidi.send(std::move(item))) lanes::print_line(kLineLateDataLane);
      co_return;
    }
    case wire::LaneRole::SendOnly: {
      if (!after_control) co_return;
      SharedLane shared(std::move(lane));
      AcceptedSendOnly item{split_stream(shared).recv, shared};
      shared.reset();
      (void)co_await senders.send_only.send(std::move(item));
      co_return;
    }
  }
}

namespace lanes {

rt::Task<bool> serve_accepted(tcp::socket socket, SharedTlsConfig cfg, LaneSenders senders, wire::SessionToken token,
                              std::optional<tcp::endpoint> remote) {
  auto lane = co_await tls::TlsStream::handshake(std::make_unique<TcpStream>(std::move(socket)), *cfg);
  if (!lane) co_return false;
  co_await handle_lane_preamble(std::move(*lane), std::move(senders), token, remote);
  co_return true;
}

}  // namespace lanes

namespace {

rt::Task<void> accepted_task(tcp::socket socket, rt::Permit permit, SharedTlsConfig cfg, LaneSenders senders,
                             lanes::ProgressTicket ticket, wire::SessionToken token, LaneSettings settings) {
  boost::system::error_code ec;
  std::optional<tcp::endpoint> remote;
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep;
  (void)co_await rt::select_timeout(settings.accept_deadline,
                                    lanes::serve_accepted(std::move(socket), std::move(cfg), std::move(senders), token, remote));
  (void)permit;
  (void)ticket;
}

}  // namespace

rt::Task<void> handle_accepted_connection(tcp::socket socket, rt::Permit permit, SharedTlsConfig cfg,
                                          LaneSenders senders, InProgressCounter counter, wire::SessionToken token,
                                          LaneSettings settings) {
  // The ticket lives in the task's frame from here on, so the counter comes down even if the
  // task never runs.
  return accepted_task(std::move(socket), std::move(permit), std::move(cfg), std::move(senders),
                       lanes::ProgressTicket::adopt(std::move(counter)), token, std::move(settings));
}

rt::Task<void> run_listener(tcp::acceptor acceptor, SharedTlsConfig cfg, LaneSenders senders, InProgressCounter counter,
                            wire::SessionToken token, LaneSettings settings) {
  auto ex = co_await asio::this_coro::executor;
  rt::Semaphore permits(kHandshakePermits);
  uint32_t failed = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (++failed >= kMaxFailedAccepts) co_return;
      co_await rt::sleep_for(settings.accept_retry_pause);
      continue;
    }
    failed = 0;
    auto permit = permits.try_acquire();
    if (!permit) {
      socket.close(ec);
      continue;
    }
    tune_tcp_socket(socket, false);
    auto ticket = lanes::ProgressTicket::raise(counter);
    rt::spawn(ex, accepted_task(std::move(socket), std::move(*permit), cfg, senders, std::move(ticket), token, settings))
        .detach();
  }
}

rt::Task<Result<SharedLaneConn>> await_control_connection(LaneReceivers receivers, std::vector<rt::JoinHandle<void>> tasks,
                                                          std::string peer_fingerprint, bool record_peer_address,
                                                          LaneSettings settings) {
  auto item = co_await receivers.control.recv();
  if (!item) {
    for (auto& t : tasks) t.abort();
    co_return fail(ErrorKind::ConnectionAborted, std::string(kControlNeverArrived));
  }
  // A later control connection finds no receiver and is refused.
  receivers.control.reset();
  auto st = std::make_unique<HttpsLaneConn::State>();
  st->side = ConnSide::Listening;
  st->peer_fingerprint = std::move(peer_fingerprint);
  st->tasks = std::move(tasks);
  st->sas = item->sas_keying_material;
  st->kx = item->kx_group;
  st->handed_out.add(item->lane);
  st->pending_control = std::move(item->stream);
  st->ex = co_await asio::this_coro::executor;
  st->settings = std::move(settings);
  st->bidi = std::move(receivers.bidi);
  st->send_only = std::move(receivers.send_only);
  if (record_peer_address) st->peer_address = item->peer_address;
  co_return std::make_shared<HttpsLaneConn>(std::move(st));
}

rt::Task<void> await_https_listener(rt::WatchReceiver<uint64_t> counter) {
  (void)co_await counter.wait_for([](uint64_t v) { return v != 0; });
}

namespace {

rt::Task<Result<SharedLaneConn>> listen_with(tcp::acceptor acceptor, SharedTlsConfig cfg, std::string peer_fingerprint,
                                             InProgressCounter counter, wire::SessionToken token, LaneSettings settings) {
  LaneChannels channels = make_lane_channels();
  std::vector<rt::JoinHandle<void>> tasks;
  tasks.push_back(rt::spawn(co_await asio::this_coro::executor,
                            run_listener(std::move(acceptor), std::move(cfg), std::move(channels.senders),
                                         std::move(counter), token, settings)));
  co_return co_await await_control_connection(std::move(channels.receivers), std::move(tasks),
                                              std::move(peer_fingerprint), true, std::move(settings));
}

}  // namespace

rt::Task<Result<SharedLaneConn>> https_listen(tcp::acceptor acceptor, const SessionCert& cert, std::string peer_fingerprint,
                                              InProgressCounter counter, wire::SessionToken token, LaneSettings settings) {
  auto cfg = peer_tls_config(cert, lanes::text_bytes(peer_fingerprint));
  if (!cfg) return lanes::ready_error<SharedLaneConn>(std::move(cfg).error());  // the socket closes here
  return listen_with(std::move(acceptor), std::make_shared<const tls::Config>(std::move(*cfg)),
                     std::move(peer_fingerprint), std::move(counter), token, std::move(settings));
}

}  // namespace vorna::transport
