#pragma once
// The route switch of the transfer control bar: the next transfer meets its peer on the local
// network (the multicast beacon) or over the internet.
#include <string>

#include "vorna/app/state.hpp"

namespace vorna::app {

// The hover text of the switch's three items; while a transfer runs it begins with the note
// that the choice applies to the next one.
std::string route_switch_tooltip(bool running);

// Sets the choice unless a transfer runs (the switch is locked then); true when it changed.
bool choose_lan_route(AppState& app, bool lan, bool running);

}  // namespace vorna::app
