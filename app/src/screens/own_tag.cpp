/*
 * Provides the user's own tag as a view, as shortened chip text and as a clipboard copy in its
 * shown form.
 */
#include "vorna/app/screens/own_tag.hpp"

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/host.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

OwnTagView own_tag_view(const AppState& app) {
  const TagUiState& s = app.tags.tag;
  if (s.my_tag) return {s.my_tag, false};
  // Without a tag, the flag stays false until the account state and the profile have both arrived.
  return {std::nullopt, s.state_account && s.profile_loaded && !s.tag_unsupported};
}

std::string tag_chip_text(std::string_view tag) { return ellipsize(shown_tag(tag), kTagChipChars); }

void copy_own_tag(AppState& app, WindowHost& host) {
  const std::optional<std::string>& tag = app.tags.tag.my_tag;
  if (!tag) return;
  host.set_clipboard(shown_tag(*tag));
  set_flash(app, tr("tag.copy_toast"));
}

}  // namespace vorna::app
