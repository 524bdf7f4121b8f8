#pragma once
// The server's listeners, each run on a thread of its own until the state's stop flag is set.
#include <string>

#include <gnutls/gnutls.h>

#include "state.hpp"
#include "vorna/quic_peer/tls.hpp"
#include "vorna/quic_peer/udp.hpp"

namespace vorna::speedtest_server {

// The HTTP face; with credentials, over TLS (any protocol label or none).
void run_http(ServerState& st, int listener, gnutls_certificate_credentials_t tls = nullptr);
// TLS over TCP ("vorna-st/1" required); endpoint names the listener in the record.
void run_tls_plane(ServerState& st, int listener, const quic_peer::Identity& id, std::string endpoint);
// QUIC; with refuse, no ALPN is accepted, so every handshake fails.
void run_quic_plane(ServerState& st, quic_peer::UdpSocket& socket, const quic_peer::Identity& id,
                    std::string endpoint, bool refuse);

}  // namespace vorna::speedtest_server
