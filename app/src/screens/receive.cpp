/*
 * Turns a typed or pasted code, or an accepted incoming offer, into a running receive session, and
 * prepares the texts the Receive page shows. Code input loses its white space first, and a start
 * then checks the code, the output folder and the session state before calling the runner. An
 * accepted offer takes the place of the code when the field is empty or holds a room, and it is
 * used up once the start succeeds. Offers still waiting in the inbox are listed separately and are
 * accepted or declined by id. The functions share the app state, mainly the code field, the
 * accepted offer and the inbox.
 */
#include "vorna/app/screens/receive.hpp"

#include <algorithm>
#include <cmath>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/screens/tag_ui.hpp"
#include "vorna/app/screens/unfinished.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {

// Rewrites the field without any Unicode white space, so "ab 12" becomes "ab12".
void typed_receive_code(AppState& app) {
  std::string out;
  const std::string_view in = app.code;
  for (size_t i = 0; i < in.size();) {
    char32_t cp;
    const size_t n = utf8::decode(in, i, cp);
    // A length of 0 means no valid character starts here. Moving on by one byte keeps the loop
    // from standing still.
    if (n == 0) {
      out += in[i++];  // not UTF-8: kept as it is
      continue;
    }
    if (!utf8::is_space(cp)) out.append(in.substr(i, n));
    i += n;
  }
  app.code = std::move(out);
}

// Rows for the code at 9 units of width per character, from 1 to 4. Fifty characters at width 200
// need 450 / 200 = 2.25, so 3 rows.
int code_box_rows(std::string_view code, float width) {
  const size_t chars = char_count(code);
  // Written as a negation so that NaN is caught along with widths below 1, before the division.
  if (!(width >= 1)) return chars == 0 ? 1 : 4;
  const double rows = std::ceil(static_cast<double>(chars) * 9.0 / static_cast<double>(width));
  return static_cast<int>(std::clamp(rows, 1.0, 4.0));
}

std::string code_box_lines(std::string_view code, float width) {
  // Width 200 gives 22 characters a line; below 9 it is still one, so the text keeps advancing.
  const size_t per_line = width >= 9 ? static_cast<size_t>(width / 9) : 1;
  std::string out;
  size_t in_line = 0;
  for (size_t i = 0; i < code.size(); ++i) {
    // Continuation bytes of UTF-8 don't count as characters, so a line break can't fall inside
    // one.
    const bool starts_char = (static_cast<unsigned char>(code[i]) & 0xC0) != 0x80;
    // The count is compared before it grows: with 22 per line, the 23rd character gets the break
    // and becomes the first of its line. A line that is exactly full at the end gets no break
    // after it.
    if (starts_char && in_line++ == per_line) {
      out += '\n';
      in_line = 1;
    }
    out += code[i];
  }
  return out;
}

// White space inside goes too: a code pasted broken over lines would name another room.
void paste_receive_code(AppState& app, std::string_view clipboard) {
  app.code = std::string(clipboard);
  typed_receive_code(app);
}

namespace {

// The accepted incoming offer a start on the Receive page takes: while the code field is empty
// or holds a room.
std::optional<AcceptedOffer> offer_to_receive(const AppState& app) {
  const auto& offer = app.tags.accepted_offer;
  // A plain code in the field wins over the offer. The result is a copy, so start_receive can
  // clear the stored offer and go on using it.
  if (!offer || offer->direction != 1 || !(app.code.empty() || app.code.starts_with("t#"))) return std::nullopt;
  return offer;
}

}  // namespace

bool can_start_receive(const AppState& app) {
  // An offer makes up for a missing or short code, but not for a blank output folder or a session
  // already running.
  return app.runners && (app.code.size() >= kMinCodeBytes || offer_to_receive(app)) &&
         !utf8::trim_space(app.settings.out_dir).empty() && !session_active(app.session);
}

void start_receive(AppState& app) {
  // Checked ahead of can_start_receive, which would also say no but without telling the user why.
  if (app.runners && session_active(app.session)) {
    push_notice(app, tr("conflict.already_running"));
    return;
  }
  if (!can_start_receive(app)) return;
  const std::optional<AcceptedOffer> offer = offer_to_receive(app);
  // A plain code has no @tag peer from an earlier session; an offer's room checks its sender.
  app.session_pending->with([&](SessionPending& p) { p = offer ? SessionPending{offer->peer, false} : SessionPending{}; });
  const std::string code = offer ? offer->room : app.code;
  auto started = app.runners->start_receive(code, app.settings.out_dir, !offer);
  if (!started) {
    push_notice(app, started.error().message());
    // Leaves the accepted offer in place, so the user can start it again.
    return;
  }
  app.session_on_lan = (*started)->lan;
  if (offer) {
    app.code = offer->room;
    app.tags.accepted_offer.reset();
    app.tags.receiving_offer_id = offer->offer_id;
  }
  begin_transfer(app, Page::Receive, (*started)->progress);
  if (offer) app.unfinished.resume_target->offer = ResumeOffer{offer->peer, offer->offer_id};
}

