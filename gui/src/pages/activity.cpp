// The Activity overlay: the waiting offer, the running transfer, arriving packages, cloud and
// storage transfers and the finished transfer, in that order, or a way to start one.
#include <algorithm>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/activity.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kCardGap = 8;
constexpr float kCardMargin = 14, kStatusCardMargin = 18;
constexpr float kFileListMax = 180;
// Height of one file row, used for the height of the list, for the clipper and for the step from
// row to row. All three have to agree.
constexpr float kFileRow = 20;

// Moves the cursor so that `points` of space follow the last item (its spacing included).
void gap(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - ImGui::GetStyle().ItemSpacing.y); }

// A button at the right end of the current row. The position is set in window coordinates:
// inside a card (a group) the toolkit's same-line offset counts from the group's left.
bool right_button(const char* id, const std::string& label) {
  // The width the button will have: its text plus the frame padding on both sides. It must be
  // known before drawing, since the position is counted back from the right edge.
  const float w = ImGui::CalcTextSize(label.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SameLine();
  // In a content width of 500 an 80 wide button starts at 420. If the row already reaches 450, the
  // button starts there instead, so it never covers what stands before it.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - w));
  return button(id, label);
}

// A spinning arc, a text line high.
void spinner() {
  const float h = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(h, h));
  const float t = static_cast<float>(ImGui::GetTime());
  // The arc spans 4.2 radians, about two thirds of a circle, and turns by 6 radians a second, so
  // one turn takes a little over a second. The radius stays 2 inside the square, which leaves room
  // for the 2 thick line.
  ImGui::GetWindowDrawList()->PathArcTo(ImVec2(p.x + h / 2, p.y + h / 2), h / 2 - 2, t * 6, t * 6 + 4.2f, 16);
  ImGui::GetWindowDrawList()->PathStroke(u32(visuals().text), 0, 2);
  animation_running();
}

void offer_card(app::AppState& app, const app::ActivityView& v) {
  begin_card("##activity_offer", kCardMargin);
  spinner();
  ImGui::SameLine();
  heading(v.offer_text, 16);
  weak_text(app::tr("offer.keep_open_note"));
  const bool cancel = button("activity.cancel_offer", app::tr("offer.cancel"));
  end_card();
  record_item("activity.card.offer", v.offer_text);
  // The click is kept and acted on only after the card is closed, so the offer isn't cancelled
  // while its card is being drawn. The other cards with such an action follow the same order.
  if (cancel) app::cancel_outgoing_offer(app);
}

void file_list(const app::AppState& app) {
  const size_t n = app::activity_file_count(app);
  if (n == 0) return;
  // The list grows with its files up to a limit: 3 files give 64, while 9 would need 184 and are
  // held to 180, from where the child scrolls.
  const float h = std::min(kFileListMax, kFileRow * static_cast<float>(n) + 4);
  ImGui::BeginChild("##activity_files", ImVec2(0, h), false);
  // The status column starts 200 before the right edge but never left of 160. At a width of 600 it
  // starts at 400, and names are fitted to 388.
  const float status_x = std::max(160.0f, ImGui::GetContentRegionMax().x - 200);
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(n), kFileRow);
  while (clipper.Step()) {
    // Asks only for the visible part of the list. The loop goes by the number of rows returned and
    // not by the number requested, so a shorter answer is handled.
    const auto rows = app::activity_file_rows(app, static_cast<size_t>(clipper.DisplayStart),
                                              static_cast<size_t>(clipper.DisplayEnd - clipper.DisplayStart));
    for (size_t i = 0; i < rows.size(); ++i) {
      const float y = ImGui::GetCursorPosY();
      fitted_text(rows[i].name, status_x - 12);
      ImGui::SameLine(status_x);
      weak_label(rows[i].status);
      // DisplayStart is added because i counts from the start of this batch; the sum is the file's
      // place in the whole list.
      record_item("activity.file." + std::to_string(static_cast<size_t>(clipper.DisplayStart) + i), rows[i].status);
      ImGui::SetCursorPosY(y + kFileRow);
    }
  }
  clipper.End();
  ImGui::EndChild();
}

// Draws the heading and whichever details are present; an empty string in the view leaves its line
// out. The progress, the files and the statistics are read from app and not from the view.
void running_card(app::AppState& app, const app::ActivityView& v) {
  const app::RunningCardView& c = v.running;
  begin_card("##activity_running", kStatusCardMargin);
  heading(c.heading, 20);
  if (right_button("activity.stop", c.stop_label)) app.dialog = app::Dialog::StopConfirm;
  // A known partner takes the place of the code: the code and its copy button appear only when who
  // is empty.
  if (!c.who.empty()) {
    heading(c.who, 15);
    record_item("activity.who", c.who);
  } else if (!c.code.empty()) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(app::tr("form.code").c_str());
    if (right_button("activity.copy_code", app::tr("form.copy")) && widget_host()) {
      widget_host()->set_clipboard(c.code);
      app::set_flash(app, app::tr("common.copied"));
    }
    mono_text(c.code, true);
    record_item("activity.code", c.code);
  }
  ImGui::TextUnformatted(app::tr("nav.route").c_str());
  ImGui::SameLine();
  weak_label(c.route);
  record_item("activity.route", c.route);
  if (!c.started_ago.empty()) {
    ImGui::SameLine(0, 12);
    weak_label(c.started_ago);
    record_item("activity.started_ago", c.started_ago);
  }
  if (!c.status.empty()) {
    weak_text(c.status);
    record_item("activity.status", c.status);
  }
  if (!c.current_file.empty()) {
    ImGui::TextUnformatted(app::tr("activity.current_file").c_str());
    ImGui::SameLine();
    heading(c.current_file, 15);
    record_item("activity.current_file", c.current_file);
  }
  gap(8);
  progress_panel(app);
  file_list(app);
  stats_view(app);
  end_card();
  record_item("activity.card.running", c.heading);
}

