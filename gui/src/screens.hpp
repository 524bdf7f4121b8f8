#pragma once
// The drawing steps of the frame, each in the file named after it (pages and dialogs in
// pages/ and dialogs/).
#include <optional>
#include <string>

#include <imgui.h>

#include "vorna/app/frame.hpp"
#include "vorna/gui/frame.hpp"

namespace vorna::gui {

// Full-window black layer and a centred dialog window above it; false when the window is
// collapsed away (never: dialogs cannot collapse).
void modal_layer(const char* id, uint8_t alpha);
// Keeps the current window above the panels this frame.
void keep_in_front();
bool begin_dialog(const std::string& title, const char* id);
// The same with the title bar's close button, which clears *open.
bool begin_dialog(const std::string& title, const char* id, bool* open);
void end_dialog();

// Dialogs of the frame (steps 8 to 17), each in its file in dialogs/; each draws only while its
// condition holds.
void security_level_dialog(app::AppState& app);
void sas_dialog(app::AppState& app, const app::FrameInput& in);
void offer_dialog(app::AppState& app, const app::FrameInput& input);
void claim_dialog(app::AppState& app, const app::FrameInput& input);
void stop_confirm_dialog(app::AppState& app, const app::FrameInput& input);
void unfinished_downloads_dialog(app::AppState& app, const app::FrameInput& input);
void firewall_window(app::AppState& app, const app::FrameInput& input);
void connection_window(app::AppState& app, const app::FrameInput& input);
void account_window(app::AppState& app, FrameEnv& env);
void diagnostics_clear_dialog(app::AppState& app, const app::FrameInput& input);
void reset_profile_dialog(app::AppState& app, const app::FrameInput& input);
void peer_speedtest_dialog(app::AppState& app, const app::FrameInput& input);

void toast_stack(app::AppState& app);
void flash_line(app::AppState& app, app::WindowHost& host);
void drop_hint(const app::AppState& app, const app::FrameInput& input);

// The bottom panel's content: a gap of 3 points, the status row and a gap of 3 points; and the
// panel's height for it (its margins of 2 included, at least 20).
void status_bar(app::AppState& app, const app::StatusBarInputs& in, app::WindowHost& host);
float status_bar_height();
void nav_rail(app::AppState& app, FrameEnv& env);
// The account: the rail's account row with its popup, the popup's body (textures: none in
// tests that draw no picture), the Profile section and the branding sign-in prompt.
void rail_account_foot(app::AppState& app, FrameEnv& env, bool compact);
void account_popup_body(app::AppState& app, Textures* textures);
// The signed-in account's avatar, name and e-mail, and its own tag as a control that copies it.
void account_identity_line(app::AppState& app, Textures* textures);
std::optional<uint64_t> avatar_texture(app::AppState& app, Textures& textures);
void profile_account_section(app::AppState& app);
void branding_signin_prompt(app::AppState& app);
// The Branding section; the frame's textures are handed in at the start of every frame.
void branding_section(app::AppState& app);
void set_frame_textures(Textures* textures);
void show_current_page(app::AppState& app, FrameEnv& env, bool session_active);

// Strong heading text at a baked size.
void heading(const std::string& text, float size);
void weak_text(const std::string& text);
// The same on one line, for table cells and rows.
void weak_label(const std::string& text);
// One line in the theme's strong text colour.
void strong_label(const std::string& text);
// A framed box of the page area.
void begin_card(const char* id, float margin);
// The same, the given width wide.
void begin_card(const char* id, float margin, float width);
// A card framed like a popup: the menu's corners and the popup shadow.
void begin_popup_card(const char* id, float margin);
void end_card();
// The same with its background tinted (an error's or a notice's colour at low alpha).
void end_card(const ImVec4& tint);

}  // namespace vorna::gui
