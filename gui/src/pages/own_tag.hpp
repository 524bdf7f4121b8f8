#pragma once
// The own tag in the header.
#include "screens.hpp"

namespace vorna::gui {

// At the right end of the title row just drawn: the chip that copies the tag, or
// "Choose your @tag…" while none is claimed.
void header_own_tag(app::AppState& app);

}  // namespace vorna::gui
