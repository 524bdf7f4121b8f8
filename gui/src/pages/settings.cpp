// The Settings overlay: the list of the seven sections on the left (its width dragged at the
// splitter beside it), the selected section's body in a scroll area on the right.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>

#include <imgui_internal.h>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

using settings::CompressCodec;
using settings::PqPolicy;
using settings::SecurityLevel;

// The colour of the note above the Connection settings while a session is active, when that
// section is drawn greyed.
constexpr app::Rgba kLockNote{205, 145, 35};

// The Connection section's choice boxes: room for the longest translated choice.
constexpr float kChoiceWidth = 430;
// How narrow and wide the section list may be dragged, and the splitter's grip.
constexpr float kListMin = 120, kListMax = 360, kSplitterWidth = 9;

// One choice of a combo. The value is what gets compared, written back and appended to the
// recorded id, so it must be unique within its list; the text is only shown. Choices that stand
// for an enum carry its number in decimal, such as "2".
struct Option {
  std::string value;
  std::string text;
};

// A combo box recorded under `id`, its choices under "id.value"; true when the value changed.
bool combo(const char* id, float width, const std::vector<Option>& options, std::string* value, bool enabled = true) {
  // Stays empty when no option has the current value; the closed box and the record then show
  // nothing rather than a wrong choice.
  std::string shown;
  for (const Option& o : options)
    if (o.value == *value) shown = o.text;
  bool changed = false;
  // ImGui keeps a stack of disabled states, so the same unchanged flag decides here and at the
  // EndDisabled below.
  if (!enabled) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(width);
  if (ImGui::BeginCombo((std::string("##") + id).c_str(), shown.c_str())) {
    keep_in_front();
    // The list is placed in its second frame: ask for it, so the choices show where they are.
    if (ImGui::IsWindowAppearing()) animation_running();
    // A click on the choice that is already set is not a change, so callers that act on the result
    // do nothing for it.
    for (const Option& o : options)
      if (selectable(std::string(id) + "." + o.value, o.text, o.value == *value) && o.value != *value) {
        *value = o.value;
        changed = true;
      }
    // EndCombo belongs inside the if: ImGui allows it only when BeginCombo returned true.
    ImGui::EndCombo();
  }
  if (!enabled) ImGui::EndDisabled();
  // The text was looked up before the list was drawn, so in the frame of a change the record still
  // holds the old choice and the next frame has the new one.
  record_combo(id, shown, enabled);
  return changed;
}

// Asks about the item drawn last, so the call must directly follow the widget it explains.
// Disabled items count too, which lets a greyed row still show its help.
void tooltip(const std::string& text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
}

// Font and text colour are separate stacks in ImGui; the font pushed here is popped before
// returning, so later rows keep their size.
void small_weak(const std::string& text) {
  ImGui::PushFont(fonts().small);
  weak_text(text);
  ImGui::PopFont();
}

// A vertical gap of that many points between two items (the item spacing counted in).
void gap(float points) {
  // The spacing that already followed the last item is subtracted: with an item spacing of 8,
  // gap(12) moves down by 4 and gap(4) by nothing. It never moves up.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y));
}

// An enumerator's number as text, the form in which combo options hold their values.
// connection_section turns it back with std::stoi and a cast, so the numbers written in its option
// lists must match the enumerators.
template <class E>
std::string num(E e) {
  return std::to_string(static_cast<int>(e));
}

// ---------------------------------------------------------------- General

