#pragma once
// The desktop around the window on this platform: freedesktop notifications over the session
// bus, the system's link opener, zenity's choosers, and the colour scheme the desktop portal
// reports.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorna/app/host.hpp"
#include "vorna/app/theme.hpp"

namespace vorna::gui {

// Notification body text for servers that read markup: &, < and > escaped.
std::string notification_body_markup(std::string_view text);

class LinuxDesktop final : public app::DesktopServices {
 public:
  // app_name: the program's file name; icon: the desktop entry's icon name or path.
  LinuxDesktop(std::string app_name, std::string icon);
  void show_notification(const std::string& title, const std::string& body) override;
  Result<void> open_url(const std::string& url) override;
  std::optional<std::string> pick_folder(const std::string& start) override;
  std::vector<std::string> pick_files() override;
  std::optional<std::string> pick_file(const std::string& filter_name, const std::vector<std::string>& extensions) override;
  bool has_save_dialog() const override;
  std::optional<std::string> pick_save_file(const std::string& name, const std::string& filter_name,
                                            const std::string& extension) override;
  Result<void> open_folder(const std::string& path) override;

 private:
  std::string app_name_, icon_;
};

// Runs a program with arguments (no shell) and gives its standard output and exit status.
struct ProgramOutput {
  int status = -1;
  std::string out;
};
ProgramOutput run_program(const std::vector<std::string>& argv);

// The chooser program: VORNA_GUI_PICKER when set (a program that answers like zenity), else
// "zenity".
std::string chooser_program();
// The program that opens links and folders: VORNA_GUI_OPENER when set, else "xdg-open".
std::string opener_program();
// Whether a program of that name (or path) can be started: a path is checked itself, a bare
// name in every folder of PATH.
bool program_found(const std::string& program);

// The desktop's colour scheme from the settings portal, followed while the window runs.
class PortalTheme {
 public:
  explicit PortalTheme(app::RepaintHandle repaint);
  ~PortalTheme();
  PortalTheme(const PortalTheme&) = delete;
  PortalTheme& operator=(const PortalTheme&) = delete;
  app::OsTheme current() const { return theme_.load(); }

 private:
  struct Loop;
  std::atomic<app::OsTheme> theme_{app::OsTheme::Unknown};
  std::unique_ptr<Loop> loop_;
};

}  // namespace vorna::gui
