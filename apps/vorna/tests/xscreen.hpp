#pragma once
// Reading and driving a running X server the way a person meets it, for the window tests: the
// pixels of the screen, a window's geometry and properties, a window that takes the focus away,
// and a drag-and-drop source speaking XDND.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna::windowtest {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows top to bottom
  struct Px {
    int r = 0, g = 0, b = 0;
    bool operator==(const Px&) const = default;
  };
  Px at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  bool write_png(const std::string& path) const;
  Image crop(int x, int y, int w, int h) const;
  // Places where a solid block of the colour at least w × h stands (top-left corners).
  std::vector<std::pair<int, int>> solid_blocks(Px colour, int w, int h) const;
};

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return d_ != nullptr; }
  Display* display() const { return d_; }

  std::optional<Image> capture_root();
  // The top-level window with that name (other than `besides`); waits for it up to the bound.
  std::optional<Window> find_window(const std::string& name, std::chrono::milliseconds bound,
                                    std::optional<Window> besides = std::nullopt);
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
  };
  Geometry geometry(Window w);
  // A 32-bit property as numbers (CARDINAL lists such as _NET_WM_ICON).
  std::vector<unsigned long> cardinals(Window w, const char* property);
  // The minimum size of WM_NORMAL_HINTS, when set.
  std::optional<std::pair<int, int>> min_size_hint(Window w);
  // A mapped window of our own that takes the keyboard focus.
  Window focus_thief();
  Window input_focus();

  // Drags the file URIs onto the window at (x, y) of the root and drops them; true when the
  // target accepted and finished the drop within the bound.
  bool xdnd_drop(Window target, int x, int y, const std::string& uri_list, std::chrono::milliseconds bound);
  // A drag of file URIs entering the window and moved to (x, y) of the root, not dropped; true
  // when the target answered that it would take them. It lasts until xdnd_leave.
  bool xdnd_enter(Window target, int x, int y, std::chrono::milliseconds bound);
  void xdnd_leave();

 private:
  void xdnd_send(const char* type, long l1, long l2, long l3, long l4);
  void xdnd_end();

  Display* d_ = nullptr;
  Window drag_source_ = 0, drag_target_ = 0;
};

}  // namespace vorna::windowtest
