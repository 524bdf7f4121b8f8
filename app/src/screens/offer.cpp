/*
 * Turns the front of the queue of incoming offers into the text of a dialog and carries out the
 * answer chosen there. Both functions work on the same front entry of app.offers, so offers are
 * handled one at a time. shown_id ties the dialog's state to one offer, and add_trusted keeps a
 * choice between calls until an accept passes it on.
 */
#include "vorna/app/screens/offer.hpp"

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/tag_ui.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

std::optional<OfferView> offer_dialog_view(AppState& app) {
  OfferDialogState& st = app.offers;
  // Not before a security level was chosen, also while a locked profile keeps its dialog away.
  if (!app.settings.security_profile || app.dialog == Dialog::StopConfirm) return std::nullopt;
  if (waiting_sas_request(app)) return std::nullopt;
  if (st.incoming.empty()) {
    st.shown_id.reset();
    return std::nullopt;
  }
  const signal::TagEvent& offer = st.incoming.front();
  if (st.service) st.service->refresh_contacts(std::chrono::seconds(60));
  const auto contact = st.contacts.find(offer.from);
  const bool known = contact != st.contacts.end();
  // A contact in a state other than Trusted is known but not recognised: add_trusted starts on,
  // yet the sender counts as unknown unless pinned.
  const bool recognised = (known && contact->second == ContactState::Trusted) || st.pinned.count(offer.from);
  // Runs once per offer id. Setting add_trusted on each call would undo a change made while the
  // same offer stays in front.
  if (st.shown_id != offer.id) {
    st.shown_id = offer.id;
    st.add_trusted = known;
  }
  OfferView v;
  const std::string tag = shown_tag(offer.from), size = format_bytes_u(offer.total_bytes);
  if (offer.files.size() == 1) {
    v.body = fill_placeholders(tr("offer.incoming_body"), {{"tag", tag}, {"file", clean_outside_text(offer.files[0].n)}, {"size", size}});
  } else {
    v.body = fill_placeholders(tr("offer.incoming_body_multi"),
                               {{"tag", tag}, {"n", std::to_string(offer.files.size())}, {"size", size}});
    for (const auto& f : offer.files) v.files.push_back("\u2022 " + clean_outside_text(f.n) + "  (" + format_bytes_u(f.s) + ")");
    // Three files are listed openly; a fourth folds the list under a heading with the count.
    v.collapsed = offer.files.size() > 3;
    if (v.collapsed) v.section = fill_placeholders(tr("host.file_count"), {{"n", std::to_string(offer.files.size())}});
  }
  v.unknown_sender = !recognised;
  return v;
}

void apply_offer_action(AppState& app, OfferAction action) {
  OfferDialogState& st = app.offers;
  if (action == OfferAction::None || st.incoming.empty()) return;
  // A copy stays valid whatever the calls below do to the queue entry.
  const signal::TagEvent offer = st.incoming.front();
  st.shown_id.reset();
  switch (action) {
    case OfferAction::Later: st.incoming.pop_front(); break;
    case OfferAction::Decline:
      if (st.service) st.service->decline(offer.id);
      else st.incoming.pop_front();
      break;
    case OfferAction::Accept:
      if (auto refused = offer_accept_refusal(app)) {
        push_notice(app, std::move(*refused));
        st.incoming.pop_front();
      } else if (st.service) {
        st.service->accept(offer, st.add_trusted);
      }
      break;
    case OfferAction::None: break;
  }
}

}  // namespace vorna::app
