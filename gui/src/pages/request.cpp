// The Request page.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::gui {

void request_page(app::AppState&) {
  empty_card("##request", app::tr("request.title"), app::tr_or("request.signin_hint", "Sign in to create request portals."));
}

}  // namespace vorna::gui
