// The account window: the signed-in user and the cloud usage.
#include "dialogs/dialogs.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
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
  if (acc.user) {
    avatar_badge(34, app::name_initials(*acc.user), IM_COL32(app::avatar_colour(*acc.user).r,
                                                          app::avatar_colour(*acc.user).g,
                                                          app::avatar_colour(*acc.user).b, 255));
    ImGui::SameLine(0, 8);
    ImGui::TextUnformatted(acc.user->c_str());
  }
  const app::CloudAccountStatus& st = *app.cloud_ui.status;
  if (auto limit = app::plan_limit_text(signal::limits_plan(), acc.plan)) {
    const std::string line = app::fill_placeholders(app::tr("plan.line"), {{"plan", st.plan}, {"limit", *limit}});
    ImGui::TextUnformatted(line.c_str());
    record_item("account.plan_limit", line);
  }
  auto cap = [](uint64_t c) { return c == 0 ? app::tr("cloud.unlimited") : app::format_bytes_u(c); };
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("cloud.storage_line"),
                                                {{"used", app::format_bytes_u(st.storage_used)}, {"cap", cap(st.storage_cap)}})
                             .c_str());
  if (button("account.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close) app.dialog.reset();
}

}  // namespace vorna::gui
