// The banners at the top of the transfer, Cloud and Request pages (update required, the files
// saved as copies, the messages), and the panel or strip of a session that runs on the other
// transfer page.
#include <algorithm>
#include <filesystem>

#include "pages/pages.hpp"
#include "pieces.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/conflicts.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr app::Rgba kSignAmber{220, 160, 40};
constexpr app::Rgba kUpdateFill{48, 22, 22};
constexpr app::Rgba kUpdateRed{200, 70, 70};
constexpr app::Rgba kDisconnectRed{196, 43, 28};
constexpr float kCardMargin = 6, kCardRounding = 8;
constexpr float kConflictRowHeight = 24;
constexpr float kBannerAreaMax = 200;

struct CardLook {
  app::Rgba fill, stroke;
  float stroke_width = 1;
};

// A card drawn under its content once the content's height is known.
struct BannerCard {
  ImVec2 start;
  float width = 0;
  CardLook look;
  explicit BannerCard(const CardLook& l) : look(l) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    start = ImGui::GetCursorScreenPos();
    width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + kCardMargin, start.y + kCardMargin));
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width - 2 * kCardMargin);
  }
  float inner_width() const { return width - 2 * kCardMargin; }
  ~BannerCard() {
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const ImVec2 max(start.x + width, ImGui::GetItemRectMax().y + kCardMargin);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->ChannelsSetCurrent(0);
    // A faint shadow one point down, blurred over a few points.
    for (int i = 5; i >= 1; --i)
      dl->AddRectFilled(ImVec2(start.x - i * 0.4f, start.y + 1 - i * 0.4f), ImVec2(max.x + i * 0.4f, max.y + 1 + i * 0.4f),
                        IM_COL32(0, 0, 0, 14 / 5), kCardRounding + i * 0.4f);
    dl->AddRectFilled(start, max, u32(look.fill), kCardRounding);
    dl->AddRect(start, max, u32(look.stroke), kCardRounding, 0, look.stroke_width);
    dl->ChannelsMerge();
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, max.y - start.y));
  }
};

CardLook common_look() {
  const app::Visuals& v = visuals();
  return {v.faint, v.window_border, v.window_border_width};
}

// Where buttons laid out from the right edge of the row inwards begin: the first one given
// stands at the far right.
float right_edge_start(const std::vector<std::string>& labels, float right) {
  const ImGuiStyle& st = ImGui::GetStyle();
  float w = 0;
  for (const auto& l : labels) w += ImGui::CalcTextSize(l.c_str()).x + 2 * st.FramePadding.x + st.ItemSpacing.x;
  return right - w + st.ItemSpacing.x;
}

// On the same row at x (window coordinates, as GetCursorPosX; never left of what is there).
void same_line_at(float x) {
  ImGui::SameLine();
  ImGui::SetCursorPosX(std::max(x, ImGui::GetCursorPosX()));
}

void sign(const char* glyph, app::Rgba colour) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextColored(vec4(colour), "%s", glyph);
  ImGui::SameLine();
}

// The no-entry sign, drawn: the font has no glyph for it.
void no_entry_sign(app::Rgba colour) {
  const float h = ImGui::GetFrameHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(16, h));
  const ImVec2 c(p.x + 8, p.y + h / 2);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, 7, u32(colour), 20);
  dl->AddRectFilled(ImVec2(c.x - 4.5f, c.y - 1.5f), ImVec2(c.x + 4.5f, c.y + 1.5f), IM_COL32(255, 255, 255, 255));
  ImGui::SameLine();
}

void update_card(app::AppState& app, const app::UpdateBannerView& v) {
  BannerCard card({kUpdateFill, kUpdateRed, 1});
  const float right = ImGui::GetCursorPosX() + card.inner_width();
  no_entry_sign(kUpdateRed);
  ImGui::AlignTextToFramePadding();
  strong_label(v.title);
  same_line_at(right_edge_start({v.action}, right));
  if (button("update.required_action", v.action)) app::open_link(app, v.address);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", v.address.c_str());
  record_item("update.required_banner", v.body);
  weak_text(v.body);
}

app::ConflictDecision copies_card(app::AppState& app) {
  app::ConflictDecision d;
  const auto& rows = app.conflicts.copies;
  BannerCard card(common_look());
  const float right = ImGui::GetCursorPosX() + card.inner_width();
  sign("\u26A0", kSignAmber);
  strong_label(app::fill_placeholders(app::tr("conflict.copy_title"), {{"n", std::to_string(rows.size())}}));
  const std::string keep_all = app::tr("conflict.keep_all"), replace_all = app::tr("conflict.replace_all");
  // Right to left: Keep all at the far right, Replace all before it.
  same_line_at(right_edge_start({replace_all, keep_all}, right));
  if (button("conflict.replace_all", replace_all)) d = app::ConflictDecision::all(true);
  ImGui::SameLine();
  if (button("conflict.keep_all", keep_all)) d = app::ConflictDecision::all(false);
  ImGui::TextWrapped("%s", app::tr("conflict.copy_body").c_str());
  ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
  // Rows of 24 points with buttons made to fit them, so six show without scrolling.
  const float item = kConflictRowHeight;
  const float height = static_cast<float>(std::min<size_t>(rows.size(), 6)) * kConflictRowHeight + 2;
  const std::string keep_both = app::tr("conflict.keep_both"), replace = app::tr("conflict.replace");
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 2));
  if (ImGui::BeginChild("##conflict_rows", ImVec2(card.inner_width(), height), false)) {
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), item);
    while (clipper.Step()) {
      for (int n = clipper.DisplayStart; n < clipper.DisplayEnd; ++n) {
        const app::CopyConflict& c = rows[static_cast<size_t>(n)];
        const float y = ImGui::GetCursorPosY();
        ImGui::PushID(n);
        // The buttons first, then the row's text in what is left of the row.
        const std::string id = "conflict.row." + std::to_string(n);
        if (button(id + ".keep_both", keep_both)) d = app::ConflictDecision::one(static_cast<size_t>(n), false);
        ImGui::SameLine();
        if (button(id + ".replace", replace)) d = app::ConflictDecision::one(static_cast<size_t>(n), true);
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        copy_row(c.name, std::filesystem::path(c.copy).filename().string(), c.existing + "\n" + c.copy,
                 std::max(40.0f, ImGui::GetContentRegionMax().x - ImGui::GetCursorPosX()));
        ImGui::SetCursorPosY(y + item);
        ImGui::PopID();
      }
    }
    clipper.End();
  }
  ImGui::EndChild();
  ImGui::PopStyleVar();
  record_item("conflict.rows", std::to_string(rows.size()));
  return d;
}

