// The window's own dialogs: the first-run security level, the security-code confirmation, the
// stop confirmation, and the connection and account windows.
#include <algorithm>

#include "screens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// Draws the modal dialogs, each returning at once unless the state says it is open. An open one
// dims the window with modal_layer and puts its content between begin_dialog and end_dialog, which
// must stay paired. The code confirmation and the stop, connection and account windows gather
// clicks in local variables and act on them after end_dialog, so the content is drawn whole in the
// frame that closes it. Escape closes the stop, connection and account windows; the security level
// and the code confirmation take no key input here and need a button.
bool escape_pressed(const app::FrameInput& in) {
  return std::any_of(in.keys.begin(), in.keys.end(), [](const app::KeyPress& k) { return k.key == app::Key::Escape; });
}

// The width counts from the cursor, not from the window's edge, so an indent moves the right edge
// along with the left.
void wrapped(const std::string& text, float width) {
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopTextWrapPos();
}

}  // namespace

void security_level_dialog(app::AppState& app) {
  if (!app::security_dialog_shows(app)) return;
  modal_layer("##dim_security", 180);
  begin_dialog(app::tr("security.title"), kSecurityDialog);
  wrapped(app::tr("security.intro"), 480);
  ImGui::Spacing();
  // `value` is what goes into app.security_choice, `id` names the widget in the registry, and
  // `name` and `hint` are keys of translated texts.
  struct Level {
    uint8_t value;
    const char* id;
    const char* name;
    const char* hint;
  };
  const Level levels[] = {{0, "security.simple", "security.simple", "security.simple_hint"},
                          {1, "security.standard", "security.standard", "security.standard_hint"},
                          {2, "security.paranoid", "security.paranoid", "security.paranoid_hint"}};
  for (const Level& l : levels) {
    // A click only changes the pending choice; Continue below applies it. Rows above the clicked
    // one are already drawn, so going from level 0 to 2 shows both as active for that one frame.
    if (radio(l.id, app::tr(l.name), app.security_choice == l.value)) app.security_choice = l.value;
    ImGui::Indent(28);
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
    // 452 plus the indent of 28 gives 480, the right edge of the introduction.
    wrapped(app::tr(l.hint), 452);
    ImGui::PopStyleColor();
    ImGui::Unindent(28);
  }
  ImGui::Spacing();
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::weak_text_color(visuals())));
  wrapped(app::tr("security.sas_always"), 480);
  ImGui::PopStyleColor();
  if (button("security.continue", app::tr("security.continue"))) app::choose_security_level(app, app.security_choice);
  end_dialog();
}

// Shows the request at the front of the queue; later ones wait until it is answered. The front is
// copied out, so the dialog is drawn outside the access to the queue.
void sas_dialog(app::AppState& app) {
  std::optional<app::SasRequest> head = app.incoming->with([](std::vector<app::SasRequest>& q) {
    return q.empty() ? std::optional<app::SasRequest>() : std::optional<app::SasRequest>(q.front());
  });
  if (!head) return;
  modal_layer("##dim_sas", 180);
  begin_dialog(app::tr("sas.title"), kSasDialog);
  if (head->peer_tag) ImGui::TextUnformatted(app::fill_placeholders(app::tr("sas.with_peer"), {{"tag", "@" + *head->peer_tag}}).c_str());
  // Every role other than "sending" reads as receiving.
  ImGui::TextUnformatted(app::tr(head->role == "sending" ? "sas.you_are_sending" : "sas.you_are_receiving").c_str());
  ImGui::Spacing();
  heading(head->code, 34);
  ImGui::Spacing();
  wrapped(app::tr("sas.compare_hint"), 460);
  // -1 is no answer yet, 0 a rejection and 1 an acceptance; while it stays -1 the request remains
  // in the queue and is shown again in the next frame.
  int decision = -1;
  if (button("sas.reject", app::tr("sas.reject"))) decision = 0;
  ImGui::SameLine();
  if (button("sas.accept", app::tr("sas.accept"))) decision = 1;
  end_dialog();
  if (decision < 0) return;
  std::function<void(bool)> responder;
  app.incoming->with([&](std::vector<app::SasRequest>& q) {
    // The queue may have been emptied since the front was copied; the responder then stays empty
    // and nothing is called.
    if (q.empty()) return;
    responder = std::move(q.front().responder);
    q.erase(q.begin());
  });
  // Called after the access to the queue has ended and the request is gone from it. The check is
  // needed because calling an empty std::function throws.
  if (responder) responder(decision == 1);
}

