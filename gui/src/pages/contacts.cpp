// The Contacts overlay.
#include "pages/pages.hpp"
#include "vorna/app/i18n.hpp"

namespace vorna::gui {

void contacts_overlay(app::AppState& app) {
  const bool signed_in = app.account->copy().id.has_value();
  begin_card("##contacts", 24);
  heading(app::tr("contacts.trusted"), 20);
  weak_text(app::tr(signed_in ? "contacts.loading" : "tag.signed_out"));
  end_card();
}

}  // namespace vorna::gui
