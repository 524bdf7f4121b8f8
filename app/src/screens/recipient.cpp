/*
 * Keeps the recipient field of an @tag offer and turns its state into what the picker shows.
 * edit_recipient stores new text, drops the old target and stamps the edit time; recipient_upkeep,
 * meant to run repeatedly, waits out the debounce, starts a lookup and later adopts its answer as
 * offer_target. pick_recipient sets the target at once and needs no lookup. recipient_view only
 * reads that shared state.
 */
#include "vorna/app/screens/recipient.hpp"

#include <algorithm>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/tag_ui.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/tagname.hpp"

namespace vorna::app {

namespace {

std::string trimmed_query(const std::string& text) { return picker_query(utf8::trim_space(text)); }

bool is_contact(const AppState& app, const std::string& tag) {
  const auto& cs = app.tags.tag.contacts;
  return std::any_of(cs.begin(), cs.end(), [&](const Contact& c) { return c.tag == tag; });
}

}  // namespace

bool offer_target_shown(const AppState& app) { return app.tags.tag.my_tag.has_value() && app.settings.tag_enabled; }

bool contact_mode(const AppState& app) { return offer_target_shown(app) && app.tags.send_to_tag; }

void set_send_to_tag(AppState& app, bool on) {
  if (session_active(app.session)) return;
  app.tags.send_to_tag = on;
}

RecipientView recipient_view(const AppState& app) {
  const TagFrame& f = app.tags;
  const TagUiState& s = f.tag;
  RecipientView v;
  const bool waiting = f.outgoing_offer && !f.outgoing_accepted;
  const bool making = f.offer_creating && f.offer_target;
  if (waiting || making) {
    v.pending = true;
    // An unanswered offer names its own recipient; offer_target is read only while an offer is
    // still being created, when making guarantees that it is set.
    const std::string& tag = waiting ? f.outgoing_offer->to : *f.offer_target;
    v.pending_line = fill_placeholders(tr("offer.waiting_for"), {{"tag", "@" + tag}});
    v.cancellable = waiting && !f.offer_creating;
    return v;
  }
  PickerInput& p = v.picker;
  p.query = trimmed_query(f.recipient_text);
  for (const Contact& c : s.contacts)
    if (c.state == account::ContactState::Trusted) p.trusted.push_back(c.tag);
  for (const std::string& t : f.recent_tags) {
    // The limit counts tags kept, not tags looked at, so skipped ones leave room for later
    // entries.
    if (p.recent.size() == kRecentSuggestions) break;
    if (std::find(p.trusted.begin(), p.trusted.end(), t) != p.trusted.end() || (s.my_tag && *s.my_tag == t)) continue;
    p.recent.push_back(t);
  }
  p.contacts_loading = s.contacts_in_flight;
  p.lookup_running = s.resolve_in_flight;
  p.lookup = s.resolve_result;
  v.has_suggestions = !s.contacts.empty() || !p.recent.empty() || !p.query.empty();
  // An edit still inside its debounce counts as busy, so there is no idle gap before the lookup
  // starts.
  v.busy = f.recipient_edited_at.has_value() || s.resolve_in_flight;
  v.not_contact = f.offer_target && !is_contact(app, *f.offer_target);
  return v;
}

void recipient_upkeep(AppState& app) {
  TagFrame& f = app.tags;
  TagUiState& s = f.tag;
  if (!app.runtime) return;
  refresh_contacts(s, *app.runtime, app.repaint, *app.time, app.settings.signal, std::chrono::seconds(60), *f.pins,
                   f.client_options);
  if (f.recipient_edited_at) {
    if (app.now() - *f.recipient_edited_at < kRecipientDebounce) {
      if (app.repaint) app.repaint->request_after(kRecipientRecheck);
    } else {
      // Cleared before the name is checked, so one edit starts at most one lookup and an invalid
      // name starts none.
      f.recipient_edited_at.reset();
      if (auto name = core::validate_tag_name(utf8::trim_space(f.recipient_text))) {
        s.resolve_in_flight = true;
        start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app), [tag = *name](account::TagTaskEnv env) {
          return account::tag_resolve_task(std::move(env), tag);
        });
      }
    }
  }
  if (!f.offer_target && s.resolve_result && s.resolve_result->found) {
    // The text may have changed since the lookup began. Only an answer equal to the name now in
    // the field becomes the target.
    auto name = core::validate_tag_name(utf8::trim_space(f.recipient_text));
    if (name && s.resolve_result->found->tag == *name) f.offer_target = s.resolve_result->found->tag;
  }
}

void edit_recipient(AppState& app, std::string text) {
  TagFrame& f = app.tags;
  f.recipient_text = std::move(text);
  f.offer_target.reset();
  f.tag.resolve_result.reset();
  f.recipient_edited_at = app.now();
}

void pick_recipient(AppState& app, const std::string& tag) {
  TagFrame& f = app.tags;
  f.recipient_text = tag;
  f.offer_target = tag;
  // Without this reset, upkeep would look up a tag that is already chosen.
  f.recipient_edited_at.reset();
  f.tag.resolve_result.reset();
}

}  // namespace vorna::app
