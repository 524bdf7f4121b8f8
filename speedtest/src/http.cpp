/*
 * Fetches small HTTP replies and uses them to learn the machine's public IP address. A factory
 * keeps the CA file and builds a getter for a given timeout; the lookup asks an echo URL through
 * such a getter. A failed request, a status outside 2xx or a body that isn't an address gives an
 * empty result.
 */
#include "vorna/speedtest/http.hpp"

#include <boost/asio/ip/address.hpp>

#include "vorna/base/env.hpp"
#include "vorna/http/client.hpp"

namespace vorna::speedtest {

std::optional<std::string> canonical_ip_text(std::string_view text) {
  // Scope ids such as %eth0 are refused. The error_code overload below keeps bad input from
  // throwing, and 0:0:0:0:0:0:0:1 comes back as ::1.
  if (text.empty() || text.size() > 63 || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_string();
}

namespace {

class ClientGetter final : public HttpGetter {
 public:
  explicit ClientGetter(http::Client client) : client_(std::move(client)) {}
  rt::Task<Result<HttpReply>> get(std::string url) override {
    http::Request req(http::Method::Get, std::move(url));
    auto r = co_await client_.send(std::move(req));
    if (!r) co_return tl::unexpected(std::move(r).error());
    // A body error fails the call even though a status arrived, so a partial body isn't handed on.
    if (r->body_error) co_return fail(*r->body_error);
    co_return HttpReply{uint16_t(r->status), std::move(r->body)};
  }

 private:
  http::Client client_;
};

}  // namespace

HttpGetterFactory http_client_getters(std::optional<std::string> ca_file) {
  return [ca_file = std::move(ca_file)](std::chrono::milliseconds timeout) -> Result<std::shared_ptr<HttpGetter>> {
    http::ClientOptions o;
    o.connect_timeout = timeout;
    o.request_timeout = timeout;
    o.max_body_bytes = 1u << 20;
    // Copied, not moved, because the factory can be called again.
    o.ca_file = ca_file;
    http::Client c = VORNA_TRY(http::Client::create(std::move(o)));
    return std::make_shared<ClientGetter>(std::move(c));
  };
}

rt::Task<std::optional<std::string>> lookup_public_address(std::shared_ptr<HttpGetter> client, std::string echo_url) {
  if (!client) co_return std::nullopt;
  auto reply = co_await client->get(std::move(echo_url));
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  // Trimmed first, since a trailing newline would make the address parse fail.
  co_return canonical_ip_text(utf8::trim_space(reply->body));
}

}  // namespace vorna::speedtest
