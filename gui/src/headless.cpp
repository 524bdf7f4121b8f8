/*
 * Runs the GUI without a window: each driver has its own ImGui context, feeds it made-up mouse and
 * keyboard input, and steps it one frame at a time through app_update or a caller's body. Input
 * methods find a widget by id among the records left by an earlier frame, change the ImGui IO
 * state, then run frames so that ImGui sees the change. Repaint requests are recorded and texture
 * uploads merely numbered. ImGui's current context is global, so a driver selects its own before
 * working with it.
 */
#include "vorna/gui/headless.hpp"

#include <mutex>

#include <imgui_internal.h>

#include "vorna/gui/fonts.hpp"

namespace vorna::gui {

namespace {

// One atlas for every headless context of the process: baking it is the slow part.
ImFontAtlas& shared_atlas() {
  // Built on first use and never deleted, so it outlives every context that borrows it. This also
  // fills fonts(), which the constructor reads for its default font.
  static ImFontAtlas* atlas = [] {
    auto* a = new ImFontAtlas();
    set_fonts(build_fonts(*a));
    unsigned char* px;
    int w, h;
    a->GetTexDataAsRGBA32(&px, &w, &h);
    // The font texture gets id 1, while CountingTextures hands out ids from 101 up, so the two
    // cannot be confused.
    a->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(1)));
    return a;
  }();
  return *atlas;
}

}  // namespace

// Keeps repaint requests instead of acting on them. The mutex lets them come from other threads.
class HeadlessDriver::Recorder final : public app::Repaint {
 public:
  void request() override {
    std::lock_guard lk(mu_);
    ++r_.now;
  }
  void request_after(app::milliseconds d) override {
    std::lock_guard lk(mu_);
    r_.delays.push_back(d);
  }
  Repaints take() {
    std::lock_guard lk(mu_);
    // Reads and empties under one lock, so no request is lost or reported twice.
    return std::exchange(r_, {});
  }

 private:
  std::mutex mu_;
  Repaints r_;
};

class HeadlessDriver::CountingTextures final : public Textures {
 public:
  // Ignores the pixels and the name: uploading the same name twice gives two different ids.
  uint64_t upload(std::string_view, std::span<const uint8_t>, int, int) override { return ++next_; }
  void release(std::string_view) override {}

 private:
  uint64_t next_ = 100;
};

HeadlessDriver::HeadlessDriver(app::AppState& app, ImVec2 size)
    : app_(app),
      recorder_(std::make_shared<Recorder>()),
      repaint_(recorder_),
      textures_(std::make_unique<CountingTextures>()),
      size_(size) {
  ImFontAtlas& atlas = shared_atlas();
  ctx_ = ImGui::CreateContext(&atlas);
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  // Without an ini file, window state from one run cannot affect the next.
  io.IniFilename = nullptr;
  io.DisplaySize = size_;
  io.DeltaTime = 1.0f / 60.0f;
  io.FontDefault = fonts().body;
  // Outside the display, so nothing is hovered until a test moves the mouse.
  io.MousePos = ImVec2(-1, -1);
  // As the window: the keyboard moves and takes the focus.
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.KeyMap[ImGuiKey_Space] = 32;
}

HeadlessDriver::~HeadlessDriver() {
  ImGui::SetCurrentContext(ctx_);
  ImGui::DestroyContext(ctx_);
}

// The time step is fixed at 1/60 s, so ImGui's clock follows the number of frames and not real
// time.
void HeadlessDriver::frame(app::FrameInput input) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = size_;
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  FrameEnv env{*this, input, *textures_};
  app_update(app_, env);
  ImGui::Render();
  // Draw data is complete only after Render, so the count has to come here.
  missing_glyphs_ = count_missing_glyphs(ImGui::GetDrawData(), fonts());
  ++frames_;
}

// Draws only the given body, in a window at the origin, without app_update; begin_widget_frame is
// therefore called here, before the body adds its widgets.
void HeadlessDriver::frame_of(const std::function<void()>& body, ImVec2 window) {
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = size_;
  io.DeltaTime = 1.0f / 60.0f;
  ImGui::NewFrame();
  begin_widget_frame(this);
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(window);
  ImGui::Begin("##pieces", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
  missing_glyphs_ = count_missing_glyphs(ImGui::GetDrawData(), fonts());
  ++frames_;
}

// Runs the body up to four times: to find the widget, to hover it, to press and to release. A
// button that reports on release does so in the last run. A missing or disabled widget returns
// false after the first.
bool HeadlessDriver::click_in(std::string_view id, const std::function<void()>& body, ImVec2 window) {
  frame_of(body, window);
  const WidgetRecord* w = widget(id);
  if (!w || !w->enabled) return false;
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = w->centre();
  frame_of(body, window);
  io.MouseDown[0] = true;
  frame_of(body, window);
  io.MouseDown[0] = false;
  frame_of(body, window);
  return true;
}

void HeadlessDriver::press(app::KeyPress key) {
  app::FrameInput in;
  in.keys.push_back(key);
  frame(std::move(in));
}

void HeadlessDriver::move_mouse(ImVec2 pos) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MousePos = pos;
}

