// The Branding section of the Settings page: the sign-in prompt, the record's fetch status,
// the stored logo with its buttons, and the crop panel of a chosen picture with its zoom and
// save row.
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>

#include "screens.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/branding.hpp"
#include "vorna/app/state.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/image.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

namespace {

constexpr ImU32 kErrorRed = IM_COL32(200, 90, 90, 255);
constexpr float kLogoBox = 128;
constexpr float kCanvas = 320;
constexpr std::size_t kMaxChosenBytes = 64u << 20;
constexpr uint32_t kPreviewSide = 1024;

Textures*& frame_textures() {
  static Textures* t = nullptr;
  return t;
}

struct LogoTextures {
  const void* app = nullptr;
  uint64_t logo_serial = ~0ull;
  std::optional<uint64_t> logo;
  const void* source_of = nullptr;  // the picture the source texture was made of
  std::optional<uint64_t> source;
};
LogoTextures& logo_textures() {
  static LogoTextures t;
  return t;
}

ImTextureID tex_id(uint64_t t) { return reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(t)); }

void gap(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

void weak(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, u32(app::weak_text_color(visuals())));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

std::optional<uint64_t> stored_logo_texture(app::AppState& app) {
  LogoTextures& c = logo_textures();
  Textures* textures = frame_textures();
  if (!textures) return std::nullopt;
  if (c.app == &app && c.logo_serial == app.branding.logo_serial) return c.logo;
  c.app = &app;
  c.logo_serial = app.branding.logo_serial;
  c.logo.reset();
  textures->release("brand-logo");
  if (!app.branding.logo_bytes) return std::nullopt;
  const std::string& b = *app.branding.logo_bytes;
  auto img = decode_image_capped(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()),
                                 app::kMaxPictureBytes, std::min(app::kMaxPictureSide, textures->max_side()));
  if (img) c.logo = textures->upload("brand-logo", img->rgba, img->width, img->height);
  return c.logo;
}

// The chosen picture as a texture of at most 1024 pixels a side.
std::optional<uint64_t> source_texture(app::AppState& app) {
  LogoTextures& c = logo_textures();
  Textures* textures = frame_textures();
  if (!textures || !app.branding.image) return std::nullopt;
  const app::LogoImage* img = &*app.branding.image;
  if (c.source_of == img && c.source) return c.source;
  c.source_of = img;
  app::LogoImage rgba{img->width, img->height, 4, {}};
  rgba.px.resize(static_cast<size_t>(img->width) * img->height * 4);
  for (size_t i = 0; i < static_cast<size_t>(img->width) * img->height; ++i) {
    const uint8_t* p = &img->px[i * img->channels];
    uint8_t* q = &rgba.px[i * 4];
    const bool colour = img->channels >= 3;
    q[0] = p[0];
    q[1] = colour ? p[1] : p[0];
    q[2] = colour ? p[2] : p[0];
    q[3] = img->has_alpha() ? p[img->channels - 1] : 255;
  }
  if (std::max(rgba.width, rgba.height) > kPreviewSide) {
    const double ratio = std::min(double(kPreviewSide) / rgba.width, double(kPreviewSide) / rgba.height);
    rgba = app::lanczos3_resize(rgba, std::max<uint32_t>(1, uint32_t(std::lround(rgba.width * ratio))),
                                std::max<uint32_t>(1, uint32_t(std::lround(rgba.height * ratio))));
  }
  c.source = textures->upload("brand-logo-source", rgba.px, static_cast<int>(rgba.width), static_cast<int>(rgba.height));
  return c.source;
}

// Reads and decodes a chosen file into the crop panel.
void import_logo(app::AppState& app, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto img = bytes.empty() ? std::nullopt
                           : decode_image_capped(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                                 kMaxChosenBytes, 16384);
  if (!img) {
    app.branding.error = app::tr("brand.unreadable");
    return;
  }
  app::LogoImage logo{static_cast<uint32_t>(img->width), static_cast<uint32_t>(img->height), 4, std::move(img->rgba)};
  bool opaque = true;
  for (size_t i = 3; i < logo.px.size() && opaque; i += 4) opaque = logo.px[i] == 255;
  if (opaque) {
    // Without alpha the square may become a JPEG.
    std::vector<uint8_t> rgb(logo.px.size() / 4 * 3);
    for (size_t i = 0, j = 0; i < logo.px.size(); i += 4, j += 3) std::copy(&logo.px[i], &logo.px[i + 3], &rgb[j]);
    logo.px = std::move(rgb);
    logo.channels = 3;
  }
  logo_textures().source.reset();
  logo_textures().source_of = nullptr;
  (void)app::open_logo_crop(app, std::move(logo));
}