void general_section(app::AppState& app) {
  settings::SettingsState& st = app.settings;
  ImGui::TextUnformatted(app::tr("settings.theme").c_str());
  const Option themes[] = {{"auto", app::tr("settings.theme_auto_opt")},
                           {"light", app::tr("settings.theme_light_opt")},
                           {"dark", app::tr("settings.theme_dark_opt")}};
  // The chosen theme is only stored in the settings here. The translated text is for show; the
  // value, such as "dark", is what is compared, stored and put in the recorded id.
  for (size_t i = 0; i < 3; ++i) {
    if (i) ImGui::SameLine();
    const std::string& text = themes[i].text;
    // The width is the text's own plus 8 points, so the three choices stand side by side on one
    // line.
    if (selectable("settings.theme." + themes[i].value, text, st.theme == themes[i].value,
                   ImVec2(ImGui::CalcTextSize(text.c_str()).x + 8, 0)))
      st.theme = themes[i].value;
  }
  gap(10);
  ImGui::TextUnformatted(app::tr("settings.language").c_str());
  {
    // What the closed box shows when the stored code is neither "auto" nor that of a built-in
    // language.
    std::string closed = "English";
    if (st.language == "auto") closed = app::tr("settings.language_auto");
    for (const app::Language& l : app::builtin_languages())
      if (st.language == l.code) closed = std::string(l.display_name);
    // Collects the click and is acted on after the list is closed, so the language does not switch
    // while its rows are still being drawn. Empty means that nothing was clicked.
    std::string chosen;
    ImGui::SetNextItemWidth(280);
    if (ImGui::BeginCombo("##settings.language", closed.c_str())) {
      keep_in_front();
      if (ImGui::IsWindowAppearing()) animation_running();
      if (selectable("settings.language.auto", app::tr("settings.language_auto"), st.language == "auto")) chosen = "auto";
      for (const app::Language& l : app::builtin_languages())
        if (selectable("settings.language." + std::string(l.code), std::string(l.display_name), st.language == l.code))
          chosen = l.code;
      ImGui::EndCombo();
    }
    record_item("settings.language", closed);
    // The new code must be stored first, since apply_language is given only the app and no
    // language.
    if (!chosen.empty() && chosen != st.language) {
      st.language = chosen;
      app::apply_language(app);
    }
  }
  gap(12);
  if (ImGui::BeginTable("##units", 2, ImGuiTableFlags_SizingFixedFit)) {
    // The radios work on copies of the keys, and the originals stay for the comparison after the
    // table. Speed and storage go to set_units together, in one call, and only when one of them
    // differs.
    const std::string speed_before = app::speed_units_key(app), storage_before = app::storage_units_key(app);
    std::string speed = speed_before, storage = storage_before;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(app::tr("settings.speed_units").c_str());
    ImGui::TableNextColumn();
    if (radio("settings.speed.mbps", app::tr("settings.speed_mbps"), speed == "mbps")) speed = "mbps";
    ImGui::SameLine();
    if (radio("settings.speed.mbs", app::tr("settings.speed_mbs"), speed == "mbs")) speed = "mbs";
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(app::tr("settings.storage_units").c_str());
    ImGui::TableNextColumn();
    // The key completes both the recorded id and the translation key: "gb" gives
    // settings.storage.gb and settings.storage_gb. A new unit needs a translation under that name.
    for (const char* k : {"mb", "gb", "mib"}) {
      if (std::string_view(k) != "mb") ImGui::SameLine();
      if (radio(std::string("settings.storage.") + k, app::tr(std::string("settings.storage_") + k), storage == k))
        storage = k;
    }
    ImGui::EndTable();
    if (speed != speed_before || storage != storage_before) app::set_units(app, speed, storage);
  }
  gap(12);
  ImGui::TextUnformatted(app::tr("settings.startup").c_str());
  checkbox("settings.resume_on_start", app::tr("settings.resume_on_start"), &st.resume_on_start);
  small_weak(app::tr("settings.resume_on_start_note"));
  checkbox("settings.show_start_page", app::tr("start.show_startup_page"), &st.show_start_page);
  desktop_rows(app);
}

// ---------------------------------------------------------------- Connection

}  // namespace

// Draws the checkbox and, while it is on, one row for each interface that can be chosen. The ids
// argument starts each recorded id, so that another page can show the same rows under its own
// names; connection_section passes "settings".
void vizezaradare_setting_row(app::AppState& app, bool enabled, const std::string& ids) {
  settings::SettingsState& st = app.settings;
  if (checkbox(ids + ".vizezaradare", app::tr("settings.vizezaradare"), &st.vizezaradare, enabled))
    app::vizezaradare_changed(st);
  tooltip(app::tr("settings.vizezaradare_tip"));
  // Leaves before Indent and PushID, so neither of them is left without its partner.
  if (!st.vizezaradare) return;
  ImGui::Indent(22);
  ImGui::PushID("mc-ifaces");
  // Filtered anew in each frame from the page's interface list. A selected address that is not in
  // the result gets no row, and the loop below does not touch it.
  const std::vector<app::LocalIface> shown = app::bondable_ifaces(app.settings_page.local_ifaces);
  for (const app::LocalIface& e : shown) {
    // Selection goes by address; the adapter name is only part of the label. The box edits a local
    // copy, and a toggle is passed on through set_iface_selected.
    bool on = std::find(st.selected_ifaces.begin(), st.selected_ifaces.end(), e.address) != st.selected_ifaces.end();
    if (checkbox(ids + ".iface." + e.address, e.adapter + "  " + e.address, &on, enabled))
      app::set_iface_selected(st.selected_ifaces, e.address, on);
  }
  // Without this line the switch would be on with nothing under it and no reason given.
  if (shown.empty()) {
    weak_text(app::tr("settings.no_bondable_ifaces"));
    record_item(ids + ".no_bondable_ifaces", app::tr("settings.no_bondable_ifaces"));
  }
  ImGui::PopID();
  ImGui::Unindent(22);
}