void messages_card(app::AppState& app) {
  BannerCard card(common_look());
  const float right = ImGui::GetCursorPosX() + card.inner_width();
  sign("\u26A0", kSignAmber);
  ImGui::TextUnformatted(app::tr("notices.header").c_str());
  const std::string dismiss = app::tr("common.dismiss");
  same_line_at(right_edge_start({dismiss}, right));
  const bool cleared = button("notices.dismiss", dismiss);
  for (const auto& line : app.notices) weak_text("\u2022 " + line);
  if (cleared) app.notices.clear();
}

void gap() { ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y)); }

}  // namespace

void page_banners(app::AppState& app, const char* id) {
  ImGui::PushID(id);
  if (auto update = app::update_banner_view()) {
    update_card(app, *update);
    gap();
  }
  if (!app.conflicts.copies.empty()) {
    const app::ConflictDecision d = copies_card(app);
    gap();
    app::apply_conflict_decision(app, d);
  }
  if (!app.notices.empty()) {
    messages_card(app);
    gap();
  }
  ImGui::PopID();
}

void page_banners_area(app::AppState& app, const char* id) {
  if (!app::update_banner_view() && app.conflicts.copies.empty() && app.notices.empty()) return;
  // The area is as high as its banners were in the last frame, up to the bound.
  ImGuiStorage* seen = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID((std::string(id) + ".height").c_str());
  const float last = seen->GetFloat(key, 0);
  const float height = last > 0 ? std::min(last, kBannerAreaMax) : kBannerAreaMax;
  ImGui::BeginChild(id, ImVec2(0, height), false);
  ImGui::BeginGroup();
  page_banners(app, id);
  ImGui::EndGroup();
  const float content = std::max(1.0f, ImGui::GetItemRectSize().y);
  ImGui::EndChild();
  record_item(id, std::to_string(static_cast<int>(content)));
  seen->SetFloat(key, content);
  // A frame more to fit banners that came or went.
  if (std::min(content, kBannerAreaMax) != height && widget_host() && widget_host()->repaint())
    widget_host()->repaint()->request();
}

bool session_conflict_area(app::AppState& app) {
  const app::SessionConflict c = app::session_conflict(app);
  if (c == app::SessionConflict::None) return false;
  if (c == app::SessionConflict::Strip) {
    const app::SessionStripView v = app::session_strip_view(app);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetFrameHeight();
    ImGui::Dummy(ImVec2(11, line));
    dl->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + line / 2), 4.5f, u32(app::kGreen), 16);
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(v.label.c_str());
    record_item("conflict.strip", v.label + (v.progress.empty() ? "" : " " + v.progress));
    if (!v.progress.empty()) {
      ImGui::SameLine();
      weak_label(v.progress);
    }
    const std::string open = app::tr("activity.open");
    const ImGuiStyle& st = ImGui::GetStyle();
    same_line_at(ImGui::GetContentRegionMax().x - ImGui::CalcTextSize(open.c_str()).x - 2 * st.FramePadding.x);
    // The small button: no vertical padding, centred on the row.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + st.FramePadding.y);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x, 0));
    if (button("conflict.strip_activity", open)) app::open_overlay(app, app::Overlay::Activity);
    ImGui::PopStyleVar();
    ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
    return true;
  }
  begin_card("##session_conflict", 14);
  heading(app::session_conflict_title(app), 20);
  ImGui::TextWrapped("%s", app::tr("conflict.body").c_str());
  ImGui::Dummy(ImVec2(0, 8));
  ImGui::PushStyleColor(ImGuiCol_Button, vec4(kDisconnectRed));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  const bool disconnect = button("conflict.disconnect", app::tr("conflict.disconnect"));
  ImGui::PopStyleColor(2);
  ImGui::SameLine();
  const bool keep = button("conflict.keep", app::tr("conflict.keep"));
  ImGui::SameLine();
  const bool activity = button("conflict.activity", app::tr("activity.open"));
  end_card();
  if (disconnect) app::disconnect_conflicting_session(app);
  else if (keep) app::keep_conflicting_session(app);
  else if (activity) app::open_overlay(app, app::Overlay::Activity);
  return true;
}

}  // namespace vorna::gui
