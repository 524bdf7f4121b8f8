// The Branding section of the Settings page: the intro and sign-in prompt, the record's fetch
// status, the locked card, and the name, logo and header preview cards, with the crop panel of
// a chosen picture under the logo row.
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "pieces.hpp"
#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/app/image.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

// The side of the stored logo's box; the picture is drawn 8 points inside it, so it is 112 points
// wide.
constexpr float kLogoBox = 128;
// The side of the square in which the picture is cropped. The zoom row takes its width from it as
// well.
constexpr float kCanvas = 320;
// The logo's side in the header preview, whose height is this plus 20.
constexpr float kPreviewLogo = 28;

// Returns a reference to the pointer, so set_frame_textures can assign through it. It is null
// until then, and whoever reads it must check. The object is borrowed and never deleted here.
Textures*& frame_textures() {
  static Textures* t = nullptr;
  return t;
}

// Remembers which logo and which crop preview the two textures were made from, so they are
// uploaded when the content changes and not in each frame.
struct LogoTextures {
  // Compared as an address only and never read through; another AppState makes the cached textures
  // stale.
  const void* app = nullptr;
  // All bits set, so that a first serial of 0 is not taken for one already handled.
  uint64_t logo_serial = ~0ull;
  // Empty means that there is no picture to draw, which the callers turn into a sign or a text.
  std::optional<uint64_t> logo;
  uint64_t source_serial = ~0ull;  // the preview the source texture was made of
  std::optional<uint64_t> source;
};
// One cache for the whole process. The logo box and the header preview both ask for the logo in a
// frame, and the second of them finds it here.
LogoTextures& logo_textures() {
  static LogoTextures t;
  return t;
}

// Goes through uintptr_t so that the number has a pointer's width before it is cast.
ImTextureID tex_id(uint64_t t) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(t)); }

// This gap is an item, unlike a plain move of the cursor: ImGui adds its item spacing after it, so
// even gap(0) moves the layout on. It also becomes the last item for any hover question asked
// next.
void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

ImU32 weak_colour() { return u32(app::weak_text_color(visuals())); }

// Wraps at the window's edge, and prints through "%s" so that percent signs in the text stay as
// they are.
void weak(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, weak_colour());
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

// The cross is only drawn; the record holds the bare error text.
void error_line(const std::string& error) {
  ImGui::PushStyleColor(ImGuiCol_Text, u32(visuals().error));
  const std::string line = "\u2715 " + error;
  ImGui::TextWrapped("%s", line.c_str());
  ImGui::PopStyleColor();
  record_item("brand.error", error);
}

// The stored logo's texture, made again when a new file comes; a file that does not decode
// keeps the one before. The file is handed back decoded or not.
std::optional<uint64_t> stored_logo_texture(app::AppState& app) {
  LogoTextures& c = logo_textures();
  Textures* textures = frame_textures();
  // Leaves before the serial is noted, so a logo that arrives before the textures are set is still
  // decoded later.
  if (!textures) return std::nullopt;
  // Also answers for a file that failed: the serial is noted before decoding, so a broken file is
  // tried once and not in each frame.
  if (c.app == &app && c.logo_serial == app.branding.logo_serial) return c.logo;
  c.app = &app;
  c.logo_serial = app.branding.logo_serial;
  // The logo is gone, so the texture is released too; keeping it would show a removed logo.
  if (!app.branding.logo_bytes) {
    c.logo.reset();
    textures->release("brand-logo");
    return std::nullopt;
  }
  const std::string& b = *app.branding.logo_bytes;
  // The picture must fit both the app's own limit and the largest texture the renderer takes, so
  // the smaller one counts: with 4096 and 2048 it is 2048.
  auto img = app::decode_image_capped(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()),
                                 app::kMaxPictureBytes, std::min(app::kMaxPictureSide, textures->max_side()));
  if (img) c.logo = textures->upload("brand-logo", img->rgba, img->width, img->height);
  // Comes after the last use of b, which refers into the branding state that this call is handed.
  app::logo_decoded(app, img.has_value());
  return c.logo;
}