namespace {

// Edits the live settings directly, with no apply step. The enabled flag is false during a
// session: the section is then greyed as a whole, and the flag also goes to the widgets that take
// it, so that their records carry the state.
void connection_section(app::AppState& app, bool enabled) {
  settings::SettingsState& st = app.settings;
  if (!enabled) ImGui::BeginDisabled();
  // The wrap position is measured from the window's left edge, hence the cursor's own position is
  // added to get lines of 620 points.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 620);

  strong_label(app::tr("settings.route_policy"));
  record_item("settings.route_policy_label", app::tr("settings.route_policy"));
  gap(4);
  // Converted to text for the combo and back afterwards: picking the relay choice makes this "2",
  // and the cast gives the RoutePolicy numbered 2. It can hold only a number from num or from the
  // list, so std::stoi has digits to read. The policy is written back in each frame, changed or
  // not.
  std::string route = num(app::route_policy_of(st));
  combo("settings.route_policy", kChoiceWidth,
        {{"0", app::tr("settings.route_auto")}, {"1", app::tr("settings.route_direct")},
         {"2", app::tr("settings.route_relay")}, {"3", app::tr("settings.route_turn")}},
        &route, enabled);
  tooltip(app::tr("settings.route_policy_tip"));
  app::write_route_policy(st, static_cast<app::RoutePolicy>(std::stoi(route)));

  gap(8);
  ImGui::TextUnformatted(app::tr("settings.transport").c_str());
  // Unlike the route above, this setting is written only in the frame in which the combo reports a
  // change. The cipher below works the same way.
  std::string transport = num(st.transport);
  if (combo("settings.transport", kChoiceWidth,
            {{"0", app::tr("settings.transport_auto")}, {"1", app::tr("settings.transport_quic")},
             {"2", app::tr("settings.transport_https")}},
            &transport, enabled))
    st.transport = static_cast<settings::TransportChoice>(std::stoi(transport));
  tooltip(app::tr("settings.transport_tip"));

  gap(8);
  ImGui::TextUnformatted(app::tr("settings.encryption").c_str());
  std::string cipher = num(st.cipher);
  // The cipher names are the algorithms' own and are not translated; only the automatic choice
  // goes through tr.
  if (combo("settings.cipher", kChoiceWidth,
            {{"0", app::tr("settings.cipher_auto")}, {"1", "AES-128-GCM"}, {"2", "AES-256-GCM"}, {"3", "ChaCha20-Poly1305"}},
            &cipher, enabled))
    st.cipher = static_cast<settings::CipherChoice>(std::stoi(cipher));
  tooltip(app::tr("settings.encryption_tip"));

  gap(8);
  ImGui::TextUnformatted(app::tr("settings.pq").c_str());
  // Taken once, before the combo. After a new choice the note and the warning below still follow
  // this copy, and catch up in the next frame.
  const app::PqRow pq = app::pq_row(app);
  // The row's shown value goes into the box, not a field of the settings, because the policy can
  // be overridden. While it is, the combo is disabled and the note says why.
  std::string pq_value = num(pq.shown);
  if (combo("settings.pq", kChoiceWidth,
            {{"0", app::tr("settings.pq_prefer")}, {"1", app::tr("settings.pq_require")}, {"2", app::tr("settings.pq_off")}},
            &pq_value, enabled && !pq.overridden))
    app::choose_pq(app, static_cast<PqPolicy>(std::stoi(pq_value)));
  tooltip(app::tr("settings.pq_tip"));
  if (pq.note != app::PqNote::None) {
    // Two texts cover the notes: the paranoid one has its own, and any other note except None gets
    // the environment text.
    const std::string note = app::tr(pq.note == app::PqNote::Paranoid ? "settings.pq_paranoid_note" : "settings.pq_env_note");
    weak_text(note);
    record_item("settings.pq_note", note);
  }
  if (pq.off_warning) {
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::kRed));
    // The text goes through "%s" so that a percent sign in a translation is printed and not read
    // as a format.
    ImGui::TextWrapped("%s", app::tr("settings.pq_off_warning").c_str());
    ImGui::PopStyleColor();
    record_item("settings.pq_off_warning", app::tr("settings.pq_off_warning"));
  }

  gap(18);
  ImGui::Separator();
  gap(14);
  strong_label(app::tr("settings.advanced"));
  gap(6);
  ImGui::TextUnformatted(app::tr("settings.signal_url").c_str());
  // This field is given no enabled flag; the BeginDisabled around the section is what locks it
  // during a session.
  text_field("settings.signal_url", &st.signal, 420);
  gap(8);
  checkbox("settings.allow_fanout", app::tr("settings.allow_fanout"), &st.allow_fanout, enabled);
  tooltip(app::tr("settings.allow_fanout_tip"));
  gap(8);
  ImGui::TextUnformatted(app::tr("settings.mirror_s3").c_str());
  const std::string mirror_hint = app::tr("settings.mirror_s3");
  text_field("settings.mirror_s3", &st.web_seed_s3, 420, mirror_hint.c_str());
  tooltip(app::tr("settings.mirror_s3_tip"));
  gap(12);
  vizezaradare_setting_row(app, enabled, "settings");
  gap(12);

  // Lowers the plain text to the baseline of the framed field beside it. It acts on the line being
  // started, so it has to come before the text.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("settings.speed_limit").c_str());
  ImGui::SameLine();
  ImGui::SetNextItemWidth(160);
  // The bounds are passed by address and read as the type named in the call, so they must be
  // doubles like the value itself. The clamp flag applies them to typed numbers too, not only to
  // dragging.
  const double lo = 0, hi = 100000;
  // A stored fraction (0.4) shows as it is, and dragging keeps whole steps from it.
  constexpr const char* kLimitFormat = "%g Mbit/s";
  ImGui::DragScalar("##speed_limit", ImGuiDataType_Double, &st.bandwidth_mbps, 1.0f, &lo, &hi, kLimitFormat,
                    ImGuiSliderFlags_AlwaysClamp);
  char limit_text[64];  // the number, as the field shows it
  // The same %g as the field uses, without the unit: 0.4 gives "0.4" and 100000 gives "100000".
  std::snprintf(limit_text, sizeof limit_text, "%g", st.bandwidth_mbps);
  record_item("settings.speed_limit", limit_text, enabled);
  tooltip(app::tr("settings.speed_limit_tip"));
  // Zero stands for no limit, so the word is put beside the number to keep a 0 from reading as a
  // full stop of traffic.
  if (st.bandwidth_mbps <= 0) {
    ImGui::SameLine();
    weak_label(app::tr("settings.unlimited"));
  }

  gap(8);
  // The group makes the label, the switch and both choices one item, so the tooltip after EndGroup
  // answers over the whole row.
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("settings.compress").c_str());
  ImGui::SameLine();
  // The switch has no field of its own: on means any codec other than Off. It edits a copy, and
  // set_compression does the change.
  bool on = st.compress_codec != CompressCodec::Off;
  if (toggle_switch("settings.compress", &on, false) && enabled) app::set_compression(st, on);
  ImGui::SameLine();
  // The codec and level toggles, greyed while compression is off (the remembered codec shows).
  const bool choices = enabled && st.compress_codec != CompressCodec::Off;
  // This flag was worked out after the switch was handled, so the choices turn grey or active in
  // the same frame as the click.
  if (!choices) ImGui::BeginDisabled();
  // While compression is off this is the remembered codec and not the stored Off. Comparing
  // against it before calling choose_codec means that merely drawing the row does not choose a
  // codec.
  const auto shown = static_cast<uint8_t>(app::shown_codec(st));
  uint8_t codec = shown;
  codec_choice(&codec);
  if (codec != shown) app::choose_codec(st, static_cast<CompressCodec>(codec));
  ImGui::SameLine(0, 12);
  // The level widget works on a byte, so the enum is copied out and back. Without a click the same
  // level is written again.
  auto level = static_cast<uint8_t>(st.compress_level);
  level_choice(&level);
  st.compress_level = static_cast<settings::CompressLevel>(level);
  if (!choices) ImGui::EndDisabled();
  ImGui::EndGroup();
  tooltip(app::tr("settings.compress_tip"));

  ImGui::PopTextWrapPos();
  if (!enabled) ImGui::EndDisabled();
}

