#pragma once
// The pieces of the Storages page, shared by its two files: the integration side
// (storages.cpp) and the object browser, transfers and dialog bodies (storage_browser.cpp).
#include <optional>
#include <string>

#include <imgui.h>

#include "pieces.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/state.hpp"

namespace vorna::gui::storage_page {

using Slot = std::optional<app::StoragePageAction>;

inline const ImVec4 kGreen{90 / 255.0f, 170 / 255.0f, 100 / 255.0f, 1};
inline const ImVec4 kRed{220 / 255.0f, 80 / 255.0f, 80 / 255.0f, 1};
inline const ImVec4 kAmber{220 / 255.0f, 160 / 255.0f, 60 / 255.0f, 1};

bool key_pressed(const app::FrameInput& in, app::Key key, bool ctrl = false);
// A button filled red with white text.
bool danger_button(const char* id, const std::string& label);

// The browser of the open integration, ending with its F5 rule.
void object_browser(app::AppState& app, const app::FrameInput& in, bool enabled, Slot& act);
void transfers_block(app::AppState& app, Slot& act);
// The running transfers' rows with their cancel buttons (and "Cancel all" for two or more).
void transfer_rows(app::AppState& app, Slot& act);
// The dialog of the frame, when one is pending.
void page_dialog(app::AppState& app, Slot& act);

}  // namespace vorna::gui::storage_page
