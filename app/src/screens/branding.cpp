/*
 * Keeps an account's brand name and logo in step with the cloud and drives the logo crop panel.
 * Fetches and saves run as detached tasks that never see AppState: they post to a shared result
 * queue, and drain_branding_results applies what it finds there. The window's wishes arrive as
 * flags that run_branding_requests carries out. The loading flag admits one fetch at a time, and
 * saving admits one upload, rename or removal. A new logo counts as shown only after logo_decoded
 * reports success.
 */
#include "vorna/app/screens/branding.hpp"

#include <cctype>
#include <utility>

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/image.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/text.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::app {

namespace {

cloud::CloudClient client_of(AppState& app) {
  const BrandingState& b = app.branding;
  const std::string url = b.cloud_url ? *b.cloud_url : app.settings.signal;
  cloud::CloudClient c = cloud::cloud_client_new(url, b.client_options.value_or(cloud::CloudClientOptions{}));
  // An explicit address is set again after construction so that it is used exactly as given,
  // whatever cloud_client_new made of it.
  if (b.cloud_url) c.base_url = *b.cloud_url;
  return c;
}

// The result is queued before the repaint is requested, so the frame that this wakes will find it.
// Without a repaint handle the result simply waits for the next drain.
void post(const Shared<std::vector<BrandingResult>>& results, const RepaintHandle& repaint, BrandingResult m) {
  results->with([&](std::vector<BrandingResult>& q) { q.push_back(std::move(m)); });
  if (repaint) repaint->request();
}

// The tasks take their parameters by value because they are detached and outlive the call that
// started them.
rt::Task<void> fetch_task(cloud::CloudClient client, std::optional<int64_t> version, Shared<std::vector<BrandingResult>> results,
                          RepaintHandle repaint) {
  auto r = co_await cloud::get_branding(client, version);
  post(results, repaint, Loaded{std::move(r)});
}

// The uploaded bytes travel back with the result, so the new logo can be shown without fetching it
// again.
rt::Task<void> upload_task(cloud::CloudClient client, std::string bytes, std::string mime,
                           Shared<std::vector<BrandingResult>> results, RepaintHandle repaint) {
  auto r = co_await cloud::upload_brand_logo(client, bytes, mime);
  post(results, repaint, LogoSaved{std::move(r), std::move(bytes)});
}

rt::Task<void> name_task(cloud::CloudClient client, std::string name, Shared<std::vector<BrandingResult>> results,
                         RepaintHandle repaint) {
  auto r = co_await cloud::set_brand_name(client, std::move(name));
  post(results, repaint, NameSaved{std::move(r)});
}

rt::Task<void> remove_task(cloud::CloudClient client, Shared<std::vector<BrandingResult>> results, RepaintHandle repaint) {
  auto r = co_await cloud::delete_brand_logo(client);
  post(results, repaint, LogoRemoved{std::move(r)});
}

// The account's token goes to the Nubra address derived from the signaling setting only where
// the signaling trust rule allows it.
bool refused(AppState& app) {
  // An explicit cloud_url does not come from the signaling setting, so the rule does not apply to
  // it. On a refusal the reason becomes the error line and the callers start nothing.
  if (app.branding.cloud_url) return false;
  auto why = refuse_untrusted_signal(app.settings.signal);
  if (why) app.branding.error = *why;
  return why.has_value();
}

// A new logo file for the window to decode, bringing that version; or no logo at all.
void set_logo(BrandingState& b, std::optional<std::string> bytes, std::optional<int64_t> version) {
  // The version is only parked here. It becomes logo_version once the window has decoded the file,
  // so a file that fails to decode is not recorded as the version held.
  b.logo_bytes = std::move(bytes);
  b.logo_version_waiting = b.logo_bytes ? version : std::nullopt;
  if (!b.logo_bytes) {
    b.logo_version.reset();
    b.logo_shown = false;
  }
  // Raised for a removal too, so that the window notices either change by comparing serials.
  ++b.logo_serial;
}

// A save's result: the record taken and the status said, or the error line; true on success.
bool saved(AppState& app, const cloud::CloudResult<cloud::Branding>& result, const char* status_key) {
  BrandingState& b = app.branding;
  // Cleared before the result is examined, so a failed save can be tried again. A failure leaves
  // the previous record in place.
  b.saving = false;
  if (!result) {
    b.error = cloud::cloud_error_text(result.error());
    return false;
  }
  b.record = *result;
  b.error.reset();
  b.status = tr(status_key);
  set_flash(app, *b.status);
  return true;
}

}  // namespace

void spawn_fetch_branding(AppState& app) {
  BrandingState& b = app.branding;
  if (b.loading) return;
  // Set before the refusal check: otherwise a refused fetch would be tried again each time the
  // settings ask for one.
  b.requested = true;
  b.error.reset();
  if (refused(app)) return;
  b.loading = true;
  // Sends along the version of the logo already shown; the drain accepts a reply that has no logo
  // bytes.
  app.runtime->spawn(fetch_task(client_of(app), b.logo_version, b.results, app.repaint)).detach();
}

void branding_reset(AppState& app) {
  BrandingState fresh;
  // The window keeps the last logo's texture by serial: the new profile's never match it.
  fresh.logo_serial = app.branding.logo_serial + 1;
  fresh.preview_serial = app.branding.preview_serial + 1;
  // The connection settings outlive the profile change; apart from the two serials, all other
  // state starts afresh.
  fresh.client_options = std::move(app.branding.client_options);
  fresh.cloud_url = std::move(app.branding.cloud_url);
  app.branding = std::move(fresh);
}

void drain_branding_results(AppState& app) {
  BrandingState& b = app.branding;
  std::vector<BrandingResult> taken;
  // The queue is emptied in one swap inside with, and the results are handled outside it, so tasks
  // can go on posting meanwhile.
  b.results->with([&](std::vector<BrandingResult>& q) { taken.swap(q); });
  if (!taken.empty() && app.repaint) app.repaint->request();
  for (BrandingResult& m : taken) {
    if (auto* f = std::get_if<Loaded>(&m)) {
      b.loading = false;
      if (!f->result) {
        b.error = cloud::cloud_error_text(f->result.error());
        continue;
      }
      b.record = f->result->branding;
      b.error.reset();
      b.name_edit = b.record->name;
      // There are three cases: the record has no logo, so the shown one is dropped; bytes came
      // along, so they replace it; or a logo exists but no bytes came, and the present one stays.
      if (!b.record->has_logo) {
        set_logo(b, std::nullopt, std::nullopt);
      } else if (f->result->logo) {
        set_logo(b, std::move(*f->result->logo), b.record->updated_at);
      }
    } else if (auto* s = std::get_if<LogoSaved>(&m)) {
      // saved has already stored the new record, which is why updated_at below is the version of
      // this upload. A failure skips the rest and keeps the crop open for another try.
      if (!saved(app, s->result, "brand.logo_saved")) continue;
      set_logo(b, std::move(s->bytes), b.record->updated_at);
      close_logo_crop(app);
    } else if (auto* n = std::get_if<NameSaved>(&m)) {
      if (!saved(app, n->result, "brand.name_saved")) continue;
      b.name_edit = b.record->name;
      // The record's version moved with the name; the logo shown is still the stored one.
      if (b.logo_shown) b.logo_version = b.record->updated_at;
    } else if (auto* r = std::get_if<LogoRemoved>(&m)) {
      if (!saved(app, r->result, "brand.logo_removed")) continue;
      set_logo(b, std::nullopt, std::nullopt);
    }
  }
  // The next opening of the settings fetches the record again.
  if (app.overlay != Overlay::Settings) b.requested = false;
}

// Turns a MIME type into a short label, "image/png" into "PNG". toupper is undefined for negative
// values, hence the cast to unsigned char.
std::string logo_type_label(std::string mime) {
  while (mime.rfind("image/", 0) == 0) mime.erase(0, 6);
  for (char& ch : mime) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return mime;
}

std::optional<std::string> pick_logo_file(AppState& app) {
  if (!app.desktop) return std::nullopt;
  return app.desktop->pick_file("PNG / JPEG / WebP", {"png", "jpg", "jpeg", "webp"});
}

std::optional<std::vector<uint8_t>> read_logo_file(AppState& app, const std::string& path) {
  std::optional<std::vector<uint8_t>> bytes;
  auto file = platform::File::open_read(path, platform::FollowLinks::Yes);
  // An open error is carried over into info, so the single test below covers both steps.
  auto info = file ? file->info() : Result<platform::FileInfo>(tl::unexpected(file.error()));
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  // Empty files, anything but regular files and short reads all end in the same error text.
  if (info && info->is_regular() && info->size > 0 && info->size <= kMaxChosenLogoBytes) {
    std::vector<uint8_t> all(info->size);
    auto n = file->read_at(0, all);
    if (n && *n == all.size()) bytes = std::move(all);
  }
  if (!bytes) app.branding.error = tr("brand.unreadable");
  return bytes;
}

// Called with the outcome of decoding logo_bytes. The bytes are dropped either way, so a broken
// file is not decoded again, and after a failure logo_version still names the earlier logo.
void logo_decoded(AppState& app, bool decoded) {
  BrandingState& b = app.branding;
  if (decoded) {
    b.logo_version = b.logo_version_waiting;
    b.logo_shown = true;
  }
  b.logo_bytes.reset();
  b.logo_version_waiting.reset();
}

void import_logo(AppState& app) {
  const auto path = pick_logo_file(app);
  // Cancelling the file dialog is not an error and leaves the state untouched.
  if (!path) return;
  const auto bytes = read_logo_file(app, *path);
  if (!bytes) return;
  auto img = decode_image_capped(*bytes, kMaxChosenLogoBytes, kMaxChosenLogoSide, true);
  // If decoding fails, this stays as constructed and is passed on all the same, leaving the error
  // to the checks in open_logo_crop.
  LogoImage logo;
  if (img) {
    const auto w = static_cast<uint32_t>(img->width), h = static_cast<uint32_t>(img->height);
    logo = img->rgba16.empty() ? logo_image_from_rgba(w, h, img->channels, std::move(img->rgba))
                               : logo_image_from_rgba16(w, h, img->channels, std::move(img->rgba16));
  }
  (void)open_logo_crop(app, std::move(logo));
}

void close_logo_crop(AppState& app) {
  app.branding.crop.reset();
  app.branding.image.reset();
  app.branding.preview.reset();
  app.branding.encoded.reset();
}

void run_branding_requests(AppState& app) {
  // Taking the flags out and leaving fresh ones makes each request run once.
  const BrandingRequests r = std::exchange(app.branding.requests, BrandingRequests{});
  if (r.choose_logo) import_logo(app);
  if (r.remove_logo) (void)remove_logo(app);
  // Cancelling wins over saving when both were asked for in the same frame.
  if (r.cancel_crop) close_logo_crop(app);
  else if (r.save_logo) (void)save_logo(app);
  if (r.save_name) (void)save_brand_name(app);
  // The fetch flag may stay raised while the settings are open, and requested turns it into one
  // fetch per opening. A retry goes past that.
  if (r.retry_fetch || (r.fetch && !app.branding.requested)) spawn_fetch_branding(app);
  // Runs last so that it sees a crop opened or closed by the requests above.
  encode_due_logo(app);
}

// Spaces around the name do not count as a change, so " Shop " equals "Shop". Before a record has
// arrived there is nothing to compare with and the answer is false.
bool brand_name_changed(const BrandingState& b) {
  return b.record && utf8::trim_space(b.name_edit) != utf8::trim_space(b.record->name);
}

std::optional<std::string> brand_preview_name(const BrandingState& b) {
  const std::string_view name = utf8::trim_space(b.name_edit);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// An empty name is sent like any other. False means that nothing was started, because a save is
// already running or the address was refused.
bool save_brand_name(AppState& app) {
  BrandingState& b = app.branding;
  if (b.saving || refused(app)) return false;
  b.saving = true;
  b.error.reset();
  b.status.reset();
  app.runtime->spawn(name_task(client_of(app), std::string(utf8::trim_space(b.name_edit)), b.results, app.repaint)).detach();
  return true;
}

bool open_logo_crop(AppState& app, LogoImage image) {
  BrandingState& b = app.branding;
  // The crop and encoding code indexes by channels and depth without further checks, so odd
  // layouts are turned away here. A refused image leaves an open crop as it was.
  const bool whole = image.channels >= 1 && image.channels <= 4 && (image.depth == 8 || image.depth == 16) &&
                     image.complete();
  if (!whole || image.width < kSmallestLogoSide || image.height < kSmallestLogoSide) {
    b.error = tr("brand.unreadable");
    return false;
  }
  b.error.reset();
  b.status.reset();
  b.crop = new_logo_crop(image.width, image.height, app.now());
  // Made before the image is moved into the state below.
  b.preview = logo_preview(image);
  ++b.preview_serial;
  b.image = std::move(image);
  b.encoded.reset();
  return true;
}

// Waits until the square has rested for kLogoEncodeDelay, as each move sets changed_at anew and
// encoding during a drag would be wasted.
void encode_due_logo(AppState& app) {
  BrandingState& b = app.branding;
  // What was encoded before the square last changed is not what the panel shows.
  if (b.crop && b.crop->changed_at) b.encoded.reset();
  if (!b.crop || !b.image || !b.crop->changed_at || app.now() - *b.crop->changed_at < kLogoEncodeDelay) return;
  b.encoded = encode_logo(*b.image, *b.crop);
  // Also cleared after a failed encode, so the same square is not encoded again until it changes.
  b.crop->changed_at.reset();
  // The save row shows the result (or the failure) without waiting for input.
  if (app.repaint) app.repaint->request();
}

bool save_logo(AppState& app) {
  BrandingState& b = app.branding;
  // encoded is empty while an encode is still due and after a failed one, so only the square on
  // display can be uploaded.
  if (b.saving || !b.encoded || refused(app)) return false;
  b.saving = true;
  b.error.reset();
  b.status.reset();
  app.runtime->spawn(upload_task(client_of(app), b.encoded->bytes, b.encoded->mime, b.results, app.repaint)).detach();
  return true;
}

bool remove_logo(AppState& app) {
  BrandingState& b = app.branding;
  if (b.saving || refused(app)) return false;
  b.saving = true;
  b.error.reset();
  b.status.reset();
  app.runtime->spawn(remove_task(client_of(app), b.results, app.repaint)).detach();
  return true;
}

}  // namespace vorna::app
