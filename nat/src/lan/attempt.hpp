#pragma once
// One LAN attempt as a state machine. States and their next states:
//   Checking     code strength and LAN address      -> Preparing | Failed
//   Preparing    sockets (QUIC socket when listening), multicast socket, LAN key
//                                                    -> Discovering | Failed
//   Discovering  listener: announce, wait for a claim -> Accepting | Failed (time limit)
//                dialler: wait for an announcement    -> Claiming | Failed (time limit)
//   Accepting    listener: the first pinned QUIC connection within the accept limit
//                                                    -> Connected | Failed
//   Claiming     dialler: five claims                 -> Dialling
//   Dialling     dialler: each advertised address in turn -> Connected | Failed
//   Connected    security code                        -> done (LanLink) | Failed
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vorna/nat/lan_discovery.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/quic/connection.hpp"
#include "vorna/transport/quic/endpoint.hpp"

namespace vorna::nat::lan_detail {

class LanAttempt {
 public:
  LanAttempt(std::chrono::milliseconds time_limit, std::string code, const transport::SessionCert& identity,
             bool is_receiver, LanSettings settings);
  ~LanAttempt();
  LanAttempt(const LanAttempt&) = delete;
  LanAttempt& operator=(const LanAttempt&) = delete;

  rt::Task<Result<LanLink>> run();

 private:
  using Conn = std::shared_ptr<transport::QuicConnection>;

  Result<void> check();
  rt::Task<Result<void>> prepare();
  Result<void> bind_quic_socket();
  Result<void> open_multicast();
  rt::Task<Result<void>> discover_listening();
  rt::Task<Result<void>> discover_dialling();
  rt::Task<Result<Conn>> accept();
  rt::Task<void> claim();
  rt::Task<Result<Conn>> dial();
  Result<LanLink> connected(Conn conn);

  // One datagram of at most the beacon buffer, decoded; nothing when none came within wait
  // or it was no beacon of this key.
  rt::Task<std::optional<LanBeacon>> next_beacon(std::chrono::milliseconds wait);
  void send_beacon(std::span<const uint8_t> datagram);
  LanBeacon own_beacon(BeaconKind kind, std::string addresses) const;
  bool time_is_up() const;
  Error timeout_error() const;

  const std::chrono::milliseconds time_limit_;
  const std::string code_;
  const transport::SessionCert& identity_;
  const bool is_receiver_;
  const LanSettings settings_;

  boost::asio::any_io_executor ex_;
  boost::asio::ip::address_v4 lan_ip_;
  LanKey key_{};
  rt::Clock::time_point clock_start_{};
  std::optional<boost::asio::ip::udp::socket> multicast_;
  // Listening side.
  std::optional<boost::asio::ip::udp::socket> quic_socket_;
  std::string advertised_;
  // Peer facts: the claimant's fingerprint, or the host's fingerprint and addresses.
  std::string peer_fp_;
  std::vector<boost::asio::ip::udp::endpoint> host_addrs_;
  bool incompatible_version_ = false;
  std::shared_ptr<transport::QuicEndpoint> endpoint_;
};

std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

}  // namespace vorna::nat::lan_detail