// ---------------------------------------------------------------- Security and Privacy

void security_section(app::AppState& app) {
  settings::SettingsState& st = app.settings;
  strong_label(app::tr("security.level"));
  gap(4);
  // The chosen profile if there is one, otherwise the level in effect, so that one radio is marked
  // before the user has chosen anything.
  SecurityLevel shown = st.security_profile.value_or(st.effective_security_level);
  // The position in this list is cast to SecurityLevel, so the order must follow the enum: 0 is
  // simple, 1 standard, 2 paranoid. Each name also builds the ids and the translation keys of the
  // label and the hint.
  const char* keys[] = {"simple", "standard", "paranoid"};
  for (uint8_t i = 0; i < 3; ++i) {
    const auto level = static_cast<SecurityLevel>(i);
    if (radio(std::string("settings.level.") + keys[i], app::tr(std::string("security.") + keys[i]), shown == level))
      shown = level;
    // The hint starts under the radio's label, not under its circle, and close below it.
    const float under_label = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x;
    // Moves back up by the frame padding, which would otherwise leave a space between the radio
    // and its hint.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().FramePadding.y);
    ImGui::Indent(under_label);
    small_weak(app::tr(std::string("security.") + keys[i] + "_hint"));
    ImGui::Unindent(under_label);
    gap(6);
  }
  // Runs in each frame with the level shown, clicked or not, and before the verification row,
  // which depends on that level.
  app::adopt_security_level(app, shown);
  small_weak(app::tr("security.sas_always"));
  gap(12);

  // Taken from the level after the radios, so the box below locks in the same frame in which
  // paranoid is picked.
  const bool paranoid = shown == SecurityLevel::Paranoid;
  bool enforce = app::enforce_shown(app, shown);
  if (checkbox("settings.enforce_verification", app::tr("settings.enforce_verification"), &enforce, !paranoid))
    app::set_enforce_verification(app, enforce);
  tooltip(app::tr("settings.enforce_verification_hint"));
  gap(4);
  const char* enforce_note = paranoid ? "settings.enforce_verification_locked" : "settings.enforce_verification_note";
  small_weak(app::tr(enforce_note));
  // Records the translation key, not the text, so the record reads the same in each language.
  record_item("settings.enforce_note", enforce_note);

  gap(12);
  ImGui::TextUnformatted(app::tr("settings.privacy").c_str());
  // Edited as a copy, because the change has to go through set_share_usage and not straight into
  // the field. The two diagnostics boxes below do the same.
  bool usage = st.share_usage;
  if (checkbox("settings.share_usage", app::tr("settings.share_usage"), &usage)) app::set_share_usage(app, usage);
  tooltip(app::tr("settings.share_usage_hint"));
  bool share_diag = st.share_diagnostics;
  // Can be changed only while usage sharing is on. The field is read again here, after the box
  // above was handled.
  if (checkbox("settings.share_diagnostics", app::tr("settings.share_diagnostics"), &share_diag, st.share_usage))
    app::set_share_diagnostics(app, share_diag);
  gap(4);
  small_weak(app::tr("settings.share_diagnostics_hint"));
  gap(6);
  bool keep = st.diagnostics_enabled;
  if (checkbox("settings.diagnostics", app::tr("settings.diagnostics"), &keep)) app::set_diagnostics_enabled(app, keep);
  tooltip(app::tr("settings.diagnostics_hint"));

  const app::DiagnosticsSummary& summary = app::diagnostics_summary(app);
  // The clock is held at zero or above before it becomes unsigned, since a negative time would
  // turn into a huge one. Milliseconds are cut to whole seconds: 1999 gives 1.
  const uint64_t now_unix = static_cast<uint64_t>(std::max<int64_t>(app.time->wall_ms(), 0) / 1000);
  gap(2);
  const std::string line = app::diagnostics_summary_text(summary, now_unix);
  small_weak(line);
  record_item("settings.diagnostics_summary", line);
  gap(4);
  // Rows still waiting and rows already in the file both count, so the button works when either
  // kind is there.
  const bool any = summary.pending_rows + summary.file_rows > 0;
  // Only opens the confirmation dialog; nothing is cleared at this point.
  if (button("settings.diagnostics_clear", app::tr("settings.diagnostics_clear"), any))
    app.dialog = app::Dialog::DiagClear;
}

