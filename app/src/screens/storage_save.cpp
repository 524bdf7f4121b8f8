// Saving the editor's integration and removing one: the profile list in the integrations file,
// the secret apart from it (the sealed map while a profile key is held, else the credential
// store). Both run on the window thread.
#include <system_error>

#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/storage_forms.hpp"
#include "vorna/app/screens/storages.hpp"
#include "vorna/app/state.hpp"
#include "vorna/core/secrets.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/storage/profiles.hpp"

namespace vorna::app {

void save_integration(AppState& app) {
  StoragePageState& st = app.storages;
  IntegrationForm* checked = checked_form(st.form);
  if (!checked) return;
  IntegrationForm& f = *checked;
  const storage::Profile profile = integration_from_form(f);
  auto list = storage::load_profiles();
  if (!list) {
    f.error = list.error().message();
    return;
  }
  if (!f.editing_id) {
    if (auto w = storage::write_profile_secret(profile.id, f.secret); !w) {
      f.error = w.error().message();
      return;
    }
    list->push_back(profile);
  } else {
    auto it = std::find_if(list->begin(), list->end(), [&](const storage::Profile& p) { return p.id == profile.id; });
    if (it == list->end()) {
      f.error = "no profile with id " + profile.id;
      return;
    }
    if (f.secret_entered && !f.secret.empty())
      if (auto w = storage::write_profile_secret(profile.id, f.secret); !w) {
        f.error = w.error().message();
        return;
      }
    *it = profile;
  }
  if (auto w = storage::save_profiles(*list); !w) {
    f.error = w.error().message();
    return;
  }
  st.form.reset();
  st.discard_confirm = false;
  st.status = tr("s3.integration_saved");
  auto again = storage::load_profiles();
  if (!again) {
    st.error = again.error().message();
    return;
  }
  st.selected_id = profile.id;
  st.integrations = std::move(*again);
  if (st.connected_id && *st.connected_id == profile.id) reset_connection(st);
}

namespace {

// Deletes the secret from each place it may be in; the first failure's text, none when all went.
std::optional<std::string> delete_secret(const SecretPlaces& places, const std::string& id) {
  std::optional<std::string> failure;
  if (places.key_held && places.key_held()) {
    if (auto r = places.remove_from_map(id); !r) failure = r.error().message();
  } else {
    // A sealed map left from an unlocked session may hold a copy that cannot be reached now.
    auto dir = core::profile_dir();
    std::error_code ec;
    if (dir && std::filesystem::exists(*dir / core::kSecretsFileName, ec))
      failure = "profile is locked \u2014 sign in (or reconnect) to unlock";
  }
  if (auto r = places.remove_from_store(id); !r && !failure) failure = r.error().message();
  return failure;
}

}  // namespace

void remove_integration(AppState& app, size_t index) {
  StoragePageState& st = app.storages;
  if (index >= st.integrations.size()) return;
  const std::string id = st.integrations[index].id, name = st.integrations[index].name;
  if (st.connected_id && *st.connected_id == id) reset_connection(st);
  auto list = storage::load_profiles();
  if (!list) {
    st.error = list.error().message();
    return;
  }
  std::erase_if(*list, [&](const storage::Profile& p) { return p.id == id; });
  if (auto w = storage::save_profiles(*list); !w) {
    st.error = w.error().message();
    return;
  }
  const std::optional<std::string> secret_failure = delete_secret(st.secrets, id);
  std::erase_if(st.integrations, [&](const storage::Profile& p) { return p.id == id; });
  if (st.selected_id && *st.selected_id == id) {
    if (st.integrations.empty()) st.selected_id.reset();
    else st.selected_id = st.integrations.front().id;
  }
  st.status = tr_fill("s3.removed", "Removed \u201c{name}\u201d.", {{"name", name}});
  if (secret_failure)
    st.error = tr_fill("s3.secret_delete_failed", "The saved secret of \u201c{name}\u201d could not be deleted: {error}",
                       {{"name", name}, {"error", *secret_failure}});
}

}  // namespace vorna::app
