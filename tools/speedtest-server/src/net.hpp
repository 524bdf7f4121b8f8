#pragma once
// Blocking TCP sockets of the server: listening on an address (any source address accepted),
// the port number, peer address text, and waits with a time limit.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "vorna/base/result.hpp"

namespace vorna::speedtest_server {

// A listening socket on host (IPv4 or IPv6 text, "::" also taking IPv4) and a free port.
Result<int> listen_tcp(const std::string& host, bool listening = true);
uint16_t local_port(int fd);
std::string peer_text(int fd);

// Readable (or the peer hung up) within ms; false on time-out.
bool wait_readable(int fd, int ms);
// Waits until the peer closes its side or ms pass, without reading.
void wait_peer_gone(int fd, int ms);
// Sends everything; false on failure.
bool send_all(int fd, const std::string& bytes);

}  // namespace vorna::speedtest_server
