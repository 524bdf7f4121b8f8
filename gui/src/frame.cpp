#include "vorna/gui/frame.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "pages/pages.hpp"
#include "screens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/update.hpp"
#include "vorna/app/launch.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

std::vector<ImGuiWindow*>& front_windows() {
  static std::vector<ImGuiWindow*> w;
  return w;
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

// A fixed panel of the window: position, size and inner margins.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImVec2 margin, ImGuiWindowFlags extra = 0) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, margin);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra);
  ImGui::PopStyleVar(3);
  return open;
}

}  // namespace

uint64_t app_icon_texture(app::AppState& app, Textures& textures) {
  if (!app.app_icon) {
    auto px = app::app_icon_rgba();
    app.app_icon = textures.upload("app-icon", px, app::kIconSize, app::kIconSize);
  }
  return *app.app_icon;
}

void modal_layer(const char* id, uint8_t alpha) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, alpha / 255.0f));
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoFocusOnAppearing);
  keep_in_front();
  ImGui::End();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
}

void keep_in_front() { front_windows().push_back(ImGui::GetCurrentWindow()); }

bool begin_dialog(const std::string& title, const char* id) { return begin_dialog(title, id, nullptr); }

bool begin_dialog(const std::string& title, const char* id, bool* open) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, vec4(visuals().window));
  ImGui::Begin((title + id).c_str(), open,
               ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  keep_in_front();
  if (w->Appearing) {
    ImGui::FocusWindow(w);
    // An auto-sized window shows from its second frame: ask for it, whatever opened the dialog.
    animation_running();
  }
  if (open) {
    // The title bar's close button, where the toolkit puts it, for tests that click it.
    const ImRect bar = w->TitleBarRect();
    const ImGuiStyle& st = ImGui::GetStyle();
    const float fs = ImGui::GetFontSize();
    const ImVec2 min(bar.Max.x - 2 * st.FramePadding.x - fs, bar.Min.y);
    std::string name(id);
    name.erase(0, name.find_first_not_of('#'));
    widget_registry().add({name + ".title_close", "\u2715", min,
                           ImVec2(min.x + fs + 2 * st.FramePadding.x, min.y + fs + 2 * st.FramePadding.y), true});
  }
  return true;
}

void end_dialog() {
  // A window fitted to its contents takes its new size a frame late: when the contents
  // changed size, ask for that frame rather than wait for input.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float cw = IM_FLOOR(w->DC.CursorMaxPos.x - w->DC.CursorStartPos.x);
  const float ch = IM_FLOOR(w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y);
  if (std::abs(cw - w->ContentSize.x) > 0.5f || std::abs(ch - w->ContentSize.y) > 0.5f) animation_running();
  ImGui::End();
}

