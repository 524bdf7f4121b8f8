// The page area: the firewall banner, the title, and the current page or overlay. The bodies of
// the pages that belong to other screens are their least forms until those screens exist.
#include <algorithm>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/base/text.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// Height of one file row in the send list. The list clipper is given this value and each row
// advances the cursor by it, so both must use the same number or the scroll position and the rows
// drift apart.
constexpr float kRowHeight = 24;

// Shows at most one of three states, in this order: a rule being added, the prompt to add one,
// then the last result message. It works on a copy of the shared status, and changes go back
// through with(), so a click shows its effect when the next frame takes a new copy.
void firewall_banner(app::AppState& app) {
  const app::FirewallStatus fw = app.firewall->copy();
  bool row = false;
  if (fw.busy) {
    ImGui::TextUnformatted(app::tr("firewall.adding").c_str());
    // Marks that something was drawn, which decides whether the gap at the end is added. Without
    // it an empty banner would still push the page down.
    row = true;
  } else if (fw.probe_done && fw.firewall_on && !fw.rules_present && !fw.prompt_dismissed) {
    ImGui::TextColored(ImVec4(230 / 255.0f, 170 / 255.0f, 0, 1), "%s", app::tr("firewall.prompt").c_str());
    ImGui::SameLine();
    button("firewall.add_button", app::tr("firewall.add_button"), false);
    ImGui::SameLine();
    if (button("firewall.dismiss", app::tr("common.dismiss")))
      app.firewall->with([](app::FirewallStatus& f) { f.prompt_dismissed = true; });
    row = true;
  } else if (fw.message) {
    // A message without a time counts as fresh and stays. With a time it is shown up to and
    // including five seconds: at 4 s it is drawn, at 6 s it is cleared.
    const bool fresh = !fw.last_add_at || app.now() - *fw.last_add_at <= std::chrono::seconds(5);
    if (fresh) {
      ImGui::TextUnformatted(fw.message->c_str());
      // The message has to expire even when no input arrives, so another frame is requested a
      // second from now. That frame checks the age again and either asks for one more or clears
      // the message.
      if (widget_host() && widget_host()->repaint()) widget_host()->repaint()->request_after(app::milliseconds(1000));
      row = true;
    } else {
      // The message and its time are dropped together, so a later message can't be judged by the
      // age of this one.
      app.firewall->with([](app::FirewallStatus& f) {
        f.message.reset();
        f.last_add_at.reset();
      });
    }
  }
  if (row) ImGui::Dummy(ImVec2(0, 6));
}

// The folder-picker row: a text field filling the row and the "…" button of the desktop's
// folder chooser at its right end; the chooser blocks the frame until it closes.
void folder_picker_row(app::AppState& app, const char* id, std::string* path) {
  // The field takes what is left after the 36 wide button and an 8 wide gap: 400 available gives
  // 356. Below 104 the field stays at 60 and the row becomes wider than the space it has.
  const float avail = ImGui::GetContentRegionAvail().x;
  text_field(id, path, std::max(60.0f, avail - 36 - 8));
  ImGui::SameLine();
  const std::string bid = std::string(id) + ".choose";
  if (button(bid, "\u2026", true, ImVec2(36, 30)) && app.desktop) {
    // The path changes only when the chooser returns a folder; an empty result leaves the typed
    // text as it was.
    if (auto picked = app.desktop->pick_folder(*path)) *path = *picked;
  }
  // The hover test refers to the last item drawn, so it must stay directly after the button.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("common.choose").c_str());
}

void empty_card(const char* id, const std::string& title, const std::string& body) {
  begin_card(id, 24);
  heading(title, 20);
  weak_text(body);
  end_card();
}

void code_row(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("host.code_label").c_str());
  ImGui::SameLine();
  ImGui::PushFont(fonts().at(18));
  ImGui::AlignTextToFramePadding();
  // An empty code is shown as a placeholder text. The copy button below tests the code itself, so
  // the placeholder can't reach the clipboard.
  ImGui::TextUnformatted(app.code.empty() ? app::tr("form.code_after_start").c_str() : app.code.c_str());
  ImGui::PopFont();
  record_item("send.code", app.code);
  ImGui::SameLine();
  if (button("send.copy_code", app::tr("form.copy"), !app.code.empty()) && widget_host()) {
    widget_host()->set_clipboard(app.code);
    app::set_flash(app, app::tr("common.copied"));
  }
  ImGui::SameLine();
  // Disabled while a session is active, so the code can't be cleared under a running transfer. The
  // click empties the code, then goes by way of Receive so that the second set_page call enters
  // Send from another page.
  if (button("send.new_code", app::tr("host.new_code"), !session_active)) {
    app.code.clear();
    app::set_page(app, app::Page::Receive);
    app::set_page(app, app::Page::Send);
  }
}

