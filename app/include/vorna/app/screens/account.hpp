#pragma once
// The account in the window: the tasks that sign in, follow the stored session, fetch the
// profile key and the account picture; the sign-outs; the per-frame profile watch; and the
// texts and avatar rules that the rail, the popup and the settings page share.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/account/restore.hpp"
#include "vorna/account/signin.hpp"
#include "vorna/account/tokens.hpp"
#include "vorna/app/records.hpp"
#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::app {

class AppState;
struct AccountState;

enum class KeyPhase : uint8_t { Idle, Fetching, Unlocked, Unsupported, Failed };

// Where the fetch of the account's profile key stands.
struct ProfileKeyState {
  KeyPhase phase = KeyPhase::Idle;
  uint32_t generation = 0;  // Unlocked
  std::string error;        // Failed
  bool operator==(const ProfileKeyState&) const = default;
};

// The account picture: the address last asked for and the file that came for it. The window
// decodes it and makes the texture; `serial` moves with every change of `bytes`.
struct AvatarSlot {
  std::optional<std::string> requested;
  std::optional<std::string> bytes;
  uint64_t serial = 0;
};

// Downloaded pictures (avatar, logo) are refused above these.
inline constexpr std::size_t kMaxPictureBytes = 5u << 20;
inline constexpr int kMaxPictureSide = 4096;

inline constexpr std::chrono::seconds kSessionWatchPeriod{15};

// Waits for the next tick of the session watch. The default one ticks at once, then every
// period after the previous tick (a late tick causes no catch-up ticks).
using TickSource = std::function<rt::Task<void>()>;
TickSource interval_ticks(std::chrono::milliseconds period);

// Fetches a picture file: the body, at most kMaxPictureBytes.
using PictureFetch = std::function<rt::Task<Result<std::string>>(std::string url)>;
PictureFetch http_picture_fetch();

struct AccountOptions {
  account::AuthContext* auth = nullptr;   // none: the process's
  account::SeedContext* seeds = nullptr;  // none: the process's
  // Opens the sign-in page; empty: the system browser.
  std::function<void(const std::string& url)> open_browser;
  std::optional<account::SignInSettings> sign_in;  // none: from the environment
  std::chrono::milliseconds redirect_wait = account::kRedirectWait;
  TickSource ticks;             // empty: every 15 seconds
  PictureFetch fetch_picture;   // empty: a plain GET
  // The fallback signaling address of the key fetch; none: the built-in one.
  std::optional<std::string> default_signal;
  // The stored session as restore_signed_in_account read it; none: start_account reads it.
  std::optional<Result<std::optional<account::SignedInAccount>>> restored;
};

// What the account tasks share with the window.
struct AccountTasks {
  bool started = false;
  AccountOptions options;
  Shared<ProfileKeyState> profile_key = make_shared_record<ProfileKeyState>();
  Shared<AvatarSlot> avatar = make_shared_record<AvatarSlot>();
  std::optional<std::string> profile_account;  // the account whose profile state is loaded
  bool profile_loaded_once = false;
  bool locked_notice_shown = false;
  // The subject of a sign-out whose stored-session delete failed: the watch does not take
  // that session up again, and deletes it once it can.
  std::optional<std::string> refused_subject;
  // Rounds of the session watch so far.
  std::shared_ptr<std::atomic<uint64_t>> watch_rounds = std::make_shared<std::atomic<uint64_t>>(0);
  // Holds the signaling client's token provider over this account's sign-in; removes it when
  // the tasks go.
  std::shared_ptr<void> token_provider;
};

account::AuthContext& auth_of(const AccountOptions& o);

// Makes the stored session's account the active one, so that the window's settings and
// profile are that account's from the start; called before the state is made. Keeps what it
// read in `options` for start_account.
void restore_signed_in_account(AccountOptions& options);

// Fills the account record from the stored session, has every signaling dial and
// re-authentication ask the sign-in for a fresh token, then starts the session restore and the
// session watch on the window's runtime.
void start_account(AppState& app, AccountOptions options);

// "{name} <{email}>" when the e-mail is present, not empty and differs from the name; else
// the name.
std::string name_with_email(const account::SignedInAccount& a);

// Up to two upper-cased first letters or digits of the first two words; "?" when none.
std::string name_initials(std::string_view user);
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
Rgb avatar_colour(std::string_view user);
inline constexpr Rgb kSignedOutGrey{120, 120, 120};

// The user text split at its first " <": the name and the e-mail without trailing ">".
struct UserLines {
  std::string name;
  std::optional<std::string> email;
};
UserLines split_user(std::string_view user);

// "Plan: {plan} · max {limit}" from the server's last limits, else from the account's plan
// code; none when neither is known.
std::optional<std::string> plan_line(const std::optional<signal::PlanLimit>& limits, const std::optional<std::string>& plan);
std::optional<std::string> plan_line(const AppState& app);

// The largest file the plan allows, as the account window says it: from the server's last
// limits, else from the plan code; none when neither is known.
std::optional<std::string> plan_limit_text(const std::optional<signal::PlanLimit>& limits,
                                           const std::optional<std::string>& plan);

// The account's web pages.
inline constexpr std::string_view kAccountPage = "https://vorna.app/account";
inline constexpr std::string_view kSignInMethodsPage = "https://vorna.app/account#sign-in";

// Starters: nothing while a run is in flight; true when one was started.
bool start_sign_in(AppState& app);
bool start_two_factor(AppState& app);

// Both sign-outs drop the plan limits; only the full one drops the server notices too. A
// failed delete of the stored session is said in the account's error line.
void sign_out_full(AppState& app);
void sign_out_short(AppState& app);

// Per-frame steps: the profile follows the signed-in account and its key (starting the key
// fetch when needed); the picture follows the account's picture address.
void watch_profile(AppState& app);
void watch_avatar(AppState& app);
// Forgets the picture and the address it came from; the watch fetches it again.
void avatar_reset(AppState& app);

// The token goes only where the signaling trust rule allows it; the refusal's text otherwise.
std::optional<std::string> refuse_untrusted_signal(std::string_view signal_url);

// The profile key text of the service's reply: trimmed, hexadecimal, 32 bytes.
Result<std::array<uint8_t, 32>> decode_profile_key_text(std::string_view key);

// The key fetch and unlock, as the watch starts it; writes the outcome into `state`.
rt::Task<void> fetch_profile_key(std::string signal_url, Shared<ProfileKeyState> state, account::AuthContext& auth,
                                 std::function<void()> repaint);

}  // namespace vorna::app
