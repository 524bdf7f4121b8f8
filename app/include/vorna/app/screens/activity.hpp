#pragma once
// The Activity overlay.
#include "vorna/app/state.hpp"

namespace vorna::app {

// Forgets the finished or failed transfer the overlay shows: the kind, the pending peer and the
// session record back to idle.
void dismiss_finished_transfer(AppState& app);

}  // namespace vorna::app
