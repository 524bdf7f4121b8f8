#pragma once
// What the speed test needs of an HTTP client: one GET of a whole body. The run builds a client
// through a factory (so that its time-outs are its own); http_client_getters() makes them on the
// project's HTTP client.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::speedtest {

struct HttpReply {
  uint16_t status = 0;
  std::string body;
};

class HttpGetter {
 public:
  virtual ~HttpGetter() = default;
  // GET url without credentials, the whole body read; a failed request or body read is the
  // error (its text goes after "speedtest-info: ").
  virtual rt::Task<Result<HttpReply>> get(std::string url) = 0;
};

// A new client whose every request gives up after `timeout`; its error text goes after
// "http client: ".
using HttpGetterFactory = std::function<Result<std::shared_ptr<HttpGetter>>(std::chrono::milliseconds timeout)>;

// Getters on vorna::http: the factory's time-out bounds the connect and each whole request;
// ca_file: the trust anchors for https (none: the system's). A body that broke off or grew
// past 1 MiB is the request's error.
HttpGetterFactory http_client_getters(std::optional<std::string> ca_file = std::nullopt);

// The public-address echo service the lookup asks when the server's information carries no
// client address (GET of its root path, the caller's address as plain text).
inline constexpr std::string_view kDefaultEchoUrl = "https://api.ipify.org/";

// Asks the echo service for this device's public address: only a reply with a status of
// 200..299 whose body, white space trimmed at both ends, is 1 to 63 bytes and reads as an IPv4
// or IPv6 address counts; anything else gives none.
rt::Task<std::optional<std::string>> lookup_public_address(std::shared_ptr<HttpGetter> client, std::string echo_url);

// The text as an address when it is one (IPv4 dotted decimal or an IPv6 text form, no zone),
// in its canonical text form; none otherwise.
std::optional<std::string> canonical_ip_text(std::string_view text);

}  // namespace vorna::speedtest
