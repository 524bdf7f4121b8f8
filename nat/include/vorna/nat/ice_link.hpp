#pragma once
// The datagram link over the ICE agent's connection, and its failure flag: the agent's
// connection-state handler sets the flag when the agent reports Failed (by its own checks the
// peer stopped answering within the failed time-out), and from then on every receive and send
// of the link fails. Disconnected never sets it.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <vorna/nat/datagram_link.hpp>
#include <vorna/nat/ice_agent.hpp>
#include <vorna/rt/watch.hpp>

namespace vorna::nat {

inline constexpr std::string_view kIceFailedText = "ice connectivity failed (no packets from the peer)";

// The flag's setting end; false at creation. Its watchers see the cell closed once the last
// setting end is gone.
using IceFailureFlag = std::shared_ptr<rt::Watch<bool>>;
IceFailureFlag make_ice_failure_flag();

// Sets the flag on Failed and leaves it alone on every other state.
IceAgent::StateHandler ice_failed_handler(IceFailureFlag flag);

class IceLink final : public DatagramLink {
 public:
  // failed: a view of the flag, or none for a link without one. keep: the agent the
  // connection belongs to, held for as long as the link lives.
  IceLink(std::shared_ptr<IceConnection> conn, std::optional<rt::WatchReceiver<bool>> failed,
          SharedIceAgent keep = nullptr);

  // Connection aborted with kIceFailedText once the flag is set, also when a datagram is
  // waiting; an error of the connection as kind other with its text.
  rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) override;
  std::optional<Result<size_t>> try_recv(std::span<uint8_t> buf) override;
  rt::Task<Result<size_t>> send(std::span<const uint8_t> datagram) override;
  std::optional<Result<void>> send_now(std::span<const uint8_t> contents, size_t segment_size) override;
  size_t max_batch() const override { return conn_->max_batch(); }

 private:
  std::shared_ptr<IceConnection> conn_;
  std::optional<rt::WatchReceiver<bool>> failed_;
  SharedIceAgent keep_;
};

}  // namespace vorna::nat
