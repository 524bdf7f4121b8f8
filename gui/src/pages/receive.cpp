// The Receive page: the code to receive with, the folder the files go to, and while a session
// runs the sender's files with their buttons, the progress and the statistics.
#include <algorithm>

#include "pages/chat_parts.hpp"
#include "pages/pages.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The list's height, the clipper and the cursor step at the end of each row share this value; a
// row of another height would put the scroll positions out of step with what is drawn.
constexpr float kRowHeight = 24;
constexpr float kListMaxHeight = 260;
constexpr float kStatusCellWidth = 210;
constexpr app::Rgba kLostAmber{220, 160, 60};
constexpr app::Rgba kOfferAmber{220, 160, 40};
constexpr app::Rgba kSavedGreen{80, 200, 80};

// The contacts' offers still waiting, each with Accept and Decline.
void pending_offers_card(app::AppState& app) {
  const app::PendingOffersView v = app::pending_offers_view(app);
  if (!v.rows.empty()) {
    // A click is only noted in the loop and applied after end_card, so the app's state does not
    // change while the card is half drawn.
    std::optional<std::string> accept, decline;
    begin_card("##recv_offers", 6);
    strong_label(v.title);
    record_item("receive.offers", v.title);
    ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    for (const app::PendingOfferRow& r : v.rows) {
      ImGui::PushID(r.id.c_str());
      ImGui::AlignTextToFramePadding();
      if (r.trusted) strong_label(r.from);
      else ImGui::TextColored(vec4(kOfferAmber), "%s", r.from.c_str());
      ImGui::SameLine();
      ImGui::TextUnformatted(r.names.c_str());
      ImGui::SameLine();
      weak_label(r.size);
      // An offer that is not from a trusted sender is marked twice: by the amber name above and by
      // this note in the small font.
      if (!r.trusted) {
        ImGui::SameLine();
        ImGui::PushFont(fonts().small);
        ImGui::TextColored(vec4(kOfferAmber), "%s", app::tr("offer.unknown_sender").c_str());
        ImGui::PopFont();
      }
      ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, ImGui::GetContentRegionMax().x - 190));
      if (button("receive.offer." + r.id + ".accept", app::tr("offer.accept"))) accept = r.id;
      ImGui::SameLine();
      if (button("receive.offer." + r.id + ".decline", app::tr("offer.decline"))) decline = r.id;
      ImGui::PopID();
    }
    // The panel of offers still to answer, in amber.
    end_card(ImVec4(kOfferAmber.r / 255.0f, kOfferAmber.g / 255.0f, kOfferAmber.b / 255.0f, 0.08f));
    record_item("receive.offers_card", v.title);
    ImGui::Dummy(ImVec2(0, 8));
    if (accept) app::accept_pending_offer(app, *accept);
    if (decline) app::decline_pending_offer(app, *decline);
  }
  // Independent of the rows above: the note can appear when no offer is left to answer.
  if (v.ready_note) {
    begin_card("##recv_ready", 10);
    ImGui::TextUnformatted(v.ready_note->c_str());
    record_item("receive.offer_ready", *v.ready_note);
    end_card();
    ImGui::Dummy(ImVec2(0, 8));
  }
}

// Declared ahead because code_form, which comes first, calls it.
void code_part(app::AppState& app, bool session_active);

// The peer line takes the place of the code and its buttons when peer_line returns one; the folder
// row follows in both cases.
void code_form(app::AppState& app, bool session_active) {
  if (auto peer = peer_line(app, session_active)) {
    heading(*peer, 16);
    record_item("receive.peer", *peer);
  } else {
    code_part(app, session_active);
  }
  ImGui::Spacing();
  ImGui::TextUnformatted(app::tr("client.save_to").c_str());
  // The folder cannot be changed while a session runs. Begin and End test the same unchanged
  // parameter, which keeps the pair balanced.
  if (session_active) ImGui::BeginDisabled();
  folder_picker_row(app, "receive.out_dir", &app.settings.out_dir,
                    std::clamp(ImGui::GetContentRegionAvail().x - 20, 300.0f, 560.0f));
  if (session_active) ImGui::EndDisabled();
}

