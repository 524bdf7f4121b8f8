// The Sync page.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::gui {

void sync_page(app::AppState&) {
  empty_card("##sync", app::tr("sync.title"), app::tr_or("sync.intro", "Keep a folder the same on two devices."));
}

}  // namespace vorna::gui