// The crop canvas's preview as a texture, made again for each new one.
std::optional<uint64_t> source_texture(app::AppState& app) {
  LogoTextures& c = logo_textures();
  Textures* textures = frame_textures();
  const app::BrandingState& b = app.branding;
  if (!textures || !b.preview) return std::nullopt;
  // An empty source makes the upload run again. The app pointer is set only by
  // stored_logo_texture, which brand_logo_box has called earlier in the same card, so the order of
  // box and crop panel matters for this test.
  if (c.app == &app && c.source_serial == b.preview_serial && c.source) return c.source;
  c.source_serial = b.preview_serial;
  const app::LogoImage& p = *b.preview;
  c.source = textures->upload("brand-logo-source", p.px, static_cast<int>(p.width), static_cast<int>(p.height));
  return c.source;
}

// A 14-point box around the point that follows a drag; the pointer's motion in this frame.
bool dragged_box(const char* id, ImVec2 at, ImVec2 size, ImVec2* delta) {
  // ImGui does not accept an invisible button without a size, so each side is at least 1 point.
  ImGui::SetCursorScreenPos(at);
  ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  // With a threshold of 0 a held button counts as a drag before the pointer has moved. The result
  // can therefore be true with a zero delta, which the callers check for themselves.
  if (!ImGui::IsItemActive() || !ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0)) return false;
  *delta = ImGui::GetIO().MouseDelta;
  return true;
}

// Handles the input first and draws afterwards. The crop is kept in picture pixels and the canvas
// in screen points, so each drag is converted on its way in. A crop must exist; brand_logo_card
// checks that.
void crop_canvas(app::AppState& app) {
  app::LogoCrop& crop = *app.branding.crop;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Screen points for one picture pixel, with the longer side filling the canvas. A 640 by 480
  // picture gives 0.5: it is drawn 320 by 240, with 40 points free above and below, and a drag of
  // 10 points moves the crop by 20 pixels.
  const float s = kCanvas / std::max(crop.width, crop.height);
  const ImVec2 c(p.x + kCanvas / 2, p.y + kCanvas / 2);
  const ImVec2 a(c.x - crop.width * s / 2, c.y - crop.height * s / 2), b(c.x + crop.width * s / 2, c.y + crop.height * s / 2);
  // Reads the crop by reference, so calling it again after a drag gives the moved square.
  auto square = [&] {
    return std::pair(ImVec2(a.x + (crop.centre_x - crop.side / 2) * s, a.y + (crop.centre_y - crop.side / 2) * s),
                     ImVec2(a.x + (crop.centre_x + crop.side / 2) * s, a.y + (crop.centre_y + crop.side / 2) * s));
  };
  // The corners come first: where a corner's box lies over the square, the corner takes the drag.
  auto [q0, q1] = square();
  // Top left, top right, bottom left, bottom right. The index is cast to LogoCorner, so this order
  // has to match the enum.
  const ImVec2 corners[4] = {q0, ImVec2(q1.x, q0.y), ImVec2(q0.x, q1.y), q1};
  bool dragged = false;
  ImVec2 d;
  // All four boxes are placed in each frame, dragged or not, because ImGui can keep a box active
  // only if it is submitted again.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "brand.crop_corner." + std::to_string(i);
    const bool pulled = dragged_box(("##" + id).c_str(), ImVec2(corners[i].x - 7, corners[i].y - 7), ImVec2(14, 14), &d);
    record_item(id, "");
    if (!pulled) continue;
    dragged = true;
    // Dividing by the scale turns screen points into picture pixels. A held but still pointer
    // changes nothing, so the crop is not touched for it.
    if (d.x != 0 || d.y != 0) app::resize_logo_crop(crop, static_cast<app::LogoCorner>(i), d.x / s, d.y / s, app.now());
  }
  const bool moved = dragged_box("##brand.crop_square", q0, ImVec2(q1.x - q0.x, q1.y - q0.y), &d);
  // Must be asked before another item is placed, as it refers to the square's box just made.
  const bool square_hovered = ImGui::IsItemHovered();
  record_item("brand.crop_square", "");
  if (moved) {
    dragged = true;
    if (d.x != 0 || d.y != 0) app::move_logo_crop(crop, d.x / s, d.y / s, app.now());
  }
  // The boxes left the cursor wherever the last one was. Going back to the start and reserving the
  // full canvas puts the next row right below it.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(kCanvas, kCanvas));
  record_item("brand.crop_canvas", "");
  // The arrow keys move the crop only while the pointer is over the canvas or a drag is going on,
  // so they stay free for the rest of the page.
  if (dragged || ImGui::IsMouseHoveringRect(p, ImVec2(p.x + kCanvas, p.y + kCanvas))) {
    // A step in picture pixels and not in screen points, so it goes to move_logo_crop without the
    // scale.
    const float step = ImGui::GetIO().KeyShift ? 10.0f : 1.0f;
    float dx = 0, dy = 0;
    if (ImGui::IsKeyPressed(ImGuiKey_LeftArrow)) dx -= step;
    if (ImGui::IsKeyPressed(ImGuiKey_RightArrow)) dx += step;
    if (ImGui::IsKeyPressed(ImGuiKey_UpArrow)) dy -= step;
    if (ImGui::IsKeyPressed(ImGuiKey_DownArrow)) dy += step;
    if (dx != 0 || dy != 0) app::move_logo_crop(crop, dx, dy, app.now());
  }
  if (square_hovered || dragged) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);

  // The corners from before the drags are out of date by now; drawing with them would leave the
  // frame one step behind the pointer.
  std::tie(q0, q1) = square();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + kCanvas, p.y + kCanvas), u32(visuals().faint), 6);
  if (auto t = source_texture(app)) dl->AddImage(tex_id(*t), a, b);
  // Darkens what lies outside the crop with four bands. The upper and lower ones span the whole
  // picture and the side ones only the square's height, so none overlap and the shade is even.
  const ImU32 dim = IM_COL32(0, 0, 0, 140);
  dl->AddRectFilled(a, ImVec2(b.x, q0.y), dim);
  dl->AddRectFilled(ImVec2(a.x, q1.y), b, dim);
  dl->AddRectFilled(ImVec2(a.x, q0.y), ImVec2(q0.x, q1.y), dim);
  dl->AddRectFilled(ImVec2(q1.x, q0.y), ImVec2(b.x, q1.y), dim);
  const ImU32 accent = u32(visuals().selection);
  dl->AddRect(q0, q1, accent, 0, 0, 1.5f);
  // The visible handles are 9 points wide, smaller than the 14-point boxes that take the drag,
  // which makes them easier to catch.
  for (const ImVec2 k : {q0, ImVec2(q1.x, q0.y), ImVec2(q0.x, q1.y), q1}) {
    dl->AddRectFilled(ImVec2(k.x - 4.5f, k.y - 4.5f), ImVec2(k.x + 4.5f, k.y + 4.5f), IM_COL32(255, 255, 255, 255), 1.5f);
    dl->AddRect(ImVec2(k.x - 4.5f, k.y - 4.5f), ImVec2(k.x + 4.5f, k.y + 4.5f), accent, 1.5f, 0, 1);
  }
}

