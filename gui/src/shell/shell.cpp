/*
 * Runs the desktop window: it opens GLFW and OpenGL, hosts the ImGui interface, and draws frames
 * when there is a reason to. GLFW callbacks gather input in the Shell, and RepaintClock gathers
 * repaint requests. The loop in run_window sleeps until either has something, then hands the
 * collected input to app_update and renders the result. If a probe path is given, each drawn frame
 * also writes the application state to a JSON file. Setup and teardown depend on order: callbacks
 * need the Shell pointer, textures need the GL context, and saving the window placement needs a
 * living window.
 */
#include "vorna/gui/shell.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/screens/conflicts.hpp"
#include "vorna/app/screens/connection.hpp"
#include "vorna/app/screens/dialogs.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/screens/sync.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/gui/desktop.hpp"
#include "vorna/gui/fonts.hpp"
#include "vorna/gui/frame.hpp"
#include "vorna/gui/style.hpp"
#include "vorna/gui/widgets.hpp"
#include "vorna/platform/files.hpp"
#include "xdnd.hpp"

namespace vorna::gui {

namespace {

// Deadlines are kept as plain nanosecond counts so that they fit in an atomic integer.
int64_t ns_of(app::Instant t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// A four-way arrow, white outlined in black: GLFW 3.3 has no move cursor of its own.
GLFWcursor* make_move_cursor() {
  // The arrow reaches 10 pixels from the centre at index 11, which leaves one pixel on each side
  // for the outline.
  constexpr int kSide = 23, kMid = kSide / 2;
  // One vertical double arrow around the origin: a shaft 3 pixels wide, plus heads that narrow
  // from a half-width of 4 at distance 6 to a single pixel at distance 10. Swapping the arguments
  // gives the horizontal one.
  const auto arm = [](int across, int along) {
    return (std::abs(across) <= 1 && std::abs(along) <= 7) ||
           (std::abs(along) >= 6 && std::abs(along) <= 10 && std::abs(across) <= 10 - std::abs(along));
  };
  const auto inside = [&](int x, int y) {
    const int dx = x - kMid, dy = y - kMid;
    return arm(dx, dy) || arm(dy, dx);
  };
  std::array<unsigned char, kSide * kSide * 4> px{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      // A pixel is opaque if it or one of its eight neighbours lies inside the shape. Those
      // outside the shape itself stay black, which makes a one-pixel outline.
      bool edge = false;
      for (int oy = -1; oy <= 1; ++oy)
        for (int ox = -1; ox <= 1; ++ox) edge |= inside(x + ox, y + oy);
      unsigned char* p = &px[(y * kSide + x) * 4];
      const unsigned char v = inside(x, y) ? 255 : 0;
      p[0] = p[1] = p[2] = v;
      p[3] = edge ? 255 : 0;
    }
  GLFWimage image{kSide, kSide, px.data()};
  // The hot spot is the centre. GLFW copies the pixels, so the local array may go away; the result
  // is null if no cursor could be made, and callers check for that.
  return glfwCreateCursor(&image, kMid, kMid);
}

}  // namespace

// The flag is set before the wake-up, so a loop roused by it already finds the request.
void RepaintClock::request() {
  now_ = true;
  if (wake_) wake_();
}

// Keeps the earliest of the requested times. With a deadline at 500, a request for 700 changes
// nothing, while one for 300 replaces it.
void RepaintClock::request_after(app::milliseconds delay) {
  const int64_t at = ns_of(app::Clock::now() + delay);
  int64_t cur = deadline_ns_.load();
  // A failed exchange reloads cur, so the comparison is repeated against whatever another thread
  // has just stored, and an earlier deadline is never overwritten by a later one.
  while (at < cur && !deadline_ns_.compare_exchange_weak(cur, at)) {
  }
  // After a successful exchange cur still holds the old deadline, so this is true exactly when the
  // new time was stored. The loop may be sleeping towards the old one, or with no timeout at all,
  // and must work out its wait again.
  if (at < cur && wake_) wake_();
}

// Consumes what is due, so several requests made before one call lead to a single frame. A
// deadline still in the future is left in place.
bool RepaintClock::take_due(app::Instant now) {
  bool due = now_.exchange(false);
  int64_t d = deadline_ns_.load();
  if (d != INT64_MAX && d <= ns_of(now)) {
    // Clears the deadline only if it is still the one just read. One stored by another thread in
    // between survives for a later call.
    deadline_ns_.compare_exchange_strong(d, INT64_MAX);
    due = true;
  }
  return due;
}

// No value means nothing is scheduled and the caller may sleep until an event; zero means a frame
// is due now. Nothing is consumed here, that is left to take_due.
std::optional<app::milliseconds> RepaintClock::wait_for(app::Instant now) const {
  if (now_) return app::milliseconds(0);
  const int64_t d = deadline_ns_.load();
  if (d == INT64_MAX) return std::nullopt;
  const int64_t left = d - ns_of(now);
  // Rounds up to whole milliseconds: 1,500,000 ns left gives 2 ms. Rounding down would turn the
  // last fraction of a millisecond into 0 and keep the loop polling until the deadline passed.
  return app::milliseconds(left <= 0 ? 0 : (left + 999'999) / 1'000'000);
}

namespace {

// Keys without a case become Other, so their presses are still recorded. Both Enter keys map to
// one value, but the keypad digits do not count as Digit1 to Digit9.
app::Key key_of(int glfw_key) {
  switch (glfw_key) {
    case GLFW_KEY_1: return app::Key::Digit1;
    case GLFW_KEY_2: return app::Key::Digit2;
    case GLFW_KEY_3: return app::Key::Digit3;
    case GLFW_KEY_4: return app::Key::Digit4;
    case GLFW_KEY_5: return app::Key::Digit5;
    case GLFW_KEY_6: return app::Key::Digit6;
    case GLFW_KEY_7: return app::Key::Digit7;
    case GLFW_KEY_8: return app::Key::Digit8;
    case GLFW_KEY_9: return app::Key::Digit9;
    case GLFW_KEY_COMMA: return app::Key::Comma;
    case GLFW_KEY_ESCAPE: return app::Key::Escape;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER: return app::Key::Enter;
    case GLFW_KEY_F5: return app::Key::F5;
    case GLFW_KEY_F: return app::Key::F;
    case GLFW_KEY_C: return app::Key::C;
    case GLFW_KEY_X: return app::Key::X;
    case GLFW_KEY_V: return app::Key::V;
    case GLFW_KEY_DELETE: return app::Key::Delete;
    case GLFW_KEY_F2: return app::Key::F2;
    default: return app::Key::Other;
  }
}

// Owns GL textures by name. Every method that touches GL, the destructor included, needs the
// window's context to be current, so the object has to go before the window does.
class GlTextures final : public Textures {
 public:
  ~GlTextures() override {
    for (auto& [name, tex] : by_name_) glDeleteTextures(1, &tex);
  }
  uint64_t upload(std::string_view name, std::span<const uint8_t> rgba, int w, int h) override {
    // Uploading under a name already in use replaces the texture. The old one is deleted first, so
    // an id returned earlier for that name must no longer be drawn with.
    release(name);
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // No mipmaps are uploaded, and GL's default minifying filter expects them; without this
    // setting the texture would be incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Rows are read as tightly packed. The setting is global GL state, so it is reset here in case
    // other drawing code left a different row length; rgba must hold w * h * 4 bytes.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    by_name_[std::string(name)] = tex;
    return tex;
  }
  int max_side() const override {
    GLint n = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &n);
    // If the query leaves n at zero, 2048 is used as the limit.
    return n > 0 ? n : 2048;
  }
  // An unknown name is ignored, which lets upload call this without checking first.
  void release(std::string_view name) override {
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return;
    glDeleteTextures(1, &it->second);
    by_name_.erase(it);
  }

 private:
  std::map<std::string, GLuint> by_name_;
};

// What the callbacks saw since the last frame.
struct Events {
  // Key presses and dropped files pile up here until the loop moves them into a frame.
  app::FrameInput input;
  // Set by every callback, also for events that leave nothing in input, such as a mouse move or a
  // refresh. It is what makes the loop draw.
  bool any = false;
};

// The state the callbacks reach through the window's user pointer, and the host interface the
// application sees. It lives on run_window's stack, and the window is destroyed before it.
struct Shell final : app::WindowHost {
  GLFWwindow* window = nullptr;
  std::shared_ptr<RepaintClock> clock;
  // The same object as clock, seen through the interface handed to the application.
  app::RepaintHandle handle;
  Events events;
  int min_width = 0, min_height = 0;

  const app::RepaintHandle& repaint() override { return handle; }
  bool focused() const override { return glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0; }
  void request_attention() override { glfwRequestWindowAttention(window); }
  void set_clipboard(const std::string& text) override { glfwSetClipboardString(window, text.c_str()); }
};

Shell* shell_of(GLFWwindow* w) { return static_cast<Shell*>(glfwGetWindowUserPointer(w)); }

// ImGui's backend is started without installing its own callbacks, so those that matter to it are
// passed on by hand here. Dropping such a call would cut ImGui off from that kind of event.
void install_callbacks(GLFWwindow* w) {
  glfwSetKeyCallback(w, [](GLFWwindow* win, int key, int scancode, int action, int mods) {
    Shell* s = shell_of(win);
    s->events.any = true;
    // Releases are not recorded as key presses, yet they still raise the flag and reach ImGui.
    if (action == GLFW_PRESS || action == GLFW_REPEAT)
      s->events.input.keys.push_back(app::KeyPress{key_of(key), (mods & GLFW_MOD_CONTROL) != 0,
                                                   (mods & GLFW_MOD_SHIFT) != 0, (mods & GLFW_MOD_ALT) != 0,
                                                   action == GLFW_REPEAT});
    ImGui_ImplGlfw_KeyCallback(win, key, scancode, action, mods);
  });
  glfwSetCharCallback(w, [](GLFWwindow* win, unsigned int c) {
    shell_of(win)->events.any = true;
    ImGui_ImplGlfw_CharCallback(win, c);
  });
  glfwSetMouseButtonCallback(w, [](GLFWwindow* win, int button, int action, int mods) {
    shell_of(win)->events.any = true;
    ImGui_ImplGlfw_MouseButtonCallback(win, button, action, mods);
  });
  glfwSetScrollCallback(w, [](GLFWwindow* win, double x, double y) {
    shell_of(win)->events.any = true;
    ImGui_ImplGlfw_ScrollCallback(win, x, y);
  });
  glfwSetCursorPosCallback(w, [](GLFWwindow* win, double, double) { shell_of(win)->events.any = true; });
  glfwSetCursorEnterCallback(w, [](GLFWwindow* win, int entered) {
    shell_of(win)->events.any = true;
    ImGui_ImplGlfw_CursorEnterCallback(win, entered);
  });
  glfwSetWindowFocusCallback(w, [](GLFWwindow* win, int focused) {
    shell_of(win)->events.any = true;
    ImGui_ImplGlfw_WindowFocusCallback(win, focused);
  });
  glfwSetDropCallback(w, [](GLFWwindow* win, int count, const char** paths) {
    Shell* s = shell_of(win);
    s->events.any = true;
    // The path strings belong to GLFW and last only for the callback, so they are copied.
    for (int i = 0; i < count; ++i) s->events.input.dropped.push_back(app::DroppedFile{std::string(paths[i])});
  });
  glfwSetWindowRefreshCallback(w, [](GLFWwindow* win) { shell_of(win)->events.any = true; });
  glfwSetFramebufferSizeCallback(w, [](GLFWwindow* win, int, int) { shell_of(win)->events.any = true; });
  // The size limits are hints a window manager applies; without one the window keeps them itself.
  glfwSetWindowSizeCallback(w, [](GLFWwindow* win, int width, int height) {
    Shell* s = shell_of(win);
    s->events.any = true;
    // Each side is raised on its own: with a minimum of 800 by 600, a resize to 500 by 700 becomes
    // 800 by 700. The corrected size meets both limits, so the callback this may trigger does not
    // resize again.
    if (width < s->min_width || height < s->min_height)
      glfwSetWindowSize(win, std::max(width, s->min_width), std::max(height, s->min_height));
  });
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow* win, float, float) { shell_of(win)->events.any = true; });
}

// Window placement in the toolkit's store: the position and size at the last exit.
struct Placement {
  int x = 0, y = 0, w = 0, h = 0;
  // Set once a valid size has been read. A position alone does not count, and then the window
  // keeps its default placement.
  bool known = false;
};
// Global because ImGui's settings handlers are plain function pointers and cannot capture
// anything.
Placement g_placement;

// Has to run after the ImGui context exists and before the settings are loaded, or the saved
// section would find no handler.
void install_placement_handler(GLFWwindow* window) {
  // The handlers below cannot capture the window, so it is passed to them through this static.
  static GLFWwindow* s_window = nullptr;
  s_window = window;
  ImGuiSettingsHandler h;
  h.TypeName = "VornaWindow";
  h.TypeHash = ImHashStr("VornaWindow");
  // ImGui passes the lines of a section on only if this returns a non-null pointer; the section
  // name itself is not looked at.
  h.ReadOpenFn = [](ImGuiContext*, ImGuiSettingsHandler*, const char*) -> void* { return &g_placement; };
  h.ReadLineFn = [](ImGuiContext*, ImGuiSettingsHandler*, void*, const char* line) {
    int a, b;
    if (std::sscanf(line, "Pos=%d,%d", &a, &b) == 2) {
      g_placement.x = a;
      g_placement.y = b;
    } else if (std::sscanf(line, "Size=%d,%d", &a, &b) == 2 && a > 0 && b > 0) {
      g_placement.w = a;
      g_placement.h = b;
      g_placement.known = true;
    }
  };
  // Called whenever ImGui saves its settings, including from DestroyContext at exit, so the window
  // must still exist then.
  h.WriteAllFn = [](ImGuiContext*, ImGuiSettingsHandler*, ImGuiTextBuffer* buf) {
    if (!s_window) return;
    int x, y, w, hh;
    glfwGetWindowPos(s_window, &x, &y);
    glfwGetWindowSize(s_window, &w, &hh);
    // The section name must equal TypeName, and the two lines must keep the format ReadLineFn
    // scans, or the placement is not found again.
    buf->appendf("[VornaWindow][Main]\nPos=%d,%d\nSize=%d,%d\n\n", x, y, w, hh);
  };
  ImGui::GetCurrentContext()->SettingsHandlers.push_back(h);
}

// The durations of the last frames (update, drawing and swap), for the probe.
class FrameTimes {
 public:
  void add(std::chrono::steady_clock::duration d) {
    // count_ is the total ever added, not the fill level; its remainder picks the slot, so the
    // oldest entry is overwritten once the ring is full.
    ring_[count_++ % ring_.size()] = std::chrono::duration<float, std::milli>(d).count();
  }
  // Oldest first; the last one is the frame just drawn. Hundredths of a millisecond keep the text short.
  nlohmann::json json() const {
    nlohmann::json out = nlohmann::json::array();
    const size_t n = std::min<size_t>(count_, ring_.size());
    // After 1003 frames, i runs from 3 to 1002 and visits slots 3 to 999, then 0 to 2, which is
    // oldest to newest. A time of 16.6667 ms is written as 16.67.
    for (size_t i = count_ - n; i < count_; ++i) out.push_back(std::round(ring_[i % ring_.size()] * 100.0) / 100.0);
    return out;
  }

