#pragma once
// The Contacts page's pieces, one file each: the chat list column, the conversation, the
// timeline, the contact picker, and the marks and notices they share.
#include <string>
#include <vector>

#include <imgui.h>

#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/screens/chat.hpp"

namespace vorna::gui {

inline constexpr ImU32 kOnlineGreen = IM_COL32(72, 180, 97, 255);

// The chat list column (add-contact row, placeholder, archived group, rows).
void chat_list_column(app::AppState& app, const app::ChatPaneView& view, float height, app::ChatActions& actions);
// The row menu's entries for one chat (pin, archive, mute, clear, delete).
void chat_row_menu(app::AppState& app, const std::string& tag);
// The conversation of the selected contact.
void contacts_view(app::AppState& app, FrameEnv& env, float height, const app::ChatPaneView& view,
                   app::ChatActions& actions);
// The selected chat's timeline, H high; the chosen message action and the load-older click.
struct TimelineOut {
  bool load_older = false;
  std::optional<app::MessageAction> action;
};
TimelineOut chat_timeline(app::AppState& app, FrameEnv& env, float height, const std::vector<std::string>& forward,
                          bool scroll_to_newest);
// The message deletion's confirmation while one is pending.
void delete_message_dialog(app::AppState& app, const app::FrameInput& input, app::ChatActions& actions);
// Drawn marks for the glyphs the font cannot hold: a pin and a muted speaker, `size` high,
// from the cursor; the cursor moves past them.
void pin_mark(float size, ImU32 colour);
void muted_mark(float size, ImU32 colour);
// The send panel's drop-down of contacts; a picked tag is written to *picked.
void contact_picker(const app::PickerInput& in, std::optional<std::string>* picked);

}  // namespace vorna::gui
