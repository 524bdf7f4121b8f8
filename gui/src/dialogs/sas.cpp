// The security-code confirmation, one waiting request at a time: the warnings its flags ask
// for, the code to compare, and the buttons that answer it.
#include "dialogs/dialogs.hpp"
#include "pieces.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/records.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/texts.hpp"
#include "vorna/app/theme.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr float kWidth = 380;

void red_bold(const std::string& text, float size) {
  ImGui::PushFont(fonts().bold(size));
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(app::kRed));
  wrapped(text, kWidth);
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

}  // namespace

void sas_dialog(app::AppState& app, const app::FrameInput& in) {
  std::optional<app::SasRequest> head = app::waiting_sas_request(app);
  if (!head) return;
  const std::string tag = head->peer_tag ? "@" + *head->peer_tag : std::string();
  const bool warned = head->key_changed || head->key_missing;
  modal_layer("##dim_sas", 180);
  begin_dialog(app::tr("sas.title"), kSasDialog);
  if (warned) {
    const char* title = head->key_changed ? "sas.key_changed_title" : "sas.key_missing_title";
    const char* body = head->key_changed ? "sas.key_changed_body" : "sas.key_missing_body";
    red_bold(app::fill_placeholders(app::tr(title), {{"tag", tag}}), 16);
    record_item("sas.warning", app::fill_placeholders(app::tr(title), {{"tag", tag}}));
    wrapped(app::fill_placeholders(app::tr(body), {{"tag", tag}}), kWidth);
    ImGui::Dummy(ImVec2(0, 6));
  }
  ImGui::TextUnformatted(app::tr(head->role == "sending" ? "sas.you_are_sending" : "sas.you_are_receiving").c_str());
  if (head->for_sync) {
    ImGui::PushFont(fonts().bold());
    ImGui::TextUnformatted(app::tr("sas.for_sync").c_str());
    ImGui::PopFont();
    record_item("sas.for_sync", app::tr("sas.for_sync"));
  }
  if (!warned && head->peer_tag) {
    const std::string with = app::fill_placeholders(app::tr("sas.with_peer"), {{"tag", tag}});
    weak_text(with);
    record_item("sas.with_peer", with);
  }
  if (head->relayed) wrapped(app::tr("sas.relayed_note"), kWidth);
  const bool pq = head->kx_group && app::is_pq_group(*head->kx_group);
  const std::string pq_tip = app::pq_tooltip(head->kx_group);
  if (pq) {
    // One item, so the tooltip shows over the dot as over the text.
    ImGui::BeginGroup();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImGui::Dummy(ImVec2(11, h));
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5.5f, p.y + h / 2), 4.5f, u32(app::kGreen), 16);
    ImGui::SameLine();
    ImGui::TextUnformatted(app::tr("sas.pq_on").c_str());
    ImGui::EndGroup();
  } else {
    red_bold(app::tr("sas.pq_off"), 15);
    record_item("sas.pq_off", app::tr("sas.pq_off"));
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", pq_tip.c_str());
  ImGui::Spacing();
  wrapped(app::tr("sas.compare_hint"), kWidth);
  ImGui::Dummy(ImVec2(0, 10));
  ImGui::PushFont(fonts().code);
  const float code_w = ImGui::CalcTextSize(head->code.c_str()).x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (kWidth - code_w) / 2));
  ImGui::TextUnformatted(head->code.c_str());
  ImGui::PopFont();
  record_item("sas.code", head->code);
  if (head->peer_tag && head->first_time) {
    ImGui::Dummy(ImVec2(0, 4));
    const std::string note = app::fill_placeholders(app::tr("sas.first_time_note"), {{"tag", tag}});
    weak_text(note);
    record_item("sas.first_time_note", note);
  }
  ImGui::Dummy(ImVec2(0, 12));
  int decision = -1;
  // Return presses the focused button; on a warning Abort has the focus when the dialog opens.
  ReturnTarget<int> ret;
  if (warned) {
    ImGui::PushStyleColor(ImGuiCol_Button, vec4(app::kDangerFill));
    if (!ImGui::IsAnyItemActive() && !ImGui::IsAnyItemFocused()) ImGui::SetKeyboardFocusHere();
    if (button("sas.abort", app::tr("sas.abort"))) decision = 0;
    ret.note(0);
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (button("sas.accept", app::tr(head->key_changed ? "sas.trust_new_key" : "sas.accept"))) decision = 1;
    ret.note(1);
  } else {
    if (button("sas.reject", app::tr("sas.reject"))) decision = 0;
    ret.note(0);
    ImGui::SameLine();
    if (button("sas.accept", app::tr("sas.accept"))) decision = 1;
    ret.note(1);
  }
  end_dialog();
  const bool enter = std::any_of(in.keys.begin(), in.keys.end(), [](const app::KeyPress& k) { return k.key == app::Key::Enter; });
  if (decision < 0 && enter)
    if (auto d = ret.pick(warned ? std::optional<int>(0) : std::nullopt)) decision = *d;
  if (decision >= 0) app::answer_sas_request(app, *head, decision == 1);
}

}  // namespace vorna::gui
