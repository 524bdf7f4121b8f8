#pragma once
// The speed test's TLS over TCP: the pinned handshake over a socket it connected itself.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/tls/stream.hpp"

namespace vorna::transport {

// The pinned TLS handshake over a connected socket: speedtest_tls_config(fingerprint, alpn)
// (its error unchanged), server_name as a DNS name or IP address ("bad SNI label '{}'"),
// handshake ("tls: {}").
rt::Task<Result<std::unique_ptr<tls::TlsStream>>> tls_connect(boost::asio::ip::tcp::socket socket,
                                                              std::string fingerprint, std::string alpn,
                                                              std::string server_name);

// A TLS server name as the speed test accepts it: an IP address, or a DNS name of 1 to 253
// characters (one trailing dot allowed) whose labels are 1 to 63 letters, digits, '-' or '_',
// not starting or ending with '-'.
bool is_valid_server_name(std::string_view name);

}  // namespace vorna::transport
