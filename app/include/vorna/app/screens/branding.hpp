#pragma once
// The Branding section's state and work: the account's branding record and stored logo fetched
// from Nubra, a chosen picture cropped and encoded, and its upload or removal, each as a task
// whose result the window drains.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/app/records.hpp"
#include "vorna/app/screens/brand_logo.hpp"
#include "vorna/cloud/branding.hpp"
#include "vorna/cloud/client.hpp"

namespace vorna::app {

class AppState;

struct BrandingFetched {
  cloud::CloudResult<cloud::BrandingWithLogo> result;
};
struct BrandingLogoSaved {
  cloud::CloudResult<cloud::Branding> result;
  std::string bytes;
};
struct BrandingLogoRemoved {
  cloud::CloudResult<cloud::Branding> result;
};
using BrandingMessage = std::variant<BrandingFetched, BrandingLogoSaved, BrandingLogoRemoved>;

inline constexpr auto kLogoEncodeDelay = std::chrono::milliseconds(250);

struct BrandingState {
  std::optional<cloud::Branding> record;
  // The stored logo's file; the window makes the texture, `logo_serial` moves with it.
  std::optional<std::string> logo_bytes;
  uint64_t logo_serial = 0;
  std::optional<int64_t> logo_stamp;
  // The open crop panel: the chosen picture, its square and the last encode.
  std::optional<LogoImage> image;
  std::optional<LogoCrop> crop;
  std::optional<EncodedLogo> encoded;
  std::optional<std::string> error, notice;
  bool fetch_started = false, fetching = false, saving = false;
  Shared<std::vector<BrandingMessage>> inbox = make_shared_record<std::vector<BrandingMessage>>();
  // The Nubra client's options; none: the signed-in account's token and the system's trust.
  std::optional<cloud::CloudClientOptions> client_options;
  std::optional<std::string> cloud_url;  // none: derived from the signaling setting
};

// Starts the fetch of the record and logo unless one runs.
void spawn_fetch_branding(AppState& app);
// Every frame: the tasks' results taken into the state (successes said as the flash text);
// with the settings closed, the next opening fetches again.
void drain_branding(AppState& app);
// A new profile: no record, logo, crop or busy flag, and a new inbox (late results are lost).
void branding_reset(AppState& app);
// A chosen picture (decoded by the window) opens the crop panel; false (with the error line)
// for one smaller than 16 × 16.
bool open_logo_crop(AppState& app, LogoImage image);
// The encode once 250 ms have passed since the last change of the square.
void encode_due_logo(AppState& app);
// Upload of the encoded square, removal of the stored logo; false while another runs.
bool save_logo(AppState& app);
bool remove_logo(AppState& app);

}  // namespace vorna::app