void crop_canvas(app::AppState& app) {
  app::LogoCrop& crop = *app.branding.crop;
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::InvisibleButton("##logo_canvas", ImVec2(kCanvas, kCanvas));
  record_item("brand.crop_canvas", "");
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + kCanvas, p.y + kCanvas), u32(visuals().faint), 6);
  const float s = kCanvas / std::max(crop.width, crop.height);
  const ImVec2 c(p.x + kCanvas / 2, p.y + kCanvas / 2);
  const ImVec2 a(c.x - crop.width * s / 2, c.y - crop.height * s / 2), b(c.x + crop.width * s / 2, c.y + crop.height * s / 2);
  if (auto t = source_texture(app)) dl->AddImage(tex_id(*t), a, b);
  const ImVec2 q0(a.x + (crop.centre_x - crop.side / 2) * s, a.y + (crop.centre_y - crop.side / 2) * s);
  const ImVec2 q1(a.x + (crop.centre_x + crop.side / 2) * s, a.y + (crop.centre_y + crop.side / 2) * s);
  const ImU32 dim = IM_COL32(0, 0, 0, 140);
  dl->AddRectFilled(a, ImVec2(b.x, q0.y), dim);
  dl->AddRectFilled(ImVec2(a.x, q1.y), b, dim);
  dl->AddRectFilled(ImVec2(a.x, q0.y), ImVec2(q0.x, q1.y), dim);
  dl->AddRectFilled(ImVec2(q1.x, q0.y), ImVec2(b.x, q1.y), dim);
  dl->AddRect(q0, q1, u32(visuals().selection), 0, 0, 1.5f);
  // Dragging moves the square; the arrow keys nudge it while the pointer is over the canvas.
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0)) {
    const ImVec2 d = ImGui::GetIO().MouseDelta;
    crop.centre_x += d.x / s;
    crop.centre_y += d.y / s;
    app::normalize_logo_crop(crop, app.now());
  }
  if (hovered) {
    const float step = ImGui::GetIO().KeyShift ? 10.0f : 1.0f;
    float dx = 0, dy = 0;
    if (ImGui::IsKeyPressed(ImGuiKey_LeftArrow)) dx -= step;
    if (ImGui::IsKeyPressed(ImGuiKey_RightArrow)) dx += step;
    if (ImGui::IsKeyPressed(ImGuiKey_UpArrow)) dy -= step;
    if (ImGui::IsKeyPressed(ImGuiKey_DownArrow)) dy += step;
    if (dx != 0 || dy != 0) {
      crop.centre_x += dx;
      crop.centre_y += dy;
      app::normalize_logo_crop(crop, app.now());
    }
  }
}

void crop_panel(app::AppState& app, const app::FrameInput* input) {
  app::BrandingState& b = app.branding;
  gap(10);
  ImGui::Separator();
  gap(6);
  ImGui::TextUnformatted(app::tr("brand.crop_title").c_str());
  weak(app::tr("brand.crop_hint"));
  gap(6);
  app::encode_due_logo(app);
  crop_canvas(app);
  gap(6);
  // Zoom: base / side, from 1 to clamp(base / 16, 1, 8).
  app::LogoCrop& crop = *b.crop;
  const float base = static_cast<float>(std::max(std::min(crop.width, crop.height), app::kSmallestLogoSide));
  const float top = std::clamp(base / 16, 1.0f, 8.0f);
  float zoom = crop.zoom;
  ImGui::SetNextItemWidth(kCanvas - 60);
  if (ImGui::SliderFloat(("##zoom" + app::tr("brand.zoom")).c_str(), &zoom, 1.0f, top, "%.2f")) {
    crop.side = base / zoom;
    app::normalize_logo_crop(crop, app.now());
  }
  ImGui::SameLine();
  ImGui::TextUnformatted(app::tr("brand.zoom").c_str());
  gap(6);
  if (b.saving) {
    ImGui::TextUnformatted(app::tr("brand.uploading").c_str());
  } else if (b.encoded) {
    const std::string line = app::format_bytes_u(b.encoded->bytes.size()) + " · " +
                             (b.encoded->mime == "image/png" ? "PNG" : "JPEG") + " · " + std::to_string(b.encoded->edge) +
                             " × " + std::to_string(b.encoded->edge);
    ImGui::TextUnformatted(line.c_str());
    record_item("brand.encoded", line);
  } else {
    ImGui::TextUnformatted("\u2026");
    if (widget_host() && widget_host()->repaint()) widget_host()->repaint()->request_after(app::milliseconds(120));
  }
  const bool save = button("brand.save_logo", app::tr("brand.save_logo"), b.encoded.has_value() && !b.saving);
  ImGui::SameLine();
  const bool cancel = button("brand.cancel_crop", app::tr("common.cancel"));
  const bool escape = input && std::any_of(input->keys.begin(), input->keys.end(),
                                          [](const app::KeyPress& k) { return k.key == app::Key::Escape; });
  if (cancel || escape) {
    b.crop.reset();
    b.image.reset();
    b.encoded.reset();
  } else if (save) {
    (void)app::save_logo(app);
  }
}

}  // namespace

