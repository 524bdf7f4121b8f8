#pragma once
// The in-session speed test from the transfer control bar: the button's state, the record a
// press starts (with the address and place lookup), and the results dialog's view, advanced
// every frame from the progress record's test numbers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "vorna/app/host.hpp"
#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::app {

class AppState;

using TextSlot = Shared<std::optional<std::string>>;

struct PeerSpeedTest {
  bool done = false;
  double average = 0;  // bytes per second, once done
  std::optional<std::string> peer_address;
  Instant started_at{};
  TextSlot my_address = make_shared_record<std::optional<std::string>>();
  TextSlot my_place = make_shared_record<std::optional<std::string>>();
  TextSlot peer_place = make_shared_record<std::optional<std::string>>();
  // The number of the last test this side had started when the button was pressed: only a
  // result of a later test ends the dialog.
  uint64_t baseline = 0;
};

// The control bar's button: shown while a transfer page's session runs.
struct PeerSpeedTestButton {
  bool shown = false, enabled = false;
  std::string hover;  // the reason or the explanation
};
PeerSpeedTestButton peer_speedtest_button(const AppState& app, bool running);
// The button's press: the receive side asks its session for a test, the sending side raises
// the host request; then the record and the lookup.
void start_peer_speed_test(AppState& app);

// What the dialog draws this frame.
struct PeerSpeedTestView {
  double rate = 0;
  bool done = false, running = false, too_old = false, host_is_me = false;
  std::string host, client;  // "address  · place", "—" without an address
  std::optional<double> rtt_ms;
};
// The frame's step: a result of a test started after the press ends the record's wait; none
// while no record is open.
std::optional<PeerSpeedTestView> peer_speedtest_update(AppState& app);
// The close button, Escape or the title bar's close: a test still running is asked to stop.
void close_peer_speed_test(AppState& app);
// The address the dialog names for the peer: its own report, but in a LAN session the far end
// of the connection (none through a relay), a v4-mapped address in its IPv4 form.
std::optional<std::string> session_peer_address(bool lan, bool relayed, std::optional<boost::asio::ip::address> far_end,
                                                const std::optional<std::string>& reported);
// "address  · place", the place left out when unknown, "—" without an address.
std::string endpoint_text(const std::optional<std::string>& address, const std::optional<std::string>& place);

// The place service's answer: "City, Country", the country alone, none without a country text.
std::optional<std::string> place_text(std::string_view json);
// The address unless the peer's text is not an IP address; then none (never looked up).
std::optional<std::string> lookup_address(const std::optional<std::string>& text);
// Where the bearer token comes from (empty: the account's access_token).
using TokenSource = std::function<rt::Task<Result<std::string>>()>;
// This side's address from the echo service when the slot is empty, then both places from
// "{base}/geo?ip=" with the account's token (only with a base: a trusted signaling server).
rt::Task<void> lookup_public_ip_geo(std::optional<std::string> http_base, std::optional<std::string> peer_address,
                                    TextSlot my_address, TextSlot my_place, TextSlot peer_place, std::string echo_url,
                                    TokenSource token = {});

}  // namespace vorna::app
