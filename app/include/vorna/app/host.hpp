#pragma once
// What the application logic needs of the window and the desktop around it: a clock, repaint
// requests, focus and attention, the clipboard, and the desktop services (notifications,
// opening links, folder and file choosers). The window shell provides real ones; tests and
// the headless driver provide their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"

namespace vorna::app {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using std::chrono::milliseconds;

// The time source of the logic: a monotonic instant and the wall clock in milliseconds since
// 1970.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() const = 0;
  virtual int64_t wall_ms() const = 0;
};

class SystemTime final : public TimeSource {
 public:
  Instant now() const override { return Clock::now(); }
  int64_t wall_ms() const override;
};

// Repaint requests; callable from any thread.
class Repaint {
 public:
  virtual ~Repaint() = default;
  virtual void request() = 0;
  virtual void request_after(milliseconds delay) = 0;
};
using RepaintHandle = std::shared_ptr<Repaint>;

// The window as the logic sees it during a frame (window thread only, except repaint()).
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual const RepaintHandle& repaint() = 0;
  virtual bool focused() const = 0;
  // Asks the desktop to draw attention to the window (informational).
  virtual void request_attention() = 0;
  virtual void set_clipboard(const std::string& text) = 0;
};

// Services of the desktop session.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Hands one notification to the desktop's notification service; blocks until handed over
  // or refused. Called on a background thread.
  virtual void show_notification(const std::string& title, const std::string& body) = 0;
  // Starts the system's opener for a URL that passed check_open_url.
  virtual Result<void> open_url(const std::string& url) = 0;
  // The desktop's folder chooser; blocks until it closes; none when cancelled.
  virtual std::optional<std::string> pick_folder(const std::string& start) = 0;
  // The desktop's file chooser (several files); empty when cancelled.
  virtual std::vector<std::string> pick_files() = 0;
  // The chooser for one file with one named filter over the extensions; none when cancelled.
  virtual std::optional<std::string> pick_file(const std::string& filter_name, const std::vector<std::string>& extensions) {
    (void)filter_name, (void)extensions;
    return std::nullopt;
  }
  // Whether the desktop has a save dialog; without one the screens ask for a path themselves.
  virtual bool has_save_dialog() const { return false; }
  // The desktop's save dialog with a file name and one filter; blocks until it closes; none
  // when cancelled.
  virtual std::optional<std::string> pick_save_file(const std::string& name, const std::string& filter_name,
                                                    const std::string& extension) {
    (void)name, (void)filter_name, (void)extension;
    return std::nullopt;
  }
  // Shows a folder in the desktop's file manager without waiting for it.
  virtual Result<void> open_folder(const std::string& path) {
    return tl::unexpected(Error(ErrorKind::Unsupported, "no file manager here: " + path));
  }
};

// Only https links (with a host) and the program's own vorna:// links go to the system opener;
// anything else fails with a text for the notices.
Result<void> check_open_url(const std::string& url);

}  // namespace vorna::app
