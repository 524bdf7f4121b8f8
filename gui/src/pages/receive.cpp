// The Receive page: the code to receive with and the folder the files go to.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void receive_page(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("client.code_label").c_str());
  ImGui::SameLine();
  if (session_active) ImGui::BeginDisabled();
  const std::string hint = app::tr("client.code_hint");
  text_field("receive.code", &app.code, 420, hint.c_str());
  ImGui::SameLine();
  if (button("receive.paste", app::tr("form.paste"))) {
    if (const char* clip = ImGui::GetClipboardText()) app::paste_receive_code(app, clip);
  }
  if (session_active) ImGui::EndDisabled();
  ImGui::SameLine();
  if (button("receive.start", app::tr("client.receive"), app::can_start_receive(app))) app::start_receive(app);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("client.receive_tip").c_str());
  ImGui::Spacing();
  ImGui::TextUnformatted(app::tr("client.save_to").c_str());
  folder_picker_row(app, "receive.out_dir", &app.settings.out_dir);
  ImGui::Spacing();
  notices_block(app);
  empty_card("##receive_empty", app::tr("page.receive_title"), app::tr("start.receive_caption"));
}

}  // namespace vorna::gui
