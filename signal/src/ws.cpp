#include <vorna/signal/ws.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <vorna/base/text.hpp>
#include <vorna/rt/task.hpp>
#include <vorna/rt/time.hpp>
#include <vorna/signal/tls_trust.hpp>

namespace vorna::signal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Bounds the closing handshake once the connection is up.
constexpr auto kClosingHandshakeLimit = std::chrono::seconds(5);
// How often a connection looks whether it has been closing for too long.
constexpr auto kClosingWatchTick = std::chrono::seconds(1);

Error ws_error(const boost::system::error_code& ec) {
  if (ec == websocket::error::message_too_big)
    return Error(ErrorKind::InvalidData, "the server broke the WebSocket protocol: a message or frame over " +
                                             std::to_string(kWsMaxIncoming) + " bytes");
  if (ec == websocket::condition::protocol_violation) {
    std::string what = ec.message();  // "The WebSocket frame ..."
    if (!what.empty()) what[0] = char(std::tolower(static_cast<unsigned char>(what[0])));
    return Error(ErrorKind::InvalidData, "the server broke the WebSocket protocol: " + what);
  }
  return Error(ErrorKind::ConnectionAborted, ec.message());
}

// Runs op on the connection's strand and waits for it. The caller's cancellation does not
// travel into the strand (asio's forwarding of it across executors is not safe here); it
// kills the connection instead, which ends the operation at once.
template <class T>
rt::Task<T> on_strand(asio::any_io_executor strand, std::function<void()> kill, rt::Task<T> op) {
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected())
    slot.assign([kill](asio::cancellation_type t) {
      if (t != asio::cancellation_type::none) kill();
    });
  struct Clear {
    asio::cancellation_slot s;
    ~Clear() {
      if (s.is_connected()) s.clear();
    }
  } clear{slot};
  co_return co_await asio::co_spawn(
      strand, std::move(op), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

template <class Next>
class BeastConn final : public WsConn, public std::enable_shared_from_this<BeastConn<Next>> {
 public:
  using Ws = websocket::stream<Next>;

  template <class... Args>
  BeastConn(asio::any_io_executor strand, std::unique_ptr<asio::ssl::context> tls, Args&&... args)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    rd_.reserve(kWsReadBuffer);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) close_seen_ = true;
    });
  }

  // Beast answers a close frame, or a frame that breaks the protocol, with a closing handshake
  // inside the read that then waits for the server to end the stream, with no time limit of
  // its own. Once the connection has been closing for the limit, this ends it. Runs on the
  // strand while the connection lives; started once the upgrade is done.
  static rt::Task<void> bound_closing(std::weak_ptr<BeastConn> weak) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::optional<std::chrono::steady_clock::time_point> closing_since;
    for (;;) {
      tick.expires_after(kClosingWatchTick);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (self->ws_.is_open()) {
        closing_since.reset();
      } else if (!closing_since) {
        closing_since = now;
      } else if (now - *closing_since >= kClosingHandshakeLimit) {
        self->closing_cut_ = true;
        boost::system::error_code ec;
        beast::get_lowest_layer(self->ws_).close(ec);
        co_return;
      }
    }
  }

  Ws& ws() { return ws_; }
  // Set on the strand once TLS stands, for the text of a handshake that runs out of time.
  bool tls_done = false;
  const asio::any_io_executor& strand() const { return strand_; }

  rt::Task<Result<std::optional<WsMessage>>> read() override {
    return on_strand(strand_, killer(), do_read(this->shared_from_this()));
  }
  rt::Task<Result<void>> write(const WsMessage& m) override {
    return on_strand(strand_, killer(), do_write(this->shared_from_this(), m));
  }
  rt::Task<Result<void>> ping() override { return on_strand(strand_, killer(), do_ping(this->shared_from_this())); }
  rt::Task<Result<void>> close() override {
    return on_strand(strand_, killer(), do_close(this->shared_from_this()));
  }
  void kill() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).close(ec);
    });
  }
  std::function<void()> killer() {
    return [w = this->weak_from_this()] {
      if (auto s = w.lock()) s->kill();
    };
  }
  bool is_tls() const override { return tls_ != nullptr; }
  std::optional<WsClose> received_close() const override { return close_; }

 private:
  static rt::Task<Result<std::optional<WsMessage>>> do_read(std::shared_ptr<BeastConn> self) {
    beast::flat_buffer& buf = self->rd_;
    buf.clear();
    auto [ec, n] = co_await self->ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = self->ws_.reason();
      self->close_ = WsClose{static_cast<uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
      co_return std::nullopt;
    }
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec && self->closing_cut_) {
      // The server said its last (a close frame, or a frame that broke the protocol) and then
      // kept the connection open.
      if (self->close_seen_) {
        const websocket::close_reason& why = self->ws_.reason();
        self->close_ = WsClose{static_cast<uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
        co_return std::nullopt;
      }
      co_return fail(ErrorKind::InvalidData,
                     "the server broke the WebSocket protocol and then did not end the connection");
    }
    if (ec) co_return fail(ws_error(ec));
    WsMessage m;
    m.kind = self->ws_.got_text() ? WsKind::Text : WsKind::Binary;
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  static rt::Task<Result<void>> do_write(std::shared_ptr<BeastConn> self, WsMessage m) {
    self->ws_.text(m.kind == WsKind::Text);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(m.data),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return fail(ws_error(ec));
    co_return Result<void>{};
  }

  static rt::Task<Result<void>> do_ping(std::shared_ptr<BeastConn> self) {
    auto [ec] = co_await self->ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ws_error(ec));
    co_return Result<void>{};
  }

  static rt::Task<Result<void>> do_close(std::shared_ptr<BeastConn> self) {
    auto [ec] = co_await self->ws_.async_close(websocket::close_reason(websocket::close_code::none),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ws_error(ec));
    co_return Result<void>{};
  }

  asio::any_io_executor strand_;
  std::unique_ptr<asio::ssl::context> tls_;  // outlives the stream built from it
  Ws ws_;
  beast::flat_buffer rd_{kWsReadBuffer};  // kept from read to read
  std::optional<WsClose> close_;  // written by the read that met the close frame
  bool close_seen_ = false;        // the server's close frame came (on the strand)
  bool closing_cut_ = false;       // bound_closing ended a closing handshake (on the strand)
};

