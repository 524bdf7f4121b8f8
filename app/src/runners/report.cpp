/*
 * Translated status lines for a connection being sought again; the second one fills in the reason.
 */
#include "report.hpp"

#include "vorna/app/i18n.hpp"

namespace vorna::app::runners {

std::string reconnecting_text() { return tr("status.reconnecting"); }

std::string reconnecting_text(std::string_view reason) {
  return fill_placeholders(tr("status.reconnecting_reason"), {{"reason", reason}});
}

}  // namespace vorna::app::runners
