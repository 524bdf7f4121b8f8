#pragma once
// The pieces of the Nubra page, shared by its files: the page (cloud.cpp), the browser rows,
// transfer rows and advanced section (nubra_browser.cpp) and its dialogs (nubra_dialogs.cpp).
#include <string>
#include <vector>

#include <imgui.h>

#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/state.hpp"

namespace vorna::gui::nubra_page {

inline const ImVec4 kGreen{70 / 255.0f, 165 / 255.0f, 95 / 255.0f, 1};
inline const ImVec4 kRed{220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1};
inline constexpr const char* kDragType = "NUBRA_ITEMS";

void set_action(app::CloudPageState& st, app::CloudAction a);
bool danger_button(const char* id, const std::string& label, bool enabled = true);

// The items of the drag in progress, none when no rows of this page are dragged.
const std::vector<app::ClipItem>* drag_items();
std::vector<app::ClipItem>& dragged();
void drag_preview();

void file_list(app::AppState& app, const app::FrameInput& input, bool busy);
// One listing row; true while the pointer is over it.
bool file_row(app::AppState& app, size_t index, float name_w, bool busy, bool files_hovering);
void rename_row(app::CloudPageState& st);
void crumb_drop_target(app::CloudPageState& st, const std::string& path, bool busy);
// One transfer row; true when its Cancel was clicked.
bool transfer_row(const app::AppState& app, const app::CloudTransferRow& row);
void advanced_section(app::AppState& app, bool busy);
void shares_view(app::AppState& app);
void page_dialogs(app::AppState& app, const app::FrameInput& input);

}  // namespace vorna::gui::nubra_page