// Zoom: base / side, from 1 to clamp(base / 16, 1, 8).
void logo_zoom_row(app::AppState& app) {
  app::LogoCrop& crop = *app.branding.crop;
  // The largest square the picture holds, but not less than the smallest logo side. At zoom 1 the
  // crop has this side.
  const float base = static_cast<float>(std::max(std::min(crop.width, crop.height), app::kSmallestLogoSide));
  // A base of 100 allows a zoom of 6.25, one of 640 stops at 8, and below 16 only 1 is left.
  const float top = std::clamp(base / 16, 1.0f, 8.0f);
  const std::string label = app::tr("brand.zoom");
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  ImGui::SameLine();
  float zoom = crop.zoom;
  // Label, spacing and slider together are as wide as the canvas above, whatever the length of the
  // translated label.
  ImGui::SetNextItemWidth(kCanvas - ImGui::CalcTextSize(label.c_str()).x - ImGui::GetStyle().ItemSpacing.x);
  if (ImGui::SliderFloat("##brand.zoom", &zoom, 1.0f, top, "%.2f")) {
    // The zoom is turned into a side: a base of 480 at zoom 2 gives 240. A number typed into an
    // ImGui slider may lie outside its range, so values under 1 count as 1, which also rules out a
    // division by zero. normalize_logo_crop runs afterwards on the new side.
    crop.side = base / std::max(zoom, 1.0f);
    app::normalize_logo_crop(crop, app.now());
  }
  record_item("brand.zoom", "");
}