// The newest notices (files that could not be added or shared), with a way to clear them.
void notices_block(app::AppState& app) {
  if (app.notices.empty()) return;
  ImGui::TextColored(vec4(app::kAmber), "%s", app::tr("notices.header").c_str());
  ImGui::SameLine();
  if (button("notices.clear", app::tr("common.clear"))) {
    app.notices.clear();
    return;
  }
  // Shows the last five at most, oldest of them first: with 8 notices the loop runs from index 3
  // to 7, with 2 it starts at 0. The subtraction can't go below zero, because shown is never
  // larger than the size.
  const size_t shown = std::min<size_t>(app.notices.size(), 5);
  for (size_t i = app.notices.size() - shown; i < app.notices.size(); ++i) weak_text(app.notices[i]);
  ImGui::Spacing();
}

// Draws the code row, the add buttons, the notices and then either an empty card or the file list.
// Files picked here go through add_send_paths before the count is read, and the list always draws
// from the catalog rather than from send_list.
void send_body(app::AppState& app, bool session_active) {
  code_row(app, session_active);
  ImGui::Spacing();
  if (button("send.add_files", app::tr("host.add_files")) && app.desktop) {
    auto files = app.desktop->pick_files();
    // An empty result from the chooser adds nothing.
    if (!files.empty()) app::add_send_paths(app, files);
  }
  ImGui::SameLine();
  if (button("send.add_folder", app::tr("host.add_folder")) && app.desktop) {
    if (auto dir = app.desktop->pick_folder(app.out_dir)) app::add_send_paths(app, {*dir});
  }
  ImGui::SameLine();
  button("send.start", app::tr("host.send_copy"), false);
  // The toolkit reports no hover for a disabled item unless this flag is given, and the button
  // above is drawn disabled.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("host.start_tip").c_str());
  ImGui::Spacing();

  notices_block(app);
  // The count is read once, before the rows are copied in separate visits. The catalog may have
  // changed size by then, which is why the copying loop checks the size again.
  const size_t count = app.catalog->size();
  if (count == 0) {
    empty_card("##send_empty", app::tr("host.empty_title"), app::tr("host.empty_body"));
    return;
  }
  ImGui::TextUnformatted(app::fill_placeholders(app::tr("host.file_count"), {{"n", std::to_string(count)}}).c_str());
  ImGui::SameLine();
  // Clearing empties the path list and puts a new catalog in place of the old one. The return is
  // needed because count still describes the old catalog, and the clipper would otherwise lay out
  // rows for entries that are gone.
  if (button("send.clear", app::tr("host.clear_list"), !session_active)) {
    app.send_list.clear();
    app.catalog = catalog::catalog_new();
    return;
  }
  // Only the visible rows are copied out of the catalog, under its lock.
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(count), kRowHeight);
  while (clipper.Step()) {
    std::vector<catalog::CatalogRow> rows = app.catalog->visit([&](const std::vector<catalog::CatalogEntry>& entries) {
      std::vector<catalog::CatalogRow> out;
      // Two limits apply: the clipper's visible range, and the number of entries at the moment of
      // the visit. If count was 100 and 90 entries remain, a visible range of 80 to 100 yields
      // only rows 80 to 89.
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd && i < static_cast<int>(entries.size()); ++i) {
        const auto& e = entries[static_cast<size_t>(i)];
        catalog::CatalogRow r;
        r.index = catalog::entry_index(e);
        r.size = catalog::entry_size(e);
        r.pending = catalog::entry_pending(e);
        // An entry is either pending or hashed. A pending one holds its name and path directly, a
        // hashed one keeps them in its manifest, so the two have to be read differently to fill
        // the same row.
        if (auto* p = std::get_if<catalog::PendingEntry>(&e)) {
          r.name = p->name;
          r.rel_path = p->rel_path;
        } else {
          const auto& h = std::get<catalog::HashedEntry>(e);
          r.name = h.manifest.name;
          r.rel_path = h.manifest.rel_path;
        }
        out.push_back(std::move(r));
      }
      return out;
    });
    for (size_t k = 0; k < rows.size(); ++k) {
      const catalog::CatalogRow& r = rows[k];
      // The identifier comes from the entry's own index, not from its place in this batch, which
      // starts again at 0 on every clipper step.
      ImGui::PushID(static_cast<int>(r.index));
      const float y = ImGui::GetCursorPosY();
      path_dir_label(r.rel_path);
      // Zero spacing sets the file name directly against the directory label, so the two read as
      // one path.
      if (path_dir_indent(r.rel_path)) ImGui::SameLine(0, 0);
      ImGui::TextUnformatted(r.name.c_str());
      ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, ImGui::GetContentRegionMax().x - 220));
      ImGui::TextUnformatted(app::format_bytes_u(r.size).c_str());
      if (r.pending) {
        ImGui::SameLine();
        ImGui::TextColored(vec4(app::kAmber), "%s", app::tr("host.hashing").c_str());
      }
      // Forces the row to exactly kRowHeight, whatever the height of its text. The clipper
      // computed the visible range from that height, so a row left at its natural size would put
      // later rows in the wrong place.
      ImGui::SetCursorPosY(y + kRowHeight);
      ImGui::PopID();
    }
  }
  clipper.End();
}