// ---------------------------------------------------------------- the other sections

void profile_section(app::AppState& app) { profile_account_section(app); }

// The line between the section list and the page; dragging it sets the list's width.
void list_splitter(app::AppState& app) {
  // Taken before the button is placed, because the button moves the cursor and the line is drawn
  // from this corner.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = ImGui::GetContentRegionAvail().y;
  // An item stays active while the mouse button is held, so a drag goes on even when the pointer
  // runs ahead of the narrow grip.
  ImGui::InvisibleButton("##settings_splitter", ImVec2(kSplitterWidth, h));
  record_item("settings.splitter", "");
  const bool active = ImGui::IsItemActive();
  if (active || ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  // Adds this frame's pointer motion and clamps: 350 plus 20 becomes 360. The list has been drawn
  // already, so the new width shows in the next frame.
  if (active)
    app.settings_list_width = std::clamp(app.settings_list_width + ImGui::GetIO().MouseDelta.x, kListMin, kListMax);
  // The middle of the grip, cut to a whole coordinate to keep the line sharp: a grip starting at
  // 200 has its line at 204.
  const float x = std::floor(at.x + kSplitterWidth / 2);
  ImGui::GetWindowDrawList()->AddLine(ImVec2(x, at.y), ImVec2(x, at.y + h),
                                      ImGui::GetColorU32(active ? ImGuiCol_SeparatorActive : ImGuiCol_Separator));
}

}  // namespace

