/*
 * Checks the browser sign-in from its settings and URLs up to whole runs with a real program as
 * the browser. browser_sign_in first probes the session store, then opens the authorization URL
 * and listens on a loopback port for the redirect. It checks the state, exchanges the code, stores
 * the session and answers the tab. Most tests play the browser themselves: they start the sign-in
 * as a task, catch the URL, send the redirect over a raw connection and then join the task.
 */
#include "vorna/account/signin.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "browser.hpp"
#include "fixture.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::account {
namespace {

using namespace test;

// Both variables are read when sign_in_settings is called, so each round sets them first and takes
// the result after.
TEST(SignInPieces, SettingsFromTheEnvironment) {
  struct Case {
    std::optional<std::string> issuer, client;
    SignInSettings want;
  };
  // An unset, empty or blank variable gives the built-in value. All slashes at the end of the
  // issuer are cut, so "/realms/v///" becomes "/realms/v", which keeps paths appended later from
  // getting a double slash. Blanks count only for deciding whether a value is empty.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {std::string(kBuiltInIssuer), "vorna-native"}},
      {"   \t", "", {std::string(kBuiltInIssuer), "vorna-native"}},
      {"http://127.0.0.1:9/realms/v///", "cli", {"http://127.0.0.1:9/realms/v", "cli"}},
      {" http://h/r ", " c ", {" http://h/r ", " c "}},  // the value itself, not a trimmed copy
  };
  for (const auto& c : cases) {
    // An empty optional unsets the variable, which is a different case from setting it to "". Both
    // scopes end with the round.
    ScopedEnv i(kIssuerVar, c.issuer);
    ScopedEnv k(kClientIdVar, c.client);
    auto s = sign_in_settings();
    EXPECT_EQ(s.issuer, c.want.issuer);
    EXPECT_EQ(s.client_id, c.want.client_id);
  }
  EXPECT_EQ(kBuiltInIssuer.rfind("https://", 0), 0u);
  EXPECT_TRUE(kBuiltInIssuer.ends_with("/realms/vorna"));
}

TEST(SignInPieces, PkceAuthorizationUrlAndPages) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto s = make_pkce_secrets();
  // 43 characters are what 32 bytes take in base64url without padding, and 43 is also the shortest
  // verifier the PKCE standard allows.
  EXPECT_EQ(s.verifier.size(), 43u);
  EXPECT_EQ(s.challenge, pkce_challenge(s.verifier));
  // By the same count, 22 characters hold 16 bytes.
  EXPECT_EQ(s.state.size(), 22u);
  // Two calls must differ; a constant verifier would pass every check above.
  EXPECT_NE(make_pkce_secrets().verifier, s.verifier);

  // Fixed short values, so the whole URL can be compared as text.
  PkceSecrets fixed{"v", "CHAL", "ST"};
  // The endpoint already has a query, so the parameters must be joined with "&" and x=1 must stay
  // in front.
  auto plain = authorization_url("http://h/auth?x=1", "vorna-native", "http://127.0.0.1:5/callback", fixed, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "http://h/auth?x=1&response_type=code&client_id=vorna-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
            "&scope=openid+profile+email+offline_access&state=ST&code_challenge=CHAL&code_challenge_method=S256"
            "&prompt=select_account");
  auto act = authorization_url("http://h/auth", "c", "r", fixed, std::string("CONFIGURE_TOTP"));
  ASSERT_TRUE(act);
  // An account action takes the place of the account chooser: kc_action is added and prompt is
  // left out.
  EXPECT_TRUE(act->ends_with("&code_challenge_method=S256&kc_action=CONFIGURE_TOTP")) << *act;
  EXPECT_EQ(act->find("prompt"), std::string::npos);
  auto bad = authorization_url("not a url", "c", "r", fixed, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("bad authorization_endpoint: ", 0), 0u);

  EXPECT_EQ(loopback_page("T", "M"),
            "<!doctype html><meta charset=utf-8><title>T</title><body style=\"font-family:system-ui,sans-serif;"
            "max-width:32rem;margin:4rem auto;text-align:center\"><h2>T</h2><p>M</p></body>");
  // Content-Length 9 is the size of "not found". With "Connection: close" the tab knows that the
  // reply is complete.
  EXPECT_EQ(loopback_reply_text("404 Not Found", "not found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nnot found");
  // The check mark is one character but three bytes in UTF-8, and the header has to count bytes,
  // or the browser would cut the page short.
  EXPECT_EQ(loopback_reply_text("200 OK", "✓").find("Content-Length: 3\r\n") != std::string::npos, true);
}

