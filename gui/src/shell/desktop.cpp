/*
 * Links the program to a Linux desktop by two routes: D-Bus calls for notifications and the colour
 * scheme, and child processes for file choosers and for opening links and folders. The pickers all
 * go through run_program, which blocks its caller until the chooser exits and hands back what it
 * printed, while the opener is started without waiting and reaped on another thread. The colour
 * scheme is followed by a worker thread with its own GLib main loop, which stores each new value
 * in theme_ and requests a repaint. Failures end quietly as an empty result, except for the
 * opener, which reports an Error.
 */
#include "vorna/gui/desktop.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gio/gio.h>

#include "vorna/app/launch.hpp"
#include "vorna/app/threads.hpp"
#include "vorna/base/env.hpp"

extern char** environ;

namespace vorna::gui {

// Reads each input character once and appends to a separate string, so the ampersands that the
// escapes bring in are not escaped again.
std::string notification_body_markup(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

namespace {

// Whether the notification server reads markup in bodies; asked once per connection.
bool server_reads_markup(GDBusConnection* bus) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "GetCapabilities", nullptr,
                                            G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!r) {
    g_clear_error(&err);
    return true;  // unknown: escaping is harmless for plain-text servers that show it unchanged
  }
  bool markup = false;
  GVariantIter* it = nullptr;
  const gchar* cap = nullptr;
  g_variant_get(r, "(as)", &it);
  // The "&s" format lends a pointer into the reply, so cap is not freed and must not be used after
  // r is released.
  while (g_variant_iter_loop(it, "&s", &cap))
    if (std::strcmp(cap, "body-markup") == 0) markup = true;
  g_variant_iter_free(it);
  g_variant_unref(r);
  return markup;
}

}  // namespace

LinuxDesktop::LinuxDesktop(std::string app_name, std::string icon) : app_name_(std::move(app_name)), icon_(std::move(icon)) {}

// Blocks the caller: the capability query and the Notify call may each take up to 5 seconds. Only
// the body is escaped, the title is passed as it stands. A failed Notify is dropped without a
// report.
void LinuxDesktop::show_notification(const std::string& title, const std::string& body) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return;  // no session bus: the in-window toast is all there is
  }
  const std::string shown = server_reads_markup(bus) ? notification_body_markup(body) : body;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(std::string(app::kAppId).c_str()));
  // g_variant_new takes over the contents of both builders, so neither is cleared here. The id 0
  // asks for a new notification instead of replacing an earlier one, and -1 leaves the expiry to
  // the server.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, icon_.c_str(), title.c_str(), shown.c_str(), &actions,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (r) g_variant_unref(r);
  g_clear_error(&err);
  g_object_unref(bus);
}

// Runs argv[0], looked up in PATH, and collects its standard output; argv must hold at least that
// name. When the pipe or the spawn fails, the ProgramOutput comes back as it was
// default-constructed.
ProgramOutput run_program(const std::vector<std::string>& argv) {
  ProgramOutput out;
  int fds[2];
  // With O_CLOEXEC the child loses both pipe ends at exec and keeps just the copy made on
  // descriptor 1. The parent must close its own write end after the spawn too, or the read loop
  // would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return out;
  }
  char buf[4096];
  // The output is drained before waitpid: a child that fills the pipe would block in its write,
  // and waiting for it first would deadlock.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gets -1, which the pickers treat like a
  // cancelled dialog.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string chooser_program() {
  if (auto p = env_get("VORNA_GUI_PICKER"); p && !p->empty()) return *p;
  return "zenity";
}

std::string opener_program() {
  if (auto p = env_get("VORNA_GUI_OPENER"); p && !p->empty()) return *p;
  return "xdg-open";
}

