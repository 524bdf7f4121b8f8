#pragma once
// One frame of the window, drawn from the application state: the steps of the frame update in
// their fixed order, between the toolkit's NewFrame and Render. The window shell and the
// headless driver both call it.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "vorna/app/frame.hpp"
#include "vorna/app/state.hpp"

namespace vorna::gui {

// Window textures by name ("app-icon", "avatar", "brand-logo"): the shell uploads them to the
// GPU, the headless driver only counts them.
class Textures {
 public:
  virtual ~Textures() = default;
  // RGBA rows top to bottom, unpremultiplied; replaces a texture of the same name.
  virtual uint64_t upload(std::string_view name, std::span<const uint8_t> rgba, int width, int height) = 0;
  virtual void release(std::string_view name) = 0;
  // The largest width or height a texture may have here.
  virtual int max_side() const { return 4096; }
};

struct FrameEnv {
  app::WindowHost& host;
  const app::FrameInput& input;
  Textures& textures;
  // Fits the window to its monitor once (the shell's window only).
  std::function<void()> fit_window = {};
};

// Draws and runs one frame.
void app_update(app::AppState& app, FrameEnv& env);

// The icon as a window texture, made at the first call for the state.
uint64_t app_icon_texture(app::AppState& app, Textures& textures);

// Names of the dialog windows, for tests that look them up.
inline constexpr const char* kSecurityDialog = "###security_level";
inline constexpr const char* kSasDialog = "###sas";
inline constexpr const char* kStopDialog = "###stop_confirm";
inline constexpr const char* kOfferDialog = "###incoming_offer";
inline constexpr const char* kClaimDialog = "###claim_tag";
inline constexpr const char* kDeleteMessageDialog = "###delete_message";
inline constexpr const char* kConnectionWindow = "###connection";
inline constexpr const char* kAccountWindow = "###account";
inline constexpr const char* kDiagClearDialog = "###diagnostics_clear";
inline constexpr const char* kResetProfileDialog = "###reset_profile";
inline constexpr const char* kUnfinishedDialog = "###unfinished_downloads";
inline constexpr const char* kFirewallWindow = "###firewall";

}  // namespace vorna::gui