// A test provider, a session store in memory and the sign-in's own context.
class BrowserSignIn : public ::testing::Test {
 public:
  // The members are public because sign_in_through_browser, a free function, works on them.
  ServiceServer server;
  rt::Runtime rt{4, 2};
  FakeClock clock;
  platform::CredentialStoreContext stores{[](const char*) { return std::optional<std::string>(); }};
  std::shared_ptr<platform::MemoryCredentialStore> memory = std::make_shared<platform::MemoryCredentialStore>();
  std::shared_ptr<KeychainTokenStore> store;
  // Held by pointer so that a test can replace the context over the same store, which stands for a
  // restart.
  std::unique_ptr<AuthContext> auth;
  UrlCatcher browser;

  // The order matters: the memory store is chosen before the token store over it is used, and the
  // context is built on that token store.
  void SetUp() override {
    stores.choose(memory);
    store = std::make_shared<KeychainTokenStore>(stores);
    auth = std::make_unique<AuthContext>(store, clock.fn(), AuthContext::Hooks{});
  }
  // The options hold a plain pointer to the context, so auth must not be replaced while a sign-in
  // started with them is running. The catcher stands in for the browser and only records the URL.
  SignInOptions options(std::chrono::milliseconds wait = kRedirectWait) {
    SignInOptions o;
    o.settings = SignInSettings{server.issuer(), "vorna-native"};
    o.open_browser = browser.opener();
    o.redirect_wait = wait;
    o.auth = auth.get();
    return o;
  }
  rt::JoinHandle<Result<SignInOutcome>> start(std::optional<std::string> action = std::nullopt,
                                              std::chrono::milliseconds wait = kRedirectWait) {
    // Returns at once; the sign-in goes on in the runtime while the test plays the browser, and
    // finish() collects the result.
    return rt.spawn(browser_sign_in(std::move(action), options(wait)));
  }
  Result<SignInOutcome> finish(rt::JoinHandle<Result<SignInOutcome>>& h) {
    // There are two results here. The outer one says whether the task itself ended properly and is
    // thrown if not; the inner one is the sign-in's outcome, which the test judges.
    auto r = run(rt, h.join());
    if (!r) throw std::runtime_error(r.error().text);
    return std::move(*r);
  }
  // The browser's redirect sent to the listener; the tab's reply.
  static std::string redirect(uint16_t port, const std::string& target) {
    RawConnection c(port);
    c.send(get_request(target));
    // Reads until the listener closes the connection, as its reply header announces.
    return c.read_all();
  }
  // The 7 is the length of "<title>": for "<title>T</title>" the tags are found at 0 and 8, and
  // substr(7, 1) gives "T". A reply without a title gives an empty string.
  static std::string title_of(const std::string& reply) {
    auto a = reply.find("<title>"), b = reply.find("</title>");
    return a == std::string::npos || b == std::string::npos ? std::string() : reply.substr(a + 7, b - a - 7);
  }
  size_t token_requests(uint64_t since) { return server.log("since=" + std::to_string(since) + "&kind=oidc&endpoint=token").size(); }
};

TEST_F(BrowserSignIn, StrayAndEmptyAndSilentConnectionsDoNotHoldTheRedirectUp) {
  auto h = start();
  // Waits until the sign-in hands over its URL. The redirect address inside it carries the
  // listener's port, so no connection can be made before this.
  const std::string url = browser.wait();
  const uint16_t port = redirect_port(url);
  ASSERT_NE(port, 0);

  // A silent connection, left open, and one that says nothing and closes.
  RawConnection silent(port);
  RawConnection empty(port);
  empty.close();
  // The site icon and other paths get the 404 answer.
  for (const char* target : {"/favicon.ico", "/", "/callbac", "/other?code=x"}) {
    // "/callbac" shows that a path which is only the beginning of the right one does not match.
    // Even a code on another path is ignored, and the listener keeps waiting after each 404.
    std::string reply = redirect(port, target);
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << target << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nnot found")) << target;
  }
  // The real redirect, its request line cut in two segments.
  const std::string target = request_target(provider_redirect(url));
  RawConnection c(port);
  // The request line ends in the middle here, so the listener has to collect pieces and must not
  // judge the first read.
  c.send("GET " + target.substr(0, target.size() / 2));
  std::this_thread::sleep_for(20ms);  // lets the first piece go alone; the outcome does not depend on it
  c.send(target.substr(target.size() / 2) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string reply = c.read_all();
  EXPECT_EQ(title_of(reply), "Signed in ✓") << reply;
  EXPECT_NE(reply.find("<p>vorna has your sign-in. You can close this tab.</p>"), std::string::npos);

  // Joined only after the reply is read, since the sign-in needs the redirect to finish.
  auto out = finish(h);
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->account, (SignedInAccount{"alice", "alice", "alice@example.org", "https://pictures.example/alice.png", "pro"}));
  EXPECT_FALSE(out->action_status);
  auto stored = read_stored_session(*store);
  // The session is written and the access token cached by the time the task ends, so a caller
  // needs no refresh straight away.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->issuer, server.issuer());
  EXPECT_TRUE(auth->cached_access_token());
  EXPECT_FALSE(memory->get("vorna.auth", "store-probe").value()) << "the probe entry is gone again";
}

