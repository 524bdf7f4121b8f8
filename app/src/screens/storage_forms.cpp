// Integration presets offered, the editor's form, its checks and the Profile it gives.
#include "vorna/app/screens/storage_forms.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/base/text.hpp"
#include "vorna/storage/gdrive/drive.hpp"

namespace vorna::app {

using storage::ProviderPreset;
using storage::StorageKind;

namespace {

// An id that no preset has gives nullopt, which leaves the fallback to the caller: bucket_label
// then reads it as S3, and integration_from_form just finds it unequal to GoogleDrive.
std::optional<StorageKind> kind_of(std::string_view provider_id) {
  const ProviderPreset* p = storage::find_provider(provider_id);
  if (!p) return std::nullopt;
  return p->kind;
}

// Unpadded lowercase hex, so 255 gives "ff". A 64-bit value takes at most 16 digits and a
// terminator, which fits the buffer.
std::string to_hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

bool provider_available(std::string_view id) {
  if (id != "google-drive") return true;
  // Worked out at the first question about google-drive and kept for the life of the process, so a
  // configuration that changes later is not noticed.
  static const bool configured = storage::gdrive::drive_client_config().has_value();
  return configured;
}

// Keeps the preset order, which matters because the first entry becomes the provider of a new
// form. The pointers refer to the preset table and are not copies.
std::vector<const ProviderPreset*> offered_providers() {
  std::vector<const ProviderPreset*> out;
  for (const ProviderPreset& p : storage::provider_presets())
    if (p.implemented && provider_available(p.id)) out.push_back(&p);
  return out;
}

// With region "eu", "host-{region}-x" becomes "host-eu-x". A missing template gives an empty
// string, and text without the mark comes back as it was.
std::string fill_region_template(std::optional<std::string_view> tmpl, std::string_view region) {
  if (!tmpl) return "";
  std::string out;
  std::string_view t = *tmpl;
  constexpr std::string_view kMark = "{region}";
  // Each pass cuts the handled part off the front of t. The inserted region is never searched
  // itself, so a region containing the mark could not make this loop forever.
  for (size_t at; (at = t.find(kMark)) != std::string_view::npos;) {
    out.append(t.substr(0, at)).append(region);
    t.remove_prefix(at + kMark.size());
  }
  out.append(t);
  return out;
}

IntegrationForm form_for_new(const ProviderPreset& preset) {
  IntegrationForm f;
  f.provider_id = std::string(preset.id);
  f.endpoint = fill_region_template(preset.endpoint_template, "");
  f.path_style = preset.path_style_default;
  f.focus_name = true;
  return f;
}

// The secret is left out on purpose of the rules below: saving writes one only when secret_entered
// is set and the text is not empty, so an untouched field keeps the stored secret.
IntegrationForm form_for_edit(const storage::Profile& p) {
  IntegrationForm f;
  // Marks the form as an edit. Validation then stops asking for a secret, and
  // integration_from_form keeps this id instead of a fresh one.
  f.editing_id = p.id;
  f.name = p.name;
  f.provider_id = p.provider_id;
  f.endpoint = p.endpoint;
  f.region = p.region;
  f.bucket = p.bucket;
  f.access_key = p.access_key;
  f.prefix = p.prefix;
  f.path_style = p.path_style;
  f.allow_http = p.allow_http;
  f.checksum = p.checksum;
  f.focus_name = true;
  return f;
}

void apply_provider_change(IntegrationForm& f) {
  const ProviderPreset* p = storage::find_provider(f.provider_id);
  if (!p) return;
  f.path_style = p->path_style_default;
  // Only a blank endpoint is filled from the template, so an address the user typed survives a
  // change of provider.
  if (utf8::trim_space(f.endpoint).empty()) f.endpoint = fill_region_template(p->endpoint_template, utf8::trim_space(f.region));
  f.changed = true;
  // An earlier test result was for the previous provider and says nothing about this one.
  f.test_state = TestState::Untested;
}

// Returns the text of the first failed check, or nullopt when the form can be saved. Text fields
// are judged after trimming because integration_from_form stores them trimmed; a name of spaces
// counts as empty.
std::optional<std::string> validate_integration(const IntegrationForm& f) {
  if (utf8::trim_space(f.name).empty()) return tr("s3.err_name");
  const ProviderPreset* p = storage::find_provider(f.provider_id);
  if (!p) return tr("s3.err_provider");
  const bool is_new = !f.editing_id.has_value();
  const bool has_secret = f.secret_entered && !f.secret.empty();
  // Drive leaves before the bucket, endpoint and access key checks: its editor has no endpoint
  // row, the sign-in supplies the account, and integration_from_form sets the bucket.
  if (p->kind == StorageKind::GoogleDrive) {
    if (is_new && !has_secret) return tr_or("s3.gdrive_err_signin", "Sign in with Google to create this integration.");
    return std::nullopt;
  }
  if (utf8::trim_space(f.bucket).empty()) return tr("s3.err_bucket");
  const std::string endpoint = trimmed(f.endpoint);
  if (p->endpoint_required && endpoint.empty()) return tr("s3.err_endpoint");
  if (endpoint.rfind("http://", 0) == 0 && !f.allow_http)
    return tr_or("s3.err_http_requires_opt_in", "Enable \u201cAllow http://\u201d to use an unencrypted endpoint.");
  if ((p->kind == StorageKind::S3 || p->kind == StorageKind::AzureBlob) && utf8::trim_space(f.access_key).empty())
    return tr_or("s3.err_access_key", "An access key is required for this provider.");
  // A local mount needs a path, checked above as the bucket, but no credential, so it must leave
  // before the secret check.
  if (p->kind == StorageKind::LocalMount) return std::nullopt;
  if (is_new && !has_secret) return tr_or("s3.err_secret", "A secret or credential is required for this provider.");
  return std::nullopt;
}

// The pointer refers into the optional itself and dangles once the form is reset. Null means
// either no form or a failed check; in the second case the message is already in the form's error.
IntegrationForm* checked_form(std::optional<IntegrationForm>& form) {
  if (!form) return nullptr;
  if (auto bad = validate_integration(*form)) {
    form->error = *bad;
    return nullptr;
  }
  return &*form;
}

// Does no checking of its own, so callers pass the form through checked_form first.
storage::Profile integration_from_form(const IntegrationForm& f) {
  storage::Profile p = new_integration_id(trimmed(f.name), f.provider_id);
  // The fresh id made above is replaced for an edit, so the saved secret and the list entry stay
  // tied to the same id.
  if (f.editing_id) p.id = *f.editing_id;
  p.endpoint = trimmed(f.endpoint);
  p.region = trimmed(f.region);
  p.bucket = trimmed(f.bucket);
  p.access_key = trimmed(f.access_key);
  p.path_style = f.path_style;
  p.allow_http = f.allow_http;
  p.checksum = f.checksum;
  // Spaces go first, then slashes at both ends: " /a/b/ " is stored as "a/b", and "/" becomes
  // empty.
  std::string_view prefix = utf8::trim_space(f.prefix);
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  p.prefix = std::string(prefix);
  if (kind_of(f.provider_id) == StorageKind::GoogleDrive) p.bucket = "Google Drive";
  return p;
}

std::string integration_id(uint64_t nanos, uint64_t counter) { return "s3-" + to_hex(nanos) + "-" + to_hex(counter); }

// The counter separates ids made within one clock tick. It starts again at 0 in each process,
// where the time part tells ids apart.
storage::Profile new_integration_id(std::string name, std::string provider_id) {
  static std::atomic<uint64_t> counter{0};
  const uint64_t n = counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  storage::Profile p;
  // A clock set before 1970 gives a negative count, which is taken as 0 instead of wrapping to a
  // huge number.
  p.id = integration_id(ns < 0 ? 0 : static_cast<uint64_t>(ns), n);
  p.name = std::move(name);
  p.provider_id = std::move(provider_id);
  return p;
}

std::string provider_label(std::string_view id) {
  const ProviderPreset* p = storage::find_provider(id);
  return p ? std::string(p->label) : "S3";
}

std::string bucket_label(std::string_view id) {
  switch (kind_of(id).value_or(StorageKind::S3)) {
    case StorageKind::AzureBlob: return "Container";
    case StorageKind::LocalMount: return "Folder path";
    case StorageKind::GoogleDrive: return "Drive";
    default: return "Bucket";
  }
}

// Takes six hex digits after an optional "#": "#1a2B3c" gives 26, 43, 60. Short text or a non-hex
// digit gives the default colour, and characters after the sixth are ignored.
ProviderColour parse_colour(std::string_view t) {
  if (!t.empty() && t.front() == '#') t.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (t.size() < 6) return {};
  int v[6];
  for (int i = 0; i < 6; ++i)
    if ((v[i] = hex(t[static_cast<size_t>(i)])) < 0) return {};
  return {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
          static_cast<uint8_t>(v[4] * 16 + v[5])};
}

ProviderColour provider_colour(std::string_view id) {
  const ProviderPreset* p = storage::find_provider(id);
  return p ? parse_colour(p->colour) : ProviderColour{};
}

// Starts from the defaults of EditorRows and sets just what differs for the provider's kind. An
// unknown provider still gets the S3 labels, so its form stays readable.
EditorRows editor_rows(std::string_view id) {
  EditorRows r;
  const ProviderPreset* p = storage::find_provider(id);
  r.bucket_label = bucket_label(id);
  if (!p) {
    r.access_key_label = "Access key";
    r.secret_label = "Secret key";
    return r;
  }
  r.endpoint_required = p->endpoint_required;
  r.region = p->region_shown;
  switch (p->kind) {
    case StorageKind::S3:
      r.access_key_label = "Access key";
      r.secret_label = "Secret key";
      r.checksum_option = true;
      break;
    case StorageKind::Other: r.options = false; break;
    case StorageKind::AzureBlob:
      r.access_key_label = "Account name";
      r.secret_label = "Account key";
      break;
    case StorageKind::Gcs:
      r.secret_label = "Service account JSON";
      r.secret_multiline = true;
      break;
    case StorageKind::LocalMount: r.options = false; break;
    case StorageKind::GoogleDrive:
      r.endpoint = false;
      r.google_account = true;
      r.options = false;
      break;
  }
  return r;
}

}  // namespace vorna::app