void set_frame_textures(Textures* textures) { frame_textures() = textures; }

// Called for a chosen file by the section's button and by the window tests' command.
void choose_logo_file(app::AppState& app, const std::string& path) { import_logo(app, path); }

void branding_section(app::AppState& app) {
  app::BrandingState& b = app.branding;
  if (!app.account->copy().user) {
    branding_signin_prompt(app);
    return;
  }
  if (!b.fetch_started) app::spawn_fetch_branding(app);
  if (!b.record) {
    if (b.fetching) {
      weak(app::tr("cloud.connecting"));
    } else {
      if (b.error) {
        ImGui::PushStyleColor(ImGuiCol_Text, kErrorRed);
        ImGui::TextWrapped("%s", b.error->c_str());
        ImGui::PopStyleColor();
        record_item("brand.error", *b.error);
      }
      if (button("brand.retry", app::tr("request.retry"))) app::spawn_fetch_branding(app);
    }
    return;
  }
  if (!b.record->allowed) {
    ImGui::TextUnformatted(app::tr("brand.locked_title").c_str());
    weak(app::tr("brand.locked_body"));
    return;
  }
  weak(app::tr("brand.intro"));
  gap(10);
  ImGui::TextUnformatted(app::tr("brand.logo").c_str());
  gap(6);
  // The logo box, then the stored-logo line and the buttons.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kLogoBox, kLogoBox));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p, ImVec2(p.x + kLogoBox, p.y + kLogoBox), u32(visuals().faint), 6);
  if (auto t = stored_logo_texture(app)) {
    dl->AddImage(tex_id(*t), ImVec2(p.x + 4, p.y + 4), ImVec2(p.x + kLogoBox - 4, p.y + kLogoBox - 4));
    record_item("brand.logo_shown", "");
  } else {
    const std::string none = app::tr("brand.no_logo");
    const ImVec2 sz = ImGui::CalcTextSize(none.c_str());
    dl->AddText(ImVec2(p.x + (kLogoBox - sz.x) / 2, p.y + (kLogoBox - sz.y) / 2), u32(app::weak_text_color(visuals())), none.c_str());
  }
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  const bool busy = b.fetching || b.saving;
  if (b.record->has_logo) {
    std::string mime = b.record->logo_mime.value_or("");
    while (mime.rfind("image/", 0) == 0) mime.erase(0, 6);
    for (char& ch : mime) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string line = app::fill_placeholders(app::tr("brand.logo_stored"),
                                                    {{"mime", mime}, {"size", app::format_bytes_u(b.record->logo_bytes.value_or(0))}});
    weak(line);
    record_item("brand.logo_stored", line);
  }
  if (button("brand.choose_logo", app::tr(b.record->has_logo ? "brand.replace_logo" : "brand.choose_logo"), !busy) && !busy &&
      app.desktop) {
    const auto files = app.desktop->pick_files();
    if (!files.empty()) import_logo(app, files.front());
  }
  if (b.record->has_logo) {
    ImGui::SameLine();
    if (button("brand.remove_logo", app::tr("brand.remove_logo"), !busy) && !busy) (void)app::remove_logo(app);
  }
  ImGui::EndGroup();
  if (b.crop) crop_panel(app, nullptr);
  if (b.error) {
    gap(6);
    ImGui::PushStyleColor(ImGuiCol_Text, kErrorRed);
    ImGui::TextWrapped("%s", b.error->c_str());
    ImGui::PopStyleColor();
    record_item("brand.error", *b.error);
  } else if (b.notice) {
    gap(6);
    weak(*b.notice);
    record_item("brand.notice", *b.notice);
  }
}

}  // namespace vorna::gui
