// The account in the window against the test sign-in provider and @tag service: sign-in
// through an opener that follows the provider's redirect, the session watch driven tick by
// tick, the sign-outs, the profile-key fetch and unlock, and the account texts.
#include "vorna/app/screens/account.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "app_fixture.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/account_usage.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/core/identity.hpp"
#include "browser.hpp"
#include "fixture.hpp"
#include "vorna/core/profilecrypt.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/settings/profile_unlock.hpp"
#include "vorna/settings/settings_store.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;
namespace at = account::test;

TEST(AccountTexts, NamesInitialsColoursAndPlanLines) {
  struct NameCase {
    account::SignedInAccount info;
    std::string shown;
  };
  for (const auto& c : std::vector<NameCase>{
           {{"s", "Ann Lee", std::nullopt, {}, {}}, "Ann Lee"},
           {{"s", "Ann Lee", std::string(""), {}, {}}, "Ann Lee"},
           {{"s", "ann@x.org", std::string("ann@x.org"), {}, {}}, "ann@x.org"},
           {{"s", "Ann Lee", std::string("ann@x.org"), {}, {}}, "Ann Lee <ann@x.org>"},
       })
    EXPECT_EQ(name_with_email(c.info), c.shown);

  struct InitialsCase {
    std::string user, initials;
  };
  for (const auto& c : std::vector<InitialsCase>{
           {"Ann Lee <ann@x.org>", "AL"},
           {"élise", "É"},
           {"ßtraße Weg", "SS"},  // the upper-case form has two characters; cut to two
           {"- bob carl", "B"},   // a word without a letter still counts as one of the two
           {"-- ++ carl", "C"},   // nothing from the first two words: the first of the text
           {"  7up  ", "7"},
           {"!!! ???", "?"},
           {"", "?"},
       })
    EXPECT_EQ(name_initials(c.user), c.initials) << c.user;

  // h = h·131 + byte over every byte, entry h mod 8.
  EXPECT_EQ(avatar_colour(""), (Rgb{219, 68, 55}));
  EXPECT_EQ(avatar_colour("a"), (Rgb{60, 145, 230}));  // 97 mod 8 = 1
  EXPECT_EQ(avatar_colour("ab"), (Rgb{0, 172, 193}));  // 97·131 + 98 = 12805, mod 8 = 5
  EXPECT_NE(avatar_colour("Ann <a@x>"), avatar_colour("Ann <b@x>")) << "the e-mail part counts";

  struct SplitCase {
    std::string user, name;
    std::optional<std::string> email;
  };
  for (const auto& c : std::vector<SplitCase>{
           {"Ann Lee <ann@x.org>", "Ann Lee", "ann@x.org"},
           {"Ann <>", "Ann", ""},
           {"Ann <a>b@x>>>", "Ann", "a>b@x"},
           {"Ann", "Ann", std::nullopt},
       }) {
    const UserLines l = split_user(c.user);
    EXPECT_EQ(l.name, c.name) << c.user;
    EXPECT_EQ(l.email, c.email) << c.user;
  }

  set_language("en");
  struct PlanCase {
    std::optional<signal::PlanLimit> limits;
    std::optional<std::string> plan;
    std::optional<std::string> line;
  };
  for (const auto& c : std::vector<PlanCase>{
           {std::nullopt, std::nullopt, std::nullopt},
           {std::nullopt, " Premium ", "Plan: premium · max unlimited"},
           {std::nullopt, "pro", "Plan: free · max 500 MB"},
           {signal::PlanLimit{"Team", 0}, "max", "Plan: Team · max unlimited"},
           {signal::PlanLimit{"Free", 500'000'000}, std::nullopt, "Plan: Free · max " + format_bytes_u(500'000'000)},
       })
    EXPECT_EQ(plan_line(c.limits, c.plan), c.line);

  set_language("de");
  struct LimitCase {
    std::optional<signal::PlanLimit> limits;
    std::optional<std::string> plan;
    std::optional<std::string> text;
  };
  for (const auto& c : std::vector<LimitCase>{
           {std::nullopt, "PREMIUM", tr("plan.unlimited")},  // said in the user's language too
           {std::nullopt, "", "500 MB"},
           {std::nullopt, "gold", "500 MB"},
           {std::nullopt, std::nullopt, std::nullopt},
           {signal::PlanLimit{"x", 0}, "free", tr("plan.unlimited")},
           {signal::PlanLimit{"x", 2'000'000'000}, std::nullopt, format_bytes_u(2'000'000'000)},
       })
    EXPECT_EQ(plan_limit_text(c.limits, c.plan), c.text);
  EXPECT_NE(tr("plan.unlimited"), "unlimited") << "the server's 0 is said in the user's language";
  set_language("en");
}