bool HeadlessDriver::click(std::string_view id) { return press_on(id, 0); }
bool HeadlessDriver::right_click(std::string_view id) { return press_on(id, 1); }

const WidgetRecord* HeadlessDriver::settled(std::string_view id) {
  // Windows that appeared lately (measured, not yet placed, or fitted to contents that wrap)
  // may take a few frames to settle.
  frame();
  for (int i = 0; i < 8; ++i) {
    const WidgetRecord* before = widget(id);
    if (!before) break;
    // Copied, because the next frame records the widgets anew.
    const ImVec2 a = before->min, b = before->max;
    frame();
    const WidgetRecord* after = widget(id);
    if (!after || (after->min.x == a.x && after->min.y == a.y && after->max.x == b.x && after->max.y == b.y)) break;
  }
  return widget(id);
}

// Hovers for one frame before pressing, and leaves the button down: the caller has to release it.
// Returns the pressed point, or nullopt with nothing pressed.
std::optional<ImVec2> HeadlessDriver::hold_down(std::string_view id, int mouse_button) {
  const WidgetRecord* w = settled(id);
  if (!w || !w->enabled) return std::nullopt;
  const ImVec2 c = w->centre();
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = c;
  frame();
  io.MouseDown[mouse_button] = true;
  frame();
  return c;
}

bool HeadlessDriver::press_on(std::string_view id, int mouse_button) {
  if (!hold_down(id, mouse_button)) return false;
  ImGui::GetIO().MouseDown[mouse_button] = false;
  frame();
  return true;
}

bool HeadlessDriver::drag(std::string_view id, ImVec2 by) {
  const std::optional<ImVec2> c = hold_down(id, 0);
  if (!c) return false;
  ImGuiIO& io = ImGui::GetIO();
  constexpr int kSteps = 4;
  for (int i = 1; i <= kSteps; ++i) {
    // Each step is measured from the pressed point, so the last lands exactly on the target:
    // moving by 100 gives 25, 50, 75, 100.
    io.MousePos = ImVec2(c->x + by.x * i / kSteps, c->y + by.y * i / kSteps);
    frame();
  }
  io.MouseDown[0] = false;
  frame();
  return true;
}

// The left button stays down until release().
bool HeadlessDriver::hold(std::string_view id) { return hold_down(id, 0).has_value(); }

void HeadlessDriver::release() {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MouseDown[0] = false;
  frame();
}

// Triggers the widget from the keyboard: focuses its window and item, then holds Space for one
// frame and lets go in the next.
bool HeadlessDriver::activate(std::string_view id) {
  const WidgetRecord* w = settled(id);
  if (!w || !w->enabled) return false;
  ImGui::SetCurrentContext(ctx_);
  ImGuiWindow* window = ImGui::FindWindowByID(w->window);
  if (!window || w->item == 0) return false;  // nothing the keyboard can reach
  ImGuiIO& io = ImGui::GetIO();
  constexpr int kSpace = 32;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  io.KeyMap[ImGuiKey_Space] = kSpace;
  ImGui::FocusWindow(window);
  ImGui::SetFocusID(w->item, window);
  // SetFocusID can hide the navigation highlight, and ImGui ignores keyboard activation while it
  // is hidden, so this must come after that call.
  ctx_->NavDisableHighlight = false;
  ctx_->NavDisableMouseHover = true;
  io.KeysDown[kSpace] = true;
  frame();
  io.KeysDown[kSpace] = false;
  frame();
  return true;
}

ImGuiMouseCursor HeadlessDriver::mouse_cursor() const {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetMouseCursor();
}

const WidgetRecord* HeadlessDriver::widget(std::string_view id) const { return widget_registry().find(id); }

bool HeadlessDriver::window_shown(const char* name) const {
  ImGui::SetCurrentContext(ctx_);
  ImGuiWindow* w = ImGui::FindWindowByName(name);
  // ImGui remembers windows that are no longer drawn, so finding one by name is not enough.
  return w && w->Active;
}

const ImDrawData* HeadlessDriver::draw_data() const {
  ImGui::SetCurrentContext(ctx_);
  return ImGui::GetDrawData();
}

// Returns the opacity of each black quad that covers the whole display, in draw order. The layer
// modal_layer draws with alpha 170 has colour 0xAA000000 and yields 170.
std::vector<uint8_t> HeadlessDriver::full_window_layers() const {
  std::vector<uint8_t> out;
  const ImDrawData* d = draw_data();
  if (!d) return out;
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const ImDrawList* list = d->CmdLists[l];
    const auto& vb = list->VtxBuffer;
    for (int i = 0; i + 3 < vb.Size; ++i) {
      const ImDrawVert& a = vb[i];
      if ((a.col & 0x00FFFFFF) != 0) continue;
      // Vertices i and i + 2 are opposite corners of a quad.
      const ImDrawVert& c = vb[i + 2];
      if (a.pos.x <= 0 && a.pos.y <= 0 && c.pos.x >= size_.x && c.pos.y >= size_.y && a.col == c.col)
        out.push_back(static_cast<uint8_t>(a.col >> 24));
    }
  }
  return out;
}

HeadlessDriver::Repaints HeadlessDriver::take_repaints() { return recorder_->take(); }

}  // namespace vorna::gui
