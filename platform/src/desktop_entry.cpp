#include "vorna/platform/desktop_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vorna::platform {

namespace {

namespace fs = std::filesystem;

std::string errno_text(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

// Writes the file whole under a temporary name, then renames it over the old one.
Result<void> write_file(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(path.parent_path().string() + ": " + ec.message());
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(tmp, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errno_text(tmp, err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(path, err));
  }
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_text(path, errno));
  return {};
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

class XdgIntegration final : public DesktopIntegration {
 public:
  XdgIntegration(XdgPlaces places, fs::path exe, std::string send_name)
      : places_(std::move(places)), exe_(std::move(exe)), send_name_(std::move(send_name)) {}

  bool autostart_present() override { return is_file(autostart_path()); }
  Result<void> set_autostart(bool on) override {
    return on ? write_file(autostart_path(), autostart_entry_text(exe_)) : remove_file(autostart_path());
  }
  bool menu_present() override { return is_file(menu_path()) || menu_machine_wide(); }
  Result<void> set_menu(bool on) override {
    return on ? write_file(menu_path(), menu_entry_text(exe_, send_name_)) : remove_file(menu_path());
  }
  bool menu_machine_wide() override {
    for (const fs::path& d : places_.data_dirs)
      if (is_file(d / "applications" / std::string(kMenuFile))) return true;
    return false;
  }

 private:
  fs::path autostart_path() const { return places_.config_home / "autostart" / std::string(kAutostartFile); }
  fs::path menu_path() const { return places_.data_home / "applications" / std::string(kMenuFile); }
  XdgPlaces places_;
  fs::path exe_;
  std::string send_name_;
};

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  const auto end = s.find_last_not_of(ws);
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

class RegistryIntegration final : public DesktopIntegration {
 public:
  RegistryIntegration(RegRunner run, std::string exe) : run_(std::move(run)), exe_(std::move(exe)) {}

  bool autostart_present() override {
    return finished_ok(run_({"query", std::string(kRunKey), "/v", std::string(kRunValue)}));
  }
  Result<void> set_autostart(bool on) override {
    const RegRun r = on ? run_({"add", std::string(kRunKey), "/v", std::string(kRunValue), "/t", "REG_SZ", "/d",
                                "\"" + exe_ + "\"", "/f"})
                        : run_({"delete", std::string(kRunKey), "/v", std::string(kRunValue), "/f"});
    if (!finished_ok(r)) return fail(reg_error_text(r));
    return {};
  }
  bool menu_present() override { return key_exists(user_verb_key("*")) || menu_machine_wide(); }
  Result<void> set_menu(bool on) override {
    for (const char* cls : {"*", "Directory"}) {
      const std::string k = user_verb_key(cls);
      if (!on) {
        (void)run_({"delete", k, "/f"});
        continue;
      }
      const std::vector<std::vector<std::string>> plan = {
          {"add", k, "/ve", "/t", "REG_SZ", "/d", "Send with Vorna", "/f"},
          {"add", k, "/v", "Icon", "/t", "REG_SZ", "/d", exe_ + ",0", "/f"},
          {"add", k, "/v", "MultiSelectModel", "/t", "REG_SZ", "/d", "Player", "/f"},
          {"add", k + "\\command", "/ve", "/t", "REG_SZ", "/d", "\"" + exe_ + "\" \"%1\"", "/f"},
      };
      for (const auto& args : plan) {
        const RegRun r = run_(args);
        if (!finished_ok(r)) return fail(reg_error_text(r));
      }
    }
    return {};
  }
  bool menu_machine_wide() override { return key_exists(std::string(kMachineVerbKey)); }

 private:
  static bool finished_ok(const RegRun& r) { return !r.start_error && r.exit_code == 0; }
  bool key_exists(const std::string& key) { return finished_ok(run_({"query", key})); }
  RegRunner run_;
  std::string exe_;
};

}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
  // The quoting rule first: ", `, $ and \ get a backslash inside the quotes.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Then the value is a string, whose backslashes are escaped again, and % is a field code.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

Result<XdgPlaces> xdg_places(const EnvLookup& env) {
  auto absolute = [&](const char* name) -> std::optional<fs::path> {
    auto v = env(name);
    if (v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
    return std::nullopt;
  };
  XdgPlaces p;
  const auto home = absolute("HOME");
  if (auto c = absolute("XDG_CONFIG_HOME")) p.config_home = *c;
  else if (home) p.config_home = *home / ".config";
  else return fail(ErrorKind::NotFound, "neither XDG_CONFIG_HOME nor HOME is set");
  if (auto d = absolute("XDG_DATA_HOME")) p.data_home = *d;
  else if (home) p.data_home = *home / ".local" / "share";
  else return fail(ErrorKind::NotFound, "neither XDG_DATA_HOME nor HOME is set");
  std::string dirs = env("XDG_DATA_DIRS").value_or("");
  if (dirs.empty()) dirs = "/usr/local/share/:/usr/share/";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', at), dirs.size());
    const std::string one = dirs.substr(at, colon - at);
    if (!one.empty() && one[0] == '/') p.data_dirs.emplace_back(one);
    at = colon + 1;
  }
  return p;
}

namespace {

// The Exec value that starts `exe`. Launchers look the program up before they expand field
// codes, so a path holding "%" (written "%%") is started through env, whose name they find.
std::string exec_of(const fs::path& exe) {
  const std::string arg = desktop_exec_arg(exe.string());
  return exe.string().find('%') == std::string::npos ? arg : "env " + arg;
}

}  // namespace

std::string autostart_entry_text(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorna\n"
         "Comment=Fast, secure peer-to-peer file transfer\n"
         "Exec=" + exec_of(exe) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string menu_entry_text(const fs::path& exe, std::string_view send_name) {
  const std::string exec = "Exec=" + exec_of(exe) + " %F\n";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorna\n"
         "GenericName=File transfer\n"
         "Comment=Fast, secure peer-to-peer file transfer\n" +
         exec +
         "Terminal=false\n"
         "Categories=Network;FileTransfer;\n"
         "MimeType=application/octet-stream;inode/directory;\n"
         "Actions=send;\n"
         "\n"
         "[Desktop Action send]\n"
         "Name=" + desktop_string_value(send_name) + "\n" + exec;
}

std::shared_ptr<DesktopIntegration> xdg_integration(XdgPlaces places, fs::path exe, std::string send_name) {
  return std::make_shared<XdgIntegration>(std::move(places), std::move(exe), std::move(send_name));
}

std::string user_verb_key(std::string_view cls) {
  return "HKCU\\Software\\Classes\\" + std::string(cls) + "\\shell\\" + std::string(kVerbName);
}

std::string reg_error_text(const RegRun& run) {
  if (run.start_error) return *run.start_error;
  return trim(run.err);
}

std::shared_ptr<DesktopIntegration> registry_integration(RegRunner runner, std::string exe) {
  return std::make_shared<RegistryIntegration>(std::move(runner), std::move(exe));
}

std::shared_ptr<DesktopIntegration> platform_desktop_integration() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  auto places = xdg_places(process_env());
  if (!places) return nullptr;
  return xdg_integration(std::move(*places), exe);
}

}  // namespace vorna::platform