// The account window's bars: a tiny use shows "<0.1%" and a sliver, nothing used an empty bar,
// a use above the cap a full bar; a label adds the used bytes.
TEST(AccountUsage, PercentTextsAndBars) {
  struct Case {
    uint64_t used, total;
    std::string percent;
    float fraction;
  } cases[] = {
      {1, 1'000'000'000'000, "<0.1%", 0.008f}, {0, 1'000'000, "0%", 0.0f},        {996, 10'000, "10%", 0.0996f},
      {250, 10'000, "2.5%", 0.025f},           {5, 100, "5%", 0.05f},              {1, 1'000, "0.1%", 0.008f},
      {333, 1'000, "33%", 0.333f},             {3, 2, "150%", 1.0f},               {UINT64_MAX, UINT64_MAX, "100%", 1.0f},
  };
  for (const Case& c : cases) {
    const UsageBar bar = usage_bar(c.used, c.total, std::nullopt);
    EXPECT_FLOAT_EQ(bar.fraction, c.fraction) << c.used << "/" << c.total;
    EXPECT_EQ(bar.text, c.percent) << c.used << "/" << c.total;
  }
  EXPECT_EQ(usage_bar(2'500'000'000, 10'000'000'000, "\u2B07").text, "\u2B07 2.5 GB \u00B7 25%");
  EXPECT_EQ(usage_bar(UINT64_MAX, UINT64_MAX, "\u2B06").text, "\u2B06 " + format_bytes_u(INT64_MAX) + " \u00B7 100%")
      << "counts above the signed range show as its largest number";
}

TEST(AccountTexts, ProfileKeyText) {
  const std::string k64(64, 'a');
  struct Case {
    std::string key;
    std::optional<std::string> error_prefix;
  };
  for (const auto& c : std::vector<Case>{
           {k64, std::nullopt},
           {"  " + k64 + "\n", std::nullopt},
           {std::string(64, 'F'), std::nullopt},
           {std::string(62, 'a'), "bad profile key length (31)"},
           {std::string(66, 'a'), "bad profile key length (33)"},
           {std::string(63, 'a'), "bad profile key encoding: "},
           {std::string(62, 'a') + "zz", "bad profile key encoding: "},
       }) {
    auto r = decode_profile_key_text(c.key);
    if (!c.error_prefix) {
      ASSERT_TRUE(r) << c.key << ": " << r.error().text;
      EXPECT_EQ((*r)[0], c.key.find('F') != std::string::npos ? 0xFF : 0xAA);
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().text.rfind(*c.error_prefix, 0), 0u) << r.error().text;
    }
  }
}

// The browser: hands the sign-in page to the provider and its redirect to the window's
// listener, at once or when the test says so.
class OpenerStub {
 public:
  explicit OpenerStub(bool follow) : follow_(follow) {}
  ~OpenerStub() {
    for (auto& t : threads_) t.join();
  }
  std::function<void(const std::string&)> opener() {
    return [this](const std::string& url) {
      std::lock_guard lk(mu_);
      urls_.push_back(url);
      cv_.notify_all();
      if (follow_) threads_.emplace_back([url] { deliver(url); });
    };
  }
  std::string wait_url() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 60s, [&] { return !urls_.empty(); })) throw std::runtime_error("no browser was opened");
    return urls_.back();
  }
  size_t opened() {
    std::lock_guard lk(mu_);
    return urls_.size();
  }
  static void deliver(const std::string& url) {
    at::RawConnection c(at::redirect_port(url));
    c.send(at::get_request(at::request_target(at::provider_redirect(url))));
    (void)c.read_all();
  }

 private:
  bool follow_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
  std::vector<std::thread> threads_;
};