// The code field edits app.code in place, the same string the Send page shows, and the folder row
// does the same with app.out_dir. There is no separate copy to commit or discard.
void receive_body(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("client.code_label").c_str());
  ImGui::SameLine();
  // Covers the code field and the paste button, so the code stays fixed during a session. The
  // matching EndDisabled tests the same parameter, which nothing here changes, so the pair stays
  // balanced.
  if (session_active) ImGui::BeginDisabled();
  const std::string hint = app::tr("client.code_hint");
  text_field("receive.code", &app.code, 420, hint.c_str());
  ImGui::SameLine();
  if (button("receive.paste", app::tr("form.paste"))) {
    // The clipboard call can return null, in which case the field keeps its text. Otherwise the
    // whole code is replaced, without the blanks around it: " abc " becomes "abc".
    if (const char* clip = ImGui::GetClipboardText()) app.code = std::string(utf8::trim_space(clip));
  }
  if (session_active) ImGui::EndDisabled();
  ImGui::SameLine();
  button("receive.start", app::tr("client.receive"), false);
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", app::tr("client.receive_tip").c_str());
  ImGui::Spacing();
  ImGui::TextUnformatted(app::tr("client.save_to").c_str());
  folder_picker_row(app, "receive.out_dir", &app.out_dir);
  ImGui::Spacing();
  notices_block(app);
  empty_card("##receive_empty", app::tr("page.receive_title"), app::tr("start.receive_caption"));
}

void page_header(app::AppState& app, bool session_active) {
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // The stored kind is compared with the number of the page, so the two enumerations have to keep
  // matching values. When they differ during a session, the switch is left out and only the title
  // remains.
  if (session_active && app.last_kind != app::kKindNone && app.last_kind != static_cast<uint8_t>(app.page)) {
    heading(app::page_title(app), 26);
  } else {
    // The send / receive switch: two joined buttons, the current one in the accent colour.
    auto segment = [&](const char* id, const char* key, app::Page page) {
      // Taken once, before the button, because a click changes app.page through set_page. Testing
      // the page again at the pop would leave the three pushed colours on the stack, or pop three
      // that were never pushed.
      const bool on = app.page == page;
      if (on) {
        ImGui::PushStyleColor(ImGuiCol_Button, vec4(visuals().selection));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, vec4(visuals().selection));
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
      }
      if (button(id, app::tr(key), true, ImVec2(110, 0))) app::set_page(app, page);
      if (on) ImGui::PopStyleColor(3);
    };
    // Zero horizontal spacing makes the two halves touch. It is popped after the second half, and
    // the distance to the title is then given explicitly as 24.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 8));
    segment("header.send", "lan.send", app::Page::Send);
    ImGui::SameLine();
    segment("header.receive", "lan.receive", app::Page::Receive);
    ImGui::PopStyleVar();
    ImGui::SameLine(0, 24);
    heading(app::page_title(app), 26);
  }
  ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
}

