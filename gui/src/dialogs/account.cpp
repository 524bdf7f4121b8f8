// The account window: the signed-in user and the cloud usage.
#include "dialogs/dialogs.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void account_window(app::AppState& app, const app::FrameInput& input) {
  if (app.dialog != app::Dialog::Account) return;
  if (!app.cloud_ui.status) {
    app.dialog.reset();  // opens only once the cloud page knows the account's status
    return;
  }
  bool close = escape_pressed(input);
  modal_layer("##dim_account", 170);
  begin_dialog(app::tr_or("cloud.account_title", "Account & usage"), kAccountWindow);
  const app::AccountState acc = app.account->copy();
  if (acc.user) ImGui::TextUnformatted(acc.user->c_str());
  const app::CloudAccountStatus& st = *app.cloud_ui.status;
  auto cap = [](uint64_t c) { return c == 0 ? app::tr("cloud.unlimited") : app::format_bytes_u(c); };
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("cloud.storage_line"),
                                                {{"used", app::format_bytes_u(st.storage_used)}, {"cap", cap(st.storage_cap)}})
                             .c_str());
  if (button("account.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close) app.dialog.reset();
}

}  // namespace vorna::gui
