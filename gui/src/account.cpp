// The account in the window: the avatar (initials, colour, picture), the rail's account row
// and its popup, the Profile section of the settings page and the branding sign-in prompt.
#include <imgui_internal.h>

#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/own_tag.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/app/image.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// Draws the account's state in the rail, its popup and the settings page, and offers the actions
// that go with it. The rail row, the popup and the settings section work from a copy of
// app.account and tell three cases apart: a user, no user but busy, and neither. avatar_look turns
// that copy into initials or a picture and draw_avatar puts it on screen; the picture's texture
// sits in one static cache, renewed when the slot's serial or the state object changes.
// record_item files the rectangle of the item drawn just before it, so the order of drawing and
// recording matters.
constexpr ImU32 kErrorRed = IM_COL32(200, 90, 90, 255);
constexpr ImU32 kWarnAmber = IM_COL32(220, 160, 40, 255);

ImU32 rgb(app::Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

// The avatar texture of the state, made again whenever the picture file changes.
struct AvatarTexture {
  // Only compared, never dereferenced: serials of two states may be equal, so the serial alone
  // would not tell their pictures apart.
  const void* app = nullptr;
  uint64_t serial = 0;
  // None both for an account without a picture and for one that could not be decoded; the initials
  // are drawn then.
  std::optional<uint64_t> texture;
};
AvatarTexture& avatar_cache() {
  static AvatarTexture t;
  return t;
}

// Moves the cursor down by `points`, but by no less than one item spacing. The toolkit adds its
// spacing after the dummy, so that much is taken off first: with a spacing of 4, gap(10) makes a
// dummy 6 high and gap(2) one of height 0, which still moves the cursor by 4.
void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

// Wraps at the position the caller has pushed, or at the window's edge without one. The text goes
// through "%s" because an error message may contain percent signs.
void coloured_text(ImU32 colour, const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

void weak_line(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, u32(app::weak_text_color(visuals())));
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopStyleColor();
}

void strong_line(const std::string& text) {
  ImFont* f = fonts().at(16);
  ImGui::PushFont(f);
  ImGui::TextUnformatted(text.c_str());
  ImGui::PopFont();
}

// Fills the width that is left but never gets narrower than 200: with 300 left it is 300 wide,
// with 120 left it is 200 and widens a window that sizes itself to its content.
bool wide_button(std::string_view id, const std::string& label) {
  const float w = std::max(200.0f, ImGui::GetContentRegionAvail().x);
  return button(id, label, true, ImVec2(w, 26));
}

// A text item has no identity of its own, so the click is found by the mouse over its rectangle:
// it counts on the press, not the release, and the keyboard cannot reach it. Nothing may be drawn
// between the text and the three calls after the colour is popped, as they all go by the last
// item.
bool link(std::string_view id, const std::string& label) {
  ImGui::PushStyleColor(ImGuiCol_Text, u32(visuals().hyperlink));
  ImGui::TextUnformatted(label.c_str());
  ImGui::PopStyleColor();
  record_item(id, label);
  hand_cursor_when_hovered();
  return ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

struct AvatarLook {
  std::string text;
  ImU32 fill;
  std::optional<uint64_t> picture;
};

// Without a user the picture is not even looked up, so the cache stays as it was until somebody is
// signed in. Null `textures` is allowed and gives the initials.
AvatarLook avatar_look(app::AppState& app, const app::AccountState& acc, Textures* textures) {
  if (!acc.user) return {acc.busy ? "\u2026" : "?", rgb(app::kSignedOutGrey), std::nullopt};
  return {app::name_initials(*acc.user), rgb(app::avatar_colour(*acc.user)),
          textures ? avatar_texture(app, *textures) : std::nullopt};
}

// Either way a square of `d` points is what the avatar takes up. For a picture the position is
// read before the dummy moves the cursor; the dummy reserves the room, since drawing into the list
// makes no item, and the corner radius d / 2 turns the square into a circle.
void draw_avatar(float d, const AvatarLook& look) {
  if (!look.picture) {
    avatar_badge(d, look.text, look.fill);
    return;
  }
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  ImGui::GetWindowDrawList()->AddImageRounded(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(*look.picture)), p,
                                              ImVec2(p.x + d, p.y + d), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, d / 2);
}

void account_links(app::AppState& app) {
  if (link("account.manage_plan", app::tr("plan.manage"))) app::open_link(app, std::string(app::kAccountPage));
  if (link("account.signin_methods", app::tr("settings.signin_methods")))
    app::open_link(app, std::string(app::kSignInMethodsPage));
}

}  // namespace

