// The account tasks and the account's frame steps: sign-in and two-factor runs, the session
// restore and the 15-second session watch, the profile-key fetch and unlock, the picture
// download, and the sign-outs.
#include "vorna/app/screens/account.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <utility>

#include "vorna/account/signal_hook.hpp"
#include "vorna/account/tag_client.hpp"
#include "vorna/account/tag_tasks.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/frame.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/settings.hpp"
#include "vorna/app/state.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/identity.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/settings/settings_store.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/signal/policy.hpp"

namespace vorna::app {

namespace {

void repaint_now(const RepaintHandle& r) {
  if (r) r->request();
}

account::SeedContext& seeds_of(const AccountOptions& o) { return o.seeds ? *o.seeds : account::SeedContext::process(); }

void take_account(AccountState& a, const account::SignedInAccount& info) {
  a.user = name_with_email(info);
  a.subject = info.subject;
  a.picture = info.picture;
  a.plan = info.plan;
}

// Clears the identity alone; error, notice, generation and refused_subject have their own rules
// and are left to the caller.
void clear_account(AccountState& a) {
  a.user.reset();
  a.subject.reset();
  a.picture.reset();
  a.plan.reset();
}

// Runs detached and keeps a reference to auth, so the context must outlive the task. The store is
// read on the blocking pool to keep file or keychain waits off the runtime's threads.
rt::Task<void> restore_plan(Shared<AccountState> acc, account::AuthContext& auth) {
  auto token = co_await auth.access_token();
  if (!token) co_return;
  signal::set_signal_token(*token);
  auto stored = co_await rt::spawn_blocking([&auth] { return account::read_stored_session(auth.store()); });
  if (!stored || !*stored) co_return;
  acc->with([&](AccountState& a) { a.plan = (*stored)->plan; });
}

// A missing status and an unfamiliar one both give the "unknown" notice, so success is claimed
// solely on an explicit "success".
std::string two_factor_notice(const std::optional<std::string>& status) {
  if (status && *status == "success") return tr("settings.twofa_done");
  if (status && *status == "cancelled") return tr("settings.twofa_cancelled");
  return tr("settings.twofa_unknown");
}

// generation is the account's counter as start_run saw it. sign_out raises that counter, so a
// mismatch at the end means the user signed out while this run was still going.
rt::Task<void> sign_in_task(Shared<AccountState> acc, RepaintHandle repaint, uint64_t generation, AccountOptions o,
                            bool two_factor) {
  account::AuthContext& auth = auth_of(o);
  account::SignInOptions so;
  so.settings = o.sign_in;
  so.open_browser = o.open_browser;
  so.redirect_wait = o.redirect_wait;
  so.auth = &auth;
  // Result needs a value from the start; both branches below replace this placeholder.
  Result<account::SignInOutcome> r = tl::unexpected(Error(ErrorKind::Other, ""));
  if (two_factor) {
    r = co_await account::browser_sign_in(std::string("CONFIGURE_TOTP"), so);
  } else {
    auto s = co_await account::sign_in(so);
    // A plain sign-in is wrapped as an outcome without an action status, so both kinds of run
    // share the steps that follow.
    if (s) r = account::SignInOutcome{std::move(*s), std::nullopt};
    else r = tl::unexpected(std::move(s).error());
  }
  if (r) {
    if (auto token = co_await auth.access_token()) signal::set_signal_token(*token);
  }
  // A stale run undoes its sign-in before it clears busy, so that the session watch cannot
  // take up the session it stored in between.
  bool stale = false;
  acc->with([&](AccountState& a) {
    if (a.generation != generation) {
      stale = true;
      return;
    }
    a.busy = false;
    if (!r) {
      a.error = r.error().text;
      return;
    }
    take_account(a, r->account);
    a.error.reset();
    a.refused_subject.reset();
    if (two_factor) a.notice = two_factor_notice(r->action_status);
  });
  if (stale) {
    // The user signed out while the browser was open: what the run stored goes again.
    (void)co_await rt::spawn_blocking([&auth] { return auth.sign_out(); });
    signal::set_signal_token(std::nullopt);
    // busy is cleared last, after the stored session and the signal token are gone; until then
    // start_run refuses a new sign-in and the watch skips its rounds.
    acc->with([](AccountState& a) { a.busy = false; });
  }
  repaint_now(repaint);
}

rt::Task<void> watch_session(Shared<AccountState> acc, RepaintHandle repaint, Shared<ProfileKeyState> key,
                             AccountOptions o, std::shared_ptr<std::atomic<uint64_t>> rounds) {
  account::AuthContext& auth = auth_of(o);
  account::SeedContext& seeds = seeds_of(o);
  TickSource ticks = o.ticks ? o.ticks : interval_ticks(kSessionWatchPeriod);
  // The count sits in the loop header so that a round left through continue is counted too.
  for (;; rounds->fetch_add(1)) {
    co_await ticks();
    std::optional<std::string> refused;
    // The refused subject and busy are read under one lock. While a sign-in runs, the account
    // belongs to that run and this round does nothing.
    if (acc->with([&](AccountState& a) {
          refused = a.refused_subject;
          return a.busy;
        }))
      continue;
    // A session whose delete failed at sign-out is not taken up again; its delete is retried.
    using Loaded = Result<std::optional<account::SignedInAccount>>;
    Loaded loaded = std::optional<account::SignedInAccount>{};
    bool read_failed = false;
    try {
      loaded = co_await rt::spawn_blocking([&]() -> Loaded {
        // A refused session still in the store is deleted here. A successful delete reads as
        // "nobody signed in"; a failed one is an error, so the round ends and the next tick tries
        // again.
        if (refused) {
          auto stored = account::read_stored_session(auth.store());
          if (!stored) return tl::unexpected(stored.error());
          if (*stored && (*stored)->subject == *refused) {
            if (auth.store().remove(account::kSessionKey)) return std::optional<account::SignedInAccount>{};
            return tl::unexpected(Error(ErrorKind::Other, "still stored"));
          }
        }
        return account::load_session(auth.store(), seeds);
      });
    } catch (...) {
      read_failed = true;
    }
    // A store that cannot be read changes nothing on screen; an account is cleared only when the
    // store was read and held no session.
    if (read_failed || !loaded) continue;
    bool changed = false, go_on = true;
    acc->with([&](AccountState& a) {
      // busy is tested a second time because a sign-in may have started during the read, and the
      // older result must not overwrite its account.
      if (a.busy) {
        go_on = false;
        return;
      }
      // The refusal ends once the store is empty or holds another subject. Comparing with the copy
      // taken before the read keeps a newer refusal, set meanwhile by another sign-out, in place.
      if (refused && a.refused_subject == refused && (!*loaded || (*loaded)->subject != *refused))
        a.refused_subject.reset();
      if (!*loaded) {
        go_on = false;
        if (a.subject) {
          clear_account(a);
          changed = true;
        }
        return;
      }
      // Comparing subjects keeps an unchanged session from causing a repaint every round.
      if (a.subject != (*loaded)->subject) {
        take_account(a, **loaded);
        changed = true;
      }
    });
    if (changed) repaint_now(repaint);
    if (!go_on) continue;
    const bool sealed = core::profile_is_sealed();
    const bool reset = key->with([&](ProfileKeyState& k) {
      // A fresh state lets watch_profile start another fetch, so this loop sets the retry pace for
      // failed fetches. A server without key support is asked again only while the profile is
      // sealed.
      if (k.phase == KeyPhase::Failed || (k.phase == KeyPhase::Unsupported && sealed)) {
        k = ProfileKeyState{};
        return true;
      }
      return false;
    });
    if (reset) repaint_now(repaint);
  }
}

rt::Task<void> fetch_avatar(std::string url, Shared<AvatarSlot> slot, PictureFetch fetch, RepaintHandle repaint) {
  auto body = co_await fetch(url);
  // The size is checked here as well because options.fetch_picture may replace the HTTP fetch,
  // which sets its own limit.
  if (!body || body->size() > kMaxPictureBytes) co_return;
  const bool stored = slot->with([&](AvatarSlot& s) {
    // The address may have changed during the download; a late picture for the old one is dropped.
    if (s.requested != url) return false;
    s.bytes = std::move(*body);
    ++s.serial;
    return true;
  });
  if (stored) repaint_now(repaint);
}

// Where the key is asked for: the server the profile was sealed through, else the one its
// metadata names, else the window's signaling server, else the built-in one.
std::optional<std::string> profile_signal(const AppState& app) {
  if (auto s = core::read_seal_marker_signal()) return s;
  if (auto s = settings::read_profile_meta_signal()) return s;
  if (!utf8::trim_space(app.settings.signal).empty()) return std::string(utf8::trim_space(app.settings.signal));
  return app.account_tasks.options.default_signal;
}

}  // namespace

// The first tick comes at once, and each later one is due a period after the previous tick was
// released. With 15 seconds, a tick at 0 makes the next due at 15; if the work lasts until 20,
// that tick comes at 20 and the following one at 35, so missed ticks do not pile up. The returned
// task reads its captures from the TickSource, which must outlive it.
TickSource interval_ticks(std::chrono::milliseconds period) {
  auto next = std::make_shared<std::optional<rt::Clock::time_point>>();
  return [next, period]() -> rt::Task<void> {
    if (*next) co_await rt::sleep_until(**next);
    *next = rt::Clock::now() + period;
  };
}

PictureFetch http_picture_fetch() {
  return [](std::string url) -> rt::Task<Result<std::string>> {
    http::ClientOptions co;
    co.max_body_bytes = kMaxPictureBytes;
    co.connect_timeout = std::chrono::seconds(10);
    co.request_timeout = std::chrono::seconds(30);
    auto client = http::Client::create(co);
    if (!client) co_return tl::unexpected(client.error());
    auto r = co_await client->send(http::Request(http::Method::Get, std::move(url)));
    if (!r) co_return tl::unexpected(r.error());
    // The request can succeed while its body breaks off; a partial picture is reported as an error
    // instead of being returned.
    if (r->body_error) co_return tl::unexpected(Error(ErrorKind::Other, *r->body_error));
    co_return std::move(r->body);
  };
}

// Detached tasks keep the returned reference, so a context passed in through the options must live
// as long as they run.
account::AuthContext& auth_of(const AccountOptions& o) { return o.auth ? *o.auth : account::AuthContext::process(); }

// Parks the result, a failure included, in options.restored; start_account then uses it instead of
// reading the store a second time.
void restore_signed_in_account(AccountOptions& options) {
  // A store that cannot be read leaves the root profile; the session watch tries again.
  options.restored = account::load_session(auth_of(options).store(), seeds_of(options));
}

void start_account(AppState& app, AccountOptions options) {
  AccountTasks& t = app.account_tasks;
  t.options = std::move(options);
  if (!t.options.default_signal) t.options.default_signal = std::string(signal::kDefaultSignalUrl);
  t.started = true;
  account::AuthContext& auth = auth_of(t.options);
  // Ties the provider to the lifetime of AccountTasks: when its last holder goes, the destructor
  // unregisters the provider, which refers to auth.
  struct ProviderHold {
    ~ProviderHold() { signal::set_signal_token_provider(std::nullopt); }
  };
  signal::set_signal_token_provider(account::signal_token_provider(auth));
  t.token_provider = std::make_shared<ProviderHold>();
  // The exchange empties restored as it is used, so the options copied into the watch below no
  // longer carry it.
  auto loaded = t.options.restored ? *std::exchange(t.options.restored, std::nullopt)
                                   : account::load_session(auth.store(), seeds_of(t.options));
  if (loaded && *loaded) app.account->with([&](AccountState& a) { take_account(a, **loaded); });
  app.runtime->spawn(restore_plan(app.account, auth)).detach();
  app.runtime->spawn(watch_session(app.account, app.repaint, t.profile_key, t.options, t.watch_rounds)).detach();
}

std::string name_with_email(const account::SignedInAccount& a) {
  // The address is left out when it is empty or merely repeats the username. split_user takes this
  // "name <address>" form apart again.
  if (a.email && !a.email->empty() && *a.email != a.username) return a.username + " <" + *a.email + ">";
  return a.username;
}

namespace {

// The first alphanumeric character of the text, upper-cased (possibly several characters).
std::optional<std::string> first_alnum_upper(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8::decode(text, i, cp);
    // A byte that does not decode is stepped over alone, so broken UTF-8 cannot stall the loop.
    if (n == 0) {
      ++i;
      continue;
    }
    i += n;
    if (!u_isalnum(static_cast<UChar32>(cp))) continue;
    // Two units hold any code point in UTF-16; the output has more room because upper-casing can
    // lengthen the text, as "ß" becomes "SS".
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(cp));
    UChar out[8];
    UErrorCode err = U_ZERO_ERROR;
    // The empty locale is ICU's root locale, so the result does not depend on the system language,
    // as it would for a Turkish "i". If the call fails, the character is used as it stands.
    int32_t len = u_strToUpper(out, 8, in, in_len, "", &err);
    if (U_FAILURE(err)) len = in_len, std::copy(in, in + in_len, out);
    std::string s;
    for (int32_t k = 0; k < len;) {
      UChar32 c;
      U16_NEXT(out, k, len, c);
      utf8::append(s, static_cast<char32_t>(c));
    }
    return s;
  }
  return std::nullopt;
}

