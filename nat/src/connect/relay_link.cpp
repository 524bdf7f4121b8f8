#include "vorna/nat/relay_link.hpp"

#include <algorithm>
#include <utility>

namespace vorna::nat {

RelayLink::RelayLink(signal::SignalSender sender, rt::Receiver<std::vector<uint8_t>> datagrams,
                     rt::OneshotSender<void> stop)
    : sender_(std::move(sender)), datagrams_(std::move(datagrams)), stop_(std::move(stop)) {}

rt::Task<Result<size_t>> RelayLink::recv(std::span<uint8_t> buf) {
  std::optional<std::vector<uint8_t>> d = co_await datagrams_.recv();
  if (!d) co_return fail(ErrorKind::BrokenPipe, std::string(kRelayClosedText));
  const size_t n = std::min(buf.size(), d->size());
  std::copy_n(d->begin(), n, buf.begin());
  co_return n;
}

rt::Task<Result<size_t>> RelayLink::send(std::span<const uint8_t> datagram) {
  auto r = sender_.send_datagram(datagram);
  if (!r) co_return fail(ErrorKind::Other, r.error().text);
  co_return datagram.size();
}

}  // namespace vorna::nat
