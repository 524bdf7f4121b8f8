// The Cloud page.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::gui {

void cloud_page(app::AppState&) { empty_card("##cloud", app::tr("cloud.signin_title"), app::tr("cloud.signin_body")); }

}  // namespace vorna::gui
