#include "vorna/app/screens/branding.hpp"

#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

namespace {

cloud::CloudClient client_of(AppState& app) {
  const BrandingState& b = app.branding;
  const std::string url = b.cloud_url ? *b.cloud_url : app.settings.signal;
  cloud::CloudClient c = cloud::cloud_client_new(url, b.client_options.value_or(cloud::CloudClientOptions{}));
  if (b.cloud_url) c.base_url = *b.cloud_url;
  return c;
}

void post(const Shared<std::vector<BrandingMessage>>& inbox, const RepaintHandle& repaint, BrandingMessage m) {
  inbox->with([&](std::vector<BrandingMessage>& q) { q.push_back(std::move(m)); });
  if (repaint) repaint->request();
}

rt::Task<void> fetch_task(cloud::CloudClient client, std::optional<int64_t> stamp, Shared<std::vector<BrandingMessage>> inbox,
                          RepaintHandle repaint) {
  auto r = co_await cloud::get_branding(client, stamp);
  post(inbox, repaint, BrandingFetched{std::move(r)});
}

rt::Task<void> upload_task(cloud::CloudClient client, std::string bytes, std::string mime,
                           Shared<std::vector<BrandingMessage>> inbox, RepaintHandle repaint) {
  auto r = co_await cloud::upload_brand_logo(client, bytes, mime);
  post(inbox, repaint, BrandingLogoSaved{std::move(r), std::move(bytes)});
}

rt::Task<void> remove_task(cloud::CloudClient client, Shared<std::vector<BrandingMessage>> inbox, RepaintHandle repaint) {
  auto r = co_await cloud::delete_brand_logo(client);
  post(inbox, repaint, BrandingLogoRemoved{std::move(r)});
}

// The account's token goes to the Nubra address derived from the signaling setting only where
// the signaling trust rule allows it.
bool refused(AppState& app) {
  if (app.branding.cloud_url) return false;
  auto why = refuse_untrusted_signal(app.settings.signal);
  if (why) app.branding.error = *why;
  return why.has_value();
}

void set_logo(BrandingState& b, std::optional<std::string> bytes) {
  b.logo_bytes = std::move(bytes);
  ++b.logo_serial;
}

}  // namespace

void spawn_fetch_branding(AppState& app) {
  BrandingState& b = app.branding;
  if (b.fetching) return;
  b.fetch_started = true;
  b.error.reset();
  if (refused(app)) return;
  b.fetching = true;
  app.runtime->spawn(fetch_task(client_of(app), b.logo_stamp, b.inbox, app.repaint)).detach();
}

void branding_reset(AppState& app) {
  BrandingState fresh;
  fresh.client_options = std::move(app.branding.client_options);
  fresh.cloud_url = std::move(app.branding.cloud_url);
  app.branding = std::move(fresh);
}

void drain_branding(AppState& app) {
  BrandingState& b = app.branding;
  std::vector<BrandingMessage> taken;
  b.inbox->with([&](std::vector<BrandingMessage>& q) { taken.swap(q); });
  // The next opening of the settings fetches the record again.
  if (app.overlay != Overlay::Settings) b.fetch_started = false;
  if (!taken.empty() && app.repaint) app.repaint->request();
  for (BrandingMessage& m : taken) {
    if (auto* f = std::get_if<BrandingFetched>(&m)) {
      b.fetching = false;
      if (!f->result) {
        b.error = cloud::cloud_error_text(f->result.error());
        continue;
      }
      b.record = f->result->branding;
      if (!b.record->has_logo) {
        set_logo(b, std::nullopt);
        b.logo_stamp.reset();
      } else if (f->result->logo) {
        set_logo(b, std::move(*f->result->logo));
        b.logo_stamp = b.record->updated_at;
      }
    } else if (auto* s = std::get_if<BrandingLogoSaved>(&m)) {
      b.saving = false;
      if (!s->result) {
        b.error = cloud::cloud_error_text(s->result.error());
        continue;
      }
      b.record = *s->result;
      set_logo(b, std::move(s->bytes));
      b.logo_stamp = b.record->updated_at;
      b.image.reset();
      b.crop.reset();
      b.encoded.reset();
      b.error.reset();
      b.notice = tr("brand.logo_saved");
      set_flash(app, *b.notice);
    } else if (auto* r = std::get_if<BrandingLogoRemoved>(&m)) {
      b.saving = false;
      if (!r->result) {
        b.error = cloud::cloud_error_text(r->result.error());
        continue;
      }
      b.record = *r->result;
      set_logo(b, std::nullopt);
      b.logo_stamp.reset();
      b.error.reset();
      b.notice = tr("brand.logo_removed");
      set_flash(app, *b.notice);
    }
  }
}

bool open_logo_crop(AppState& app, LogoImage image) {
  BrandingState& b = app.branding;
  if (image.width < kSmallestLogoSide || image.height < kSmallestLogoSide) {
    b.error = tr("brand.unreadable");
    return false;
  }
  b.error.reset();
  b.notice.reset();
  b.crop = new_logo_crop(image.width, image.height, app.now());
  b.image = std::move(image);
  b.encoded.reset();
  return true;
}

void encode_due_logo(AppState& app) {
  BrandingState& b = app.branding;
  if (!b.crop || !b.image || !b.crop->changed_at || app.now() - *b.crop->changed_at < kLogoEncodeDelay) return;
  b.encoded = encode_logo(*b.image, *b.crop);
  b.crop->changed_at.reset();
}

bool save_logo(AppState& app) {
  BrandingState& b = app.branding;
  if (b.saving || !b.encoded || refused(app)) return false;
  b.saving = true;
  b.error.reset();
  b.notice.reset();
  app.runtime->spawn(upload_task(client_of(app), b.encoded->bytes, b.encoded->mime, b.inbox, app.repaint)).detach();
  return true;
}

bool remove_logo(AppState& app) {
  BrandingState& b = app.branding;
  if (b.saving || refused(app)) return false;
  b.saving = true;
  b.error.reset();
  b.notice.reset();
  app.runtime->spawn(remove_task(client_of(app), b.inbox, app.repaint)).detach();
  return true;
}

}  // namespace vorna::app