// Save, the upload or the prepared logo's size, type and edge, and Cancel.
void logo_save_row(app::AppState& app, bool busy) {
  app::BrandingState& b = app.branding;
  // Saving needs a finished encode and no fetch or upload under way.
  const bool ready = b.encoded && !busy;
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6);
  ImGui::PushStyleColor(ImGuiCol_Button, u32(visuals().selection));
  const bool save = button("brand.save_logo", app::tr("brand.save_logo"), ready);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  if (busy) {
    ImGui::SameLine();
    spinner(14);
    ImGui::SameLine();
    weak(app::tr("brand.uploading"));
  }
  ImGui::SameLine();
  // Three states: an encoded logo is described, a crop with changed_at set shows a spinner, and a
  // crop without either reports that encoding failed. The middle test must come before the last,
  // or a pending encode would read as a failure.
  if (b.encoded) {
    const std::string type = app::logo_type_label(b.encoded->mime);
    const std::string edge = std::to_string(b.encoded->edge);
    const std::string line = app::format_bytes_u(b.encoded->bytes.size()) + " \u00b7 " + type + " " + edge + "\u00d7" + edge;
    ImGui::AlignTextToFramePadding();
    weak(line);
    record_item("brand.encoded", line);
    record_item("brand.encoded_bytes", std::to_string(b.encoded->bytes.size()));
  } else if (b.crop->changed_at) {
    spinner(12);
  } else {
    // The encode ran and gave nothing the store takes.
    ImGui::AlignTextToFramePadding();
    weak(app::tr("brand.encode_failed"));
    record_item("brand.encode_failed", app::tr("brand.encode_failed"));
  }
  ImGui::SameLine();
  const bool cancel = button("brand.cancel_crop", app::tr("common.cancel"));
  // The buttons only raise flags. branding_section carries them out at its end, so the crop is
  // still there while the rest of the frame is drawn.
  if (save) b.requests.save_logo = true;
  if (cancel) b.requests.cancel_crop = true;
}

// The canvas comes before the zoom and save rows, which read the same crop, so they already see
// this frame's drag or arrow key.
void crop_panel(app::AppState& app, bool busy) {
  gap(10);
  ImGui::SeparatorEx(ImGuiSeparatorFlags_Horizontal);
  gap(6);
  strong_label(app::tr("brand.crop_title"));
  ImGui::PushFont(fonts().small);
  weak(app::tr("brand.crop_hint"));
  ImGui::PopFont();
  gap(6);
  crop_canvas(app);
  gap(6);
  logo_zoom_row(app);
  gap(6);
  logo_save_row(app, busy);
}

void picture_sign(ImVec2 centre, float size) { draw_icon(ImGui::GetWindowDrawList(), Icon::Picture, centre, size, weak_colour()); }

void brand_logo_box(app::AppState& app) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the space for the layout; what follows goes through the draw list, which does not
  // move the cursor.
  ImGui::Dummy(ImVec2(kLogoBox, kLogoBox));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(p.x + kLogoBox, p.y + kLogoBox), mid(p.x + kLogoBox / 2, p.y + kLogoBox / 2);
  dl->AddRectFilled(p, end, u32(visuals().faint), 8);
  dl->AddRect(p, end, u32(visuals().window_border), 8, 0, 1);
  // The texture comes first, then a sign for a logo that the record names but that cannot be
  // drawn, and the text only when the record has none.
  if (auto t = stored_logo_texture(app)) {
    dl->AddImage(tex_id(*t), ImVec2(p.x + 8, p.y + 8), ImVec2(end.x - 8, end.y - 8));
    record_item("brand.logo_shown", "");
  } else if (app.branding.record->has_logo) {
    picture_sign(mid, 40);
    record_item("brand.logo_picture_sign", "");
  } else {
    // Translations longer than the box take two lines.
    const float w = text_centred_wrapped(dl, app::tr("brand.no_logo"), 13, mid, kLogoBox - 16, weak_colour());
    record_item("brand.no_logo", app::tr("brand.no_logo"), true, w + 16);
  }
}

// The stored logo's type and size and the Choose or Replace and Remove buttons.
void brand_logo_column(app::AppState& app, bool busy) {
  // Needs a loaded record; branding_section returns early when there is none.
  const cloud::Branding& r = *app.branding.record;
  ImGui::BeginGroup();
  if (r.has_logo) {
    const std::string line = app::fill_placeholders(app::tr("brand.logo_stored"),
                                                    {{"mime", app::logo_type_label(r.logo_mime.value_or(""))}, {"size", app::format_bytes_u(r.logo_bytes.value_or(0))}});
    weak(line);
    record_item("brand.logo_stored", line);
  }
  // Choosing and replacing share one id and one request; only the label depends on whether a logo
  // is stored.
  if (button("brand.choose_logo", app::tr(r.has_logo ? "brand.replace_logo" : "brand.choose_logo"), !busy))
    app.branding.requests.choose_logo = true;
  if (r.has_logo) {
    ImGui::SameLine();
    if (button("brand.remove_logo", app::tr("brand.remove_logo"), !busy)) app.branding.requests.remove_logo = true;
  }
  ImGui::EndGroup();
}