TEST_F(BrowserSignIn, RefusedAndForgedRedirectsShowFailureAndStoreNothing) {
  struct Case {
    const char* fault;
    std::string want;
    bool token_request;
  };
  // The provider's refusal is quoted with its description when there is one. A redirect without
  // the right state is refused too, and none of the four cases may reach the token endpoint.
  std::vector<Case> cases = {
      {"deny", "authorization error: access_denied", false},
      {"denyWithDescription", "authorization error: access_denied The user said no", false},
      {"noState", std::string(kNoCode), false},
      {"wrongState", std::string(kStateMismatch), false},
  };
  for (const auto& c : cases) {
    server.oidc({{"faults", {{"authorize", c.fault}}}});
    // A catcher for each case, so wait() cannot return the URL of an earlier round.
    UrlCatcher fresh;
    SignInOptions o = options();
    o.open_browser = fresh.opener();
    auto h = rt.spawn(browser_sign_in(std::nullopt, o));
    const std::string url = fresh.wait();
    // Taken once the URL is out, so the count covers only what the redirect sets off.
    const uint64_t since = server.last_seq();
    std::string reply = redirect(redirect_port(url), request_target(provider_redirect(url)));
    EXPECT_EQ(title_of(reply), "Sign-in failed") << c.fault << ": " << reply;
    auto out = finish(h);
    ASSERT_FALSE(out) << c.fault;
    EXPECT_EQ(out.error().text, c.want) << c.fault;
    EXPECT_EQ(token_requests(since), c.token_request ? 1u : 0u) << c.fault;
    // A failed sign-in must leave neither a stored session nor a cached token behind.
    EXPECT_FALSE(read_stored_session(*store).value()) << c.fault;
    EXPECT_FALSE(auth->cached_access_token()) << c.fault;
  }
  // The exchange itself refused: the tab does not claim success either.
  server.oidc({{"faults", {{"authorize", nullptr}, {"token", {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}}}}}});
  auto h = start();
  const std::string url = browser.wait();
  std::string reply = redirect(redirect_port(url), request_target(provider_redirect(url)));
  // The title can be right only if the tab is answered after the exchange, not as soon as the code
  // arrives.
  EXPECT_EQ(title_of(reply), "Sign-in failed");
  EXPECT_EQ(finish(h).error().text, "token endpoint: invalid_grant (HTTP 400 Bad Request)");
}

TEST_F(BrowserSignIn, NoRedirectBeforeTheDeadlineEndsTheWaitEvenWithASilentConnection) {
  // Short enough for a test, yet long enough to open the silent connection before the wait ends.
  auto h = start(std::nullopt, 1500ms);
  const std::string url = browser.wait();
  // Accepted but never used: a listener that blocked on reading it would miss the deadline.
  RawConnection silent(redirect_port(url));
  auto out = finish(h);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, kRedirectTimeout);
}

TEST_F(BrowserSignIn, AccountActionsReportTheirStatus) {
  struct Case {
    Json status;
    const char* title;
    std::optional<std::string> want;
  };
  // A null status means that the provider reports none, which is treated as done. An unknown word
  // gets the failure title, while the outcome still succeeds and hands the word to the caller as
  // it came.
  for (const auto& c : {Case{"success", "Done ✓", "success"}, Case{"cancelled", "Setup cancelled", "cancelled"},
                        Case{"weird", "Setup failed", "weird"}, Case{nullptr, "Done ✓", std::nullopt}}) {
    server.oidc({{"actionStatus", c.status}});
    UrlCatcher fresh;
    SignInOptions o = options();
    o.open_browser = fresh.opener();
    auto h = rt.spawn(browser_sign_in(std::string("CONFIGURE_TOTP"), o));
    const std::string url = fresh.wait();
    EXPECT_EQ(query_value(url, "kc_action"), "CONFIGURE_TOTP");
    std::string reply = redirect(redirect_port(url), request_target(provider_redirect(url)));
    EXPECT_EQ(title_of(reply), c.title) << c.status;
    EXPECT_NE(reply.find("You can return to vorna and close this tab."), std::string::npos);
    auto out = finish(h);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->action_status, c.want) << c.status;
  }
}

