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

struct Loaded {
  cloud::CloudResult<cloud::BrandingWithLogo> result;
};
struct LogoSaved {
  cloud::CloudResult<cloud::Branding> result;
  std::string bytes;
};
struct LogoRemoved {
  cloud::CloudResult<cloud::Branding> result;
};
struct NameSaved {
  cloud::CloudResult<cloud::Branding> result;
};
using BrandingResult = std::variant<Loaded, LogoSaved, LogoRemoved, NameSaved>;

inline constexpr auto kLogoEncodeDelay = std::chrono::milliseconds(250);
inline constexpr size_t kBrandNameMaxChars = 60;
// The largest chosen picture file the decoder takes, and its widest or tallest side.
inline constexpr uint64_t kMaxChosenLogoBytes = 64u << 20;
inline constexpr int kMaxChosenLogoSide = 16384;
inline constexpr const char* kPricingPage = "https://vorna.app/pricing";

// What the section's controls asked for in one frame; the frame carries them out once the
// section is drawn (run_branding_requests).
struct BrandingRequests {
  bool choose_logo = false;  // the file chooser, and the chosen picture into the crop panel
  bool remove_logo = false;
  bool save_logo = false;    // the encoded square uploaded
  bool cancel_crop = false;  // the crop panel closed; a save of the same frame is dropped
  bool save_name = false;
  bool retry_fetch = false;
  bool fetch = false;  // the section shown for the first time since the record was dropped
};

struct BrandingState {
  std::optional<cloud::Branding> record;
  // The stored logo's file until the window has decoded it into the texture; `logo_serial`
  // moves with every new file (or none).
  std::optional<std::string> logo_bytes;
  uint64_t logo_serial = 0;
  // The shown logo's version; the one a waiting file brings, taken only once it decodes.
  std::optional<int64_t> logo_version, logo_version_waiting;
  bool logo_shown = false;  // the window holds a decoded logo
  // The open crop panel: the chosen picture, its square and the last encode.
  std::optional<LogoImage> image;
  // The canvas's picture (at most 1024 pixels a side, 8-bit RGBA); `preview_serial` moves with
  // every new one.
  std::optional<LogoImage> preview;
  uint64_t preview_serial = 0;
  std::optional<LogoCrop> crop;
  std::optional<EncodedLogo> encoded;
  std::string name_edit;  // the brand name field, the record's name after each fetch and save
  std::optional<std::string> error, status;
  // A fetch asked for (once per profile), one running, a save or removal running.
  bool requested = false, loading = false, saving = false;
  BrandingRequests requests;
  Shared<std::vector<BrandingResult>> results = make_shared_record<std::vector<BrandingResult>>();
  // The Nubra client's options; none: the signed-in account's token and the system's trust.
  std::optional<cloud::CloudClientOptions> client_options;
  std::optional<std::string> cloud_url;  // none: derived from the signaling setting
};

// Starts the fetch of the record and logo unless one runs.
void spawn_fetch_branding(AppState& app);
// Every frame: the tasks' results taken into the state (successes said as the flash text).
// The record is fetched once per profile; Retry fetches again.
void drain_branding_results(AppState& app);
// A new profile: no record, logo, crop or busy flag, and a new results queue (late results are
// lost).
void branding_reset(AppState& app);
// A chosen picture opens the crop panel with its preview; false (with the error line) for one
// smaller than 16 × 16 or whose pixels do not fill it.
bool open_logo_crop(AppState& app, LogoImage image);
// The encode once 250 ms have passed since the last change of the square, then a repaint; a
// change drops the encode before it.
void encode_due_logo(AppState& app);
// The frame's requests of the section carried out and cleared: the chosen picture imported,
// the logo removed, the crop panel closed or its square saved, the name saved, the fetch
// tried again.
void run_branding_requests(AppState& app);
// A media type as the logo lines show it: every leading "image/" gone, upper case ("PNG").
std::string logo_type_label(std::string mime);

// The file chooser for a logo (PNG, JPEG and WebP only); none when cancelled.
std::optional<std::string> pick_logo_file(AppState& app);
// The chosen file's bytes; none (with the error line) when it cannot be read or is larger
// than the decoder takes, which its size tells before anything is read.
std::optional<std::vector<uint8_t>> read_logo_file(AppState& app, const std::string& path);
// The chosen file decoded in its own channel layout and depth into the crop panel; a
// cancelled chooser changes nothing, a file that does not decode gives the error line.
void import_logo(AppState& app);
// The window's decode of the waiting logo file: a picture brings its version (the texture
// before it, and its version, stay otherwise); the file goes either way.
void logo_decoded(AppState& app, bool decoded);
// Escape or Cancel: the crop panel closes, its picture and encode dropped.
void close_logo_crop(AppState& app);

// The field's name, trimmed, differs from the record's.
bool brand_name_changed(const BrandingState& b);
// What the page header shows: the trimmed name, none when blank.
std::optional<std::string> brand_preview_name(const BrandingState& b);
// Sends the trimmed name; false while another save runs.
bool save_brand_name(AppState& app);

// Upload of the encoded square, removal of the stored logo; false while another runs.
bool save_logo(AppState& app);
bool remove_logo(AppState& app);

}  // namespace vorna::app
