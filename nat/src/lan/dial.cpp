// The dialling (sending) side: Discovering by listening for announcements, Claiming, Dialling.
#include "attempt.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transport/quic/config.hpp"

namespace vorna::nat::lan_detail {

// Waits for an announcement this side can dial and keeps its fingerprint and addresses for claim()
// and dial(). The time limit is tested only between waits, so the call can end up to one dial_wait
// late. A beacon that is missing, of another kind, of another version or without a parsable
// address just starts the next round.
rt::Task<Result<void>> LanAttempt::discover_dialling() {
  for (;;) {
    if (time_is_up()) {
      multicast_.reset();
      co_return fail(timeout_error());
    }
    const auto beacon = co_await next_beacon(settings_.dial_wait);
    if (!beacon || beacon->kind != BeaconKind::Announce || beacon->addresses.empty()) continue;
    if (beacon->min_version > kLanProtocolVersion || kLanProtocolVersion > beacon->max_version) {
      // Remembered rather than returned, since another host may still match; timeout_error() uses
      // it to name the version as the cause.
      incompatible_version_ = true;
      continue;
    }
    auto addrs = parse_announced_addresses(beacon->addresses);
    if (addrs.empty()) continue;
    peer_fp_ = beacon->fingerprint;
    host_addrs_ = std::move(addrs);
    co_return Result<void>{};
  }
}

rt::Task<void> LanAttempt::claim() {
  // Encoded once and sent settings_.claims times, because a single UDP datagram may be lost. The
  // pause also follows the last claim, which gives the listener time to act before dial() starts.
  const auto datagram = lan_beacon_encode(key_, own_beacon(BeaconKind::Claim, ""));
  for (int i = 0; i < settings_.claims; ++i) {
    send_beacon(datagram);
    co_await rt::sleep_for(settings_.claim_gap);
  }
}

rt::Task<Result<LanAttempt::Conn>> LanAttempt::dial() {
  // The destructor closes the multicast socket on each way out of dial(), including the
  // destruction of a suspended coroutine.
  struct CloseMulticast {
    LanAttempt* self;
    ~CloseMulticast() { self->multicast_.reset(); }
  } close_multicast{this};

  auto ep = transport::quic_endpoint(ex_, std::nullopt);
  if (!ep) co_return fail(std::move(ep).error().context("LAN QUIC client"));
  endpoint_ = *ep;
  std::string last;
  for (const auto& addr : host_addrs_) {
    const std::string where = endpoint_text(addr);
    diag::linef("[lan] host found on %s; dialing %s (direct QUIC)", lan_ip_.to_string().c_str(), where.c_str());
    auto client = transport::peer_quic_client_config(identity_, bytes_of(peer_fp_));
    if (!client) co_return fail(std::move(client).error());
    auto conn = endpoint_->connect(*client, addr, kLanServerName);
    if (!conn) {
      last = where + ": " + conn.error().text;
      continue;
    }
    // Two layers of result: an empty outer one means the handshake ran out of time, a failed inner
    // one means it ended with an error. Either way the next address gets its own full
    // handshake_limit.
    auto done = co_await rt::select_timeout(settings_.handshake_limit, (*conn)->established());
    if (!done) {
      (*conn)->close(0, "handshake timed out");
      last = where + ": handshake timed out";
      continue;
    }
    if (!*done) {
      last = where + ": " + done->error().text;
      continue;
    }
    co_return std::move(*conn);
  }
  co_return fail("LAN QUIC: none of the host's advertised addresses connected (" + last + ")");
}

}  // namespace vorna::nat::lan_detail