TEST_F(BrowserSignIn, AStoreThatLosesWritesStopsBeforeAnythingStarts) {
  // Every write reports success and every read finds nothing, so only reading the probe back
  // reveals the loss.
  struct Forgetful final : TokenStore {
    Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>{}; }
    Result<void> write(std::string_view, std::string_view) override { return {}; }
    Result<void> remove(std::string_view) override { return {}; }
  };
  // Here the write itself fails, and the store's own text must reach the caller in place of the
  // probe's refusal.
  struct Refusing final : TokenStore {
    Result<std::optional<std::string>> read(std::string_view) override { return std::optional<std::string>{}; }
    Result<void> write(std::string_view, std::string_view) override { return fail("keychain write: no space"); }
    Result<void> remove(std::string_view) override { return {}; }
  };
  for (auto [s, want] : {std::pair<std::shared_ptr<TokenStore>, std::string>{std::make_shared<Forgetful>(), std::string(kProbeRefusal)},
                         {std::make_shared<Refusing>(), "keychain write: no space"}}) {
    // A local context is enough, because run() waits for the sign-in to end before it goes out of
    // scope.
    AuthContext lossy(s, clock.fn(), AuthContext::Hooks{});
    SignInOptions o = options();
    o.auth = &lossy;
    const uint64_t since = server.last_seq();
    auto out = run(rt, browser_sign_in(std::nullopt, o));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, want);
    // The probe has to come first: otherwise the user would go through the whole sign-in and lose
    // the session at the end.
    EXPECT_EQ(browser.opened(), 0) << "no browser opens";
    EXPECT_TRUE(server.log("since=" + std::to_string(since) + "&kind=oidc").empty()) << "no request is made";
  }
}

// A $BROWSER of the test's own: a script that runs the given command on the URL.
class BrowserScript {
 public:
  // The script lies in a folder of its own, which also takes the files the browser writes. It is
  // closed before use so that its full text is on disk, and it needs the owner's execute
  // permission to be started as a command.
  explicit BrowserScript(const std::string& body) {
    path_ = dir_.file("browser.sh");
    std::ofstream f(path_);
    f << "#!/bin/sh\n" << body << "\n";
    f.close();
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::string& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_;
};

// The whole road with a real browser stand-in: sign in, restart, refresh across the expiry,
// sign out.
void sign_in_through_browser(BrowserSignIn& t, const std::string& issuer, const std::string& browser_body,
                             const std::filesystem::path& page_file, const SignedInAccount& want,
                             const std::function<size_t()>& refreshes) {
  BrowserScript script(browser_body);
  // The command has the script's folder as its first argument and the URL is added after it, so
  // the body sees the folder as $1 and the URL as $2. No open_browser is set below, which makes
  // the sign-in use this variable.
  ScopedEnv set("BROWSER", script.path() + " " + script.dir().path().string());
  SignInOptions o;
  o.settings = SignInSettings{issuer, "vorna-native"};
  o.auth = t.auth.get();
  auto out = run(t.rt, browser_sign_in(std::nullopt, o));
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->account, want);
  // Lists the folder and the browser's error output, for the failure messages only.
  auto listing = [&] {
    std::string out;
    for (auto& e : std::filesystem::directory_iterator(script.dir().path())) out += e.path().filename().string() + " ";
    if (std::filesystem::exists(script.dir() / "chromium.err")) out += "\n" + testsupport::read_text(script.dir() / "chromium.err");
    return out;
  };
  // The sign-in can return while the browser is still writing its page, so the file and then its
  // text are waited for, not checked once.
  ASSERT_TRUE(testsupport::eventually([&] { return std::filesystem::exists(script.dir() / page_file); })) << listing();
  ASSERT_TRUE(testsupport::eventually(
      [&] { return testsupport::read_text(script.dir() / page_file).find("Signed in ✓") != std::string::npos; }))
      << testsupport::read_text(script.dir() / page_file) << listing();

