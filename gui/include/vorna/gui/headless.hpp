#pragma once
// A window without a screen for tests and benchmarks: a toolkit context with the real fonts
// and no renderer, input injected frame by frame, and lookups into what the frame drew (the
// widget registry, windows, draw data).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "vorna/app/frame.hpp"
#include "vorna/gui/frame.hpp"
#include "vorna/gui/widgets.hpp"

namespace vorna::gui {

class HeadlessDriver final : public app::WindowHost {
 public:
  explicit HeadlessDriver(app::AppState& app, ImVec2 size = ImVec2(1280, 940));
  ~HeadlessDriver() override;
  HeadlessDriver(const HeadlessDriver&) = delete;
  HeadlessDriver& operator=(const HeadlessDriver&) = delete;

  // app::WindowHost
  const app::RepaintHandle& repaint() override { return repaint_; }
  bool focused() const override { return focused_; }
  void request_attention() override { ++attention_; }
  void set_clipboard(const std::string& text) override { clipboard_ = text; }

  // Runs one frame with the given input (the mouse stays where it was).
  void frame(app::FrameInput input = {});
  // One frame with a key pressed.
  void press(app::KeyPress key);
  // Clicks the widget drawn under that id: frames until it stays in place (new windows
  // settle), then the pointer moves to the widget's centre for one frame pressed and one released. False when
  // no such widget was drawn or it was disabled.
  bool click(std::string_view id);
  // The same with the secondary button (context menus).
  bool right_click(std::string_view id);
  // Presses the widget at its centre, moves the pointer by `by` over a few frames and lets go.
  bool drag(std::string_view id, ImVec2 by);
  // The primary button pressed over the widget and held (one frame), and its release later.
  bool hold(std::string_view id);
  void release();
  // The keyboard's focus put on the widget, then Space pressed and released: false when no
  // such widget was drawn, it was disabled or it is no item that can take the focus.
  bool activate(std::string_view id);
  // The pointer's shape the last frame asked for.
  ImGuiMouseCursor mouse_cursor() const;
  void move_mouse(ImVec2 pos);
  // A frame that draws only `body`, in a plain window at the top left of that size (the widget
  // registry and the host as in the window's frames); and a click on what it draws.
  void frame_of(const std::function<void()>& body, ImVec2 window = ImVec2(600, 400));
  bool click_in(std::string_view id, const std::function<void()>& body, ImVec2 window = ImVec2(600, 400));

  const WidgetRecord* widget(std::string_view id) const;
  // Whether a window of that name (or "###id") was drawn in the last frame.
  bool window_shown(const char* name) const;
  // Glyph quads of the missing-glyph box drawn in the last frame.
  int missing_glyphs() const { return missing_glyphs_; }
  // Alphas of black layers that cover the whole window in the last frame.
  std::vector<uint8_t> full_window_layers() const;
  // Every text the last frame drew, as UTF-8 found in the widget registry labels.
  const ImDrawData* draw_data() const;

  void set_focused(bool f) { focused_ = f; }
  int attention() const { return attention_; }
  const std::string& clipboard() const { return clipboard_; }
  int frames() const { return frames_; }
  // Repaint requests made since the last call.
  struct Repaints {
    int now = 0;
    std::vector<app::milliseconds> delays;
  };
  Repaints take_repaints();

 private:
  // Settles the widget's place, moves the pointer to its centre and presses the button there;
  // the centre, or none for a widget absent or disabled.
  std::optional<ImVec2> hold_down(std::string_view id, int mouse_button);
  bool press_on(std::string_view id, int mouse_button);
  // Frames until the widget stays where it is; the widget, or null.
  const WidgetRecord* settled(std::string_view id);
  class Recorder;
  class CountingTextures;
  app::AppState& app_;
  ImGuiContext* ctx_ = nullptr;
  std::shared_ptr<Recorder> recorder_;
  app::RepaintHandle repaint_;
  std::unique_ptr<CountingTextures> textures_;
  ImVec2 size_;
  bool focused_ = true;
  int attention_ = 0;
  std::string clipboard_;
  int frames_ = 0;
  int missing_glyphs_ = 0;
};

}  // namespace vorna::gui
