#pragma once
// The logic of one frame that does not draw: the input of the frame as the window reported it,
// the modal test, shortcuts and Escape, file drops, the status-bar inputs, notifications and
// toasts, the flash text, queued notices and the repaint policy.
#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/state.hpp"
#include "vorna/app/theme.hpp"

namespace vorna::app {

enum class Key : uint8_t { Other, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9, Comma, Escape, Enter, F5, F, C, X, V, Delete, F2 };

struct KeyPress {
  Key key = Key::Other;
  bool ctrl = false, shift = false, alt = false;
  bool repeat = false;
  bool operator==(const KeyPress&) const = default;
};

struct DroppedFile {
  std::optional<std::string> path;  // none for dragged content without a local path
};

// What the window system reported for one frame.
struct FrameInput {
  std::vector<KeyPress> keys;  // presses (and repeats) in the order they happened
  std::vector<DroppedFile> dropped;
  bool files_hovering = false;
  OsTheme os_theme = OsTheme::Unknown;
};

// The frame's steps before the modal test and the dialogs: finished files merged into the
// statistics, the sync run polled, the profile watched (its state reloaded when the account or
// its key changed), the window fitted to its monitor (fit_window, when given) and a finished
// benchmark taken in.
void frame_begin(AppState& app, const std::function<void()>& fit_window = {});

// True when a modal dialog shows this frame or a security-code request waits.
bool modal_open(AppState& app);

// The first Ctrl shortcut pressed in the frame acts; true when one did.
bool apply_shortcuts(AppState& app, const std::vector<KeyPress>& keys);
// Escape closes every overlay while no modal is open (an open logo crop first); true when it did.
bool apply_escape(AppState& app, const std::vector<KeyPress>& keys, bool modal);

// Send page: the dropped paths join the send list (and the Start overlay closes). Cloud page
// with no overlay: handed to the page when it can take them. Elsewhere nothing.
void route_drops(AppState& app, const std::vector<DroppedFile>& dropped);
// The hint drawn while files hover; none when nothing would take them.
std::optional<std::string> drop_hint_text(const AppState& app, bool hovering);

// The twelve inputs of the status bar.
struct StatusBarInputs {
  uint8_t phase = 0;
  bool sync_details = false;
  std::string sas_code;
  bool lan = false, relayed = false;
  uint8_t transport = 0;
  bool ipv6 = false;
  KxPair kx;
  // A connected one-to-many send: each receiver's group, copied with the rest.
  std::optional<std::vector<KxPair>> receivers_kx;
  double recv_rate = 0, send_rate = 0;
  uint32_t path_count = 1;
};
// The kind of the current or last transfer: last_kind when set, else the page (0 Send).
uint8_t transfer_kind(const AppState& app);
StatusBarInputs status_bar_inputs(AppState& app, double live_rate);
// The number of the session's links; else, with Vizezaradare and chosen adapters, how many of
// them are present now (at least 1); else 1.
uint32_t path_count(size_t session_links, bool vizezaradare, const std::vector<std::string>& selected,
                    const std::vector<std::string>& usable_local);

// The route text of the status bar: "—" while idle, else LAN, relay, or the transport kind,
// then " · IPv6" when the path uses IPv6.
std::string route_label(const StatusBarInputs& in);
// The connection window's label: the same table, "—" unless connected.
std::string connection_label(const SessionShared& s);

// Peer texts in notifications: controls, direction marks and zero-width characters dropped,
// cut to 256 characters.
std::string clean_notification_text(std::string_view text);

// Posts a toast (at most four kept) and, while the window lacks focus, a desktop notification
// on a thread of its own and an attention request.
void notify(AppState& app, WindowHost& host, std::string title, std::string body, ToastAction action);
// The connection-request notice: a toast while unfocused when the queue of security-code
// requests grew since the last frame.
void connection_request_notice(AppState& app, WindowHost& host);
// Drops toasts 8 s old (or older).
void expire_toasts(AppState& app);
void run_toast_action(AppState& app, const ToastAction& action);

// The flash text's alpha now: 1 for 1.4 s, then fading over 0.4 s; none once it is gone (the
// state drops it).
std::optional<float> flash_alpha(AppState& app);
void set_flash(AppState& app, std::string text);

// Moves queued lines into the notices (newest 50 kept).
void take_queued_lines(AppState& app);
void push_notice(AppState& app, std::string text);

// Opens a link through the desktop after the scheme check; a refused link becomes a notice.
void open_link(AppState& app, const std::string& url);

// How many files of the shared catalog are still being hashed.
size_t catalog_files_hashing(const AppState& app);

// The end-of-frame repaint: 150 ms while a session runs, hashing goes on or the firewall state
// is unsettled.
std::optional<milliseconds> end_of_frame_repaint(AppState& app);

// The text of a rail badge.
std::string badge_text(uint64_t count);

// The first-run security level: chosen and applied.
bool security_dialog_shows(const AppState& app);
void choose_security_level(AppState& app, settings::SecurityLevel level);

}  // namespace vorna::app