void paste_and_receive(AppState& app, const char* clipboard) {
  // An empty or blank clipboard gave no code: the one in the field stays.
  if (clipboard && !utf8::trim_space(clipboard).empty()) paste_receive_code(app, clipboard);
  // Asks for a code in the field itself, so an accepted offer with an empty field isn't started
  // from here.
  if (app.code.size() < kMinCodeBytes || utf8::trim_space(app.settings.out_dir).empty()) return;
  start_receive(app);
}

// The first two names, cleaned for display, and a count of the rest: five files give "a, b +3".
std::string offered_names(const std::vector<signal::TagFile>& files) {
  std::string out;
  for (size_t i = 0; i < files.size() && i < 2; ++i) out += (i ? ", " : "") + clean_outside_text(files[i].n);
  if (files.size() > 2) out += " +" + std::to_string(files.size() - 2);
  return out;
}

namespace {

// A pinned tag is enough by itself, while a contact counts only in the Trusted state.
bool trusted_sender(const AppState& app, const std::string& tag) {
  const TagUiState& s = app.tags.tag;
  const bool contact = std::any_of(s.contacts.begin(), s.contacts.end(), [&](const Contact& c) {
    return c.tag == tag && c.state == account::ContactState::Trusted;
  });
  return contact || std::any_of(s.pin_list.begin(), s.pin_list.end(), [&](const auto& p) { return p.first == tag; });
}

// Returns a copy, which stays valid if accepting changes the inbox.
std::optional<TagEvent> pending_offer(const AppState& app, const std::string& id) {
  for (const TagEvent& e : app.tags.tag.inbox)
    if (e.kind == "offer" && e.id == id) return e;
  return std::nullopt;
}

}  // namespace

PendingOffersView pending_offers_view(AppState& app) {
  PendingOffersView v;
  for (const TagEvent& e : app.tags.tag.inbox) {
    if (e.kind != "offer") continue;
    v.rows.push_back({e.id, shown_tag(e.from), offered_names(e.files), format_bytes_u(e.total_bytes), trusted_sender(app, e.from)});
  }
  if (!v.rows.empty()) {
    v.title = fill_placeholders(tr("offer.pending_notice"), {{"n", std::to_string(v.rows.size())}});
    // Asked for after the rows were built, so a change in trust it brings shows in a later view.
    if (app.runtime)
      refresh_contacts(app.tags.tag, *app.runtime, app.repaint, *app.time, app.settings.signal, std::chrono::seconds(60),
                       *app.tags.pins, app.tags.client_options);
  }
  const auto& ready = app.tags.accepted_offer;
  if (ready && ready->direction == 1 && !session_active(app.session))
    v.ready_note = fill_placeholders(tr("offer.accepted_ready"), {{"tag", "@" + ready->peer}});
  return v;
}

void accept_pending_offer(AppState& app, const std::string& id) {
  const std::optional<TagEvent> offer = pending_offer(app, id);
  // The offer may have left the inbox since its row was drawn.
  if (!offer) return;
  // A refusal stops before accept_offer, and the user sees the reason.
  if (auto refused = offer_accept_refusal(app)) {
    push_notice(app, std::move(*refused));
    return;
  }
  // A sender already in the contact list, in whatever state, becomes a trusted contact.
  const auto& contacts = app.tags.tag.contacts;
  const bool contact = std::any_of(contacts.begin(), contacts.end(), [&](const auto& c) { return c.tag == offer->from; });
  accept_offer(app, *offer, contact);
}

void decline_pending_offer(AppState& app, const std::string& id) { decline_offer(app, id); }

// Five queued and three rows give 2. The comparison keeps fewer queued than rows from wrapping
// round to a huge unsigned number.
size_t lost_queue_count(size_t queued, size_t file_rows) { return queued > file_rows ? queued - file_rows : 0; }

}  // namespace vorna::app