// One received package: sender and name, files and size, the time, and "Open in Nubra" at the
// right end when it has a folder; true when that was clicked.
bool activity_package_row(const app::ActivityPackageRow& p, size_t index) {
  const std::string open_label = app::tr_or("request.pkg_open", "Open in Nubra");
  // Room for the button is set aside even for a package without a folder, so titles in all rows
  // are fitted to the same width.
  const float open_w = ImGui::CalcTextSize(open_label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::PushID(static_cast<int>(index));
  ImGui::AlignTextToFramePadding();
  // 330 is kept for the texts after the title. With 700 available and a 120 wide button the title
  // gets 250; with 500 the result would be 50, so the minimum of 120 applies.
  fitted_text(p.title, std::max(120.0f, ImGui::GetContentRegionAvail().x - 330 - open_w));
  ImGui::SameLine();
  weak_label(p.body);
  ImGui::SameLine();
  weak_label(p.date);
  record_item("activity.package." + std::to_string(index), p.title);
  bool open = false;
  if (p.path) {
    // In window coordinates, as right_button: the card is a group.
    ImGui::SameLine();
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - open_w));
    open = button("activity.package_open." + std::to_string(index), open_label);
  }
  ImGui::PopID();
  return open;
}

void packages_card(app::AppState& app, const app::ActivityView& v) {
  begin_card("##activity_packages", kCardMargin);
  ImGui::AlignTextToFramePadding();
  heading(app::tr("request.activity_title"), 16);
  const bool open = right_button("activity.open_request", app::tr("request.title"));
  // Holds its own copy of the clicked package's path until the card is closed. A folder click is
  // tested before the button that leads to the Request page.
  std::optional<std::string> folder;
  for (size_t i = 0; i < v.packages.size(); ++i)
    if (activity_package_row(v.packages[i], i)) folder = v.packages[i].path;
  end_card();
  record_item("activity.card.packages", std::to_string(v.packages.size()));
  if (folder) app::open_cloud_folder(app, *folder);
  else if (open) app::set_page(app, app::Page::Request);
}

void cloud_transfers_card(app::AppState& app, const app::ActivityView& v) {
  begin_card("##activity_cloud", kCardMargin);
  heading(app::tr("cloud.title"), 16);
  const std::optional<uint64_t> cancel = cloud_transfer_rows(app);
  end_card();
  record_item("activity.card.cloud", std::to_string(v.cloud_transfers));
  // Without a click there is nothing to change. Otherwise the action is applied first and the
  // publishing follows, so that it comes after the change.
  if (!cancel) return;
  app::apply_cloud_action(app, app::ca::CancelTransfer{*cancel});
  app::cloud_publish(app);
}

void finished_card(app::AppState& app, const app::ActivityView& v) {
  begin_card("##activity_finished", kCardMargin);
  ImGui::AlignTextToFramePadding();
  weak_label(v.finished_heading);
  const bool dismiss = right_button("activity.dismiss", app::tr("common.dismiss"));
  progress_panel(app);
  stats_view(app);
  end_card();
  record_item("activity.card.finished", v.finished_heading);
  if (dismiss) app::dismiss_finished_transfer(app);
}

void empty_activity_card(app::AppState& app) {
  begin_card("##activity_empty", 24);
  heading(app::tr("activity.empty_title"), 20);
  gap(6);
  weak_text(app::tr("activity.empty_body"));
  gap(14);
  const bool go = button("activity.go_send", app::tr("page.send_title"));
  end_card();
  record_item("activity.card.empty", app::tr("activity.empty_title"));
  if (go) app::set_page(app, app::Page::Send);
}

}  // namespace

// The view is built once per frame, and it decides which cards appear and in which order. A click
// changes app and not this view, so the set of cards follows in the next frame.
void activity_overlay(app::AppState& app) {
  const app::ActivityView v = app::activity_view(app);
  if (v.repaint_soon && widget_host() && widget_host()->repaint())
    widget_host()->repaint()->request_after(app::milliseconds(150));
  bool first = true;
  for (app::ActivityCard card : v.cards) {
    // The gap goes between cards only, so the first one starts at the top whichever kind it is.
    if (!first) gap(kCardGap);
    first = false;
    switch (card) {
      case app::ActivityCard::Offer: offer_card(app, v); break;
      case app::ActivityCard::Running: running_card(app, v); break;
      case app::ActivityCard::Packages: packages_card(app, v); break;
      case app::ActivityCard::Cloud: cloud_transfers_card(app, v); break;
      case app::ActivityCard::Storages:
        begin_card("##activity_storages", kCardMargin);
        heading(app::tr("nav.connections"), 16);
        storage_transfer_rows(app);
        end_card();
        record_item("activity.card.storages", std::to_string(v.storage_transfers));
        break;
      case app::ActivityCard::Finished: finished_card(app, v); break;
      case app::ActivityCard::Empty: empty_activity_card(app); break;
    }
  }
}

}  // namespace vorna::gui
