#pragma once
// The General section's start-at-login and menu-entry rows: detected once, then changed by
// their check boxes. Both are detected again after every change, so a box shows what is there.
#include <cstdint>
#include <memory>
#include <string>

#include "vorna/platform/desktop_entry.hpp"

namespace vorna::app {

class AppState;

// The rows' states: 0 off, 1 on, 2 not yet detected.
struct DesktopRows {
  uint8_t autostart = 2;
  uint8_t menu = 2;
  std::shared_ptr<platform::DesktopIntegration> integration;  // null: this platform's
};

// Detects each row still at 2.
void detect_desktop_rows(AppState& app);
// The check boxes' changes; failures go to the notices.
void set_autostart_row(AppState& app, bool on);
void set_menu_row(AppState& app, bool on);

// The rows' texts on this platform.
std::string menu_row_text();
std::string menu_row_note();
// Said when the menu entry stays after its removal because the machine's copy exists.
std::string menu_machine_text();

}  // namespace vorna::app
