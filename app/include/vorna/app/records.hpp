#pragma once
// The records the window shares with the tasks and threads that run its activities: the
// guarded record, the running session's record and the queue of security-code prompts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/transfer/progress.hpp"
#include "vorna/transport/trust/groups.hpp"

namespace vorna::transport {
class QuicConnection;
}

namespace vorna::app {

// A record shared with tasks and threads, guarded by its own mutex.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};
template <class T>
using Shared = std::shared_ptr<Guarded<T>>;
template <class T>
Shared<T> make_shared_record(T v = {}) {
  return std::make_shared<Guarded<T>>(std::move(v));
}

// A key-exchange pair as a session reports it: kind 0 classical, 1 hybrid/post-quantum
// capable, 2 none; the TLS named-group code.
struct KxPair {
  uint16_t kind = 2;
  uint16_t group = 0;
  bool operator==(const KxPair&) const = default;
};
using transport::is_pq_group;

// One link of a bonded connection and its current rate.
struct LinkRate {
  std::string name;
  double rate = 0;  // bytes per second
  bool operator==(const LinkRate&) const = default;
};

// One receiver of a one-to-many send, from its connection until its session ends.
struct ReceiverRow {
  std::string name;  // the sub-room the server gave it
  std::string sas;
  // Its byte counts of the last rate samples, oldest first.
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> samples;
  transfer::ProgressHandle progress;  // its own record
  double rate = 0;                    // bytes per second over the last samples
  std::optional<uint16_t> kx_group;
  bool relayed = false;
};

// The record a running transfer session shares with the window.
struct SessionShared {
  uint8_t phase = 0;  // 0 idle, 1 connecting, 2 connected, 3 ended, 4 failed
  std::string sas_code;
  std::string status_text;
  std::string refused_reason;  // a sender's: why the last receiver that tried was refused
  bool lan = false, relayed = false, ipv6 = false;
  bool fanout = false;    // a one-to-many send: the receivers' rows and groups tell its state
  uint8_t transport = 0;  // 0 not settled, 1 QUIC, 2 TLS over TCP
  KxPair kx;
  std::vector<LinkRate> links;  // a running send's links, sampled every 300 ms
  std::vector<KxPair> link_kx;
  std::optional<std::chrono::steady_clock::time_point> connected_at;  // monotonic
  std::vector<ReceiverRow> receivers;  // a one-to-many send's connected receivers
  // Set while the signaling relay throttles the transfer to its byte cap.
  std::shared_ptr<const std::atomic<uint64_t>> relay_limited;
  std::shared_ptr<transport::QuicConnection> link_handle;  // the connection's, for its live round-trip time
};

struct SessionPending {
  std::optional<std::string> tag;
  bool verified = false;
};

// A session waiting for the user to compare its security code.
struct SasRequest {
  std::string code;
  std::string role = {};
  std::optional<std::string> peer_tag = {};
  std::optional<std::string> peer_key = {};
  std::function<void(bool)> responder = {};
  // False once the session stopped waiting for the answer; none: it waits until answered.
  std::function<bool()> waiting = {};
  std::optional<uint16_t> kx_group = {};  // the session's key exchange, when known
  bool relayed = false, first_time = false, key_changed = false, key_missing = false, for_sync = false;
  uint64_t id = 0;  // the asking session's; its prompt goes when that stops asking
};

}  // namespace vorna::app