void start_overlay(app::AppState& app, bool session_active) {
  // Height kept free below the scrolling part for the checkbox row. A negative child height means
  // "up to this far from the bottom", so a footer of 38 ends the child 38 above the edge and the
  // row stays visible while the cards scroll.
  const float footer = ImGui::GetFrameHeightWithSpacing() + 8;
  ImGui::BeginChild("##start_scroll", ImVec2(0, -footer));
  heading(app::tr("start.title"), 26);
  weak_text(app::tr("start.tagline"));
  ImGui::Spacing();
  begin_card("##start_send", 18);
  heading(app::tr("lan.send"), 20);
  weak_text(app::tr("start.send_caption"));
  // A click only changes the page; the rest of the overlay is still drawn in this frame, so the
  // card is closed as usual.
  if (button("start.send", app::tr("lan.send"))) app::set_page(app, app::Page::Send);
  end_card();
  begin_card("##start_receive", 18);
  heading(app::tr("lan.receive"), 20);
  weak_text(app::tr("start.receive_caption"));
  if (button("start.receive", app::tr("lan.receive"))) app::set_page(app, app::Page::Receive);
  end_card();
  if (session_active) weak_text(app::tr("start.session_running"));
  begin_card("##start_how", 18);
  heading(app::tr("start.how_title"), 20);
  for (const char* k : {"start.step1", "start.step2", "start.step3"}) ImGui::BulletText("%s", app::tr(k).c_str());
  weak_text(app::tr("start.drop_hint"));
  end_card();
  ImGui::EndChild();
  checkbox("start.show_at_startup", app::tr("start.show_at_startup"), &app.show_start_page);
  ImGui::SameLine(0, 24);
  ImGui::TextColored(vec4(app::kGreen), "%s", app::tr("start.fw_ready").c_str());
}