void heading(const std::string& text, float size) {
  ImGui::PushFont(fonts().at(size));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

void weak_text(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

void weak_label(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void strong_label(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(visuals().active.fg));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

namespace {
struct Card {
  ImVec2 start;
  float width;
  float margin;
  float content_max_x, work_max_x;  // the window's, restored at the card's end
  bool popup = false;
};
std::vector<Card>& cards() {
  static std::vector<Card> c;
  return c;
}
// A soft shadow under a frame moved down by `dy`: `blur` rings past the edge that fade
// outward, their alphas adding up to the colour's under the edge.
void soft_shadow(ImDrawList* dl, ImVec2 min, ImVec2 max, float rounding, float dy, int blur, app::Rgba colour) {
  for (int i = blur; i >= 1; --i) {
    const float grow = float(i) - 0.5f;
    const auto covered = [&](int rings) { return std::lround(float(colour.a) * float(rings) / float(blur)); };
    const auto alpha = static_cast<uint8_t>(covered(blur - i + 1) - covered(blur - i));
    dl->AddRectFilled(ImVec2(min.x - grow, min.y - grow + dy), ImVec2(max.x + grow, max.y + grow + dy),
                      u32(app::Rgba{colour.r, colour.g, colour.b, alpha}), rounding + grow);
  }
}
}  // namespace

// A card is a group drawn on the upper channel; its frame goes below once its size is known.
void begin_card(const char* id, float margin) { begin_card(id, margin, ImGui::GetContentRegionAvail().x); }

void begin_popup_card(const char* id, float margin) {
  begin_card(id, margin);
  cards().back().popup = true;
}

void begin_card(const char* id, float margin, float width) {
  (void)id;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // What is laid out by the available width stays inside the frame.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  cards().push_back({start, width, margin, w->ContentRegionRect.Max.x, w->WorkRect.Max.x});
  const float inner_right = start.x + width - margin;
  w->ContentRegionRect.Max.x = std::min(w->ContentRegionRect.Max.x, inner_right);
  w->WorkRect.Max.x = std::min(w->WorkRect.Max.x, inner_right);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * margin);
}

void end_card() { end_card(ImVec4(0, 0, 0, 0)); }

void end_card(const ImVec4& tint) {
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const Card c = cards().back();
  cards().pop_back();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->ContentRegionRect.Max.x = c.content_max_x;
  w->WorkRect.Max.x = c.work_max_x;
  const ImVec2 max(c.start.x + c.width, ImGui::GetItemRectMax().y + c.margin);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  const app::Visuals& v = visuals();
  // Cards: 1 point down, blurred over 5, alpha 14; popups: the style's shadow, 4 down over 16.
  const float radius = c.popup ? v.menu_radius : 8;
  if (c.popup) soft_shadow(dl, c.start, max, radius, 4, 16, v.shadow);
  else soft_shadow(dl, c.start, max, radius, 1, 5, app::Rgba{0, 0, 0, 14});
  dl->AddRectFilled(c.start, max, u32(v.window), radius);
  if (tint.w > 0) dl->AddRectFilled(c.start, max, ImGui::ColorConvertFloat4ToU32(tint), radius);
  dl->AddRect(c.start, max, u32(v.window_border), radius, 0, v.window_border_width);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(c.start);
  ImGui::Dummy(ImVec2(c.width, max.y - c.start.y));
}

void app_update(app::AppState& app, FrameEnv& env) {
  app::WindowHost& host = env.host;
  begin_widget_frame(&host);
  set_frame_textures(&env.textures);
  front_windows().clear();

  // 1-5: finished files, the sync run, the profile (reloaded before anything reads it), the
  // window's fit, the benchmark's result.
  app::frame_begin(app, env.fit_window);
  // 6: the short status text.
  flash_line(app, host);
  // 7: the modal test, once, before the dialogs.
  const bool modal = app::modal_open(app);
  // 8-17: the window's own dialogs, each drawn over the ones before.
  security_level_dialog(app);
  sas_dialog(app, env.input);
  offer_dialog(app, env.input);
  stop_confirm_dialog(app, env.input);
  unfinished_downloads_dialog(app, env.input);
  reset_profile_dialog(app, env.input);
  diagnostics_clear_dialog(app, env.input);
  peer_speedtest_dialog(app, env.input);
  account_window(app, env);
  firewall_window(app, env.input);
  connection_window(app, env.input);
  // The Nubra page's own dialogs.
  share_dialogs(app, env.input);
  cloud_speedtest_window(app, env.input);
  // 18: the @tag service.
  app::tag_upkeep(app);
  // 19: the request portals and their package notifications.
  app::request_window_step(app, host);
  // 20: the branding results.
  app::drain_branding_results(app);
  // 21: queued notices, then the claim dialog.
  app::take_queued_lines(app);
  claim_dialog(app, env.input);
  // 22-25: contact offers, chat events and results, contact notifications.
  app::contact_steps(app, host);
  app::speedtest_update(app);
  app::bench_update(app);
  // 26: settings save; a kept conflict panel ends with its session.
  settings::save_gui_settings(app.settings, app.process_settings);
  if (!app::session_active(app.session)) app.conflict_kept_kind = app::kKindNone;
  // 27: the connection-request notice and the toast stack.
  app::connection_request_notice(app, host);
  app::expire_toasts(app);
  toast_stack(app);
  // 28-29: transfer bookkeeping (the local addresses and the account picture among it), update
  // notices.
  app::transfer_bookkeeping(app);
  app::refresh_local_ifaces(app, app::system_local_ifaces);
  app::watch_avatar(app);
  app::post_update_notices(app);
  // 30: dropped files.
  app::route_drops(app, env.input.dropped);
  // 31: theme and visual style.
  app.settings.dark_mode = app::decide_dark(app.settings.theme, env.input.os_theme, app.settings.dark_mode);
  const app::Visuals v = app::visuals_for(app.settings.dark_mode);
  set_visuals(v);
  apply_visuals(ImGui::GetStyle(), v);
  // 32: the drop hint.
  drop_hint(app, env.input);

  // 33: status bar, rail, shortcuts, Escape, page area.
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const app::StatusBarInputs inputs = app::status_bar_inputs(app, app.live_rate.rate);
  const float bar_h = status_bar_height();
  if (begin_panel("##status_bar", ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - bar_h), ImVec2(vp->Size.x, bar_h),
                  ImVec2(8, 2))) {
    status_bar(app, inputs, host);
    widget_registry().add({"status.panel", "", ImGui::GetWindowPos(),
                           ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x, ImGui::GetWindowPos().y + bar_h), true});
  }
  ImGui::End();

  const float rail_w = app.nav_collapsed ? 58.0f : 210.0f;
  const float body_h = vp->Size.y - bar_h;
  if (begin_panel("##nav_rail", vp->Pos, ImVec2(rail_w, body_h), ImVec2(app.nav_collapsed ? 6.0f : 14.0f, 16.0f)))
    nav_rail(app, env);
  ImGui::End();

  app::apply_shortcuts(app, env.input.keys);
  app::apply_escape(app, env.input.keys, modal);

  if (begin_panel("##page_area", ImVec2(vp->Pos.x + rail_w, vp->Pos.y), ImVec2(vp->Size.x - rail_w, body_h), ImVec2(8, 8)))
    show_current_page(app, env, app::session_active(app.session));
  ImGui::End();

  // Dialogs, their layers and the toasts lie above the panels, in the order they were drawn.
  for (ImGuiWindow* w : front_windows()) ImGui::BringWindowToDisplayFront(w);

  if (auto delay = app::end_of_frame_repaint(app); delay && host.repaint()) host.repaint()->request_after(*delay);
  if (take_animation_request() && host.repaint()) host.repaint()->request_after(app::milliseconds(16));
  if (ImGui::GetIO().WantTextInput && host.repaint()) host.repaint()->request_after(app::milliseconds(400));
}

}  // namespace vorna::gui
