#pragma once
// A datagram path to the one peer of a connection: the ICE connection or the signaling relay.
// A receiving task and a sending task use one link at the same time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <vorna/base/result.hpp>
#include <vorna/rt/task.hpp>

namespace vorna::nat {

class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  // Waits for the next datagram and copies what fits into buf (the rest is lost); its size.
  virtual rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) = 0;
  // The same for a datagram already waiting, without waiting: nullopt while none is (or the
  // link cannot tell).
  virtual std::optional<Result<size_t>> try_recv(std::span<uint8_t>) { return std::nullopt; }
  // Waits until the path has taken the datagram; its size.
  virtual rt::Task<Result<size_t>> send(std::span<const uint8_t> datagram) = 0;
  // Hands a batch to the path at once, never waiting: the datagrams lie back to back in
  // contents, each segment_size bytes but the last (0: contents is one datagram). nullopt when
  // the link has no such path (send takes each datagram then), and from then on nullopt or an
  // error; an error once the link has failed.
  virtual std::optional<Result<void>> send_now(std::span<const uint8_t>, size_t) { return std::nullopt; }
  // Most datagrams a send_now batch carries in one hand-over.
  virtual size_t max_batch() const { return 1; }
};

using SharedDatagramLink = std::shared_ptr<DatagramLink>;

}  // namespace vorna::nat
