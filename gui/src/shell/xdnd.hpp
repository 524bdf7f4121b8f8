#pragma once
// Files dragged over the window. GLFW reports only the drop, so the XDND messages the window
// receives (enter, position, leave, drop) are watched as Xlib reads them off the connection.
struct GLFWwindow;

namespace vorna::gui {

class DragWatch {
 public:
  explicit DragWatch(GLFWwindow* window);
  ~DragWatch();
  DragWatch(const DragWatch&) = delete;
  DragWatch& operator=(const DragWatch&) = delete;

  // After the window's events were taken in: reads what an enter left open (the source's full
  // type list) and says whether "files over the window" changed since the last call.
  bool update();
  bool files_over() const { return files_over_; }

 private:
  bool owner_ = false;  // the hook is installed by this watch
  bool files_over_ = false;
};

}  // namespace vorna::gui