void brand_name_card(app::AppState& app, bool busy) {
  app::BrandingState& b = app.branding;
  begin_card("##brand_name", 14);
  strong_label(app::tr("brand.name"));
  gap(4);
  // At most 60 characters, pasted text included: the field's own buffer is cut.
  static const size_t kMax = app::kBrandNameMaxChars;
  ImGui::BeginDisabled(busy);
  ImGui::SetNextItemWidth(280);
  // Returns true on Enter and not on each edit. The limit travels to the callback as user data, a
  // plain void pointer, which is why the const is cast away and why the limit is a static.
  const bool enter = ImGui::InputTextWithHint("##brand.name", app::tr("brand.name_hint").c_str(), &b.name_edit,
                                              ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                              keep_at_most_chars, const_cast<size_t*>(&kMax));
  ImGui::EndDisabled();
  record_item("brand.name", b.name_edit, !busy);
  // Asked after the field, so the button and Enter judge the text as it stands after this frame's
  // typing.
  const bool changed = app::brand_name_changed(b);
  ImGui::SameLine();
  const bool clicked = button("brand.save_name", app::tr("brand.save_name"), changed && !busy);
  ImGui::SameLine();
  const std::string count = std::to_string(app::char_count(b.name_edit)) + " / " + std::to_string(app::kBrandNameMaxChars);
  ImGui::AlignTextToFramePadding();
  ImGui::PushStyleColor(ImGuiCol_Text, weak_colour());
  ImGui::TextUnformatted(count.c_str());
  ImGui::PopStyleColor();
  record_item("brand.name_count", count);
  // Enter in an unchanged field saves nothing, and a save that is under way is not asked for a
  // second time.
  if ((clicked || (enter && changed)) && !b.saving) b.requests.save_name = true;
  end_card();
}

void brand_logo_card(app::AppState& app, bool busy) {
  begin_card("##brand_logo", 14);
  strong_label(app::tr("brand.logo"));
  gap(6);
  brand_logo_box(app);
  ImGui::SameLine(0, 12);
  brand_logo_column(app, busy);
  if (app.branding.crop) crop_panel(app, busy);
  end_card();
}

// The page header as the share and Request-files pages will show it, following the field.
void brand_header_preview(app::AppState& app) {
  const app::BrandingState& b = app.branding;
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float height = kPreviewLogo + 20;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + width, p.y + height), u32(visuals().faint), 6);
  const float mid_y = p.y + height / 2;
  // The pen position: the logo and each text move it right by their width plus the item spacing,
  // so an absent logo leaves no hole.
  float x = p.x + 14;
  // Centres the text on the middle line and rounds its top to a whole coordinate, so that the
  // letters stay sharp.
  auto text_at = [&](const std::string& text, ImFont* font, ImU32 colour) {
    const ImVec2 sz = font->CalcTextSizeA(font->FontSize, FLT_MAX, 0, text.c_str());
    dl->AddText(font, font->FontSize, ImVec2(x, std::round(mid_y - sz.y / 2)), colour, text.c_str());
    x += sz.x + ImGui::GetStyle().ItemSpacing.x;
  };
  if (auto t = stored_logo_texture(app)) {
    dl->AddImage(tex_id(*t), ImVec2(x, mid_y - kPreviewLogo / 2), ImVec2(x + kPreviewLogo, mid_y + kPreviewLogo / 2));
    x += kPreviewLogo + ImGui::GetStyle().ItemSpacing.x;
    record_item("brand.preview_logo", "");
  } else if (b.record->has_logo) {
    picture_sign(ImVec2(x + kPreviewLogo / 2, mid_y), 22);
    x += kPreviewLogo + ImGui::GetStyle().ItemSpacing.x;
    record_item("brand.preview_picture_sign", "");
  }
  ImFont* body = ImGui::GetFont();
  const ImU32 text = u32(visuals().text);
  // The placeholder takes the place of an empty name, and an empty record tells the two apart.
  if (auto name = app::brand_preview_name(b)) {
    text_at(*name, fonts().at(16), text);
    record_item("brand.preview_name", *name);
  } else {
    text_at(app::tr("brand.name_hint"), body, weak_colour());
    record_item("brand.preview_name", "");
  }
  text_at("\u00b7 " + app::tr("brand.uses_vorna"), body, weak_colour());
  const std::string mark = "\u26a1 vorna";
  // Sets the pen anew from the right edge, 14 points in: with a width of 600 and a mark of 50 it
  // starts at 536.
  x = p.x + width - 14 - body->CalcTextSizeA(body->FontSize, FLT_MAX, 0, mark.c_str()).x;
  text_at(mark, body, text);
  // Drawing moved no cursor, so the space of the whole strip is claimed here, or the card would
  // close over it.
  ImGui::Dummy(ImVec2(width, height));
}

