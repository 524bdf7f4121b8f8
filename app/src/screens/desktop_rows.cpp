/*
 * Keeps the settings rows for autostart and the shell menu in step with the desktop's real state.
 * Presence is looked up while a row still holds 2, and after a change it is read back rather than
 * assumed from the request. Failures reach the user as notices.
 */
#include "vorna/app/screens/desktop_rows.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

namespace {

platform::DesktopIntegration* integration(AppState& app) {
  DesktopRows& rows = app.desktop_rows;
  // Created on first use and kept; the result may be null, which callers check.
  if (!rows.integration) rows.integration = platform::platform_desktop_integration();
  return rows.integration.get();
}

constexpr const char* kNoProgramPath = "the program's own path is not known";

}  // namespace

void detect_desktop_rows(AppState& app) {
  DesktopRows& rows = app.desktop_rows;
  // 2 marks a row not looked up yet; 0 and 1 are answers and are left alone.
  if (rows.autostart != 2 && rows.menu != 2) return;
  platform::DesktopIntegration* d = integration(app);
  if (rows.autostart == 2) rows.autostart = d && d->autostart_present() ? 1 : 0;
  if (rows.menu == 2) rows.menu = d && d->menu_present() ? 1 : 0;
}

void set_autostart_row(AppState& app, bool on) {
  platform::DesktopIntegration* d = integration(app);
  if (!d) return push_notice(app, kNoProgramPath);
  const Result<void> r = d->set_autostart(on);
  const bool present = d->autostart_present();
  app.desktop_rows.autostart = present ? 1 : 0;
  // A removal that left the entry in place is said; removing one that was gone is not.
  if (!r && present == !on) push_notice(app, r.error().text);
}

void set_menu_row(AppState& app, bool on) {
  platform::DesktopIntegration* d = integration(app);
  if (!d) return push_notice(app, kNoProgramPath);
  const Result<void> r = d->set_menu(on);
  // A failed add returns before the lookup, so the row keeps its earlier value.
  if (on && !r) {
    push_notice(app, r.error().text);
    return;
  }
  const bool present = d->menu_present();
  app.desktop_rows.menu = present ? 1 : 0;
  if (!on && present) {
    if (d->menu_machine_wide()) push_notice(app, menu_machine_text());
    else if (!r) push_notice(app, r.error().text);
  }
}

std::string menu_row_text() { return tr("settings.shell_menu"); }
std::string menu_row_note() { return tr("settings.shell_menu_note"); }
std::string menu_machine_text() { return tr("settings.shell_menu_machine"); }

}  // namespace vorna::app
