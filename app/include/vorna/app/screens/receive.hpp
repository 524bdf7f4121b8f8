#pragma once
// The Receive page.
#include <string_view>

#include "vorna/app/state.hpp"

namespace vorna::app {

// The clipboard's text, trimmed, as the code to receive with.
void paste_receive_code(AppState& app, std::string_view clipboard);

}  // namespace vorna::app