  // A restart: a new context over the same store has no cached token and refreshes.
  auto stored = read_stored_session(*t.store);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->account(), want);
  // The options above still point to the old context, so they must not be used after this.
  t.auth = std::make_unique<AuthContext>(t.store, t.clock.fn(), AuthContext::Hooks{});
  // A baseline, because the provider may have counted refreshes before; the checks below compare
  // against it.
  const size_t before = refreshes();
  auto first = run(t.rt, t.auth->access_token());
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(refreshes(), before + 1);
  // The second request must come from the cache: same token, same count.
  EXPECT_EQ(run(t.rt, t.auth->access_token()).value_or(""), *first);
  EXPECT_EQ(refreshes(), before + 1);
  // Across the expiry.
  t.clock.advance(t.auth->cache_entry()->expires_at - t.clock.now->load());
  // The clock was moved exactly to expires_at, so this also shows that a token counts as expired
  // at that moment and not only after it.
  auto second = run(t.rt, t.auth->access_token());
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_NE(*second, *first);
  EXPECT_EQ(refreshes(), before + 2);

  // Signing out removes the stored session, and the token obtained a moment ago must not be served
  // from the cache either.
  ASSERT_TRUE(t.auth->sign_out());
  EXPECT_FALSE(read_stored_session(*t.store).value());
  EXPECT_EQ(run(t.rt, t.auth->access_token()).error().text, kNotSignedIn);
}

// -L makes curl follow the provider's redirect to the loopback listener, so the page it saves is
// the listener's answer.
const char* kCurlBrowser = "exec curl -s -L -o \"$1/page.html\" \"$2\"";

TEST_F(BrowserSignIn, EndToEndWithCurlAsTheBrowser) {
  // Only log entries with the refresh grant are counted; the code exchange uses the same endpoint
  // and would add one.
  sign_in_through_browser(*this, server.issuer(), kCurlBrowser, "page.html",
                          {"alice", "alice", "alice@example.org", "https://pictures.example/alice.png", "pro"},
                          [&] { return server.log("kind=oidc&endpoint=token&grant=refresh_token").size(); });
}

TEST_F(BrowserSignIn, EndToEndWithHeadlessChromium) {
  // Skipped only when the browser cannot run at all here: a page of its own must come back.
  TempDir probe;
  // Loads a page from a data URL, so the probe needs no server. The time limit keeps a browser
  // that hangs from blocking the test run.
  const std::string probe_cmd = "timeout 120 chromium --headless=new --no-sandbox --disable-gpu --user-data-dir=" +
                                probe.file("profile") + " --dump-dom 'data:text/html,<p>vorna-probe</p>' > " +
                                probe.file("dom.html") + " 2>/dev/null";
  // Checked before the probe runs, so the two skip messages tell an absent browser from one that
  // cannot start.
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  if (std::system(probe_cmd.c_str()) != 0 || testsupport::read_text(probe.file("dom.html")).find("vorna-probe") == std::string::npos)
    GTEST_SKIP() << "chromium is installed but cannot start here (headless, --no-sandbox)";
  // Root needs --no-sandbox; the profile lives in the script's folder.
  const std::string body =
      "exec chromium --headless=new --no-sandbox --disable-gpu --no-first-run --no-default-browser-check "
      "--disable-extensions --disable-background-networking --user-data-dir=\"$1/profile\" "
      "--dump-dom \"$2\" > \"$1/dom.html\" 2> \"$1/chromium.err\"";
  // The page is the DOM that Chromium dumps, hence the other file name.
  sign_in_through_browser(*this, server.issuer(), body, "dom.html",
                          {"alice", "alice", "alice@example.org", "https://pictures.example/alice.png", "pro"},
                          [&] { return server.log("kind=oidc&endpoint=token&grant=refresh_token").size(); });
}

TEST_F(BrowserSignIn, EndToEndAgainstAnIndependentProvider) {
  MockProvider mock;
  size_t refreshes = 0;
  // The mock keeps no record: count refreshes by the tokens that change.
  std::string last;
  // This provider supplies neither a picture nor a plan, so both must come out empty and not fail
  // the sign-in.
  sign_in_through_browser(*this, mock.issuer(), kCurlBrowser, "page.html", {"johndoe", "john", "john@example.org", {}, {}},
                          [&] {
                            // Read through the fixture's member, so it sees the context that
                            // replaces the first one. That one starts with no token and gives 0;
                            // the first access makes it 1, a cached access leaves it at 1 and the
                            // refresh after the expiry makes it 2. It works only because the
                            // helper asks after each access.
                            auto t = auth->cached_access_token();
                            if (t && *t != last) {
                              last = *t;
                              ++refreshes;
                            }
                            return refreshes;
                          });
}

}  // namespace
}  // namespace vorna::account
