#pragma once
// The pages and overlays of the page area, one file each, and the pieces they share.
#include <string>

#include "screens.hpp"

namespace vorna::gui {

void send_page(app::AppState& app, bool session_active);
void receive_page(app::AppState& app, bool session_active);
void cloud_page(app::AppState& app);
void storages_page(app::AppState& app);
void request_page(app::AppState& app);
void sync_page(app::AppState& app);

void start_overlay(app::AppState& app, bool session_active);
void settings_overlay(app::AppState& app, bool session_active);
void activity_overlay(app::AppState& app);
void speedtest_overlay(app::AppState& app);
void contacts_overlay(app::AppState& app);

// The folder-picker row: a text field filling the row and the "…" button of the desktop's
// folder chooser at its right end; the chooser blocks the frame until it closes.
void folder_picker_row(app::AppState& app, const char* id, std::string* path);
void empty_card(const char* id, const std::string& title, const std::string& body);
// The newest notices (files that could not be added or shared), with a way to clear them.
void notices_block(app::AppState& app);

}  // namespace vorna::gui
