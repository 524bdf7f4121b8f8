// The firewall window: nothing to show on this platform, where the firewall counts as off.
#include "dialogs/dialogs.hpp"

namespace vorna::gui {

void firewall_window(app::AppState& app) {
  if (app.dialog == app::Dialog::Firewall) app.dialog.reset();
}

}  // namespace vorna::gui