 private:
  std::array<float, 1000> ring_{};
  size_t count_ = 0;
};

void write_probe(const std::filesystem::path& path, app::AppState& app, GLFWwindow* w, int frames,
                 std::array<int, 2> releases, int missing, const FrameTimes& frame_times) {
  // One JSON object is built from scratch for each frame. Enum values go out as their numbers, so
  // reordering an enum changes what a reader of the probe sees, and most absent optional values
  // become an empty string or -1.
  nlohmann::json j;
  j["frames"] = frames;
  // Left- and right-button releases the frames took in, so a click is seen to be whole.
  j["left_releases"] = releases[0];
  j["right_releases"] = releases[1];
  j["frame_ms"] = frame_times.json();
  j["page"] = static_cast<int>(app.page);
  j["start_open"] = app.overlay == app::Overlay::Start;
  j["settings_open"] = app.overlay == app::Overlay::Settings;
  j["activity_open"] = app.overlay == app::Overlay::Activity;
  j["speedtest_open"] = app.overlay == app::Overlay::Speedtest;
  j["speedtest"] = {{"phase", app.tools.test_phase},
                    {"history", app.tools.history_copy.size()},
                    {"failure", app.tools.test_failure.value_or("")},
                    {"bench_running", app.tools.bench_running},
                    {"bench_rates", {app::cipher_bench_rates().first, app::cipher_bench_rates().second}}};
  j["flash"] = app.flash_text ? app.flash_text->text : "";
  j["last_flash"] = app.last_flash;
  j["contacts_open"] = app.overlay == app::Overlay::Contacts;
  j["connection_open"] = app.dialog == app::Dialog::Connection;
  // -1 means no dialog is open.
  j["dialog"] = app.dialog ? static_cast<int>(*app.dialog) : -1;
  j["settings_section"] = app.settings_section;
  j["firewall_open"] = app.dialog == app::Dialog::Firewall;
  j["language"] = app::current_language();
  j["dark"] = app.settings.dark_mode;
  j["code"] = app.code;
  j["lan_route"] = app.lan_route;
  // Copied once, so that the phase, route and receivers below all describe the same moment.
  const app::SessionShared session = app.session->copy();
  j["session_phase"] = session.phase;
  j["sas_code"] = session.sas_code;
  j["session_status"] = session.status_text;
  j["route"] = {{"relayed", session.relayed}, {"transport", session.transport}, {"lan", session.lan}, {"ipv6", session.ipv6}};
  if (app.dialog == app::Dialog::Connection) {
    const app::ConnectionView cv = app::connection_view(app);
    j["connection"] = {{"label", cv.label}, {"details", cv.details}, {"kx", cv.kx_line}, {"post_quantum", cv.post_quantum}};
  }
  nlohmann::json receivers = nlohmann::json::array();
  for (const auto& r : session.receivers) {
    // A receiver without progress yet is reported with a default snapshot, so its entry has the
    // same keys as the others.
    const auto snap = r.progress ? r.progress->snapshot() : transfer::ProgressSnapshot{};
    receivers.push_back({{"name", r.name}, {"sas", r.sas}, {"relayed", r.relayed}, {"done", snap.done_bytes},
                         {"total", snap.total_bytes}, {"rate", r.rate}});
  }
  j["receivers"] = receivers;
  // The key is left out altogether when there is no transfer. An unknown or zero total gives
  // fraction 0 instead of a division by zero; 250 of 1000 bytes gives 0.25.
  if (app.progress) {
    const auto snap = app.progress->snapshot();
    j["progress"] = {{"done", snap.done_bytes},
                     {"total", snap.total_bytes},
                     {"fraction", snap.total_bytes > 0 ? static_cast<double>(snap.done_bytes) / static_cast<double>(snap.total_bytes) : 0.0},
                     {"files_finished", app.progress->files_finished.load()},
                     // when file bytes last arrived (0: none yet), verified or not
                     {"arrived_ms", app.progress->receive_activity_ms.load()}};
  }
  j["stats"] = {{"files", app.stats.files}, {"bytes", app.stats.bytes}, {"moved", app.stats.moved},
                {"delivered", app.stats.delivered.size()}, {"received", app.stats.received.size()}};
  j["live_rate"] = app.live_rate.rate;
  j["sas_prompts"] = app.incoming->with([](std::vector<app::SasRequest>& q) { return q.size(); });
  if (auto head = app::waiting_sas_request(app))
    j["sas"] = {{"peer_tag", head->peer_tag.value_or("")}, {"first_time", head->first_time},
                {"key_changed", head->key_changed}, {"key_missing", head->key_missing}};
  j["missing_glyphs"] = missing;
  j["cloud"] = app::cloud_probe(app);
  j["notices"] = app.notices;
  {
    nlohmann::json unread = nlohmann::json::object(), contacts = nlohmann::json::array(), bodies = nlohmann::json::array();
    for (const auto& [tag, e] : app.chat.entries) unread[tag] = e.unread;
    nlohmann::json muted = nlohmann::json::array();
    for (const auto& [tag, pref] : app.chat.prefs)
      if (pref.muted) muted.push_back(tag);
    for (const auto& c : app.tags.tag.contacts) contacts.push_back({{"tag", c.tag}, {"state", static_cast<int>(c.state)}});
    // Message bodies are listed for the open conversation only; unread counts cover every entry.
    if (app.chat.selected)
      for (const auto& m : app::chat_entry(app.chat, *app.chat.selected).messages)
        bodies.push_back({{"body", m.body}, {"out", m.out}, {"pending", m.pending}});
    j["chat"] = {{"my_tag", app.tags.tag.my_tag.value_or("")},
                 {"open", app.chat.selected.value_or("")},
                 {"unread", unread},
                 {"contacts", contacts},
                 {"messages", bodies},
                 {"outgoing_offer", app.tags.outgoing_offer ? app.tags.outgoing_offer->offer_id : std::string()},
                 {"muted", muted}};
  }
  nlohmann::json toasts = nlohmann::json::array();
  for (const auto& t : app.toasts) toasts.push_back(t.title);
  j["toasts"] = toasts;
  {
    const app::RequestTabState& rq = app.request_page;
    nlohmann::json portals = nlohmann::json::array();
    for (const auto& p : rq.portals)
      portals.push_back({{"token", p.token}, {"name", p.name}, {"enabled", p.enabled}, {"revoked", p.revoked},
                         {"max_package_bytes", p.max_package_bytes}, {"url", p.url}});
    nlohmann::json packages = nlohmann::json::array();
    for (const auto& p : rq.packages) packages.push_back({{"id", p.id}, {"sender", app::package_sender_text(p)}});
    j["request"] = {{"portals", portals},
                    {"portals_loaded", rq.portals_loaded},
                    {"packages", packages},
                    {"packages_tab", rq.packages_tab},
                    {"new_packages", rq.new_package_ids.size()},
                    {"status", rq.status ? rq.status->plan : std::string()},
                    {"form", rq.form.has_value()},
                    {"form_error", rq.form && rq.form->error ? *rq.form->error : std::string()},
                    {"busy", app::request_busy(rq)},
                    {"polls_since", rq.since.value_or(-1)},
                    {"notice", rq.notice.value_or("")},
                    {"warning", rq.warning.value_or("")},
                    {"error", rq.error.value_or("")}};
    const app::SharesState& sh = app.shares;
    nlohmann::json shares = nlohmann::json::array();
    for (const auto& s : sh.shares) shares.push_back({{"token", s.token}, {"revoked", s.revoked}});
    j["shares"] = {{"list", shares},
                   {"form", sh.form.has_value()},
                   {"created", sh.form && sh.form->created ? sh.form->created->url : std::string()},
                   {"edit", sh.edit.has_value()},
                   {"list_error", sh.list_error.value_or("")}};
  }
  nlohmann::json sends = nlohmann::json::array();
  for (const auto& e : app.send_list) sends.push_back(e.path);
  j["send_list"] = sends;
  j["catalog_entries"] = app.catalog->size();
  j["catalog_pending"] = app::catalog_files_hashing(app);
  nlohmann::json copies = nlohmann::json::array();
  for (const auto& c : app.conflicts.copies) copies.push_back({{"name", c.name}, {"existing", c.existing}, {"copy", c.copy}});
  j["copy_conflicts"] = copies;
  // Null means no prompt is showing, which a reader can tell apart from a prompt with an empty
  // list.
  nlohmann::json unfinished = nullptr;
  if (app.unfinished.prompt) {
    unfinished = nlohmann::json::array();
    for (const auto& r : *app.unfinished.prompt)
      unfinished.push_back({{"name", r.name}, {"partial", r.partial_path}, {"have", r.have}, {"size", r.size}});
  }
  j["unfinished"] = unfinished;
  const auto update = app::update_banner_view();
  j["update_banner"] = update ? update->address : "";
  {
    // The update status: its case (0 idle ... 6 failed) and what it carries.
    const app::UpdateStatus u = app.update_status->copy();
    // The index is the position in the UpdateStatus variant, so its order is part of the format.
    // Version, path and error appear only in the case that carries them.
    nlohmann::json s = {{"state", u.index()}};
    if (const auto* a = std::get_if<app::update::Available>(&u)) s["version"] = a->version;
    if (const auto* r = std::get_if<app::update::Ready>(&u)) s["path"] = r->path.string();
    if (const auto* f = std::get_if<app::update::Failed>(&u)) s["error"] = f->error;
    j["update"] = s;
  }
  j["session_conflict"] = static_cast<int>(app::session_conflict(app));
  {
    // The Sync page: phase (-1 without a job), the review's counts, the result and the
    // old-versions slot.
    const app::SyncTab& t = app.sync_tab;
    nlohmann::json s;
    s["phase"] = t.run ? static_cast<int>(t.run->phase) : -1;
    s["outcome"] = static_cast<int>(t.outcome.index());  // 0 setup, 1 done, 2 failed
    // The counts appear once the run has a plan; before that the review key is missing.
    if (t.run && t.run->plan) {
      const app::PlanCounts c = app::plan_counts(*t.run->plan);
      s["review"] = {{"new", c.new_files}, {"changed", c.changed}, {"unchanged", c.unchanged}, {"blocked", c.blocked}};
    }
    if (const auto* done = std::get_if<app::SyncOutcomeDone>(&t.outcome)) {
      const app::SyncSummary& r = done->summary;
      // left_out adds the listed entries to the number counted beyond the list: 20 listed and 5
      // more give 25.
      s["summary"] = {{"applied", r.applied}, {"stopped", r.stopped}, {"updated", r.updated_files},
                      {"new", r.new_files}, {"changed", r.changed_files}, {"unchanged", r.unchanged_files},
                      {"transferred", r.transferred_bytes}, {"kept", r.kept_bytes},
                      {"old_dir", r.old_versions_dir.value_or("")}, {"left_out", r.left_out.size() + r.left_out_more}};
    }
    if (const auto* failed = std::get_if<app::SyncOutcomeFailed>(&t.outcome)) s["error"] = failed->error;
    if (t.start_error) s["start_error"] = *t.start_error;
    const app::OldVersionsState old = t.old_versions->copy();
    s["old"] = {{"kind", static_cast<int>(old.kind)}, {"files", old.files}, {"bytes", old.bytes}, {"error", old.error}};
    j["sync"] = s;
  }
  {
    const app::StoragePageState& st = app.storages;
    nlohmann::json s;
    s["integrations"] = nlohmann::json::array();
    for (const auto& p : st.integrations) s["integrations"].push_back({{"id", p.id}, {"name", p.name}});
    s["listing"] = nlohmann::json::array();
    for (const auto& e : st.listing) s["listing"].push_back(e.name);
    s["connected"] = st.connected_id.value_or("");
    s["missing_bucket"] = st.missing_bucket_id.value_or("");
    s["status"] = st.status.value_or("");
    s["error"] = st.error.value_or("");
    s["prefix"] = st.prefix;
    s["pending_upload"] = st.pending_upload.has_value();
    s["pending_download"] = st.pending_download.has_value();
    s["transfers"] = st.transfers.size();
    s["busy"] = app::storage_any_busy(st);
    j["storages"] = s;
  }
  {
    // The account: who is signed in, the profile key and the session watch.
    const app::AccountState acc = app.account->copy();
    const app::ProfileKeyState key = app.account_tasks.profile_key->copy();
    j["account"] = {{"user", acc.user.value_or("")},
                    {"busy", acc.busy},
                    {"error", acc.error.value_or("")},
                    {"key_phase", static_cast<int>(key.phase)},
                    {"key_error", key.error},
                    {"profile_key_gen", app.settings.settings_key_gen ? static_cast<int64_t>(*app.settings.settings_key_gen) : -1},
                    {"watch_rounds", app.account_tasks.watch_rounds->load()}};
  }
  // The two sizes are reported separately because the framebuffer can have more pixels than the
  // window has screen units.
  int ww, wh, fw, fh;
  glfwGetWindowSize(w, &ww, &wh);
  glfwGetFramebufferSize(w, &fw, &fh);
  j["window"] = {ww, wh};
  j["framebuffer"] = {fw, fh};
  j["focused"] = glfwGetWindowAttrib(w, GLFW_FOCUSED) != 0;
  nlohmann::json widgets = nlohmann::json::array();
  // Each rect holds two corners, left, top, right and bottom, not a width and height. The registry
  // is read after app_update has run for this frame.
  for (const auto& r : widget_registry().items())
    widgets.push_back({{"id", r.id}, {"label", r.label}, {"rect", {r.min.x, r.min.y, r.max.x, r.max.y}}, {"enabled", r.enabled},
                       {"text_width", r.text_width}});
  j["widgets"] = widgets;
  // The temporary name sits beside the target, in the same directory. The result of the
  // replacement is dropped, so a failed write does not stop the window, and the next drawn frame
  // builds the probe anew.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const std::string text = j.dump();
  (void)platform::replace_file(path, tmp, bytes_of(text), 0666,
                               platform::SyncToDisk::No);
}

// The window made to fit the monitor it opens on, once.
void fit_window(app::AppState& app, GLFWwindow* w) {
  if (app.settings_page.window_fitted) return;
  // The monitor fields keep their defaults if there is no primary monitor or its mode cannot be
  // read.
  app::WindowGeometry g;
  if (GLFWmonitor* m = glfwGetPrimaryMonitor()) {
    if (const GLFWvidmode* mode = glfwGetVideoMode(m)) {
      g.monitor_w = static_cast<float>(mode->width);
      g.monitor_h = static_cast<float>(mode->height);
    }
  }
  int x, y, width, height, left, top, right, bottom;
  glfwGetWindowPos(w, &x, &y);
  glfwGetWindowSize(w, &width, &height);
  glfwGetWindowFrameSize(w, &left, &top, &right, &bottom);
  g.inner_x = float(x), g.inner_y = float(y), g.inner_w = float(width), g.inner_h = float(height);
  // GLFW reports the corner of the content area, so the frame is taken off to get the outer
  // corner: content at (101, 130) with a left border of 1 and a title bar of 30 gives (100, 100).
  g.outer_x = float(x - left), g.outer_y = float(y - top);
  g.outer_w = float(width + left + right), g.outer_h = float(height + top + bottom);
  auto fit = app::fit_window_once(app, g);
  if (!fit) return;
  if (fit->inner_size) glfwSetWindowSize(w, int(fit->inner_size->first), int(fit->inner_size->second));
  // The way back: GLFW positions the content area, so the left and top borders are added to the
  // outer corner again.
  if (fit->outer_pos) glfwSetWindowPos(w, int(fit->outer_pos->first) + left, int(fit->outer_pos->second) + top);
}

}  // namespace

// Blocks until the window closes. Failure to start GLFW or create the window is returned as an
// error, and in both cases neither create nor on_exit has been called.
Result<void> run_window(const WindowOptions& options, const CreateApp& create, const OnExit& on_exit) {
  // Static because the error callback is a plain function pointer. It is installed before glfwInit
  // so that a failing start can say why.
  static std::string last_error;
  glfwSetErrorCallback([](int, const char* text) { last_error = text ? text : "unknown window-system error"; });
  if (!glfwInit()) return tl::unexpected(Error("window: " + last_error));
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
  if (!window) {
    // The text is copied before glfwTerminate, which could report an error of its own and
    // overwrite it.
    std::string e = "window: " + last_error;
    glfwTerminate();
    return tl::unexpected(Error(e));
  }
  glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
  // An icon with any other byte count is skipped and the window keeps the default one. The
  // const_cast serves GLFW's struct, which has no const pixel pointer; the pixels are only read.
  if (options.icon_rgba.size() == static_cast<size_t>(app::kIconSize * app::kIconSize * 4)) {
    GLFWimage icon{app::kIconSize, app::kIconSize, const_cast<unsigned char*>(options.icon_rgba.data())};
    glfwSetWindowIcon(window, 1, &icon);
  }
  glfwMakeContextCurrent(window);
  // Makes the buffer swap wait for the screen refresh where the driver honours it, which paces a
  // run of frames drawn back to back.
  glfwSwapInterval(1);

  Shell shell;
  shell.window = window;
  shell.min_width = options.min_width;
  shell.min_height = options.min_height;
  // An empty event ends glfwWaitEvents and may be posted from any thread, so background work can
  // ask for a repaint while the loop sleeps.
  shell.clock = std::make_shared<RepaintClock>([] { glfwPostEmptyEvent(); });
  shell.handle = shell.clock;
  // Must come before install_callbacks, since the callbacks use this pointer without checking it.
  glfwSetWindowUserPointer(window, &shell);

  // Sizes are in pixels: the layout is not scaled for high-density screens yet.
  const float scale = 1.0f;
  // A context created with an outside atlas does not own it. The atlas is therefore declared here,
  // where it outlives DestroyContext and is freed on return.
  auto atlas = std::make_unique<ImFontAtlas>();
  set_fonts(build_fonts(*atlas, scale));
  IMGUI_CHECKVERSION();
  ImGui::CreateContext(atlas.get());
  ImGuiIO& io = ImGui::GetIO();
  io.FontDefault = fonts().body;
  io.FontGlobalScale = 1.0f / scale;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // ImGui keeps the pointer to this text, not a copy, so the string has to live as long as the
  // context. Without a path, IniFilename is null and nothing is loaded or saved.
  std::string ini = options.ini_path ? options.ini_path->string() : std::string();
  io.IniFilename = options.ini_path ? ini.c_str() : nullptr;
  io.IniSavingRate = 30.0f;
  install_placement_handler(window);
  if (options.ini_path) {
    // Loaded by hand because ImGui would otherwise wait until its first NewFrame, too late to
    // place the window before the application is created.
    ImGui::LoadIniSettingsFromDisk(ini.c_str());
    if (g_placement.known) {
      // The saved size is raised to today's minimum, which may have grown since it was written.
      glfwSetWindowSize(window, std::max(g_placement.w, options.min_width), std::max(g_placement.h, options.min_height));
      glfwSetWindowPos(window, g_placement.x, g_placement.y);
    }
  }
  // False keeps the backend from installing callbacks; install_callbacks forwards the events
  // instead.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  install_callbacks(window);
  GLFWcursor* move_cursor = make_move_cursor();
  ImGui_ImplOpenGL3_Init("#version 330");
  auto drag = std::make_unique<DragWatch>(window);

  ShellContext ctx{shell.handle};
  // Created once the context, fonts and ImGui are ready, and given the repaint handle so it can
  // ask for frames from the start.
  std::unique_ptr<app::AppState> app = create(ctx);
  auto textures = std::make_unique<GlTextures>();
  PortalTheme portal(shell.handle);

  int frames = 0;
  std::array<int, 2> releases{};  // left, right
  FrameTimes frame_times;
  // It starts at 3, so the first three frames are drawn without any event.
  int settle = 3;  // frames still owed after input, so hover and release effects show
  while (!glfwWindowShouldClose(window)) {
    const bool owed = settle > 0 || shell.events.any;
    if (!owed) {
      // Nothing is owed, so the loop may sleep: without a limit if no repaint is scheduled,
      // otherwise until the deadline. GLFW takes seconds, so 16 ms becomes 0.016.
      std::optional<app::milliseconds> wait = shell.clock->wait_for(app::Clock::now());
      if (!wait) glfwWaitEvents();
      else if (wait->count() > 0) glfwWaitEventsTimeout(wait->count() / 1000.0);
      else glfwPollEvents();
    } else {
      glfwPollEvents();
    }
    // A change in the drag state counts as input, so the frame that shows or hides the drop hint
    // is drawn.
    if (drag->update()) shell.events.any = true;
    const bool input = std::exchange(shell.events.any, false);
    // Asked on every pass, even when input already calls for a frame, so that one frame answers
    // both and the request does not cause another.
    const bool due = shell.clock->take_due(app::Clock::now());
    // The frame for the input itself is one of the three: settle goes to 3, drops to 2 below, and
    // two more frames follow before the loop sleeps again.
    if (input) settle = 3;
    // A wake-up with no cause to draw, such as a timeout that came slightly early, goes back to
    // waiting. This happens before the input is taken, so nothing is lost.
    if (!input && !due && settle == 0) continue;
    if (settle > 0) --settle;

    // Taken after the wait, so time spent asleep does not count towards the frame.
    const auto frame_start = std::chrono::steady_clock::now();
    // Moved out and left empty, so each key press and dropped file reaches exactly one frame.
    app::FrameInput in = std::exchange(shell.events.input, {});
    in.os_theme = portal.current();
    in.files_hovering = drag->files_over();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The backend has just set the last frame's cursor, the move cursor as an arrow.
    if (ImGui::GetMouseCursor() == ImGuiMouseCursor_ResizeAll && move_cursor) glfwSetCursor(window, move_cursor);
    ImGui::NewFrame();
    // MouseReleased is worked out by NewFrame, so it has to be read after it.
    if (ImGui::GetIO().MouseReleased[ImGuiMouseButton_Left]) ++releases[0];
    if (ImGui::GetIO().MouseReleased[ImGuiMouseButton_Right]) ++releases[1];
    // Returning false closes the window, but the current frame is still updated and drawn before
    // the loop ends.
    if (options.before_frame && !options.before_frame(*app, shell)) glfwSetWindowShouldClose(window, GLFW_TRUE);
    // Holds references to this frame's input and the shared objects, so it must not be kept beyond
    // app_update.
    FrameEnv env{shell, in, *textures, [&] { fit_window(*app, window); }};
    app_update(*app, env);
    if (app->close_requested) glfwSetWindowShouldClose(window, GLFW_TRUE);
    ImGui::Render();
    int fw, fh;
    // The viewport is in framebuffer pixels, which can differ from the window size.
    glfwGetFramebufferSize(window, &fw, &fh);
    glViewport(0, 0, fw, fh);
    const app::Rgba panel = visuals().panel;
    glClearColor(panel.r / 255.0f, panel.g / 255.0f, panel.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    ++frames;
    if (options.probe_path) {
      // Measured after the swap, so any wait for the screen refresh is included, while the cost of
      // writing the probe is not.
      frame_times.add(std::chrono::steady_clock::now() - frame_start);
      write_probe(*options.probe_path, *app, window, frames, releases, count_missing_glyphs(ImGui::GetDrawData(), fonts()),
                  frame_times);
    }
  }

  // The application is still whole here, with the window and GL context alive, so final state can
  // be read or saved.
  if (on_exit) on_exit(*app);
  app.reset();
  // Its destructor deletes GL textures, which needs the context that goes away with the window.
  textures.reset();
  drag.reset();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  // Saves the settings a last time, if a path was given, and the placement handler then asks the
  // window for its position and size. The window must not be destroyed before this.
  ImGui::DestroyContext();
  if (move_cursor) glfwDestroyCursor(move_cursor);
  glfwDestroyWindow(window);
  glfwTerminate();
  return {};
}

}  // namespace vorna::gui