namespace {
// Starts the opener (xdg-open) with one argument and reaps it on a thread of its own.
Result<void> start_opener(std::string what) {
  const std::string program = opener_program();
  std::vector<std::string> argv = {program, std::move(what)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, args.data(), environ); rc != 0)
    return tl::unexpected(Error("open link: " + program + ": " + std::strerror(rc)));
  // The wait happens off the calling thread, so the window does not stall and no zombie is left.
  // The opener's exit code is discarded: success here means that it started, not that it opened
  // anything.
  app::spawn_detached([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}
}  // namespace

Result<void> LinuxDesktop::open_url(const std::string& url) {
  // A refused address returns its error before any process is started.
  if (auto r = app::check_open_url(url); !r) return r;
  return start_opener(url);
}

Result<void> LinuxDesktop::open_folder(const std::string& path) {
  // A path that xdg-open could take for an option or a URL is made absolute first.
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return tl::unexpected(Error(ErrorKind::InvalidInput, "open folder: " + path));
  // A relative "-x" arrives as "/current/dir/-x", which no longer begins with a dash.
  return start_opener(abs.string());
}

std::optional<std::string> LinuxDesktop::pick_folder(const std::string& start) {
  std::vector<std::string> argv = {chooser_program(), "--file-selection", "--directory"};
  // The trailing slash makes the chooser start inside the folder rather than select it in its
  // parent.
  if (!start.empty()) argv.push_back("--filename=" + start + "/");
  ProgramOutput r = run_program(argv);
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

// A name with a slash is tested as a path, without a PATH search, as the spawn would treat it.
bool program_found(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const std::string path = env_get("PATH").value_or("");
  size_t start = 0;
  // Empty entries count as the current directory. "/usr/bin::/bin" gives "/usr/bin", "." and
  // "/bin"; the <= also lets a trailing colon, or an empty PATH, yield its ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > start ? path.substr(start, end - start) : ".";
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

bool LinuxDesktop::has_save_dialog() const { return program_found(chooser_program()); }

// The filter "Table" with extension "csv" becomes "Table | *.csv". Cancelling and failing to start
// the chooser both give nullopt.
std::optional<std::string> LinuxDesktop::pick_save_file(const std::string& name, const std::string& filter_name,
                                                        const std::string& extension) {
  ProgramOutput r = run_program({chooser_program(), "--file-selection", "--save", "--confirm-overwrite",
                                 "--filename=" + name, "--file-filter=" + filter_name + " | *." + extension});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

std::vector<std::string> LinuxDesktop::pick_files() {
  ProgramOutput r = run_program({chooser_program(), "--file-selection", "--multiple", "--separator=\n"});
  std::vector<std::string> files;
  if (r.status != 0) return files;
  // Splits on the separator requested above and skips empty pieces, so "/a\n/b\n" gives two paths
  // and the final newline adds none.
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    if (end > start) files.push_back(r.out.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

std::optional<std::string> LinuxDesktop::pick_file(const std::string& filter_name, const std::vector<std::string>& extensions) {
  std::string filter = "--file-filter=" + filter_name + " |";
  // "Images" with png and jpg builds "Images | *.png *.jpg".
  for (const std::string& e : extensions) filter += " *." + e;
  ProgramOutput r = run_program({chooser_program(), "--file-selection", filter});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

namespace {

// Borrows v: the extra reference taken at the start is the one the loop swaps for each inner value
// and the end releases. A bare value passes through the loop untouched, and one that is not a
// uint32, or is neither 1 nor 2, gives Unknown.
app::OsTheme theme_from(GVariant* v) {
  // The answer nests the value in one or two variants.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  app::OsTheme t = app::OsTheme::Unknown;
  if (g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(cur);
    if (scheme == 1) t = app::OsTheme::Dark;
    else if (scheme == 2) t = app::OsTheme::Light;
  }
  g_variant_unref(cur);
  return t;
}

}  // namespace

// Owns the worker thread with its context and loop; ctx is declared first because loop is built
// from it. The destructor asks the loop to quit, joins the thread and only then releases the two
// objects that the thread uses.
struct PortalTheme::Loop {
  GMainContext* ctx = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  std::thread thread;
  ~Loop() {
    g_main_context_invoke(ctx, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }
};

PortalTheme::PortalTheme(app::RepaintHandle repaint) : loop_(std::make_unique<Loop>()) {
  Loop* l = loop_.get();
  loop_->thread = std::thread([this, l, repaint] {
    // Signal callbacks are delivered to the context that is the thread default when subscribing,
    // so this has to come before the subscription.
    g_main_context_push_thread_default(l->ctx);
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    guint sub = 0;
    struct Sink {
      PortalTheme* self;
      app::RepaintHandle repaint;
    };
    auto* sink = new Sink{this, repaint};
    if (bus) {
      // Subscribing before the Read leaves no gap in which a change could be missed. The callback
      // cannot run until the loop does, so a change that arrives meanwhile is applied after the
      // Read's answer and wins.
      sub = g_dbus_connection_signal_subscribe(
          bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
          "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            auto* s = static_cast<Sink*>(data);
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(params, "(&s&sv)", &ns, &key, &value);
            // The subscription filters by namespace only, so other keys of that namespace arrive
            // here as well.
            if (std::strcmp(key, "color-scheme") == 0) {
              s->self->theme_ = theme_from(value);
              if (s->repaint) s->repaint->request();
            }
            g_variant_unref(value);
          },
          sink, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                "org.freedesktop.portal.Settings", "Read",
                                                g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
      if (r) {
        GVariant* v = nullptr;
        g_variant_get(r, "(v)", &v);
        theme_ = theme_from(v);
        g_variant_unref(v);
        g_variant_unref(r);
        if (repaint) repaint->request();
      }
      g_clear_error(&err);
      g_main_loop_run(l->loop);
      // The subscription goes before the sink is deleted, since its callback holds that pointer.
      g_dbus_connection_signal_unsubscribe(bus, sub);
      g_object_unref(bus);
    }
    g_clear_error(&err);
    delete sink;
    g_main_context_pop_thread_default(l->ctx);
  });
}

// Defined here, where Loop is a complete type; destroying loop_ stops and joins the worker, which
// holds a pointer to this object.
PortalTheme::~PortalTheme() = default;

}  // namespace vorna::gui
