// The Settings page's work on the profile: the diagnostics ledger's summary and clear, the
// profile reset and the per-profile reload, and the hardware benchmark hand-over.
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>

#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account.hpp"
#include "vorna/app/screens/chat_prefs.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/diag/ledger_files.hpp"
#include "vorna/diag/pseudonym.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/session/security.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/speedtest/hardware_bench.hpp"

namespace vorna::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kSummaryLife = std::chrono::seconds(3);

// Rows of each ledger file already counted, by path: (size, rows).
struct RowCounts {
  // Guards by_path, which is shared by the whole process.
  std::mutex mu;
  std::map<fs::path, std::pair<uint64_t, uint64_t>> by_path;
  static RowCounts& process() {
    static RowCounts r;
    return r;
  }
};

// Gives nothing for a file that is missing, can't be read or can't be parsed, which differs from a
// count of zero.
std::optional<uint64_t> count_rows(const fs::path& path) {
  auto content = core::read_profile_file(path);
  if (!content || !*content) return std::nullopt;
  auto segment = diag::parse_ledger_segment(std::span<const uint8_t>(**content));
  // Wiped before the parse result is checked, so the content is cleared on failure too.
  crypto::secure_wipe((*content)->data(), (*content)->size());
  if (!segment) return std::nullopt;
  return segment->rows.size();
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares against the room left above a, because a + b itself could wrap around.
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

// Adds up the rows still pending in memory and those in the ledger files. Without a diagnostics
// directory only the pending rows are reported, and oldest stays empty.
DiagnosticsSummary compute_diagnostics_summary(Instant now) {
  DiagnosticsSummary s;
  s.pending_rows = diag::ledger_pending_count();
  s.computed_at = now;
  auto dir = diag::diagnostics_dir_if_present();
  if (!dir) return s;
  const std::vector<diag::LedgerFile> files = diag::list_ledger_files(*dir);
  RowCounts& counts = RowCounts::process();
  std::lock_guard lk(counts.mu);
  // Forgets files that are gone, so the map does not grow as ledger files come and go.
  std::erase_if(counts.by_path, [](const auto& e) {
    auto info = platform::file_info_if_present(e.first, platform::FollowLinks::No);
    return !info || !*info;
  });
  for (const diag::LedgerFile& f : files) {
    s.oldest = s.oldest ? std::min(*s.oldest, f.secs) : f.secs;
    // Size and age include every listed file, even one whose rows can't be counted below.
    s.file_bytes = saturating_add(s.file_bytes, f.size);
    auto known = counts.by_path.find(f.path);
    // A file with the same size as before reuses its count, which saves reading and parsing it
    // again.
    if (known != counts.by_path.end() && known->second.first == f.size) {
      s.file_rows += known->second.second;
      continue;
    }
    auto rows = count_rows(f.path);
    if (!rows) {
      // Drops the count kept for an earlier size, so it can't match if the file returns to that
      // size.
      counts.by_path.erase(f.path);
      continue;
    }
    counts.by_path[f.path] = {f.size, *rows};
    s.file_rows += *rows;
  }
  return s;
}

const DiagnosticsSummary& diagnostics_summary(AppState& app) {
  std::optional<DiagnosticsSummary>& cached = app.settings_page.diagnostics_summary;
  const Instant now = app.now();
  // Recomputes after three seconds, so drawing the page does not read the ledger each time. The
  // check that now is not earlier comes first, so the subtraction is never negative. The returned
  // reference points into settings_page and ends with a reset of the cached summary.
  if (!cached || (now >= cached->computed_at && now - cached->computed_at >= kSummaryLife))
    cached = compute_diagnostics_summary(now);
  return *cached;
}

std::string utc_date(uint64_t unix_secs) {
  const std::string t = format_date_time(static_cast<int64_t>(unix_secs));
  // Keeps the part before the first space; without a space, find gives npos and the whole text
  // stays.
  return t.substr(0, t.find(' '));
}

namespace {
std::string size_text(uint64_t bytes) {
  // Capped first, since a larger value would turn negative in the signed type.
  return format_bytes(static_cast<int64_t>(std::min<uint64_t>(bytes, std::numeric_limits<int64_t>::max())));
}
}  // namespace

std::string diagnostics_summary_text(const DiagnosticsSummary& s, uint64_t now_unix) {
  const uint64_t n = saturating_add(s.pending_rows, s.file_rows);
  if (n == 0) return tr("settings.diagnostics_empty");
  // With pending rows but no files there is no oldest time, so the date falls back to now.
  return fill_placeholders(tr("settings.diagnostics_summary"), {{"n", std::to_string(n)},
                                                                {"size", size_text(s.file_bytes)},
                                                                {"date", utc_date(s.oldest.value_or(now_unix))}});
}

std::string diagnostics_clear_text(const AppState& app) {
  // Uses the cached summary only and does not compute one; without it the text shows zeros.
  const auto& s = app.settings_page.diagnostics_summary;
  const uint64_t n = s ? saturating_add(s->pending_rows, s->file_rows) : 0;
  return fill_placeholders(tr("settings.diagnostics_clear_body"),
                           {{"n", std::to_string(n)}, {"size", size_text(s ? s->file_bytes : 0)}});
}

void clear_local_diagnostics(AppState& app) {
  {
    // The block releases the lock before the files are cleared.
    RowCounts& counts = RowCounts::process();
    std::lock_guard lk(counts.mu);
    counts.by_path.clear();
  }
  const diag::ClearResult r = diag::clear_diagnostics();
  push_notice(app, r.error ? *r.error : tr("settings.diagnostics_cleared"));
  // Dropped after an error too, so the next summary shows what is really left.
  app.settings_page.diagnostics_summary.reset();
}

// ---------------------------------------------------------------- profile

bool profile_reset_offered(const AppState&) { return settings::profile_reset_offered(); }

void confirm_profile_reset(AppState& app) {
  auto done = settings::reset_profile();
  if (!done) {
    // On failure nothing is reloaded, and an error without text gets the locked message.
    push_notice(app, done.error().text.empty() ? std::string(core::kLockedText) : done.error().text);
    return;
  }
  // The key fetch starts over and a locked profile is said again.
  app.account_tasks.profile_key->with([](ProfileKeyState& k) { k = ProfileKeyState{}; });
  app.account_tasks.locked_notice_shown = false;
  reload_profile_state(app);
}

void reload_profile_state(AppState& app) {
  settings::ProcessSettings& ps = app.process_settings;
  // Must come first: the steps below read the reloaded settings and process values.
  settings::reload_settings(app.settings, ps, app.settings_page.places, app.settings_page.builtins);
  session::set_enforce_verification(ps.enforce_verification.load());
  apply_unit_choices(ps);
  // The per-profile screens start over with the new profile.
  storage_page_reset(app);
  cloud_tab_reset(app);
  branding_reset(app);
  app.request_ui = RequestUi{};
  request_page_reset(app);
  app.chat.prefs = load_chat_prefs().prefs;  // the open chats stay; another account's go with the @tag state
  app.security_choice = settings::SecurityLevel::Standard;
  // The old profile's speed tests stop; the tools start over on the tab that was shown.
  app.tools.stop->store(true);
  app.tools.bench_stop->store(true);
  const uint8_t tab = app.tools.selected_tab;
  // The stop flags have to be raised before this, because the assignment replaces the pointers
  // that lead to them.
  app.tools = ToolsState{};
  app.tools.selected_tab = tab;
  app.toasts.clear();
  app.offers.shown_id.reset();
  // The old profile's outgoing and accepted offers go at the next offer upkeep.
  app.tags.tag.offers_reset_pending = true;
  app.tags.recipient_text.clear();
  app.settings_page.diagnostics_summary.reset();
  app.settings_page.bench_report = app.settings.hw_bench;
  app.settings_page.bench_error.reset();
  // A running session keeps its pending data; only an idle one is cleared.
  if (!session_active(app.session)) app.session_pending->with([](SessionPending& p) { p = SessionPending{}; });
  avatar_reset(app);
  // The flag stays set while the profile is still locked, so a later reload after unlocking can
  // close the start page.
  if (app.start_page_from_locked && !app.settings.profile_locked) {
    app.start_page_from_locked = false;
    if (app.overlay == Overlay::Start && !app.settings.show_start_page) close_overlays(app);
  }
}

bool reload_profile_if_changed(AppState& app) {
  std::optional<uint32_t> gen;
  // With no key held, gen stays empty and equals an empty stored generation. A change of account
  // or of key generation alone is enough to reload.
  if (auto key = core::held_profile_key()) gen = key->generation;
  if (core::active_account() == app.settings.settings_account && gen == app.settings.settings_key_gen) return false;
  reload_profile_state(app);
  return true;
}

// ---------------------------------------------------------------- benchmark

void take_bench_result(AppState& app) {
  std::optional<BenchOutcome> taken;
  {
    BenchSlot& slot = *app.settings_page.bench_result;
    std::lock_guard lk(slot.mu);
    // Moves the result out under the lock, so each one is handled once and storing it does not
    // hold up the benchmark's side.
    taken = std::exchange(slot.result, std::nullopt);
  }
  if (!taken) return;
  if (auto* error = std::get_if<std::string>(&*taken)) {
    // The last good report stays beside the error.
    app.settings_page.bench_error = *error;
    return;
  }
  const settings::BenchReport& r = std::get<settings::BenchReport>(*taken);
  speedtest::store_bench_report(app.settings, app.process_settings, r);
  app.settings_page.bench_report = r;
  app.settings_page.bench_error.reset();
}

}  // namespace vorna::app
