#pragma once
// The command line of vorna-speedtest-server.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::speedtest_server {

// Per-stream fault switches of both planes (--fault NAME, repeatable).
//   refuse-json      status 0 and {"error":"server busy"} in one write, then the end
//   refuse-garbage   status 0 and bytes that are no JSON, then the end
//   refuse-silent    status 0, then nothing: the stream stays open
//   close-early      the stream ends before the status byte
//   no-status        the header is read and nothing is ever answered
//   no-ping          ping streams are never answered (data streams are)
//   down-short       a download ends after 256 KiB
//   down-endless     a download never ends: past its seconds it trickles (QUIC) or goes on
//                    (TLS) until the client lets go
//   up-no-acks       an upload is read but never acknowledged
//   up-acks-back     every other acknowledgement is smaller than the one before
//   up-acks-stop     acknowledgements stop after the first MiB, the last one included
//   no-read          an upload stream is never read (the client's writes stall)
inline const std::set<std::string, std::less<>> kFaults = {
    "refuse-json", "refuse-garbage", "refuse-silent", "close-early", "no-status", "no-ping",
    "down-short",  "down-endless",   "up-no-acks",    "up-acks-back", "up-acks-stop", "no-read"};

struct Options {
  bool help = false;
  std::string listen = "127.0.0.1";  // every listening socket; "::" or "0.0.0.0" for any address
  std::string advertise;             // the host the document names (default: the listen address)
  std::set<std::string, std::less<>> faults;
  std::string name = "vorna test server";
  std::string tcp_alt_sni;           // empty: the document carries no "tcpAltSni"
  std::string client_ip;             // "peer": the caller's address; empty: none
  std::string client_city, client_country, server_location;
  std::string https_cert, https_key;  // both: the HTTP face also over TLS with these PEM files
};

Result<Options> parse_command_line(const std::vector<std::string_view>& args);
std::string usage_text();

}  // namespace vorna::speedtest_server
