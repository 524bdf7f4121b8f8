// The account window: the signed-in user and the cloud usage.
#include <imgui_internal.h>

#include <cfloat>

#include "dialogs/dialogs.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account_usage.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

void line(std::string_view id, const std::string& text) {
  ImGui::TextUnformatted(text.c_str());
  record_item(id, text);
}

void bar(std::string_view id, const app::UsageBar& b) {
  ImGui::ProgressBar(b.fraction, ImVec2(-1, 0), b.text.c_str());
  record_item(id, b.text);
}

}  // namespace

void account_window(app::AppState& app, FrameEnv& env) {
  if (app.dialog != app::Dialog::Account) return;
  const auto view = app::account_usage_view(app);
  if (!view) {
    app.dialog.reset();  // opens only once the cloud page knows the account's status
    return;
  }
  bool close = escape_pressed(env.input);
  modal_layer("##dim_account", 170);
  ImGui::SetNextWindowSizeConstraints(ImVec2(400, 0), ImVec2(FLT_MAX, FLT_MAX));
  begin_dialog(app::tr_or("cloud.account_title", "Account & usage"), kAccountWindow);
  if (app.account->copy().user) {
    account_identity_line(app, &env.textures);
    if (view->choose_tag) {
      gap(4);
      if (button("account.choose_tag", app::tr("tag.choose_menu"))) app::choose_tag_from_account(app);
    }
    gap(8);
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Horizontal);
    gap(6);
  }
  line("account.plan", view->plan_line);
  gap(6);
  line("account.storage", view->storage_line);
  if (view->storage_bar) bar("account.storage_bar", *view->storage_bar);
  gap(8);
  line("account.traffic", view->traffic_line);
  if (view->up_bar) bar("account.up_bar", *view->up_bar);
  if (view->down_bar) bar("account.down_bar", *view->down_bar);
  gap(8);
  line("account.shares", view->shares_line);
  gap(4);
  if (button("account.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close && app.dialog == app::Dialog::Account) app.dialog.reset();
}

}  // namespace vorna::gui
