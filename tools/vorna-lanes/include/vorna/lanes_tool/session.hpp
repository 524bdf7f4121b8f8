#pragma once
// The two ends of a vorna-lanes test over a connected lane connection, the interfaces the
// dialler binds to, and the tool's run.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/lanes_tool/options.hpp"
#include "vorna/lanes_tool/protocol.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::lanes_tool {

struct ServeReport {
  uint32_t lanes = 0;
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

struct DialReport {
  uint32_t lanes = 0;
  uint64_t bytes = 0;  // payload bytes moved, both directions
  double seconds = 0;  // from the first data byte to the listener's last report
  std::vector<transport::LinkStat> links;
};

// The listening end: takes the control stream, answers the plan, accepts and checks the
// plan's lanes, reports every lane and the totals, and waits for the dialler's totals. A
// failure is also sent to the dialler as a ProtoError frame when the control stream still works.
rt::Task<Result<ServeReport>> serve_session(transport::SharedPeerConn conn);

// The dialling end: sends the plan on the control stream, opens plan.lanes data lanes at once,
// moves the bytes both ways and checks what came back and the listener's reports.
rt::Task<Result<DialReport>> dial_session(transport::SharedPeerConn conn, TestPlan plan);

// "ok lanes=N bytes=B seconds=S goodput_mbit=M", then "link LABEL bytes=N" per link; each line
// ends with a line feed.
std::string format_dial_report(const DialReport& r);
std::string format_serve_report(const ServeReport& r);

// The named interfaces with their OS index and an address of the peer's family (any address
// when it has none of that family). Errors name the interface.
Result<std::vector<transport::BondedInterface>> resolve_interfaces(const std::vector<std::string>& names,
                                                                   const boost::asio::ip::address& peer);

// Runs the tool; the process exit status (0 ok, 1 failure).
int run(const Options& o);

}  // namespace vorna::lanes_tool
