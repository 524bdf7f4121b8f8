/*
 * Loads and saves the settings, and keeps the signal URL in a plain metadata file beside them. A
 * reload notes the account and key generation it ran under and takes a snapshot as the baseline. A
 * save writes only while both still match and the present snapshot differs from that baseline. A
 * failed write is remembered in the state with its next retry time, which later saves consult.
 */
#include "json_tree.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/base/diag.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/settings/settings_store.hpp"

namespace vorna::settings {
namespace fs = std::filesystem;

namespace {

// The first retry of a failed write comes after this pause; each further failure doubles it up
// to the longest.
constexpr std::chrono::steady_clock::duration kFirstRetryPause = std::chrono::seconds(1);
constexpr std::chrono::steady_clock::duration kLongestRetryPause = std::chrono::minutes(1);

// An empty result stands for no key, so a key that was lost, gained or replaced by another
// generation shows up as a difference.
std::optional<uint32_t> held_generation() {
  auto key = core::held_profile_key();
  if (!key) return std::nullopt;
  return key->generation;  // the copy of the key is wiped as it goes
}

}  // namespace

void reload_settings(SettingsState& st, ProcessSettings& ps, const DefaultsPlaces& places,
                     const SettingsBuiltins& builtins) {
  st.settings_account = core::active_account();
  st.settings_key_gen = held_generation();
  st.profile_locked = st.settings_account && !st.settings_key_gen && core::profile_is_sealed();
  st.save_failure.reset();
  // Comes before the file is applied, so a setting the file lacks gets its built-in value and not
  // that of the previous account.
  reset_to_builtins(st, ps, builtins);
  apply_gui_settings(st, load_gui_settings(places), ps);
  // Taken after the load, so a save straight after it finds nothing to write.
  st.settings_baseline = gui_settings_snapshot(st, ps);
}

void save_gui_settings(SettingsState& st, const ProcessSettings& ps, bool at_exit,
                       std::chrono::steady_clock::time_point now) {
  // The state in memory belongs to another account or key; saving it now would put it into the
  // wrong profile. A reload has to come first.
  if (core::active_account() != st.settings_account) return;
  if (held_generation() != st.settings_key_gen) return;
  std::string snap = gui_settings_snapshot(st, ps);
  if (snap == st.settings_baseline) {
    // The pause and the reported flag stay, so a later change is tried at once, but a new failure
    // goes on doubling the pause without another message.
    if (st.save_failure) st.save_failure->snapshot.clear();  // nothing is waiting any more
    return;
  }
  // Only an unchanged snapshot waits for its retry time; a newer one, or the exit, is tried at
  // once.
  if (st.save_failure && st.save_failure->snapshot == snap && !at_exit && now < st.save_failure->retry_at) return;

  auto record = parse_app_settings(snap);
  if (!record) return;  // only texts of the writer get here
  const std::string text = settings_file_text(*record);

  std::string error;
  auto dir = core::profile_dir();
  if (!dir) {
    error = dir.error().text;
  } else {
    const fs::path path = *dir / kSettingsFileName;
    auto written = core::seal_file(path, text);
    if (written || written.error().is_locked()) {
      // Saved, or refused by a locked profile: either way this snapshot is done with.
      st.settings_baseline = std::move(snap);
      st.save_failure.reset();
      if (written && record->signal && !record->signal->empty()) write_profile_meta(*record->signal);
      return;
    }
    error = path.string() + ": " + written.error().text();
  }
  const bool reported = st.save_failure && st.save_failure->reported;
  if (!reported) diag::linef("[settings] cannot save the settings (%s) — trying again", error.c_str());
  // The pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, since 64 is cut to the longest.
  const auto pause = st.save_failure && st.save_failure->pause.count() > 0
                         ? std::min(st.save_failure->pause * 2, kLongestRetryPause)
                         : kFirstRetryPause;
  st.save_failure = SaveFailure{std::move(snap), now + pause, true, pause};
}

void write_profile_meta(std::string_view signal_url) {
  if (!core::active_account()) return;
  auto dir = core::profile_dir();
  if (!dir) return;
  const fs::path path = *dir / kProfileMetaName;
  const std::string text = "{\"signal\":" + detail::quoted(signal_url) + ",\"v\":1}";
  auto held = core::ProfileWriteLock::take(path);
  if (!held) return;
  // Made in the folder of the target, so the rename swaps the whole file in and a reader does not
  // see half of it.
  auto temp = platform::File::create_unique(*dir / "profile.meta.", ".tmp");
  if (!temp) return;
  const std::span<const uint8_t> bytes = bytes_of(text);
  // Synced before the rename, so the final name does not come to stand for content that is not yet
  // on disk.
  bool ok = temp->file.write(bytes) && temp->file.sync() && temp->file.close();
  if (ok) {
    auto moved = platform::rename_synced(temp->path, path);
    ok = moved || moved.error().kind == ErrorKind::Interrupted;
  }
  if (!ok) (void)platform::remove_file(temp->path);
}

// An absent file, text that does not parse and a signal that is not a string all give no URL,
// without a message.
std::optional<std::string> read_profile_meta_signal() {
  auto dir = core::profile_dir();
  if (!dir) return std::nullopt;
  auto bytes = platform::read_whole_file(*dir / kProfileMetaName);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = detail::parse_node(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!doc || doc->type != core::json::Type::Object) return std::nullopt;
  for (const auto& [k, v] : doc->members)
    if (k == "signal") return v.type == core::json::Type::String ? std::optional<std::string>(v.scalar) : std::nullopt;
  return std::nullopt;
}

}  // namespace vorna::settings