// Returns the cached texture as long as state and serial match, and otherwise releases the old one
// and decodes the slot's bytes again. The Textures object is no part of the key, so calls for one
// state are expected to bring the same one.
std::optional<uint64_t> avatar_texture(app::AppState& app, Textures& textures) {
  AvatarTexture& c = avatar_cache();
  const app::AvatarSlot slot = app.account_tasks.avatar->copy();
  if (c.app == &app && c.serial == slot.serial) return c.texture;
  // The key is stored before anything can fail. A picture with serial 4 that does not decode
  // leaves serial 4 with no texture, and the next frames return at the check above instead of
  // decoding it again.
  c.app = &app;
  c.serial = slot.serial;
  c.texture.reset();
  // Comes before the check for bytes, so that a picture that was taken away gives up its texture
  // too.
  textures.release("avatar");
  if (!slot.bytes) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(slot.bytes->data());
  // The smaller of the program's limit and the largest texture the graphics side takes, so the
  // upload below is not asked for more than it can hold.
  const int side = std::min(app::kMaxPictureSide, textures.max_side());
  auto img = app::decode_image_capped(std::span<const uint8_t>(data, slot.bytes->size()), app::kMaxPictureBytes, side);
  if (!img) return std::nullopt;
  c.texture = textures.upload("avatar", img->rgba, img->width, img->height);
  return c.texture;
}

// The content of the popup, without the popup itself. The account is copied once, so the whole
// body shows one state even if a button here starts something that changes it; the change is seen
// in the next frame. Null `textures` means initials in place of the picture.
void account_popup_body(app::AppState& app, Textures* textures) {
  const app::AccountState acc = app.account->copy();
  const AvatarLook look = avatar_look(app, acc, textures);
  const app::OwnTagView own = app::own_tag_view(app);
  if (!acc.user && acc.busy) {
    spinner();
    ImGui::SameLine();
    ImGui::TextUnformatted(app::tr("settings.signing_in").c_str());
    record_item("account.popup.signing_in", app::tr("settings.signing_in"));
  } else if (!acc.user) {
    draw_avatar(34, look);
    ImGui::SameLine(0, 8);
    // The group keeps the lines stacked to the right of the avatar; without it the second line
    // would start again at the left edge.
    ImGui::BeginGroup();
    strong_line(app::tr("settings.not_signed_in"));
    // A fixed column 220 points from here, because the popup takes its width from its content and
    // so gives the text no edge of its own to wrap at.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 220);
    coloured_text(u32(app::weak_text_color(visuals())), app::tr("settings.sign_in_hint"));
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    gap(4);
    spaced_separator("account.popup.separator", 6);
    if (wide_button("account.popup.sign_in", app::tr("settings.sign_in"))) app::start_sign_in(app);
  } else {
    draw_avatar(34, look);
    record_item("account.popup.avatar", look.text);
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    const app::UserLines lines = app::split_user(*acc.user);
    // With a claimed tag it leads and the name and e-mail follow in weak text.
    if (own.tag) {
      strong_line(app::shown_tag(*own.tag));
      record_item("account.popup.tag_line", app::shown_tag(*own.tag));
      weak_line(lines.name);
    } else {
      strong_line(lines.name);
    }
    // In both branches above the name is the last item drawn, so this record gets the name's
    // rectangle whether or not a tag leads.
    record_item("account.popup.name", lines.name);
    if (lines.email) {
      weak_line(*lines.email);
      record_item("account.popup.email", *lines.email);
    }
    ImGui::EndGroup();
    if (auto plan = app::plan_line(app)) {
      gap(4);
      weak_line(*plan);
      record_item("account.popup.plan", *plan);
    }
    account_links(app);
    gap(4);
    spaced_separator("account.popup.separator", 6);
    // With a tag the button copies it; without one the button to choose a tag appears only where
    // own.choose is set, as that is tested before wide_button draws anything.
    if (own.tag) {
      if (wide_button("account.popup.tag", app::shown_tag(*own.tag)) && widget_host()) app::copy_own_tag(app, *widget_host());
      // Refers to the button as the last item, so it has to follow it directly.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("tag.copy_tooltip").c_str());
    } else if (own.choose && wide_button("account.popup.choose_tag", app::tr("tag.choose_menu"))) {
      app::choose_tag(app);
    }
    if (wide_button("account.popup.twofa", app::tr("settings.twofa"))) app::start_two_factor(app);
    // The offer is tested first, so the button is not drawn without it. A click only sets
    // app.dialog.
    if (app::profile_reset_offered(app) &&
        wide_button("account.popup.reset_profile", app::tr("account.reset_profile")))
      app.dialog = app::Dialog::ResetProfile;
    if (wide_button("account.popup.sign_out", app::tr("settings.sign_out"))) app::sign_out_short(app);
  }
  // Error and notice stand outside the three branches and so appear signed in, signing in and
  // signed out alike.
  if (acc.error) {
    gap(2);
    // 260 is also the least content width rail_account_foot gives the popup, so a long error wraps
    // instead of widening it.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 260);
    coloured_text(kErrorRed, *acc.error);
    ImGui::PopTextWrapPos();
    record_item("account.popup.error", *acc.error);
  }
  if (acc.notice) {
    gap(2);
    weak_line(*acc.notice);
    record_item("account.popup.notice", *acc.notice);
  }
}