void stop_confirm_dialog(app::AppState& app, const app::FrameInput& input) {
  if (!app.stop_confirm_open) return;
  // Escape counts as Cancel, but a confirmation in the same frame still wins, since the block
  // below tests only `confirm`.
  bool cancel = escape_pressed(input), confirm = false;
  modal_layer("##dim_stop", 170);
  begin_dialog(app::tr("activity.stop_title"), kStopDialog);
  wrapped(app::tr("activity.stop_body"), 420);
  if (button("activity.stop_cancel", app::tr("common.cancel"))) cancel = true;
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::kRed));
  if (button("activity.stop_confirm", app::tr("activity.stop_confirm"))) confirm = true;
  ImGui::PopStyleColor();
  end_dialog();
  if (confirm) {
    // The whole shared session goes back to its defaults. The waiting code requests are dropped
    // with it, or sas_dialog would go on to ask about them.
    app.session->with([](app::SessionShared& s) { s = app::SessionShared{}; });
    app.incoming->with([](std::vector<app::SasRequest>& q) { q.clear(); });
    app::push_notice(app, app::tr("status.disconnected_msg"));
  }
  if (confirm || cancel) app.stop_confirm_open = false;
}

void connection_window(app::AppState& app, const app::FrameInput& input) {
  if (app.firewall_open) {
    // Nothing to show on this platform: the firewall counts as off.
    app.firewall_open = false;
  }
  if (!app.connection_open) return;
  const app::SessionShared s = app.session->copy();
  // All three conditions must hold. In phase 2 with an empty link_kx, transfer kind 0 still gets
  // the general text if app.allow_fanout is set, and the details if it is not.
  const bool details = s.phase == 2 && s.link_kx.empty() && (app::transfer_kind(app) != 0 || !app.allow_fanout);
  bool close = escape_pressed(input);
  modal_layer("##dim_connection", 170);
  begin_dialog(app::tr("settings.sec_connection"), kConnectionWindow);
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.current"), {{"path", app::connection_label(s)}}).c_str());
  if (details) {
    const std::string kx = s.kx.kind == 1 ? app::kx_group_name(s.kx.group) : "\u2014";
    ImGui::TextUnformatted(app::fill_placeholders(app::tr("net.kx"), {{"kx", kx}}).c_str());
    // The group is looked at only for kind 1; any other kind shows a dash above and the red
    // warning here.
    if (s.kx.kind == 1 && app::is_pq_group(s.kx.group)) {
      ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("statusbar.pq_on").c_str());
    } else {
      ImGui::TextColored(vec4(app::kRed), "%s", app::tr("status.pq_warning").c_str());
    }
  } else {
    // Only the value 2 picks the text for disabled; every other value gets the ready text.
    weak_text(app::tr(app.pq == 2 ? "pq.disabled_tip" : "pq.ready_tip"));
    ImGui::TextUnformatted((app::tr("settings.transport") + ": " + app::tr("settings.transport_auto")).c_str());
    if (app::session_active(app.session)) weak_text(app::tr("settings.applies_next_transfer"));
  }
  if (button("connection.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close) app.connection_open = false;
}

void account_window(app::AppState& app, const app::FrameInput& input) {
  if (!app.account_open) return;
  if (!app.cloud_ui.status) {
    app.account_open = false;  // opens only once the cloud page knows the account's status
    return;
  }
  bool close = escape_pressed(input);
  modal_layer("##dim_account", 170);
  begin_dialog(app::tr_or("cloud.account_title", "Account & usage"), kAccountWindow);
  const app::AccountState acc = app.account->copy();
  if (acc.user) ImGui::TextUnformatted(acc.user->c_str());
  // A reference into the state, valid because the missing status was ruled out above; it must stay
  // set until the dialog is drawn.
  const app::CloudAccountStatus& st = *app.cloud_ui.status;
  // A cap of 0 means no limit and is shown as such. The used amount does not go through this, so 0
  // used is still printed as a size.
  auto cap = [](uint64_t c) { return c == 0 ? app::tr("cloud.unlimited") : app::format_bytes_u(c); };
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("cloud.storage_line"),
                                                {{"used", app::format_bytes_u(st.storage_used)}, {"cap", cap(st.storage_cap)}})
                             .c_str());
  if (button("account.close", app::tr("common.close"))) close = true;
  end_dialog();
  if (close) app.account_open = false;
}

}  // namespace vorna::gui