// The session watch's ticks, one at a time: step() lets one round run and returns once the
// watch waits for the next tick.
class StepTicks {
 public:
  TickSource source() {
    return [this]() -> rt::Task<void> {
      {
        std::lock_guard lk(mu_);
        ++waiting_;
        cv_.notify_all();
      }
      (void)co_await rx_.recv();
    };
  }
  void step() {
    uint64_t before = wait_waiting(0);
    ASSERT_TRUE(tx_.try_send(1) == rt::TrySend::Sent);
    wait_waiting(before + 1);
  }
  uint64_t wait_waiting(uint64_t at_least) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 60s, [&] { return waiting_ >= at_least && waiting_ > 0; }))
      throw std::runtime_error("the session watch does not wait for a tick");
    return waiting_;
  }

 private:
  std::pair<rt::Sender<int>, rt::Receiver<int>> ch_ = rt::channel<int>(4);
  rt::Sender<int>& tx_ = ch_.first;
  rt::Receiver<int>& rx_ = ch_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t waiting_ = 0;
};

// A session store whose deletes can be made to fail.
class FlakyStore final : public account::TokenStore {
 public:
  explicit FlakyStore(std::shared_ptr<account::TokenStore> inner) : inner_(std::move(inner)) {}
  Result<std::optional<std::string>> read(std::string_view k) override { return inner_->read(k); }
  Result<void> write(std::string_view k, std::string_view v) override { return inner_->write(k, v); }
  Result<void> remove(std::string_view k) override {
    if (fail_remove) return tl::unexpected(Error(ErrorKind::Other, "keychain delete: the store is locked"));
    return inner_->remove(k);
  }
  std::atomic<bool> fail_remove{false};

 private:
  std::shared_ptr<account::TokenStore> inner_;
};

class AccountWindow : public ::testing::Test {
 public:
  at::ServiceServer server;
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  std::unique_ptr<testing::AppFixture> f;
  std::shared_ptr<FlakyStore> store;
  std::unique_ptr<account::AuthContext> auth;
  account::SeedContext seeds;
  OpenerStub browser{true};
  StepTicks ticks;

  void SetUp() override {
    platform::set_credential_store(memory);
    f = std::make_unique<testing::AppFixture>();
    store = std::make_shared<FlakyStore>(std::make_shared<account::KeychainTokenStore>());
    auth = std::make_unique<account::AuthContext>(store);
    signal::set_signal_token(std::nullopt);
  }
  void TearDown() override {
    f.reset();  // the tasks end with the state's runtime
    core::set_profile_key(std::nullopt);
    core::set_active_account(std::nullopt);
    signal::set_signal_token(std::nullopt);
    platform::set_credential_store(nullptr);
  }
  AppState& app() { return *f->app; }
  AccountOptions options(OpenerStub& b) {
    AccountOptions o;
    o.auth = auth.get();
    o.seeds = &seeds;
    o.open_browser = b.opener();
    o.sign_in = account::SignInSettings{server.issuer(), "vorna-native"};
    o.ticks = ticks.source();
    o.default_signal = server.ws_url();
    return o;
  }
  void start(OpenerStub& b) {
    app().settings.signal = server.ws_url();
    start_account(app(), options(b));
    ticks.wait_waiting(1);
  }
  AccountState account() { return app().account->copy(); }
  bool wait_for(const std::function<bool()>& done) { return testsupport::eventually(done, 120s); }
  void sign_in() {
    ASSERT_TRUE(start_sign_in(app()));
    ASSERT_TRUE(wait_for([&] { return !account().busy; }));
    ASSERT_TRUE(account().user) << account().error.value_or("");
  }
  std::optional<account::Stored> stored() { return account::read_stored_session(*store).value_or(std::nullopt); }
  size_t key_requests() { return server.log("kind=tag&url=/tag/profile-key").size(); }
  // Frames until the profile key state leaves Fetching.
  ProfileKeyState run_key_fetch() {
    watch_profile(app());
    EXPECT_TRUE(wait_for([&] { return app().account_tasks.profile_key->copy().phase != KeyPhase::Fetching; }));
    return app().account_tasks.profile_key->copy();
  }
};