// Draws nothing without a user, so a caller need not check first. Otherwise the avatar, then name
// and e-mail as one group, then the tag as a copy button beside that group.
void account_identity_line(app::AppState& app, Textures* textures) {
  const app::AccountState acc = app.account->copy();
  if (!acc.user) return;
  const AvatarLook look = avatar_look(app, acc, textures);
  draw_avatar(36, look);
  record_item("account.identity.avatar", look.text);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  const app::UserLines lines = app::split_user(*acc.user);
  strong_line(lines.name);
  record_item("account.identity.name", lines.name);
  if (lines.email) weak_line(*lines.email);
  ImGui::EndGroup();
  if (const auto tag = app::own_tag_view(app).tag) {
    ImGui::SameLine(0, 12);
    const std::string shown = app::shown_tag(*tag);
    if (button("account.identity.copy_tag", shown) && widget_host()) app::copy_own_tag(app, *widget_host());
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("tag.copy_tooltip").c_str());
  }
}

// An invisible button over the whole row takes the click, and avatar, caption and menu mark are
// then drawn on top of it. The popup is handled at the end, placed by the rectangle of that
// button.
void rail_account_foot(app::AppState& app, FrameEnv& env, bool compact) {
  const app::AccountState acc = app.account->copy();
  const AvatarLook look = avatar_look(app, acc, &env.textures);
  const std::optional<std::string> own_tag = app::own_tag_view(app).tag;
  // The user's tag wins over the user's name; without a user the text says whether a sign-in is
  // under way.
  const std::string caption = !acc.user ? app::tr(acc.busy ? "settings.signing_in" : "settings.not_signed_in")
                              : own_tag ? app::shown_tag(*own_tag)
                                        : *acc.user;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float row_w = ImGui::GetContentRegionAvail().x;
  const bool clicked = ImGui::InvisibleButton("##account_row", ImVec2(row_w, 34));
  // Rectangle and hover state are read now, because the avatar drawn next becomes the last item.
  const ImVec2 row_min = ImGui::GetItemRectMin(), row_max = ImGui::GetItemRectMax();
  record_item("nav.account", caption);
  hand_cursor_when_hovered();
  const bool hovered = ImGui::IsItemHovered();
  ImGui::SetCursorScreenPos(p);
  // The avatar is 28 points, alone or beside the name.
  const float d = 28.0f;
  // Back at the row's start, centred on its height: (34 - 28) / 2 = 3 points down. Compact, it is
  // centred across as well, 16 points in for a row 60 wide.
  ImGui::SetCursorScreenPos(ImVec2(compact ? p.x + (row_w - d) / 2 : p.x, p.y + (34 - d) / 2));
  draw_avatar(d, look);
  record_item("nav.account.avatar", look.text);
  // Present only when a picture is shown, which is how the registry tells it from initials.
  if (look.picture) record_item("nav.account.picture", "");
  if (compact) {
    if (hovered) ImGui::SetTooltip("%s", caption.c_str());
  } else {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A name or tag is cut at 15 characters; the window's own "not signed in" text is not cut
    // but drawn smaller (down to three quarters) where a translation is longer than the row.
    const std::string shown = acc.user ? app::ellipsize(caption, 15) : caption;
    // 6 points lie between avatar and text; 13 are the 3 before the menu mark and its 10. A row of
    // 200 leaves 153.
    const float room = row_w - d - 6 - 13;
    const float full = ImGui::CalcTextSize(shown.c_str()).x;
    // With room for 153, a text 180 wide is scaled by 0.85, while one 300 wide would need 0.51 and
    // stops at 0.75. The test for room above 0 also keeps the division from a zero width; without
    // room the text keeps its full size.
    const float size = ImGui::GetFontSize() * (full > room && room > 0 ? std::max(0.75f, room / full) : 1.0f);
    const float th = size;
    const ImVec2 tp(p.x + d + 6, p.y + (34 - th) / 2);
    // Drawn straight into the list, so it makes no item and leaves the cursor alone; the menu mark
    // below is recorded with a rectangle worked out by hand for the same reason.
    dl->AddText(ImGui::GetFont(), size, tp, u32(visuals().text), shown.c_str());
    record_item("nav.account.caption", shown);
    const float tw = full * size / ImGui::GetFontSize();
    // The menu mark: a triangle pointing down, centred in a 10-point square.
    const ImVec2 area(tp.x + tw + 3, p.y + (34 - 10) / 2.0f), c(area.x + 5, area.y + 5);
    dl->AddTriangleFilled(ImVec2(c.x - 3.5f, c.y - 2), ImVec2(c.x + 3.5f, c.y - 2), ImVec2(c.x, c.y + 3),
                          u32(app::weak_text_color(visuals())));
    widget_registry().add({"nav.account.menu_mark", "", area, ImVec2(area.x + 10, area.y + 10), true});
  }
  // The avatar left the cursor somewhere inside the row. It is set to the row's lower edge, and
  // the empty dummy makes the toolkit count that place as used.
  ImGui::SetCursorScreenPos(ImVec2(p.x, row_max.y));
  ImGui::Dummy(ImVec2(0, 0));

  if (clicked) {
    if (ImGui::IsPopupOpen("##account_popup")) ImGui::CloseCurrentPopup();
    else ImGui::OpenPopup("##account_popup");
  }
  // Above the row, its lower left corner at the row's upper left corner.
  ImGui::SetNextWindowPos(row_min, ImGuiCond_Always, ImVec2(0, 1));
  // The content at least 260 wide and as wide as the row less the popup's margins.
  const float margins = 2 * ImGui::GetStyle().WindowPadding.x;
  // The limits are for the whole window, hence the margins: with a padding of 8 the least width is
  // 276, and a row 320 wide makes it 320.
  ImGui::SetNextWindowSizeConstraints(ImVec2(std::max(260.0f + margins, row_max.x - row_min.x), 0), ImVec2(FLT_MAX, FLT_MAX));
  // The position and limits set above are used up here even while the popup is closed, so they do
  // not pass to the next window.
  if (ImGui::BeginPopup("##account_popup")) {
    keep_in_front();
    widget_registry().add({"account.popup", "", ImGui::GetWindowPos(),
                           ImVec2(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x,
                                  ImGui::GetWindowPos().y + ImGui::GetWindowSize().y),
                           true});
    account_popup_body(app, &env.textures);
    ImGui::EndPopup();
  }
}

