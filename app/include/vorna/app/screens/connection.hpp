#pragma once
// The connection window: the path of the running transfer and its key exchange, or, with no
// single connection to describe, how the connection settings stand.
#include <string>

#include "vorna/app/state.hpp"

namespace vorna::app {

struct ConnectionView {
  std::string label;  // the route label, "—" unless connected
  std::string path_line;
  bool details = false;
  // With details: the key exchange and whether it is post-quantum.
  KxPair kx;
  std::string kx_line;
  bool post_quantum = false;
  // Without: what the post-quantum setting gives new sessions.
  std::string pq_setting;
  bool applies_next = false;  // a session runs: the transport choice applies to the next one
};

// From one copy of the session record.
ConnectionView connection_view(const AppState& app);

}  // namespace vorna::app
