// The toast stack in the upper right corner, the fading flash text and the drop hint.
#include <imgui_internal.h>

#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

// Draws the toasts in list order and notes at most one hit. Removal and action wait until the
// window has ended, because erasing inside the loop would leave the reference t dangling and shift
// the indices.
void toast_stack(app::AppState& app) {
  if (app.toasts.empty()) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // 322 from the right edge with a width of 306 leaves a margin of 16: in a viewport 1280 wide the
  // stack runs from 958 to 1264.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x - 322, vp->Pos.y + 46));
  ImGui::SetNextWindowSizeConstraints(ImVec2(306, 0), ImVec2(306, FLT_MAX));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin("##toasts", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing);
  // Begin has already taken the padding and the background, so both go back here and the cards
  // inside do not inherit them.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  keep_in_front();
  // A press counts at once, without waiting for the release that completes a button click.
  const bool clicked_now = ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  std::optional<size_t> marked;
  bool take_action = false;
  for (size_t i = 0; i < app.toasts.size(); ++i) {
    const app::Toast& t = app.toasts[i];
    // Toasts keep their toolkit identity when one above them goes.
    ImGui::PushID(static_cast<int>(t.posted.time_since_epoch().count() % 1000000007) ^ static_cast<int>(std::hash<std::string>{}(t.title)));
    if (i > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 6);  // 6 apart
    begin_popup_card("##toast", 10);
    toast_entry(t.title, t.body);
    ImGui::SameLine(0, 6);
    std::optional<size_t> dismissed;
    const bool close = toast_dismiss(i, &dismissed);
    const bool close_hovered = ImGui::IsItemHovered();
    end_card();
    // The cross was drawn first: over it, the card is not hovered.
    const bool card_clicked = clickable_item("##toast.card");
    const bool card_hovered = ImGui::IsItemHovered();
    record_item("toast." + std::to_string(i), t.title);
    ImGui::PopID();
    // The cross is tested before the card, so closing a toast never runs its action; after the
    // first hit the other toasts are ignored.
    if (!marked && (close || (close_hovered && clicked_now))) {
      marked = i;
    } else if (!marked && (card_clicked || (card_hovered && clicked_now))) {
      marked = i;
      take_action = true;
    }
  }
  ImGui::End();
  if (marked && *marked < app.toasts.size()) {
    // Copied out first, since the erase destroys the toast that holds it.
    app::ToastAction action = app.toasts[*marked].action;
    app.toasts.erase(app.toasts.begin() + static_cast<std::ptrdiff_t>(*marked));
    if (take_action) app::run_toast_action(app, action);
  }
  // While toasts remain, another frame is asked for in 250 ms, so the stack is drawn again even
  // without input.
  if (!app.toasts.empty() && widget_host() && widget_host()->repaint())
    widget_host()->repaint()->request_after(app::milliseconds(250));
}

// flash_text is dereferenced below, so flash_alpha() may give a value only while a text is set.
void flash_line(app::AppState& app, app::WindowHost& host) {
  std::optional<float> alpha = app::flash_alpha(app);
  if (!alpha) return;
  const app::Visuals& v = visuals();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The pivot (0.5, 1) puts the middle of the window's lower edge at this point, 64 above the
  // bottom of the viewport, however wide the text is.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y - 64), ImGuiCond_Always,
                          ImVec2(0.5f, 1.0f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(scaled(v.window, *alpha)));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(scaled(v.window_border, *alpha)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::Begin("##flash", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                   ImGuiWindowFlags_NoNav);
  keep_in_front();
  ImGui::TextColored(vec4(scaled(v.text, *alpha)), "%s", app.flash_text->text.c_str());
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  // 50 ms between frames gives the fade about 20 steps a second.
  if (host.repaint()) host.repaint()->request_after(app::milliseconds(50));
}

void drop_hint(const app::AppState& app, const app::FrameInput& input) {
  std::optional<std::string> text = app::drop_hint_text(app, input.files_hovering);
  if (!text) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // The foreground list is drawn over all windows and takes no input, so the shade blocks nothing.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  dl->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), IM_COL32(0, 0, 0, 160));
  text_centred(dl, *text, 22, ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), IM_COL32_WHITE);
  widget_registry().add(WidgetRecord{"drop_hint", *text, vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y)});
}

}  // namespace vorna::gui