// The first `count` characters of a UTF-8 text.
std::string first_chars(std::string_view s, size_t count) {
  char32_t cp;
  size_t i = 0;
  for (size_t k = 0; k < count && i < s.size(); ++k) {
    size_t n = utf8::decode(s, i, cp);
    // An undecodable byte counts as one character.
    i += n == 0 ? 1 : n;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

// Takes one initial from each of the first two words: "maria von berg" gives "MV". A word without
// letters or digits still uses up its turn, so "- - bob" finds nothing in two words and falls back
// to the first such character of the whole text, "B". Text with none at all gives "?".
std::string name_initials(std::string_view user) {
  std::string out;
  size_t words = 0;
  char32_t cp;
  for (size_t i = 0; i < user.size() && words < 2;) {
    // Skip white space, then take one word.
    size_t n = utf8::decode(user, i, cp);
    if (n != 0 && utf8::is_space(cp)) {
      i += n;
      continue;
    }
    size_t end = i;
    while (end < user.size()) {
      size_t m = utf8::decode(user, end, cp);
      if (m != 0 && utf8::is_space(cp)) break;
      end += m == 0 ? 1 : m;
    }
    if (auto c = first_alnum_upper(user.substr(i, end - i))) out += *c;
    ++words;
    i = end;
  }
  if (out.empty())
    if (auto c = first_alnum_upper(user)) out = *c;
  if (out.empty()) return "?";
  // One initial may have become two letters, so the result is cut: "ßa bc" collects "SSB" and
  // shows "SS".
  return first_chars(out, 2);
}

Rgb avatar_colour(std::string_view user) {
  static constexpr std::array<Rgb, 8> kPalette{{{219, 68, 55},
                                                {60, 145, 230},
                                                {15, 157, 88},
                                                {244, 160, 0},
                                                {171, 71, 188},
                                                {0, 172, 193},
                                                {255, 112, 67},
                                                {92, 107, 192}}};
  // The sum wraps at 64 bits, which is well defined for unsigned values, so a name gets the same
  // colour in each run. "ab" gives 97 * 131 + 98 = 12805, and 12805 % 8 = 5 picks the sixth entry;
  // an empty name gets the first.
  uint64_t h = 0;
  for (unsigned char b : user) h = h * 131 + b;
  return kPalette[h % 8];
}

UserLines split_user(std::string_view user) {
  // Splits at the first " <" and drops the closing brackets; text without that mark is all name.
  const size_t at = user.find(" <");
  if (at == std::string_view::npos) return {std::string(user), std::nullopt};
  std::string_view email = user.substr(at + 2);
  while (!email.empty() && email.back() == '>') email.remove_suffix(1);
  return {std::string(user.substr(0, at)), std::string(email)};
}

std::optional<std::string> plan_line(const std::optional<signal::PlanLimit>& limits, const std::optional<std::string>& plan) {
  std::string name, limit;
  // Limits reported by the server go before the plan name kept with the session. A max_bytes of 0
  // stands for no limit.
  if (limits) {
    name = limits->plan;
    limit = limits->max_bytes == 0 ? tr("plan.unlimited") : format_bytes_u(limits->max_bytes);
  } else if (plan) {
    // Indexed by the numeric value of PlanKind, so the order must match that enum; index 0 is the
    // free plan.
    static constexpr std::array<std::string_view, 4> kNames{"free", "basic", "premium", "max"};
    const auto kind = static_cast<size_t>(plan_display_name(*plan));
    name = std::string(kNames[kind]);
    limit = kind == 0 ? "500 MB" : "unlimited";
  } else {
    return std::nullopt;
  }
  return fill_placeholders(tr("plan.line"), {{"plan", name}, {"limit", limit}});
}

std::optional<std::string> plan_limit_text(const std::optional<signal::PlanLimit>& limits,
                                           const std::optional<std::string>& plan) {
  // Same precedence as plan_line, so the limit shown alone and the one in the line come from the
  // same source.
  if (limits) return limits->max_bytes == 0 ? tr("plan.unlimited") : format_bytes_u(limits->max_bytes);
  if (!plan) return std::nullopt;
  return plan_display_name(*plan) == PlanKind::Free ? "500 MB" : tr("plan.unlimited");
}

std::optional<std::string> plan_line(const AppState& app) { return plan_line(signal::limits_plan(), app.account->copy().plan); }

namespace {

bool start_run(AppState& app, bool two_factor) {
  if (!app.account_tasks.started) return false;
  std::optional<uint64_t> generation;
  // Testing and setting busy under one lock lets a single run start even if two are asked for at
  // once. The generation is taken in the same step, so a later sign-out is sure to make this run
  // stale. No generation means a run was already going.
  app.account->with([&](AccountState& a) {
    if (a.busy) return;
    a.busy = true;
    a.error.reset();
    a.notice.reset();
    generation = a.generation;
  });
  if (!generation) return false;
  app.runtime->spawn(sign_in_task(app.account, app.repaint, *generation, app.account_tasks.options, two_factor)).detach();
  repaint_now(app.repaint);
  return true;
}

void sign_out(AppState& app, bool full) {
  account::AuthContext& auth = auth_of(app.account_tasks.options);
  // Read before clear_account wipes it, since a failed delete needs it for refused_subject.
  std::optional<std::string> subject = app.account->copy().subject;
  Result<void> forgot = auth.sign_out();
  signal::set_signal_token(std::nullopt);
  core::set_identity_seed(std::nullopt);
  // The plan limits belong to the account signed out, whichever way it was.
  signal::clear_limits_plan();
  if (full) signal::clear_server_notices();
  app.account->with([&](AccountState& a) {
    clear_account(a);
    a.error.reset();
    a.notice.reset();
    // Marks a sign-in still in progress as stale. busy is left alone, because that run clears it
    // after undoing what it stored.
    ++a.generation;
    if (!forgot) {
      // The session is still stored: say so, and keep the watch from signing back in.
      a.error = fill_placeholders(tr("account.sign_out_failed"), {{"error", forgot.error().text}});
      a.refused_subject = subject;
      // No account was on screen, yet a session may be in the store; its subject is read there so
      // that the watch can still refuse it.
      if (!a.refused_subject) {
        if (auto stored = account::read_stored_session(auth.store()); stored && *stored) a.refused_subject = (*stored)->subject;
      }
    }
  });
}

}  // namespace

bool start_sign_in(AppState& app) { return start_run(app, false); }
bool start_two_factor(AppState& app) { return start_run(app, true); }
void sign_out_full(AppState& app) { sign_out(app, true); }
void sign_out_short(AppState& app) { sign_out(app, false); }

// Returns the reason for a refusal; nullopt means no objection. An address that does not parse is
// refused before the policy is consulted.
std::optional<std::string> refuse_untrusted_signal(std::string_view signal_url) {
  auto parsed = signal::parse_signal_url(signal_url);
  if (!parsed) return "refused to send the access token to " + std::string(signal_url) + ": " + parsed.error().text;
  if (!signal::is_trusted_signal_url(*parsed))
    return "refused to send the access token to " + std::string(signal_url) + ": not a trusted signaling server";
  return std::nullopt;
}

// Expects 64 hexadecimal digits once trimmed. With 63 the error names the odd count; 62 decode to
// 31 bytes and fail on the length.
Result<std::array<uint8_t, 32>> decode_profile_key_text(std::string_view key) {
  key = utf8::trim_space(key);
  auto bytes = from_hex(key);
  if (!bytes) {
    const char* why = key.size() % 2 ? "odd number of digits" : "not a hexadecimal digit";
    return tl::unexpected(Error(ErrorKind::InvalidData, "bad profile key encoding: " + std::string(why)));
  }
  if (bytes->size() != 32)
    return tl::unexpected(
        Error(ErrorKind::InvalidData, "bad profile key length (" + std::to_string(bytes->size()) + ")"));
  std::array<uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  std::fill(bytes->begin(), bytes->end(), 0);
  return out;
}

rt::Task<void> fetch_profile_key(std::string signal_url, Shared<ProfileKeyState> state, account::AuthContext& auth,
                                 std::function<void()> repaint) {
  // The server named in the seal marker replaces the address passed in, and the check below then
  // applies to that server.
  if (auto s = core::read_seal_marker_signal()) signal_url = *s;
  ProfileKeyState result;
  const std::optional<std::string> account_id = core::active_account();
  if (!account_id) {
    result = ProfileKeyState{};
  } else if (auto refused = refuse_untrusted_signal(signal_url)) {
    result = {KeyPhase::Failed, 0, *refused};
  } else {
    account::TagClientOptions to;
    to.token = [&auth] { return auth.access_token(); };
    account::TagClient client = account::tag_client_new(signal_url, to);
    auto reply = co_await account::tag_fetch_profile_key(client);
    if (!reply) {
      const account::TagError& e = reply.error();
      if (e.kind == account::TagError::Kind::NotSignedIn)
        result = {KeyPhase::Failed, 0, "not signed in (or the token could not be refreshed)"};
      else if (e.kind == account::TagError::Kind::Unsupported)
        result = {KeyPhase::Unsupported, 0, {}};
      else
        result = {KeyPhase::Failed, 0, account::tag_error_text(e)};
    } else if (auto key = decode_profile_key_text(reply->key); !key) {
      result = {KeyPhase::Failed, 0, key.error().text};
    } else {
      settings::UnlockRequest req{*account_id, crypto::SecretBytes(std::span<const uint8_t>(*key)), reply->gen,
                                  signal_url};
      std::fill(key->begin(), key->end(), 0);
      std::optional<std::string> failed;
      // An exception is turned into a failure so that the state below is still written; a phase
      // left at Fetching would keep watch_profile from starting another fetch.
      try {
        failed = co_await settings::unlock_profile_on_pool(std::move(req));
      } catch (const std::exception& ex) {
        failed = std::string("seal task: ") + ex.what();
      }
      if (failed) result = {KeyPhase::Failed, 0, *failed};
      else result = {KeyPhase::Unlocked, reply->gen, {}};
    }
  }
  state->with([&](ProfileKeyState& k) { k = result; });
  if (repaint) repaint();
}

// Brings the loaded settings in line with the account and the held profile key, and starts a key
// fetch when the settings were not loaded with one. settings_key_gen is the key generation of the
// loaded settings; each early return on it means there is nothing left to unlock.
void watch_profile(AppState& app) {
  AccountTasks& t = app.account_tasks;
  if (!t.started) {
    reload_profile_if_changed(app);
    return;
  }
  const std::optional<std::string> id = app.account->copy().subject;
  std::optional<uint32_t> held_gen;
  if (auto key = core::held_profile_key()) held_gen = key->generation;
  // On the first pass and on each change of account, sign-out included, the profile is reloaded
  // and the key state starts afresh, so one account's failure is not carried over to the next.
  if (!t.profile_loaded_once || id != t.profile_account) {
    t.profile_loaded_once = true;
    t.profile_account = id;
    reload_profile_state(app);
    t.profile_key->with([](ProfileKeyState& k) { k = ProfileKeyState{}; });
    t.locked_notice_shown = false;
    if (app.settings.settings_key_gen) return;
  } else if (held_gen) {
    // A held key of the same generation needs no work; a different one means the settings must be
    // read again with it.
    if (app.settings.settings_key_gen == held_gen) return;
    reload_profile_state(app);
    if (app.settings.settings_key_gen) {
      t.locked_notice_shown = false;
      return;
    }
  } else if (app.settings.settings_key_gen) {
    // No key is held any more although the settings were loaded with one, so they are read again
    // without it.
    reload_profile_state(app);
    if (app.settings.settings_key_gen) {
      t.locked_notice_shown = false;
      return;
    }
  }
  if (!t.profile_account) return;
  // Reading the phase and moving Idle to Fetching happen under one lock, so later calls see
  // Fetching and do not start a second fetch.
  const KeyPhase phase = t.profile_key->with([](ProfileKeyState& k) {
    const KeyPhase was = k.phase;
    if (was == KeyPhase::Idle) k.phase = KeyPhase::Fetching;
    return was;
  });
  if (phase == KeyPhase::Idle) {
    RepaintHandle rp = app.repaint;
    app.runtime
        ->spawn(fetch_profile_key(profile_signal(app).value_or(std::string(signal::kDefaultSignalUrl)), t.profile_key,
                                  auth_of(t.options), [rp] { repaint_now(rp); }))
        .detach();
  } else if ((phase == KeyPhase::Unsupported || phase == KeyPhase::Failed) && !t.locked_notice_shown &&
             core::profile_is_sealed()) {
    // Set before the notice goes out, so repeated calls do not repeat it; a reload that yields a
    // key generation or a change of account arms it again.
    t.locked_notice_shown = true;
    push_notice(app, tr("account.profile_locked"));
  }
}

void avatar_reset(AppState& app) {
  app.account_tasks.avatar->with([](AvatarSlot& s) {
    // With no requested address, the next watch_avatar sees a change and downloads the picture
    // again, even if the account's address is the same.
    s.requested.reset();
    s.bytes.reset();
    ++s.serial;  // the window drops the texture it made from the old picture
  });
}

void watch_avatar(AppState& app) {
  if (!app.account_tasks.started) return;
  const std::optional<std::string> url = app.account->copy().picture;
  // The address is recorded before the download starts, so calls made meanwhile find no change. It
  // stays recorded when the download fails, so the next attempt waits for another address or for
  // avatar_reset. An account without a picture clears the slot and fetches nothing.
  const bool changed = app.account_tasks.avatar->with([&](AvatarSlot& s) {
    if (s.requested == url) return false;
    s.requested = url;
    s.bytes.reset();
    ++s.serial;
    return true;
  });
  if (!changed || !url) return;
  PictureFetch fetch = app.account_tasks.options.fetch_picture ? app.account_tasks.options.fetch_picture : http_picture_fetch();
  app.runtime->spawn(fetch_avatar(*url, app.account_tasks.avatar, std::move(fetch), app.repaint)).detach();
}

}  // namespace vorna::app