void code_part(app::AppState& app, bool session_active) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("form.code").c_str());
  // Used twice: handed to the code box, and repeated below it in amber while the code is too
  // short.
  const std::string hint = app::fill_placeholders(app::tr("form.code_min"), {{"n", std::to_string(app::kMinCodeBytes)}});
  if (code_box("receive.code", &app.code, ImGui::GetContentRegionAvail().x, session_active, hint))
    app::typed_receive_code(app);
  if (session_active) ImGui::BeginDisabled();
  if (button("receive.paste", app::tr("form.paste"))) {
    // ImGui returns null when the clipboard holds no text it can give; the click then does
    // nothing.
    if (const char* clip = ImGui::GetClipboardText()) app::paste_receive_code(app, clip);
  }
  if (session_active) ImGui::EndDisabled();
  if (session_active) {
    ImGui::SameLine();
    // The button comes first in the condition, so it is drawn even without a widget host; only the
    // copying needs one.
    if (button("receive.copy_code", app::tr("form.copy")) && widget_host()) widget_host()->set_clipboard(app.code);
  }
  ImGui::SameLine(0, 8);
  code_style_row(app, session_active);
  // Counts bytes and not characters: in UTF-8 an "é" counts as two. An empty code brings no
  // warning.
  const size_t len = app.code.size();
  if (len >= 1 && len < app::kMinCodeBytes) ImGui::TextColored(ImVec4(200 / 255.0f, 140 / 255.0f, 0, 1), "%s", hint.c_str());
}

// Phase 1 after a connection: what was lost and that nothing is thrown away.
void lost_panel(app::AppState& app, const std::string& status) {
  // With no status text the whole panel is left out, its Stop button included.
  if (status.empty()) return;
  begin_card("##recv_lost", 14);
  spinner(16);
  ImGui::SameLine();
  ImGui::TextColored(vec4(kLostAmber), "%s", app::tr("recv.lost_title").c_str());
  ImGui::SameLine();
  weak_label(status);
  record_item("receive.lost", status);
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::TextWrapped("%s", app::tr("recv.lost_body").c_str());
  // Without a progress object the file rows and the queue line are skipped, but Stop is still
  // offered.
  if (app.progress) {
    const auto rows = app.progress->file_rows();
    if (!rows.empty()) ImGui::Dummy(ImVec2(0, 6));
    for (const auto& row : rows) {
      // Multiplies before dividing so that the integer division keeps the percentage: 3 of 7 bytes
      // gives 300 / 7 = 42. A size of 0 gives 0 instead of dividing by it, and the result is held
      // to 100.
      const int pct = row.size < 1 ? 0 : static_cast<int>(std::min<uint64_t>(row.present * 100 / row.size, 100));
      partial_file_row(row.name, row.detail, row.present, row.size, pct);
    }
    // Those with a partial file are listed above already.
    const size_t queued = app::lost_queue_count(app.progress->selection_indices().size(), rows.size());
    if (queued > 0) {
      const std::string line = app::fill_placeholders(app::tr("recv.lost_queue"), {{"n", std::to_string(queued)}});
      weak_text(line);
      record_item("receive.lost_queue", line);
    }
  }
  ImGui::Dummy(ImVec2(0, 8));
  if (button("receive.lost_stop", app::tr("recv.lost_stop"))) app::stop_transfer(app);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("recv.lost_stop_tip").c_str());
  end_card();
}

