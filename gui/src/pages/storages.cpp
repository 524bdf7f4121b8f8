// The Storages page.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::gui {

void storages_page(app::AppState&) {
  heading(app::tr("nav.connections"), 26);
  empty_card("##storages", app::tr("s3.no_selection"),
             app::tr_or("s3.empty_hint", "Add an S3-compatible storage or Google Drive to send files there."));
}

}  // namespace vorna::gui
