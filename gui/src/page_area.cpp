// The page area: the firewall banner, the title, and the current page or overlay, each drawn by
// its own file in pages/.
#include "pages/own_tag.hpp"
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The Send and Receive pages' header: the title alone while the other kind of transfer runs,
// else the header row.
void page_header(app::AppState& app, bool session_active) {
  // Spacers in this header subtract ItemSpacing.y because the toolkit adds that spacing after the
  // item itself.
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // A running session keeps its header row on its own page only, so the opposite page shows just a
  // title. With last_kind at kKindNone the row is still drawn.
  if (session_active && app.last_kind != app::kKindNone && !app::last_kind_is(app, app.page)) {
    heading(app::page_title(app), 26);
  } else {
    transfer_header_row(app, session_active);
  }
  header_own_tag(app);
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
}

}  // namespace

// The banner comes before everything else, the Start overlay included. Start returns before the
// shared title is drawn, and the other overlays get that title even when the page beneath is
// Storages.
void show_current_page(app::AppState& app, FrameEnv& env, bool session_active) {
  firewall_banner(app);
  if (app.overlay == app::Overlay::Start) {
    start_overlay(app, env, session_active);
    return;
  }
  const bool no_overlay = !app::any_overlay(app);
  if (no_overlay && (app.page == app::Page::Send || app.page == app::Page::Receive)) {
    page_header(app, session_active);
  } else if (!(no_overlay && app.page == app::Page::Storages)) {
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    heading(app::page_title(app), 26);
    header_own_tag(app);
    // With an item spacing of 8 the spacer is 2 high, and the spacing that follows brings the gap
    // to 10.
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  }
  if (app.overlay) {
    switch (*app.overlay) {
      case app::Overlay::Settings: return settings_overlay(app, session_active);
      case app::Overlay::Activity:
        ImGui::BeginChild("##activity_scroll");
        activity_overlay(app);
        ImGui::EndChild();
        return;
      case app::Overlay::Speedtest: return speedtest_overlay(app);
      case app::Overlay::Contacts: return contacts_overlay(app, env);
      // Start has already returned above, so this case only completes the list of overlays.
      case app::Overlay::Start: return;
    }
  }
  switch (app.page) {
    case app::Page::Cloud:
      // Cloud and Request draw their banners straight into the page, while the four pages below
      // put theirs inside the scrolling child.
      page_banners_area(app, "cloud-banners");
      return cloud_page(app, env.input);
    case app::Page::Request:
      page_banners_area(app, "request-banners");
      return show_request_tab(app, env.input);
    case app::Page::Send:
    case app::Page::Receive:
    case app::Page::Storages:
    case app::Page::Sync:
      ImGui::BeginChild("page-scroll");
      page_banners(app, "transfer-banners");
      if (app.page == app::Page::Send || app.page == app::Page::Receive) {
        // A true result means the conflict area takes the place of the page body. EndChild has to
        // run before this early return, because the toolkit needs one for each BeginChild.
        if (session_conflict_area(app)) {
          ImGui::EndChild();
          return;
        }
      }
      if (app.page == app::Page::Send) send_page(app, session_active);
      else if (app.page == app::Page::Receive) receive_page(app, session_active);
      else if (app.page == app::Page::Storages) storages_page(app, env.input);
      else sync_page(app);
      ImGui::EndChild();
      return;
  }
}

}  // namespace vorna::gui
