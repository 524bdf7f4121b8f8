#pragma once
// The HTTP/1.1 and HTTP/2 client of every service client, on libcurl. A Client is a cheap
// handle: copies share one transfer thread and its connection pool, which stop when the last
// copy goes. Requests are awaited as tasks; cancelling the task removes the transfer.
//
// A request that cannot be sent or gets no complete status and header block fails with the
// library's text. Once the headers are in, the result is a Response: a body that broke off,
// ran into the time limit or grew past the size limit is reported in body_error with the
// status kept, so that callers can tell "not answered" from "answered, body unreadable".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::platform {
class File;
}

namespace vorna::http {

enum class Method { Get, Post, Put, Delete, Head, Patch };

// A request body sent as it is read, in pieces, on the client's transfer thread (so reads
// should be quick: page-cache reads, memory). Reads name their position, so that a resend -
// the library's own on a fresh connection, or another send of the same request - starts over
// at 0. One source serves one transfer at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length, sent as Content-Length.
  virtual uint64_t size() const = 0;
  // Fills the front of `out` with the bytes from `offset` (below size()) and returns how many.
  // An error, or 0 bytes, fails the request with "request body: {text}".
  virtual Result<std::size_t> read_at(uint64_t offset, std::span<uint8_t> out) = 0;
};

// `length` bytes of `file` from `offset`, read with positional reads; "short read" when the
// file ends first.
std::shared_ptr<BodySource> file_body(std::shared_ptr<const platform::File> file, uint64_t offset, uint64_t length);
// The bytes of `text`, which the source shares.
std::shared_ptr<BodySource> memory_body(std::shared_ptr<const std::string> text);

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Request() = default;
  Request(Method m, std::string u, std::vector<Header> h = {}, std::optional<std::string> b = std::nullopt)
      : method(m), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}

  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;        // sent as given, after the library's own
  std::optional<std::string> body;    // sent with Content-Length; none: no body
  // In place of `body`: a body read while it is sent, with Content-Length its size().
  std::shared_ptr<BodySource> body_source;
  // The limit of this request alone, in place of the client's request_timeout.
  std::optional<std::chrono::milliseconds> timeout;
  // Takes the body piece by piece on the client's transfer thread instead of Response::body;
  // false ends the transfer with a body error "body refused by the receiver".
  std::function<bool(std::span<const uint8_t>)> body_sink;
  // With body_sink: asked on the transfer thread once the final status and headers are in;
  // false sends this reply's body to Response::body instead (an error reply, say). None: every
  // reply's body goes to the sink.
  std::function<bool(int status, const std::vector<Header>& headers)> sink_if;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;        // of the final response, in order
  std::string body;
  std::optional<std::string> body_error;
  bool timed_out = false;             // the body_error is the time limit's
  bool too_large = false;             // the body_error is max_body_bytes's
  // The HTTP version the reply came in: 10, 11, 2 or 3 (0 when the library could not tell).
  int http_version = 0;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Connections to `host` (as the URL writes it, brackets included; ASCII case ignored) and `port`
// go only to these addresses, and no connection of the client goes anywhere else.
struct HostPin {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6 texts
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the library's default
  std::optional<std::chrono::milliseconds> request_timeout;  // the whole request; none: no limit
  std::size_t max_body_bytes = 64u << 20;
  // Trust anchors for https; none: SSL_CERT_FILE when set, else the system's bundle.
  std::optional<std::string> ca_file;
  // Local IP address every connection is made from; none: the system picks.
  std::optional<std::string> local_address;
  // Offer and use only HTTP/1.1 (otherwise HTTP/2 when TLS negotiates it).
  bool http1_only = false;
  // The library's receive buffer per transfer; none: its default (16 KiB).
  std::optional<std::size_t> receive_buffer;
  // The library's send buffer per transfer, the most a body source is asked for at once
  // (16 KiB to 2 MiB); none: 256 KiB.
  std::optional<std::size_t> upload_buffer;
  // Off: no proxy, whatever the environment says.
  bool use_proxy_env = true;
  std::optional<HostPin> pin;
  // A request that moves less than one byte a second for this long (waiting for the reply
  // included) ends as timed out; none: no such limit.
  std::optional<std::chrono::seconds> stall_timeout;
};

// Failures of a request to reach the server at all (resolving, connecting, the connect time
// limit, an address the pin refuses) carry ErrorKind::ConnectionRefused; running into the time
// limit after that carries ErrorKind::TimedOut.
inline bool is_connect_failure(const Error& e) { return e.kind == ErrorKind::ConnectionRefused; }

namespace detail {
class Engine;
}

class Client {
 public:
  // Fails with the library's text when the transfer machinery cannot be set up.
  static Result<Client> create(ClientOptions options = {});

  rt::Task<Result<Response>> send(Request request) const;
  const ClientOptions& options() const;
  // Transfers handed to the thread and not yet finished (for tests).
  std::size_t transfers_in_flight() const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> e) : engine_(std::move(e)) {}
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace vorna::http