// The Sign in buttons of the Nubra page and of the Request page run the browser sign-in.
TEST_F(AccountWindow, TheNubraAndRequestPagesSignInButtonsSignIn) {
  start(browser);
  struct Press {
    const char* page;
    std::function<void()> press;
  };
  const Press presses[] = {
      {"Nubra",
       [&] {
         app().cloud_tab.action = cloud_action::SignIn{};
         EXPECT_TRUE(cloud_frame_end(app()));
       }},
      {"Request",
       [&] {
         post_request_action(app().request_page, request_action::SignIn{});
         apply_request_action(app(), &f->host, server.ws_url());
         apply_request_navigation(app());
       }},
  };
  for (const Press& p : presses) {
    ASSERT_FALSE(account().user) << p.page;
    const size_t opened = browser.opened();
    p.press();
    EXPECT_TRUE(account().busy) << p.page << ": the sign-in runs";
    ASSERT_TRUE(wait_for([&] { return !account().busy; })) << p.page;
    EXPECT_EQ(account().user, "alice <alice@example.org>") << p.page << " " << account().error.value_or("");
    EXPECT_EQ(browser.opened(), opened + 1) << p.page;
    EXPECT_FALSE(app().dialog) << p.page << ": no window opens instead";
    sign_out_full(app());
  }
}

TEST_F(AccountWindow, SignInThroughTheBrowserShowsTheAccountAndUnlocksTheProfile) {
  start(browser);
  EXPECT_FALSE(account().user);
  watch_profile(app());  // signed out: nothing to fetch
  EXPECT_EQ(app().account_tasks.profile_key->copy().phase, KeyPhase::Idle);

  sign_in();
  const AccountState a = account();
  EXPECT_EQ(a.user, "alice <alice@example.org>");
  EXPECT_EQ(a.subject, "alice");
  EXPECT_EQ(a.plan, "pro");
  EXPECT_EQ(a.picture, "https://pictures.example/alice.png");
  EXPECT_FALSE(a.error);
  EXPECT_TRUE(signal::signal_token()) << "the signaling client has the account's token";
  EXPECT_EQ(browser.opened(), 1u);

  // A second press while a run is in flight starts nothing.
  OpenerStub held(false);
  app().account_tasks.options.open_browser = held.opener();
  ASSERT_TRUE(start_sign_in(app()));
  EXPECT_FALSE(start_sign_in(app()));
  EXPECT_FALSE(start_two_factor(app()));
  OpenerStub::deliver(held.wait_url());
  ASSERT_TRUE(wait_for([&] { return !account().busy; }));
  EXPECT_EQ(held.opened(), 1u);

  // The account's profile: a plain settings file, then the key arrives and seals it.
  settings::write_profile_meta(server.ws_url());  // the profile names its signaling server
  watch_profile(app());  // the account changed: its profile state is loaded, the key fetch starts
  const auto dir = core::profile_dir();
  ASSERT_TRUE(dir);
  settings::save_gui_settings(app().settings, app().process_settings, true);
  ASSERT_TRUE(std::filesystem::exists(*dir / settings::kSettingsFileName));
  const ProfileKeyState k = run_key_fetch();
  ASSERT_EQ(k.phase, KeyPhase::Unlocked) << k.error;
  EXPECT_EQ(key_requests(), 1u);
  ASSERT_TRUE(core::held_profile_key());
  size_t files = 0;
  for (const auto& path : settings::reseal_list(*dir)) {
    if (!std::filesystem::exists(path)) continue;
    std::ifstream in(path, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, core::kSealedMagic) << path;
    ++files;
  }
  EXPECT_GE(files, 1u);
  // The next frame reloads the profile with the key, once.
  watch_profile(app());
  EXPECT_EQ(app().settings.settings_key_gen, k.generation);
  watch_profile(app());
  EXPECT_EQ(key_requests(), 1u) << "no second fetch once the key is held";
  // The session watch goes on over the unlocked profile and keeps the account.
  ticks.step();
  ticks.step();
  EXPECT_EQ(account().user, "alice <alice@example.org>");
}