template <class Next>
void configure(websocket::stream<Next>& ws, const WsUpgradeRequest& req) {
  ws.read_message_max(kWsMaxIncoming);
  ws.write_buffer_bytes(kWsWriteBuffer);
  ws.auto_fragment(false);
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  ws.set_option(pmd);
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  std::optional<std::string> auth = req.authorization;
  ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& r) {
    if (auth) r.set(beast::http::field::authorization, *auth);
  }));
}

// Once the upgrade is done, only the closing handshake is bounded.
template <class Next>
void after_upgrade(websocket::stream<Next>& ws) {
  ws.set_option(websocket::stream_base::timeout{kClosingHandshakeLimit,
                                                websocket::stream_base::none(), false});
}

WsHandshakeFailure failure_of(const boost::system::error_code& ec, const websocket::response_type& res) {
  WsHandshakeFailure f;
  if (ec == websocket::error::upgrade_declined) {
    f.http_status = static_cast<int>(res.result_int());
    f.http_reason = std::string(res.reason());
    if (f.http_reason.empty()) f.http_reason = std::string(beast::http::obsolete_reason(res.result()));
    f.description = "HTTP error: " + std::to_string(f.http_status) + " " + f.http_reason;
  } else {
    f.description = ec.message();
  }
  return f;
}

