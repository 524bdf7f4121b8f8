#include "vorna/speedtest/http.hpp"

#include <boost/asio/ip/address.hpp>

#include "vorna/base/env.hpp"

namespace vorna::speedtest {

std::optional<std::string> canonical_ip_text(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a.to_string();
}

rt::Task<std::optional<std::string>> lookup_public_address(std::shared_ptr<HttpGetter> client, std::string echo_url) {
  if (!client) co_return std::nullopt;
  auto reply = co_await client->get(std::move(echo_url));
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  co_return canonical_ip_text(trim_ws(reply->body));
}

}  // namespace vorna::speedtest