// The same compression setting as in the Connection section, as a single switch under a "send" id.
// It stays usable while a transfer is busy; the tooltip then adds that the change counts from the
// next one.
void compress_setting_row(app::AppState& app, bool busy) {
  settings::SettingsState& st = app.settings;
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("settings.compress").c_str());
  ImGui::SameLine();
  bool on = st.compress_codec != CompressCodec::Off;
  if (toggle_switch("send.compress", &on, false)) app::set_compression(st, on);
  ImGui::EndGroup();
  tooltip(busy ? app::tr("settings.applies_next_transfer") + "\n\n" + app::tr("settings.compress_tip")
               : app::tr("settings.compress_tip"));
}

// session_active reaches only two sections: Connection, which it locks, and Update, which receives
// it as it is.
void settings_overlay(app::AppState& app, bool session_active) {
  // The width is kept in the app between frames, so it is brought into range before use and not
  // only while being dragged.
  app.settings_list_width = std::clamp(app.settings_list_width, kListMin, kListMax);
  ImGui::BeginChild("##settings_sections", ImVec2(app.settings_list_width, 0), false);
  gap(4);
  // The position here is the number kept in app.settings_section and used by the switch below, so
  // a new section has to be added in both places, and to the two limits 7 and 6.
  const char* sections[] = {"settings.sec_general", "settings.sec_profile", "settings.sec_branding",
                            "settings.sec_connection", "settings.sec_security", "settings.sec_update",
                            "settings.sec_help"};
  // Centres the labels vertically in their rows, which are 38 points high and so taller than the
  // text.
  ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0, 0.5f));
  for (uint8_t i = 0; i < 7; ++i)
    if (selectable(std::string("settings.section.") + std::to_string(i), app::tr(sections[i]), app.settings_section == i,
                   ImVec2(ImGui::GetContentRegionAvail().x, 38)))
      app.settings_section = i;
  ImGui::PopStyleVar();
  ImGui::EndChild();
  record_item("settings.sections", "");
  // No spacing on either side of the splitter: its 9 points are the whole distance between list
  // and page.
  ImGui::SameLine(0, 0);
  list_splitter(app);
  ImGui::SameLine(0, 0);
  ImGui::BeginChild("##settings_page", ImVec2(0, 0));
  // Section 1 gets no heading from here. The index is capped at 6 to stay inside the array; for a
  // larger number the switch then draws no body.
  if (app.settings_section != 1) {
    heading(app::tr(sections[std::min<uint8_t>(app.settings_section, 6)]), 20);
    gap(6);
  }
  switch (app.settings_section) {
    case 0: general_section(app); break;
    case 1: profile_section(app); break;
    case 3:
      // The note stands above the greyed settings and is drawn before them, outside their disabled
      // block, so it keeps its full colour.
      if (session_active) {
        ImGui::PushStyleColor(ImGuiCol_Text, vec4(kLockNote));
        ImGui::TextWrapped("%s", app::tr("settings.locked_during_transfer").c_str());
        ImGui::PopStyleColor();
        record_item("settings.locked_during_transfer", app::tr("settings.locked_during_transfer"));
        gap(8);
      }
      connection_section(app, !session_active);
      break;
    case 2: branding_section(app); break;
    case 4: security_section(app); break;
    case 5: update_section(app, session_active); break;
    case 6: help_section(app); break;
    default: break;
  }
  ImGui::EndChild();
}

}  // namespace vorna::gui
