// The question before a chat message is deleted: also for the contact, or only here.
#include "dialogs/dialogs.hpp"
#include "pages/chat_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void delete_message_dialog(app::AppState& app, const app::FrameInput& input, app::ChatActions& actions) {
  auto& prompt = app.chat.pending_delete;
  if (!prompt) return;
  const std::string title = app::tr("chat.delete_title");
  const ImVec2 centre = ImGui::GetMainViewport()->GetCenter();
  ImGui::SetNextWindowPos(centre, ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::Begin((title + kDeleteMessageDialog).c_str(), nullptr,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
  keep_in_front();
  ImGui::TextUnformatted(title.c_str());
  ImGui::Dummy(ImVec2(0, 8));
  bool for_peer = prompt->for_peer;
  checkbox("chat.delete_for_peer",
           app::tr_fill("chat.delete_for_peer", "Also delete for {tag}", {{"tag", app::shown_tag(prompt->peer)}}),
           &for_peer);
  prompt->for_peer = for_peer;
  ImGui::Dummy(ImVec2(0, 10));
  app::DeleteChoice choice = app::DeleteChoice::None;
  if (button("chat.delete_cancel", app::tr("common.cancel"))) choice = app::DeleteChoice::Cancel;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().error));
  if (button("chat.delete_confirm", app::tr("chat.delete_message"))) choice = app::DeleteChoice::Delete;
  ImGui::PopStyleColor();
  ImGui::End();
  if (choice == app::DeleteChoice::None && escape_pressed(input)) choice = app::DeleteChoice::Escape;
  app::resolve_delete_prompt(app.chat, choice, actions);
}

}  // namespace vorna::gui
