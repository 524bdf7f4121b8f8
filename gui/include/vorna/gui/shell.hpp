#pragma once
// The native window: GLFW 3.3 with an OpenGL 3.3 context and Dear ImGui. It turns GLFW's
// callbacks into the ordered input list of each frame, draws only on input or when something
// asked for a later frame, keeps the window textures, and hands the state its host.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/launch.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/result.hpp"

namespace vorna::gui {

struct WindowOptions {
  std::string title = std::string(app::kWindowTitle);
  int width = app::kWindowWidth, height = app::kWindowHeight;
  int min_width = app::kWindowMinWidth, min_height = app::kWindowMinHeight;
  std::vector<uint8_t> icon_rgba;  // kIconSize square
  // The toolkit's own store (window placement, widget memory); none keeps nothing.
  std::optional<std::filesystem::path> ini_path;
  // Test switch: after every frame the state, the widget registry and the frame count are
  // written to this file as JSON.
  std::optional<std::filesystem::path> probe_path;
  // Runs at the start of every frame, before the update (the program's test commands, a
  // benchmark's clock); false closes the window.
  std::function<bool(app::AppState&, app::WindowHost&)> before_frame;
};

// What the creator gets to build the state with.
struct ShellContext {
  app::RepaintHandle repaint;
};

using CreateApp = std::function<std::unique_ptr<app::AppState>(ShellContext&)>;
// Called when the window closes, before the state is dropped.
using OnExit = std::function<void(app::AppState&)>;

// Opens the window and runs it until it is closed. Fails when the window system or the
// OpenGL context cannot be had.
Result<void> run_window(const WindowOptions& options, const CreateApp& create, const OnExit& on_exit);

// The shell's repaint policy as a value: requests from any thread, a deadline for the next
// frame, and a wake-up of the waiting loop.
class RepaintClock final : public app::Repaint {
 public:
  explicit RepaintClock(std::function<void()> wake) : wake_(std::move(wake)) {}
  void request() override;
  void request_after(app::milliseconds delay) override;
  // Takes a due request: true when one was asked for now or its deadline has passed (the
  // deadline is cleared then).
  bool take_due(app::Instant now);
  // How long the loop may wait for input; none: until input comes.
  std::optional<app::milliseconds> wait_for(app::Instant now) const;

 private:
  std::function<void()> wake_;
  std::atomic<bool> now_{false};
  std::atomic<int64_t> deadline_ns_{INT64_MAX};
};

}  // namespace vorna::gui
