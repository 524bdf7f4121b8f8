// Small pieces of the lane transport: the lane-0 boost, slot choice, lane indices, texts,
// server-name check, the in-progress ticket, the pool's age rule and the registry of lanes.
#include <cstdio>
#include <sstream>

#include <boost/asio/ip/address.hpp>

#include "lanes/state.hpp"
#include "tls/host_name.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/transport/lanes/speedtest_tls.hpp"
#include "vorna/base/text.hpp"

namespace vorna::transport {

std::string stale_dial_line(std::string_view reason) {
  return "[https] dropping an accepted connection: " + std::string(reason) +
         " (stale dial from an earlier pairing attempt?)";
}

std::string data_lane_cap_line(size_t cap) {
  return "[https] at the live data-connection cap (" + std::to_string(cap) + "); dropping";
}

// An unset, unreadable or too large value gives 0, not the limit; connect_with, by contrast, caps
// a boost given in the settings.
uint8_t parse_lane0_boost(std::optional<std::string_view> value) {
  if (!value) return 0;
  const std::optional<uint64_t> v = plus_decimal_value(*value);
  // The limit is checked before the cast, since 257 narrowed to eight bits would pass as 1.
  if (!v || *v > kMaxLane0Boost) return 0;
  return static_cast<uint8_t>(*v);
}

uint8_t lane0_boost() {
  static const uint8_t b = [] {
    auto v = env_get("VORNA_LANE0_BOOST");
    return v ? parse_lane0_boost(std::string_view(*v)) : parse_lane0_boost(std::nullopt);
  }();
  return b;
}

// Slot 0 gets b extra turns in each round of n + b. With n = 3 and b = 2, counters 0 to 4 give
// slots 0, 0, 0, 1, 2. n and b must not both be 0, as the modulus would be 0; pick_interface
// returns early when there are no interfaces.
size_t pick_slot(uint64_t counter, size_t n, uint8_t b) {
  const uint64_t r = counter % (uint64_t(n) + b);
  return r >= b ? size_t(r - b) : 0;
}

// Index 0 is the control lane's, so it is skipped when the 16-bit counter wraps after 65535.
uint16_t LaneIndexAllocator::next_bidi() {
  uint16_t i = bidi_.fetch_add(1, std::memory_order_relaxed);
  if (i == 0) i = bidi_.fetch_add(1, std::memory_order_relaxed);
  return i;
}

uint16_t LaneIndexAllocator::next_send_only() { return send_only_.fetch_add(1, std::memory_order_relaxed); }

bool is_valid_server_name(std::string_view name) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  // One trailing dot is allowed: "example.org." is judged as "example.org".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return tls::is_host_name(name, true);
}

namespace lanes {

std::string endpoint_text(const tcp::endpoint& ep) {
  std::ostringstream o;
  o << ep;
  return o.str();
}

void print_line(std::string_view line) { diag::line(line); }

ProgressTicket ProgressTicket::raise(InProgressCounter counter) {
  counter->modify([](uint64_t& v) { ++v; });
  return ProgressTicket(std::move(counter));
}

// Dropping the counter makes a second release do nothing, so a ticket is given back once.
void ProgressTicket::release() {
  if (!counter_) return;
  counter_->modify([](uint64_t& v) {
    if (v > 0) --v;
  });
  counter_.reset();
}

bool pooled_lane_fresh(rt::Clock::time_point created, rt::Clock::time_point now, std::chrono::nanoseconds max_age) {
  // A lane stamped later than now counts as age zero instead of giving a negative age.
  const auto age = now > created ? now - created : rt::Clock::duration::zero();
  return age <= max_age;
}

void LaneRegistry::add(const std::weak_ptr<tls::TlsStream>& lane) {
  std::lock_guard lk(m_);
  // Expired entries are purged on each add, so the list does not grow with lanes long gone.
  std::erase_if(lanes_, [](const auto& w) { return w.expired(); });
  lanes_.push_back(lane);
}

// Returns owning pointers, so the lanes outlive the lock and the caller can work on them without
// holding it.
std::vector<SharedLane> LaneRegistry::live() const {
  std::lock_guard lk(m_);
  std::vector<SharedLane> out;
  for (const auto& w : lanes_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace lanes
}  // namespace vorna::transport