void profile_account_section(app::AppState& app) {
  heading(app::tr("settings.sec_profile"), 20);
  gap(6);
  // Only noted while the section's first part is drawn and acted on after the block, so status,
  // error and notice all come from the same copy.
  bool sign_out = false;
  {
    const app::AccountState acc = app.account->copy();
    if (!acc.user && acc.busy) {
      ImGui::TextUnformatted(app::tr("settings.signing_in").c_str());
      record_item("settings.account.signing_in", app::tr("settings.signing_in"));
    } else if (!acc.user) {
      const std::string line = "\u26a0 " + app::tr("settings.not_signed_in");
      coloured_text(kWarnAmber, line);
      record_item("settings.account.status", line);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("settings.sign_in_hint").c_str());
      if (button("settings.account.sign_in", app::tr("settings.sign_in"))) app::start_sign_in(app);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("settings.account").c_str());
    } else {
      const std::string line = app::fill_placeholders(app::tr("settings.signed_in_as"), {{"user", *acc.user}});
      ImGui::TextUnformatted(line.c_str());
      record_item("settings.account.status", line);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", app::tr("settings.account").c_str());
      sign_out = button("settings.account.sign_out", app::tr("settings.sign_out"));
    }
    if (acc.error) {
      coloured_text(kErrorRed, *acc.error);
      record_item("settings.account.error", *acc.error);
      item_tooltip(app::tr("settings.account"));
    }
    if (acc.notice) {
      weak_line(*acc.notice);
      record_item("settings.account.notice", *acc.notice);
    }
  }
  if (sign_out) app::sign_out_full(app);
  // Read afresh, so that the links below follow the account as it is after a sign-out in this very
  // frame.
  const bool signed_in = app.account->copy().user.has_value();
  const auto plan = app::plan_line(app);
  if (plan) {
    gap(10);
    ImGui::TextUnformatted(plan->c_str());
    record_item("settings.account.plan", *plan);
  }
  if (signed_in) {
    // The 10 points come once: before the plan if there is one, else before the links.
    if (!plan) gap(10);
    account_links(app);
  }
  gap(16);
  strong_line(app::tr("tag.settings_group"));
  gap(4);
  const app::TagSettingsView tag_view = app::tag_settings_view(app);
  if (tag_view.choose_button) ImGui::AlignTextToFramePadding();  // on the button's line
  if (app.tags.tag.my_tag) ImGui::TextUnformatted(tag_view.tag_line.c_str());
  else weak_line(tag_view.tag_line);
  record_item("settings.tag_line", tag_view.tag_line);
  if (tag_view.choose_button) {
    ImGui::SameLine();
    if (button("settings.choose_tag", app::tr("tag.choose_menu"))) app::choose_tag(app);
  }
  gap(4);
  // The switch works on a copy, and set_tag_enabled is called only when the copy differs, not in
  // every frame.
  bool on = app.settings.tag_enabled;
  labelled_switch("settings.tag_enabled", app::tr("tag.settings_enable"), &on);
  if (on != app.settings.tag_enabled) app::set_tag_enabled(app, on);
  ImGui::PushFont(fonts().at(13));
  ImGui::PushStyleColor(ImGuiCol_Text, u32(app::weak_text_color(visuals())));
  ImGui::TextWrapped("%s", app::tr("tag.settings_enable_hint").c_str());
  ImGui::PopStyleColor();
  ImGui::PopFont();
  if (tag_view.inbox_offline) {
    weak_line(app::tr("tag.inbox_offline"));
    record_item("settings.inbox_offline", app::tr("tag.inbox_offline"));
  }
  if (app::profile_reset_offered(app)) {
    gap(8);
    if (button("account.reset_profile", app::tr("account.reset_profile"))) app.dialog = app::Dialog::ResetProfile;
  }
}

// Does not look at the account itself; whether the prompt is due is up to the caller.
void branding_signin_prompt(app::AppState& app) {
  begin_card("##brand_signin", 12);
  ImGui::TextUnformatted(app::tr("brand.signin").c_str());
  record_item("brand.signin", app::tr("brand.signin"));
  if (button("brand.sign_in", app::tr("settings.sign_in"))) app::start_sign_in(app);
  end_card();
}

}  // namespace vorna::gui
