#pragma once
// Integrations as pure data and rules: which presets the editor offers, the editor's form for a
// new and a saved integration, a change of provider, the checks before saving or testing, and
// the Profile a valid form gives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/app/screens/storages.hpp"
#include "vorna/storage/presets.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::app {

// False only for "google-drive" while the build has no Drive client configuration.
bool provider_available(std::string_view id);
// The implemented and available presets, in table order.
std::vector<const storage::ProviderPreset*> offered_providers();
// Every "{region}" of the template replaced by the region; no template gives "".
std::string fill_region_template(std::optional<std::string_view> tmpl, std::string_view region);

IntegrationForm form_for_new(const storage::ProviderPreset& preset);
IntegrationForm form_for_edit(const storage::Profile& profile);
void apply_provider_change(IntegrationForm& form);
// None: valid; else the first failed check's message.
std::optional<std::string> validate_integration(const IntegrationForm& form);
// The form when it passes validate_integration; otherwise its first failing check is put on
// the form and the result is null.
IntegrationForm* checked_form(std::optional<IntegrationForm>& form);
storage::Profile integration_from_form(const IntegrationForm& form);

// "s3-{nanoseconds since 1970 in hex}-{counter in hex}".
std::string integration_id(uint64_t nanos_since_epoch, uint64_t counter);
storage::Profile new_integration_id(std::string name, std::string provider_id);

// What the list and the editor label by kind.
std::string provider_label(std::string_view provider_id);  // "S3" for an unknown id
std::string bucket_label(std::string_view provider_id);    // Bucket, Container, Folder path, Drive
// (red, green, blue) of a "#rrggbb" colour; grey (107, 114, 128) for anything else.
struct ProviderColour {
  uint8_t r = 107, g = 114, b = 128;
  bool operator==(const ProviderColour&) const = default;
};
ProviderColour provider_colour(std::string_view provider_id);
ProviderColour parse_colour(std::string_view text);

// The editor's rows for the form's provider.
struct EditorRows {
  bool endpoint = true, endpoint_required = true, region = true, google_account = false;
  std::string bucket_label = "Bucket";
  std::optional<std::string> access_key_label;  // none: no access-key row
  std::optional<std::string> secret_label;      // none: no secret row
  bool secret_multiline = false, options = true, checksum_option = false;
};
EditorRows editor_rows(std::string_view provider_id);

}  // namespace vorna::app
