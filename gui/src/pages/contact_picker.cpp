// The send panel's drop-down of contacts: trusted and recent tags that match the typed text,
// and the looked-up tag when it is nobody known.
#include "pages/chat_parts.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

void contact_picker(const app::PickerInput& in, std::optional<std::string>* picked) {
  using K = app::PickerRow::Kind;
  const ImU32 weak = u32(app::weak_text_color(visuals()));
  for (const app::PickerRow& r : app::contact_picker_rows(in)) {
    switch (r.kind) {
      case K::Heading:
      case K::Note:
        ImGui::PushStyleColor(ImGuiCol_Text, weak);
        ImGui::TextUnformatted(r.text.c_str());
        ImGui::PopStyleColor();
        break;
      case K::Loading: loading_row(); break;
      case K::Tag:
        if (selectable("contacts.pick." + r.text, app::shown_tag(r.text), false)) *picked = r.text;
        break;
      case K::NotContact:
        ImGui::PushFont(fonts().small);
        ImGui::PushStyleColor(ImGuiCol_Text, u32(in.note_colour));
        ImGui::TextUnformatted(r.text.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
        record_item("contacts.not_contact_note", r.text);
        break;
    }
  }
}

}  // namespace vorna::gui
