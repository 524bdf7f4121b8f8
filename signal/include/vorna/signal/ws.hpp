#pragma once
// One client WebSocket of the signaling service (Boost.Beast over plain TCP or TLS).
//
// A connection is shared by one reader task and one writer task: every operation runs on the
// connection's own strand, so one read and one write may be outstanding at once, each
// started from any task. The WebSocket layer answers pings and close frames by itself.
// Cancelling a waiting operation closes the connection.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include <vorna/base/result.hpp>
#include <vorna/rt/stream.hpp>

namespace vorna::signal {

// Incoming messages and frames larger than this fail the read.
inline constexpr std::size_t kWsMaxIncoming = 65536;
// The buffer incoming messages are read into.
inline constexpr std::size_t kWsReadBuffer = 131072;
// The write buffer that is filled before it goes to the socket.
inline constexpr std::size_t kWsWriteBuffer = 131072;

enum class WsKind : uint8_t { Text, Binary };

// The close frame that ended a connection: its status code (0 when it carried none) and its
// reason, as the server sent them.
struct WsClose {
  uint16_t code = 0;
  std::string reason;
  bool operator==(const WsClose&) const = default;
};

// One whole WebSocket data message.
struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;  // text or raw bytes
  bool operator==(const WsMessage&) const = default;
};

class WsConn {
 public:
  virtual ~WsConn() = default;

  // The next data message; nothing once the connection has ended (a close frame, the end of
  // the stream). A read failure (an oversize message, text that is not UTF-8, a reset) is an
  // error; one the server caused by breaking the protocol (those two, a bad frame) has kind
  // InvalidData and a text beginning "the server broke the WebSocket protocol: ". At most one
  // read at a time.
  virtual rt::Task<Result<std::optional<WsMessage>>> read() = 0;
  // Once read() gave nothing: the server's close frame, or nothing when the stream ended
  // without one.
  virtual std::optional<WsClose> received_close() const = 0;
  // Writes one message and flushes it. At most one write, ping or close at a time.
  virtual rt::Task<Result<void>> write(const WsMessage& m) = 0;
  // A ping frame with an empty payload.
  virtual rt::Task<Result<void>> ping() = 0;
  // Sends a close frame without a status code and lets the layer finish the closing
  // handshake.
  virtual rt::Task<Result<void>> close() = 0;
  // Closes the socket at once, without a close frame; pending operations end with an error.
  // Safe from any thread, any number of times.
  virtual void kill() = 0;
  // True when the connection runs over TLS.
  virtual bool is_tls() const = 0;
};

// The parts of the upgrade request besides the fields every WebSocket client sends (GET,
// Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version 13).
struct WsUpgradeRequest {
  std::string host_field;  // value of the Host field
  std::string target;      // path and query
  // Value of the Authorization field, when one is sent. Never logged.
  std::optional<std::string> authorization;
};

// Why a TLS handshake or an upgrade failed.
struct WsHandshakeFailure {
  std::string description;  // the layer's own description of the failure
  int http_status = 0;      // status of a refused upgrade, else 0
  std::string http_reason;  // its reason phrase
};

// TLS (when server_name is given: the bare host the certificate must match, verified against
// the built-in roots) and the WebSocket upgrade over a connected TCP socket, together within
// `limit`: a server that stalls them fails with "the server did not answer the upgrade within
// {limit}" (or "... complete the TLS handshake ..."). Dropping the operation closes the socket.
rt::Task<tl::expected<std::shared_ptr<WsConn>, WsHandshakeFailure>> ws_client_handshake(
    boost::asio::ip::tcp::socket socket, std::optional<std::string> tls_server_name,
    WsUpgradeRequest request, std::chrono::milliseconds limit);

}  // namespace vorna::signal