// Two children side by side: the section list on the left and the chosen section's controls on the
// right. The list comes first, so a click is already in settings_section when the switch below
// reads it, and the new section appears in the same frame. The controls write straight into the
// app state.
void settings_overlay(app::AppState& app, bool session_active) {
  ImGui::BeginChild("##settings_sections", ImVec2(176, 0), true);
  // The id is what settings_section stores and what the switch below tests, so a section that gets
  // another number needs the same change in its case. The order in the array only sets the order
  // on screen.
  struct Section {
    uint8_t id;
    const char* key;
  };
  const Section sections[] = {{0, "settings.sec_general"}, {1, "settings.sec_profile"},  {2, "settings.sec_branding"},
                              {3, "settings.sec_connection"}, {4, "settings.sec_security"}, {5, "settings.sec_update"},
                              {6, "settings.sec_help"}};
  for (const Section& s : sections)
    if (selectable(std::string("settings.section.") + std::to_string(s.id), app::tr(s.key), app.settings_section == s.id))
      app.settings_section = s.id;
  ImGui::EndChild();
  ImGui::SameLine();
  ImGui::BeginChild("##settings_page", ImVec2(0, 0));
  // Draws a label and a drop-down over pairs of stored key and shown text. Only the key goes into
  // value. A key that matches no option is shown as it is: "mbs" appears as its translated text,
  // while an unknown "xyz" appears as "xyz" until another option is chosen.
  auto combo = [&](const char* id, const std::string& label, std::vector<std::pair<std::string, std::string>> options,
                   std::string* value) {
    ImGui::TextUnformatted(label.c_str());
    std::string shown = *value;
    for (auto& [k, text] : options)
      if (k == *value) shown = text;
    ImGui::SetNextItemWidth(280);
    if (ImGui::BeginCombo((std::string("##") + id).c_str(), shown.c_str())) {
      keep_in_front();
      for (auto& [k, text] : options)
        if (selectable(std::string(id) + "." + k, text, k == *value)) *value = k;
      ImGui::EndCombo();
    }
    record_item(id, shown);
  };
  switch (app.settings_section) {
    case 0: {
      std::vector<std::pair<std::string, std::string>> langs = {{"auto", app::tr("settings.language_auto")}};
      for (const app::Language& l : app::builtin_languages()) langs.emplace_back(std::string(l.code), std::string(l.display_name));
      // The old value is kept because the drop-down writes the new one directly. Comparing the two
      // limits set_language to the frame in which the choice changes.
      const std::string before = app.language;
      combo("settings.language", app::tr("settings.language"), langs, &app.language);
      if (app.language != before) app::set_language(app.language);
      combo("settings.theme", app::tr("settings.theme"),
            {{"auto", app::tr("settings.theme_auto_opt")}, {"light", app::tr("settings.theme_light_opt")},
             {"dark", app::tr("settings.theme_dark_opt")}},
            &app.theme);
      // Copies taken before the two drop-downs can write. The unit choices belong to the whole
      // process and not to app, so a changed setting has to be carried over below, or the
      // formatted numbers would keep the old unit.
      const std::string speed = app.speed_units, storage = app.storage_units;
      combo("settings.speed_units", app::tr("settings.speed_units"),
            {{"mbps", app::tr("settings.speed_mbps")}, {"mbs", app::tr("settings.speed_mbs")}}, &app.speed_units);
      combo("settings.storage_units", app::tr("settings.storage_units"),
            {{"mb", app::tr("settings.storage_mb")}, {"gb", app::tr("settings.storage_gb")}, {"mib", app::tr("settings.storage_mib")}},
            &app.storage_units);
      if (speed != app.speed_units) app::UnitChoices::process().rate = app::rate_unit_from_setting(app.speed_units);
      if (storage != app.storage_units) app::UnitChoices::process().size = app::size_unit_from_setting(app.storage_units);
      ImGui::Spacing();
      labelled_switch("settings.show_start_page", app::tr("settings.show_start_page"), &app.show_start_page);
      labelled_switch("settings.gen_words", app::tr("settings.gen_words"), &app.gen_words);
      ImGui::Spacing();
      ImGui::TextUnformatted(app::tr("settings.out_dir").c_str());
      folder_picker_row(app, "settings.out_dir", &app.out_dir);
      break;
    }
    case 3: {
      // The notice is drawn before BeginDisabled, so it isn't dimmed with the switches it
      // explains.
      if (session_active) weak_text(app::tr("settings.locked_during_transfer"));
      if (session_active) ImGui::BeginDisabled();
      labelled_switch("settings.vizezaradare", app::tr("settings.vizezaradare"), &app.vizezaradare);
      labelled_switch("settings.allow_fanout", app::tr("settings.allow_fanout"), &app.allow_fanout);
      if (session_active) ImGui::EndDisabled();
      break;
    }
    case 4: {
      ImGui::TextUnformatted(app::tr("security.level").c_str());
      // The position in this array is the value stored in security_profile: choosing the second
      // entry stores 1. Reordering the keys would change the meaning of a stored level.
      const char* keys[] = {"security.simple", "security.standard", "security.paranoid"};
      for (uint8_t i = 0; i < 3; ++i)
        if (radio(std::string("settings.level.") + std::to_string(i), app::tr(keys[i]), app.security_profile == i))
          app.security_profile = i;
      break;
    }
    default:
      weak_text(app::tr("settings.help_body"));
      break;
  }
  ImGui::EndChild();
}

// Chooses one card from a copy of the session state. Phases 1 and 2 show the running transfer, a
// higher phase shows the finished one as long as last_kind is set, and everything else falls
// through to the empty card.
void activity_overlay(app::AppState& app) {
  const app::SessionShared s = app.session->copy();
  if (s.phase == 1 || s.phase == 2) {
    // While a transfer runs, the status text can change without any input, so each frame asks for
    // the next one 150 ms later.
    if (widget_host() && widget_host()->repaint()) widget_host()->repaint()->request_after(app::milliseconds(150));
    begin_card("##activity_session", 18);
    heading(app::tr(app.last_kind == 1 ? "activity.receiving" : "activity.sending"), 20);
    if (!s.status_text.empty()) weak_text(s.status_text);
    end_card();
    return;
  }
  if (app.last_kind != app::kKindNone && s.phase > 2) {
    begin_card("##activity_finished", 14);
    // Phase 4 gets the error heading; any other phase above 2, such as 3, gets the disconnected
    // one.
    heading(app::tr(s.phase == 4 ? "status.error" : "status.disconnected"), 20);
    if (button("activity.dismiss", app::tr("common.dismiss"))) {
      // All three resets belong together. Once phase is 0 and last_kind is kKindNone, the next
      // frame reaches the empty card. This frame goes on with its copy, so the finished card is
      // still completed and closed.
      app.last_kind = app::kKindNone;
      app.session_pending->with([](app::SessionPending& p) { p = {}; });
      app.session->with([](app::SessionShared& x) {
        x.phase = 0;
        x.status_text.clear();
      });
    }
    end_card();
    return;
  }
  begin_card("##activity_empty", 24);
  heading(app::tr("activity.empty_title"), 20);
  weak_text(app::tr("activity.empty_body"));
  if (button("activity.go_send", app::tr("activity.go_send"))) app::set_page(app, app::Page::Send);
  end_card();
}

