#pragma once
// The pages and overlays of the page area, one file each, and the pieces they share.
#include <cstdint>
#include <optional>
#include <string>

#include "screens.hpp"
#include "vorna/app/screens/send.hpp"

namespace vorna::gui {

void send_page(app::AppState& app, bool session_active);
// One entry of the send list: remove, folder and name, size, and how far it is; a click on
// remove stores the entry's index in *remove.
void send_list_row(const app::SendRowState& r, std::optional<uint64_t>* remove);
void receive_page(app::AppState& app, bool session_active);
void cloud_page(app::AppState& app, const app::FrameInput& input);
// The Nubra page's running transfers as its transfer rows show them (label, progress, rate, Cancel)
// in a scroll area at most 150 points high; the id of the one whose Cancel was clicked.
std::optional<uint64_t> cloud_transfer_rows(const app::AppState& app);
void storages_page(app::AppState& app, const app::FrameInput& input);
void show_request_tab(app::AppState& app, const app::FrameInput& input);
// A spinner 18 points high and the heading "connecting to your cloud…": the Nubra page and the
// Request page's status panel while the account's status loads.
void cloud_connecting_row();
// The Request page's dialogs: the portal editor, the destination picker, the two confirmations.
void request_dialogs(app::AppState& app, const app::FrameInput& input);
// Share links: the toolbar beside the Nubra page's "My shares" heading, the table under it (the
// item column `item_width` wide), and the share, edit and revoke dialogs, drawn every frame.
void shares_toolbar(app::AppState& app);
void shares_table(app::AppState& app, float item_width);
void share_dialogs(app::AppState& app, const app::FrameInput& input);
// The cloud speed-test window while it is open (the Nubra page's Speedtest opens it).
void cloud_speedtest_window(app::AppState& app, const app::FrameInput& input);
void sync_page(app::AppState& app);

void start_overlay(app::AppState& app, FrameEnv& env, bool session_active);
void settings_overlay(app::AppState& app, bool session_active);
// The Settings overlay's Update and Help sections.
void update_section(app::AppState& app, bool session_active);
void help_section(app::AppState& app);
// The General section's start-at-login and menu-entry rows.
void desktop_rows(app::AppState& app);
void activity_overlay(app::AppState& app);
// The Storages page's running transfers, for the activity view's card; a cancel is applied.
void storage_transfer_rows(app::AppState& app);
void speedtest_overlay(app::AppState& app);
void contacts_overlay(app::AppState& app, FrameEnv& env);

// The folder-picker row: a text field filling the row and the "…" button of the desktop's
// folder chooser at its right end; the chooser blocks the frame until it closes.
// The field and its "…" chooser, `width` wide in all (none: the available width).
void folder_picker_row(app::AppState& app, const char* id, std::string* path, std::optional<float> width = {});
// During a @tag transfer the line that names its peer, in place of the code.
std::optional<std::string> peer_line(const app::AppState& app, bool session_active);
// "Save to:" followed by the folder-picker row of a download folder.
void save_to_row(app::AppState& app, const char* id, std::string* path);
// A file's folder (indented by its depth) and name, cut to end before `right`.
void name_cell(const std::string& rel_path, const std::string& name, float right);
// "Code style:" with Random or Words for the next code made; disabled while a session runs.
void code_style_row(app::AppState& app, bool session_active);
void empty_card(const char* id, const std::string& title, const std::string& body);
// The banners above a page (update required, files saved as copies, messages); `id` keeps
// each page's apart.
void page_banners(app::AppState& app, const char* id);
// The same in a scroll area of that id, as high as the banners up to 200 points; nothing
// while there is no banner.
void page_banners_area(app::AppState& app, const char* id);
// On a transfer page while the other one's session runs: the conflict panel (true: the page
// itself is not drawn) or the strip of a kept session.
bool session_conflict_area(app::AppState& app);
// The Send and Receive pages' header row: the send / receive switch, then Stop (Disconnect)
// while a transfer runs, else the copy-code (Send) or paste-code (Receive) shortcut.
void transfer_header_row(app::AppState& app, bool session_active);
// Start while nothing runs, then the route switch.
void transfer_action_bar(app::AppState& app, bool session_active);
// The Send page's "With a code" / "To a @tag" choice (once a @tag is claimed and receiving by
// @tag is on), and for a @tag the recipient field or the offer waiting for its answer.
void offer_target_row(app::AppState& app, bool session_active);
void recipient_panel(app::AppState& app, float width);
// The send list's compact compression switch (still usable while a transfer runs, `busy`).
void compress_setting_row(app::AppState& app, bool busy);
// The Vizezaradare switch and, while it is on, the picker of the addresses to bond; the
// widgets' ids start with `ids`.
void vizezaradare_setting_row(app::AppState& app, bool enabled, const std::string& ids);
// The LAN / Internet choice for the next transfer, locked while `running`.
void route_switch_panel(app::AppState& app, bool running);
// The running transfer's progress (or its failure) and the statistics of its finished files.
void progress_panel(app::AppState& app);
void stats_view(const app::AppState& app);
// One partially received file: its name (the path on hover) and how much of it is there.
void partial_file_row(const std::string& name, const std::string& path, uint64_t present, uint64_t size, int percent);
// The firewall prompt, the running change or its result, above every page.
void firewall_banner(app::AppState& app);
// The firewall's coloured line on the current row, ending at its right edge; a click opens the
// firewall window.
void firewall_indicator(app::AppState& app);

}  // namespace vorna::gui