template <class Conn>
rt::Task<tl::expected<void, WsHandshakeFailure>> upgrade(std::shared_ptr<Conn> conn, WsUpgradeRequest req) {
  auto& ws = conn->ws();
  configure(ws, req);
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, req.host_field, req.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(failure_of(ec, res));
  after_upgrade(ws);
  co_return tl::expected<void, WsHandshakeFailure>{};
}

rt::Task<tl::expected<void, WsHandshakeFailure>> tls_then_upgrade(
    std::shared_ptr<BeastConn<asio::ssl::stream<tcp::socket>>> conn, std::string server_name,
    WsUpgradeRequest req) {
  auto& tls = conn->ws().next_layer();
  if (auto r = expect_server_host(tls.native_handle(), server_name); !r)
    co_return tl::unexpected(WsHandshakeFailure{r.error().text, 0, {}});
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return tl::unexpected(WsHandshakeFailure{ec.message(), 0, {}});
  conn->tls_done = true;
  co_return co_await upgrade(std::move(conn), std::move(req));
}

// The handshake on the connection's strand within `limit`; running out of it kills the
// connection, which ends the handshake at once.
template <class Conn>
rt::Task<tl::expected<void, WsHandshakeFailure>> bounded(std::shared_ptr<Conn> conn, std::chrono::milliseconds limit,
                                                         rt::Task<tl::expected<void, WsHandshakeFailure>> handshake) {
  auto r = co_await rt::select_timeout(limit, on_strand(conn->strand(), conn->killer(), std::move(handshake)));
  if (r) co_return std::move(*r);
  const std::string stage = conn->is_tls() && !conn->tls_done ? "complete the TLS handshake" : "answer the upgrade";
  co_return tl::unexpected(WsHandshakeFailure{"the server did not " + stage + " within " + limit_text(limit), 0, {}});
}

}  // namespace

rt::Task<tl::expected<std::shared_ptr<WsConn>, WsHandshakeFailure>> ws_client_handshake(
    tcp::socket socket, std::optional<std::string> tls_server_name, WsUpgradeRequest request,
    std::chrono::milliseconds limit) {
  // The connection's strand: the handshake and every later read and write run there.
  auto base = rt::detail::base_executor(socket.get_executor());
  asio::any_io_executor strand = asio::make_strand(base);
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) co_return tl::unexpected(WsHandshakeFailure{ec.message(), 0, {}});
  tcp::socket moved(strand);
  auto fd = socket.release(ec);
  if (!ec) moved.assign(local.protocol(), fd, ec);
  if (ec) co_return tl::unexpected(WsHandshakeFailure{ec.message(), 0, {}});

  if (!tls_server_name) {
    auto conn = std::make_shared<BeastConn<tcp::socket>>(strand, nullptr, std::move(moved));
    auto r = co_await bounded(conn, limit, upgrade(conn, std::move(request)));
    if (!r) co_return tl::unexpected(std::move(r).error());
    asio::co_spawn(strand, BeastConn<tcp::socket>::bound_closing(conn), asio::detached);
    co_return std::shared_ptr<WsConn>(std::move(conn));
  }
  // A fresh client configuration for every dial.
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  if (auto r = use_builtin_trust_anchors(ctx->native_handle()); !r)
    co_return tl::unexpected(WsHandshakeFailure{r.error().text, 0, {}});
  asio::ssl::context& ctx_ref = *ctx;
  using Tls = asio::ssl::stream<tcp::socket>;
  auto conn = std::make_shared<BeastConn<Tls>>(strand, std::move(ctx), std::move(moved), ctx_ref);
  auto r = co_await bounded(conn, limit, tls_then_upgrade(conn, std::move(*tls_server_name), std::move(request)));
  if (!r) co_return tl::unexpected(std::move(r).error());
  asio::co_spawn(strand, BeastConn<Tls>::bound_closing(conn), asio::detached);
  co_return std::shared_ptr<WsConn>(std::move(conn));
}

}  // namespace vorna::signal