void brand_preview_card(app::AppState& app) {
  begin_card("##brand_preview", 14);
  strong_label(app::tr("brand.preview"));
  gap(6);
  brand_header_preview(app);
  end_card();
}

// Loading wins over an old error, so a retry replaces the message with the spinner. With neither
// set the row stays empty.
void branding_loading_row(app::AppState& app) {
  app::BrandingState& b = app.branding;
  if (b.loading) {
    spinner(16);
    ImGui::SameLine();
    weak(app::tr("cloud.connecting"));
  } else if (b.error) {
    ImGui::AlignTextToFramePadding();
    error_line(*b.error);
    ImGui::SameLine();
    if (button("brand.retry", app::tr("request.retry"))) b.requests.retry_fetch = true;
  }
}

void branding_locked_card(app::AppState& app) {
  begin_card("##brand_locked", 18);
  strong_label(app::tr("brand.locked_title"));
  gap(4);
  ImGui::TextWrapped("%s", app::tr("brand.locked_body").c_str());
  gap(8);
  if (clickable_text("brand.pricing", app::tr("brand.pricing_link"), 15, u32(visuals().hyperlink))) app::open_link(app, app::kPricingPage);
  end_card();
}

}  // namespace

// Until this is called with a live object the section draws signs and texts instead of pictures.
// The pointer is kept, so the object has to outlive its use here or be replaced by another call.
void set_frame_textures(Textures* textures) { frame_textures() = textures; }

void branding_section(app::AppState& app) {
  app::BrandingState& b = app.branding;
  ImGui::TextWrapped("%s", app::tr("brand.intro").c_str());
  record_item("brand.intro", app::tr("brand.intro"));
  gap(10);
  // Without a signed-in user nothing below runs, and no request is carried out either.
  if (!app.account->copy().user) {
    branding_signin_prompt(app);
    return;
  }
  // Raised in each frame until the state says that the fetch was requested.
  if (!b.requested) b.requests.fetch = true;
  const bool busy = b.loading || b.saving;
  // ImGui pages are redrawn on demand, so a wake-up is asked for every 120 ms while work is
  // pending. It keeps the spinners turning and lets a finished upload or encode show without any
  // input.
  if ((busy || (b.crop && b.crop->changed_at)) && widget_host() && widget_host()->repaint())
    widget_host()->repaint()->request_after(app::milliseconds(120));
  if (!b.record) {
    branding_loading_row(app);
    // Each way out after the sign-in check runs the requests, so the first fetch and a click on
    // retry are acted on in the same frame.
    app::run_branding_requests(app);
    return;
  }
  if (!b.record->allowed) {
    branding_locked_card(app);
    app::run_branding_requests(app);
    return;
  }
  brand_name_card(app, busy);
  gap(10);
  brand_logo_card(app, busy);
  gap(10);
  brand_preview_card(app);
  // An error hides the status, so an earlier success is not shown next to a later failure.
  if (b.error) {
    gap(6);
    error_line(*b.error);
  } else if (b.status) {
    gap(6);
    const std::string line = "\u2713 " + *b.status;
    ImGui::TextWrapped("%s", line.c_str());
    record_item("brand.notice", *b.status);
  }
  // Comes last because the cards above hold references into the record and the crop, and their
  // buttons have only now set all of this frame's flags.
  app::run_branding_requests(app);
}

}  // namespace vorna::gui
