/*
 * Builds the route switch's tooltip and changes the LAN choice, which stays fixed while a transfer
 * runs; true means it really changed.
 */
#include "vorna/app/screens/route_switch.hpp"

#include "vorna/app/i18n.hpp"

namespace vorna::app {

std::string route_switch_tooltip(bool running) {
  std::string t = tr("web.route_hint") + "\n\n" + tr("lan.hint");
  if (running) t = tr("settings.applies_next_transfer") + "\n\n" + t;
  return t;
}

bool choose_lan_route(AppState& app, bool lan, bool running) {
  if (running || app.lan_route == lan) return false;
  app.lan_route = lan;
  return true;
}

}  // namespace vorna::app