void speedtest_overlay(app::AppState& app) {
  const ImU32 underline = u32(visuals().selection);
  if (tab_strip("speedtest.tab_network", app::tr("speedtest.tab_network"), app.tools.selected_tab == 0, underline))
    app.tools.selected_tab = 0;
  ImGui::SameLine(0, 24);
  if (tab_strip("speedtest.tab_hardware", app::tr("speedtest.tab_hardware"), app.tools.selected_tab == 1, underline))
    app.tools.selected_tab = 1;
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::Separator();
  // Tested after both tabs were drawn, so a click on either one changes the content below in the
  // same frame.
  if (app.tools.selected_tab == 1) {
    heading(app::tr("bench.title"), 20);
    weak_text(app::tr("bench.hint"));
    button("bench.run", app::tr("bench.run"), false);
    return;
  }
  weak_text(app::tr("speedtest.subtitle"));
  speed_gauge(0, false, 300, gauge_full_scale(0, app::UnitChoices::process().rate.load()), true);
  button("speedtest.start", app::tr("speedtest.start"), false);
  ImGui::Spacing();
  heading(app::tr("speedtest.history"), 20);
  weak_text(app::tr("speedtest.history_empty"));
}

void contacts_overlay(app::AppState& app) {
  const bool signed_in = app.account->copy().id.has_value();
  begin_card("##contacts", 24);
  heading(app::tr("contacts.trusted"), 20);
  weak_text(app::tr(signed_in ? "contacts.loading" : "tag.signed_out"));
  end_card();
}

}  // namespace

// Start wins over everything and draws its own heading. The remaining overlays are tested in a
// fixed order, so if several flags were set at once, settings would show before activity, then the
// speed test, then contacts. The page itself is drawn only when none of them returned.
void show_current_page(app::AppState& app, FrameEnv& env, bool session_active) {
  (void)env;
  firewall_banner(app);
  if (app.start_open) {
    start_overlay(app, session_active);
    return;
  }
  const bool no_overlay = !app::any_overlay(app);
  if (no_overlay && (app.page == app::Page::Send || app.page == app::Page::Receive)) {
    // Storages without an overlay matches neither branch, because its heading is drawn further
    // down inside the scrolling child.
    page_header(app, session_active);
  } else if (!(no_overlay && app.page == app::Page::Storages)) {
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    heading(app::page_title(app), 26);
    ImGui::Dummy(ImVec2(0, 10 - ImGui::GetStyle().ItemSpacing.y));
  }
  if (app.settings_open) return settings_overlay(app, session_active);
  if (app.activity_open) {
    // The overlay returns early from several places, so the child is opened and closed around the
    // call instead of inside it.
    ImGui::BeginChild("##activity_scroll");
    activity_overlay(app);
    ImGui::EndChild();
    return;
  }
  if (app.speedtest_open) return speedtest_overlay(app);
  if (app.contacts_open) return contacts_overlay(app);
  switch (app.page) {
    case app::Page::Cloud:
      empty_card("##cloud", app::tr("cloud.signin_title"), app::tr("cloud.signin_body"));
      break;
    case app::Page::Request:
      empty_card("##request", app::tr("request.title"), app::tr_or("request.signin_hint", "Sign in to create request portals."));
      break;
    default:
      ImGui::BeginChild("page-scroll");
      if (app.page == app::Page::Send) send_body(app, session_active);
      else if (app.page == app::Page::Receive) receive_body(app, session_active);
      else if (app.page == app::Page::Storages) {
        heading(app::tr("nav.connections"), 26);
        empty_card("##storages", app::tr("s3.no_selection"), app::tr_or("s3.empty_hint", "Add an S3-compatible storage or Google Drive to send files there."));
      } else {
        empty_card("##sync", app::tr("sync.title"), app::tr_or("sync.intro", "Keep a folder the same on two devices."));
      }
      ImGui::EndChild();
      break;
  }
}

}  // namespace vorna::gui