// Every signaling dial asks the sign-in for its token: a dial after the token of the sign-in
// expired carries a renewed one and is let in; signed out, a dial carries none.
TEST_F(AccountWindow, ADialAfterTheSignInTokenExpiredCarriesARenewedOne) {
  server.oidc({{"expiresIn", 2}});
  start(browser);
  sign_in();
  const auto signed_in_at = std::chrono::system_clock::now();
  const std::optional<std::string> first = signal::signal_token();
  ASSERT_TRUE(first) << "the sign-in hands its token on";
  // The server refuses the first token from two seconds after it was issued on.
  ASSERT_TRUE(wait_for([&] { return std::chrono::system_clock::now() >= signed_in_at + 3s; }));
  rt::Runtime rt{1, 1};
  auto dial = [&] {
    return at::run(rt, signal::signal_connect(server.ws_url(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345",
                                              signal::SignalRole::Sender, false));
  };
  auto renewed = dial();
  ASSERT_TRUE(renewed) << renewed.error().text;
  EXPECT_TRUE(renewed->reauthenticates()) << "the dial carried a token";
  EXPECT_NE(signal::signal_token(), first);

  sign_out_full(app());
  auto anonymous = dial();
  ASSERT_TRUE(anonymous) << anonymous.error().text;
  EXPECT_FALSE(anonymous->reauthenticates()) << "signed out, no token goes";
}

// At start the stored session's account is made the active one before the settings load, so
// its own choices rule the first frame, not the root profile's.
TEST_F(AccountWindow, TheStoredAccountsOwnSettingsRuleTheStart) {
  const at::Json s = server.session({{"sub", "alice"}});
  const account::Stored st{s["refresh_token"], "alice", "alice", std::nullopt, std::nullopt, std::nullopt,
                           server.issuer(), "vorna-native"};
  ASSERT_TRUE(store->write(account::kSessionKey, account::write_stored_json(st)));
  core::set_active_account("alice");
  const auto dir = core::profile_dir();
  ASSERT_TRUE(dir);
  settings::AppSettings own = testing::AppFixture::with_level();
  own.show_start_page = true;
  std::ofstream(*dir / settings::kSettingsFileName) << settings::settings_file_text(own);
  core::set_active_account(std::nullopt);

  AccountOptions o = options(browser);
  restore_signed_in_account(o);
  EXPECT_EQ(core::active_account(), "alice");
  ASSERT_TRUE(o.restored && *o.restored && **o.restored) << "kept for start_account";
  f->make_app();
  EXPECT_TRUE(app().settings.show_start_page) << "the account's file, not the root's";
  EXPECT_EQ(app().overlay, Overlay::Start);
}

TEST_F(AccountWindow, SignOutWhileTheBrowserIsOpenStaysSignedOut) {
  OpenerStub held(false);
  start(held);
  ASSERT_TRUE(start_sign_in(app()));
  const std::string url = held.wait_url();
  sign_out_full(app());
  EXPECT_FALSE(account().user);
  OpenerStub::deliver(url);  // the provider signs in after all
  ASSERT_TRUE(wait_for([&] { return !account().busy; }));
  EXPECT_FALSE(account().user);
  EXPECT_FALSE(stored()) << "the session that came after the sign-out is forgotten";
  EXPECT_FALSE(signal::signal_token());
  ticks.step();
  EXPECT_FALSE(account().user);
}

// The plan limits belong to the account: the popup's sign-out forgets them as the Profile
// section's does, so no plan line of the last account stays; only the full one also drops the
// server's other notices.
TEST_F(AccountWindow, EitherSignOutForgetsThePlanLimitsAndTheIdentitySeed) {
  start(browser);
  for (bool full : {false, true}) {
    sign_in();
    std::array<uint8_t, core::kIdentitySeedSize> seed{};
    seed.fill(7);
    core::set_identity_seed(std::span<const uint8_t, core::kIdentitySeedSize>(seed));
    const signal::NoticeOwner owner;
    signal::set_limits_plan("premium", 0);
    signal::Limits limits;
    limits.plan = "premium";
    signal::store_server_limits(owner, limits);
    EXPECT_EQ(plan_line(app()), "Plan: premium · max unlimited");
    if (full) sign_out_full(app());
    else sign_out_short(app());
    EXPECT_FALSE(signal::limits_plan()) << "full " << full;
    EXPECT_FALSE(plan_line(app())) << "full " << full;
    EXPECT_EQ(signal::last_server_limits().has_value(), !full) << "full " << full;
    EXPECT_FALSE(core::held_identity_seed()) << "the signed-out account's key signs nothing more; full " << full;
    signal::clear_server_notices();
  }
}

TEST_F(AccountWindow, ASignOutWhoseDeleteFailsSaysSoAndTheWatchKeepsItSignedOut) {
  start(browser);
  sign_in();
  store->fail_remove = true;
  sign_out_short(app());
  AccountState a = account();
  EXPECT_FALSE(a.user);
  ASSERT_TRUE(a.error);
  EXPECT_NE(a.error->find("could not be deleted"), std::string::npos) << *a.error;
  EXPECT_NE(a.error->find("the store is locked"), std::string::npos) << *a.error;
  ASSERT_TRUE(stored()) << "the fault under test: the session is still stored";

  ticks.step();
  ticks.step();
  EXPECT_FALSE(account().user) << "the watch must not sign the user back in";
  EXPECT_TRUE(stored());

  // Once the store deletes again, the next tick removes the session for good.
  store->fail_remove = false;
  ticks.step();
  EXPECT_FALSE(stored());
  EXPECT_FALSE(account().user);
  EXPECT_FALSE(account().refused_subject);
}

TEST_F(AccountWindow, TheWatchFollowsSessionsMadeOutsideTheWindowAndRetriesAFailedKey) {
  start(browser);
  ticks.step();
  EXPECT_FALSE(account().user);

  // Another process signs in as bob.
  account::Stored bob{"rt-bob", "bob", "Bob", std::string("bob@example.org"), std::nullopt, std::string("max"),
                      server.issuer(), "vorna-native"};
  ASSERT_TRUE(store->write(account::kSessionKey, account::write_stored_json(bob)));
  ticks.step();
  EXPECT_EQ(account().user, "Bob <bob@example.org>");
  EXPECT_EQ(account().plan, "max");
  EXPECT_EQ(core::active_account(), "bob");

  // The same account with a new plan is not taken over by the watch.
  bob.plan = "basic";
  ASSERT_TRUE(store->write(account::kSessionKey, account::write_stored_json(bob)));
  ticks.step();
  EXPECT_EQ(account().plan, "max");

  // A failed key fetch goes back to Idle on the next tick; a running one stays.
  app().account_tasks.profile_key->with([](ProfileKeyState& k) { k = {KeyPhase::Failed, 0, "x"}; });
  ticks.step();
  EXPECT_EQ(app().account_tasks.profile_key->copy().phase, KeyPhase::Idle);
  app().account_tasks.profile_key->with([](ProfileKeyState& k) { k = {KeyPhase::Unsupported, 0, {}}; });
  ticks.step();
  EXPECT_EQ(app().account_tasks.profile_key->copy().phase, KeyPhase::Unsupported) << "the profile is not sealed";

  // Signed out elsewhere.
  ASSERT_TRUE(store->remove(account::kSessionKey));
  ticks.step();
  EXPECT_FALSE(account().user);
  EXPECT_FALSE(account().subject);
}

TEST_F(AccountWindow, TheKeyAndTokenGoOnlyToTrustedSignalingServers) {
  start(browser);
  sign_in();
  struct Case {
    std::string signal;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{
           {"ws://192.0.2.7:8080/ws", false},      // clear text off loopback
           {"wss://signal.example.net/ws", false},  // not a trusted host
           {"wss://127.0.0.1.example/ws", false},  // looks like loopback, is not
           {"not a url", false},
           {server.ws_url(), true},
       }) {
    const size_t before = key_requests();
    auto state = make_shared_record<ProfileKeyState>(ProfileKeyState{KeyPhase::Fetching, 0, {}});
    at::run(*app().runtime, fetch_profile_key(c.signal, state, *auth, {}));
    const ProfileKeyState k = state->copy();
    if (c.sent) {
      EXPECT_EQ(k.phase, KeyPhase::Unlocked) << k.error;
      EXPECT_EQ(key_requests(), before + 1);
    } else {
      EXPECT_EQ(k.phase, KeyPhase::Failed) << c.signal;
      EXPECT_EQ(k.error.rfind("refused to send the access token to " + c.signal, 0), 0u) << k.error;
      EXPECT_EQ(key_requests(), before) << c.signal;
    }
  }
}

TEST_F(AccountWindow, NoActiveAccountSendsNoKeyRequest) {
  core::set_active_account(std::nullopt);
  auto state = make_shared_record<ProfileKeyState>(ProfileKeyState{KeyPhase::Fetching, 0, {}});
  at::run(*app().runtime, fetch_profile_key(server.ws_url(), state, *auth, {}));
  EXPECT_EQ(state->copy(), ProfileKeyState{});
  EXPECT_EQ(key_requests(), 0u);
}

TEST_F(AccountWindow, TwoFactorNoticesFollowTheExactStatus) {
  start(browser);
  set_language("en");
  struct Case {
    nlohmann::json status;
    std::string notice;
  };
  for (const auto& c : std::vector<Case>{
           {"success", "Two-factor authentication is set up."},
           {"cancelled", "Two-factor setup was cancelled — nothing changed."},
           {"Success", "Two-factor setup finished — check your account."},
           {"canceled", "Two-factor setup finished — check your account."},
           {nullptr, "Two-factor setup finished — check your account."},
       }) {
    server.oidc({{"actionStatus", c.status}});
    ASSERT_TRUE(start_two_factor(app()));
    ASSERT_TRUE(wait_for([&] { return !account().busy; }));
    EXPECT_EQ(account().notice, c.notice) << c.status.dump();
    EXPECT_EQ(account().user, "alice <alice@example.org>");
  }
}

TEST_F(AccountWindow, APictureIsKeptOnlyForTheLastAddressAndOnlyWithinItsCap) {
  // The fetch hands back what the test releases, so the order of arrival is the test's.
  struct Pending {
    std::string url;
    std::shared_ptr<rt::Sender<Result<std::string>>> reply;
  };
  auto [tx, rx] = rt::channel<Pending>(8);
  AccountOptions o = options(browser);
  o.fetch_picture = [tx = tx](std::string url) -> rt::Task<Result<std::string>> {
    auto [rtx, rrx] = rt::channel<Result<std::string>>(1);
    Pending asked{url, std::make_shared<rt::Sender<Result<std::string>>>(rtx)};
    co_await tx.send(std::move(asked));
    auto r = co_await rrx.recv();
    co_return r ? std::move(*r) : tl::unexpected(Error(ErrorKind::Other, "dropped"));
  };
  start_account(app(), o);
  auto next = [&] {
    auto p = at::run(*app().runtime, rx.recv());
    if (!p) throw std::runtime_error("no fetch");
    return *p;
  };
  auto set_picture = [&](std::optional<std::string> url) {
    app().account->with([&](AccountState& a) { a.picture = url; });
    watch_avatar(app());
  };
  set_picture("https://p.example/one.png");
  Pending one = next();
  set_picture("https://p.example/two.png");
  Pending two = next();
  at::run(*app().runtime, two.reply->send(std::string("TWO")));
  ASSERT_TRUE(wait_for([&] { return app().account_tasks.avatar->copy().bytes.has_value(); }));
  at::run(*app().runtime, one.reply->send(std::string("ONE")));  // late: dropped
  ASSERT_TRUE(wait_for([&] { return one.reply->is_closed(); })) << "the older fetch ended";
  set_picture("https://p.example/two.png");  // unchanged: nothing new starts
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(app().account_tasks.avatar->copy().bytes, "TWO");

  set_picture("https://p.example/big.png");
  Pending big = next();
  at::run(*app().runtime, big.reply->send(std::string(kMaxPictureBytes + 1, 'x')));
  ASSERT_TRUE(wait_for([&] { return big.reply->is_closed(); }));
  EXPECT_FALSE(app().account_tasks.avatar->copy().bytes) << "a file over the cap is never kept";
}

}  // namespace
}  // namespace vorna::app