// Draws the sender's files in a scroll area and asks for the view more than once: first with an
// empty range for the totals and flags, then for each range the clipper wants, so row data is
// fetched only for what is shown. Clicks are collected on the way and carried out at the end.
void file_section(app::AppState& app) {
  // The count and Download all first; the rows the clipper shows are copied below.
  const app::ReceiveListView list = app::receive_list_view(app, {0, 0});
  if (list.total == 0) {
    weak_text(app::tr("client.waiting_catalog"));
    return;
  }
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(app::tr("client.files_header").c_str());
  ImGui::SameLine();
  const bool all = button("receive.download_all", app::tr("client.download_all"), list.can_request);
  // A single file needs no count beside the button.
  if (list.total >= 2) {
    ImGui::SameLine();
    weak_label(std::to_string(list.total));
    record_item("receive.file_count", std::to_string(list.total));
  }
  if (list.oneshot) {
    ImGui::PushTextWrapPos(0);
    weak_text(app::tr("recv.oneshot_note"));
    ImGui::PopTextWrapPos();
  }
  // Applied after the list is closed. The rows are fetched from app again at each clipper step, so
  // acting on a click at once could change the list between two steps.
  std::optional<size_t> pause, request;
  // 5 files take 120 points; 11 would take 264 and are held to 260, from where the area scrolls.
  const float height = std::min(kRowHeight * static_cast<float>(list.total), kListMaxHeight);
  if (ImGui::BeginChild("##recv_rows", ImVec2(0, height), false)) {
    // Buttons low enough for their row.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, 3));
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(list.total), kRowHeight);
    while (clipper.Step()) {
      // The view takes a start and a count, the clipper gives a start and an end: rows 10 up to
      // but not including 21 become {10, 11}.
      const app::ReceiveListView shown = app::receive_list_view(
          app, {static_cast<size_t>(clipper.DisplayStart),
                static_cast<size_t>(clipper.DisplayEnd - clipper.DisplayStart)});
      for (const app::ReceiveRowView& r : shown.rows) {
        // The file's index in the whole list, not its place on the screen, so widget ids stay with
        // their file while the list scrolls.
        ImGui::PushID(static_cast<int>(r.index));
        const float y = ImGui::GetCursorPosY();
        const float x = ImGui::GetCursorPosX();
        // Row text sits centred in the 24 points.
        ImGui::SetCursorPosY(y + (kRowHeight - ImGui::GetFrameHeight()) / 2);
        ImGui::AlignTextToFramePadding();
        const std::string id = "receive.row." + std::to_string(r.index);
        if (r.spinner) {
          spinner();
          ImGui::SameLine();
        }
        if (!r.status.empty()) {
          // Green wins over current, and a status that is neither is drawn weak.
          if (r.green) ImGui::TextColored(vec4(kSavedGreen), "%s", r.status.c_str());
          else if (r.current) ImGui::TextUnformatted(r.status.c_str());
          else weak_label(r.status);
          if (!r.tooltip.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.tooltip.c_str());
          record_item(id + ".status", r.status);
          // Stays on the line only if a button follows; the name column sets its own position
          // below.
          if (r.action != app::RowAction::None) ImGui::SameLine();
        }
        switch (r.action) {
          case app::RowAction::Pause:
            if (button(id + ".pause", app::tr("client.pause"))) pause = r.index;
            break;
          case app::RowAction::Download:
            if (button(id + ".download", app::tr("client.download"))) request = r.index;
            break;
          // Resume and Download end in the same request; they differ in label and recorded id.
          case app::RowAction::Resume:
            if (button(id + ".resume", app::tr("client.resume"))) request = r.index;
            break;
          case app::RowAction::None: break;
        }
        // Names start 210 points from the row's left edge, so they line up whatever status or
        // button stands before them.
        ImGui::SameLine(std::max(ImGui::GetCursorPosX() + 12, x + kStatusCellWidth));
        path_dir_label(r.rel_path);
        if (path_dir_indent(r.rel_path)) ImGui::SameLine(0, 0);
        ImGui::TextUnformatted(r.name.c_str());
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", (r.rel_path.empty() ? r.name : r.rel_path).c_str());
        record_item(id + ".name", r.name);
        ImGui::SameLine();
        weak_label(app::format_bytes_u(r.size));
        // Moves to exactly 24 points below the row's top, however high its widgets were: a row
        // starting at 48 is followed by one at 72, as the clipper expects.
        ImGui::SetCursorPosY(y + kRowHeight);
        ImGui::PopID();
      }
    }
    clipper.End();
    ImGui::PopStyleVar();
  }
  // Outside the if, because EndChild is due whatever BeginChild returned.
  ImGui::EndChild();
  if (pause) app::pause_row(app, *pause);
  if (request) app::request_row(app, *request);
  if (all) app::download_all(app);
}

}  // namespace

// Prints the percentage it is given without checking it against the sizes, so the caller has to
// work it out; lost_panel does so with a guard for empty files. An empty path means no tooltip.
void partial_file_row(const std::string& name, const std::string& path, uint64_t present, uint64_t size, int percent) {
  ImGui::TextUnformatted(name.c_str());
  if (!path.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path.c_str());
  ImGui::SameLine();
  weak_label(app::fill_placeholders(app::tr("partial.file_progress"), {{"have", app::format_bytes_u(present)},
                                                                      {"size", app::format_bytes_u(size)},
                                                                      {"pct", std::to_string(percent)}}));
}

// The action bar, the offers and the code form are drawn in every phase; what follows depends on
// the session. Phase 0, or a last session of another kind, ends the page with the empty card and
// without statistics.
void receive_page(app::AppState& app, bool session_active) {
  transfer_action_bar(app, session_active);
  pending_offers_card(app);
  code_form(app, session_active);
  ImGui::Spacing();
  // Phase and status text are read from this one copy, so they stay the same for the rest of the
  // frame.
  const app::SessionShared s = app.session->copy();
  const bool ours = app::last_kind_is(app, app::Page::Receive);
  if (!ours || s.phase == 0) {
    empty_card("##receive_empty", app::tr("start.receive_caption"), app::tr("start.step2"));
    return;
  }
  // Phase 1 shows the lost panel, 2 the files with the progress, 4 the progress alone; any other
  // value adds nothing here. The statistics follow in each case.
  switch (s.phase) {
    case 1: lost_panel(app, s.status_text); break;
    case 2:
      file_section(app);
      ImGui::Separator();
      progress_panel(app);
      break;
    case 4:
      ImGui::Separator();
      progress_panel(app);
      break;
    default: break;
  }
  stats_view(app);
}

}  // namespace vorna::gui
