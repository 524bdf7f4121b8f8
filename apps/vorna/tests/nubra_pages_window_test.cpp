// The Nubra and Request pages' main actions in the real window: Sign in on either page runs the
// browser sign-in through the test provider, "Open in Nubra" on a received package (from the
// Request page and from the Activity overlay) lists that folder on the Nubra page, a refused
// share-link listing shows on the page's error line with Retry, and Return answers the delete
// question. Screenshots of each.
#include <gtest/gtest.h>

#include "nubra_window_fixture.hpp"

namespace vorna::windowtest {
namespace {

using cloud::test::Json;

constexpr int kCloudPage = 2, kRequestPage = 4;

using Driven = DrivenWindow;

bool rows_are(const nlohmann::json& j, std::vector<std::string> want) {
  if (!j.contains("cloud")) return false;
  std::vector<std::string> rows;
  for (const auto& r : j["cloud"]["rows"]) rows.push_back(r);
  return rows == want;
}

std::string english(const std::string& signal = "") {
  std::string s = R"({"security_profile":"standard","show_start_page":false,"language":"en")";
  if (!signal.empty()) s += R"(,"signal":")" + signal + "\"";
  return s + "}";
}

// Signed out, each page's Sign in runs the sign-in through the browser and the provider.
TEST(WindowNubraPages, SignInFromTheNubraAndTheRequestPage) {
  Desktop d;
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  SignalServer server(d.dir.path());
  const std::string origin = server.url.substr(0, server.url.size() - 3).replace(0, 2, "http");
  const fs::path browser = d.dir / "browser.sh";
  // The browser stand-in follows the provider's redirect to the window's listener.
  std::ofstream(browser) << "#!/bin/sh\nexec curl -s -L -o \"" << (d.dir / "page.html").string() << "\" \"$1\"\n";
  fs::permissions(browser, fs::perms::owner_all);
  setenv("BROWSER", browser.c_str(), 1);
  setenv("VORNA_OIDC_ISSUER", (origin + "/realms/vorna").c_str(), 1);
  setenv("VORNA_CREDENTIAL_STORE", "file", 1);
  {
    Driven w(d, x, english(server.url), "cloud", "vorna-signin");
    ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["view"] == "signin"; })) << w.state()["cloud"];
    w.shot("nubra-pages-signin-en");
    ASSERT_TRUE(w.click("cloud.signin"));
    ASSERT_TRUE(w.until([](auto& j) { return user_of(j) == "alice <alice@example.org>"; })) << w.state()["account"];
    ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["view"] != "signin"; })) << w.state()["cloud"];
    // Signed in without an @tag, the claim prompt comes up; "Later" puts it off.
    ASSERT_TRUE(w.click("tag.later"));
    ASSERT_TRUE(w.until([](auto& j) { return widget(j, "tag.later") == nullptr; }));

    // Signed out again, the Request page's Sign in does the same.
    ASSERT_TRUE(w.click("nav.account"));
    ASSERT_TRUE(w.click("account.popup.sign_out"));
    ASSERT_TRUE(w.until([](auto& j) { return user_of(j).empty(); }));
    // The first sign-in took the signed-out profile's files: it asks for a security level.
    ASSERT_TRUE(w.click("security.continue"));
    ASSERT_TRUE(w.until([](auto& j) { return widget(j, "security.continue") == nullptr; }));
    ASSERT_TRUE(w.click("nav.request"));
    ASSERT_TRUE(w.until([](auto& j) { return j["page"] == kRequestPage; }));
    ASSERT_TRUE(w.click("request.signin"));
    ASSERT_TRUE(w.until([](auto& j) { return user_of(j) == "alice <alice@example.org>"; })) << w.state()["account"];
    ASSERT_TRUE(w.until([](auto& j) { return widget(j, "request.signin") == nullptr; }));
    w.shot("nubra-pages-request-signed-in-en");
  }
  unsetenv("BROWSER");
  unsetenv("VORNA_OIDC_ISSUER");
  unsetenv("VORNA_CREDENTIAL_STORE");
}

struct Served : NubraWindowTest<::testing::Test> {
  Served() : NubraWindowTest({"--plain"}) {}
};

// "Open in Nubra" on a received package, from the Request page's row menu and from the
// Activity overlay: the Nubra page lists that folder.
TEST_F(Served, OpenInNubraListsThePackagesFolder) {
  // A plan that allows portals.
  server.fault(Json{{"method", "GET"}, {"path", "/status"}, {"status", 200},
                    {"body",
                     {{"plan", "premium"},
                      {"usage", {{"objects", 0}, {"bytes", 0}}},
                      {"limits", {{"storageBytes", 1 << 30}, {"egressBytes", 1 << 30}, {"ingressBytes", 1 << 30}}},
                      {"traffic", {{"month", "2026-12"}, {"egress", 0}, {"ingress", 0}}}}}});
  put("Requests/Inbox/ann/a.txt");
  put("Requests/Inbox/ann/b.txt");
  put("top.txt");
  server.control("packages", Json{{"packages",
                                   {{{"id", "pk1"}, {"portalToken", "po1"}, {"portalName", "Inbox"}, {"senderName", "Ann"},
                                     {"packageName", "Holiday"}, {"status", "complete"}, {"files", 2}, {"bytes", 2},
                                     {"createdAt", 1767225600}, {"completedAt", 1767225600},
                                     {"path", "/Requests/Inbox/ann/"}}}}});
  Driven w(d, x, english(), "request", "vorna-open");
  w.v->send("cloud-token nubra-token");
  ASSERT_TRUE(w.until([](auto& j) { return j["request"]["status"] == "premium"; })) << w.state()["request"];
  ASSERT_TRUE(w.click("request.tab_packages"));
  ASSERT_TRUE(w.until([](auto& j) { return j["request"]["packages"].size() == 1; })) << w.state()["request"];
  ASSERT_TRUE(w.click("request.pkg_menu.pk1"));
  ASSERT_TRUE(w.click("request.pkg_open.pk1"));
  ASSERT_TRUE(w.until([](auto& j) {
    return j["page"] == kCloudPage && j["cloud"]["folder"] == "Requests/Inbox/ann" && rows_are(j, {"a.txt", "b.txt"});
  })) << w.state()["cloud"];
  w.shot("nubra-pages-opened-from-request-en");

  // Back at the root, then the Activity overlay's row.
  ASSERT_TRUE(w.click("cloud.crumb_root"));
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["folder"] == "" && rows_are(j, {"Requests", "top.txt"}); }))
      << w.state()["cloud"];
  ASSERT_TRUE(w.click("nav.activity"));
  ASSERT_TRUE(w.until([](auto& j) { return widget(j, "activity.package_open.0") != nullptr; })) << w.state()["widgets"];
  EXPECT_EQ(label(w.state(), "activity.package.0"), "Ann \u2014 Holiday");
  w.shot("nubra-pages-activity-packages-en");
  ASSERT_TRUE(w.click("activity.package_open.0"));
  ASSERT_TRUE(w.until([](auto& j) {
    return !j["activity_open"] && j["page"] == kCloudPage && j["cloud"]["folder"] == "Requests/Inbox/ann" &&
           rows_are(j, {"a.txt", "b.txt"});
  })) << w.state()["cloud"];
}

// A share-link listing the server refuses: the red line with Retry and dismiss, not "No share
// links yet."; Retry lists again and the line goes.
TEST_F(Served, ARefusedShareListingShowsItsErrorWithRetry) {
  put("a.txt");
  // The first listing comes with the first status, the second with the tab.
  server.fault(Json{{"method", "GET"}, {"path", "/share"}, {"status", 503}, {"body", Json{{"error", "shares are down"}}},
                    {"times", 2}});
  Driven w(d, x, english(), "cloud", "vorna-shares");
  w.v->send("cloud-token nubra-token");
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["view"] == "connected" && rows_are(j, {"a.txt"}); }))
      << w.state()["cloud"];
  ASSERT_TRUE(w.click("cloud.tab_shares"));
  auto refused = [](const nlohmann::json& j) {
    return j["cloud"]["tab"] == "shares" && !j["cloud"]["busy"] &&
           j["cloud"]["error"].get<std::string>().find("shares are down") != std::string::npos;
  };
  ASSERT_TRUE(w.until(refused)) << w.state()["cloud"];
  ASSERT_TRUE(w.until([](auto& j) { return widget(j, "cloud.retry") && widget(j, "cloud.dismiss"); }));
  EXPECT_FALSE(has_widget(w.state(), "cloud.shares_none")) << "a failed listing is not an empty one";
  w.shot("nubra-pages-shares-refused-en");
  ASSERT_TRUE(w.click("cloud.retry"));
  ASSERT_TRUE(w.until([](auto& j) {
    return j["cloud"]["error"] == "" && !j["cloud"]["busy"] && has_widget(j, "cloud.shares_none");
  })) << w.state()["cloud"];
  w.shot("nubra-pages-shares-empty-en");
}

// Return, pressed once the delete question is up with its Delete button focused, deletes.
TEST_F(Served, ReturnConfirmsTheDeleteQuestion) {
  put("x.txt");
  put("y.txt");
  Driven w(d, x, english(), "cloud", "vorna-return");
  w.v->send("cloud-token nubra-token");
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["view"] == "connected" && rows_are(j, {"x.txt", "y.txt"}); }))
      << w.state()["cloud"];
  ASSERT_TRUE(w.click("cloud.row.x.txt"));
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["selection"].size() == 1; }));
  w.keys("Delete");
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["dialog"] == "delete"; })) << w.state()["cloud"];
  // A few frames more: the Delete button has taken the focus.
  for (int i = 0; i < 3; ++i) {
    const int f0 = w.state().value("frames", 0);
    run(d, {"xdotool", "mousemove_relative", "--sync", "--", i % 2 ? "-1" : "1", "0"});
    ASSERT_TRUE(w.until([&](auto& j) { return j.value("frames", 0) > f0; }));
  }
  w.shot("nubra-pages-delete-question-en");
  w.keys("Return");
  ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["dialog"] == "" && !j["cloud"]["busy"] && rows_are(j, {"y.txt"}); }))
      << w.state()["cloud"];
  EXPECT_FALSE(server.state()["files"].contains("x.txt"));
  EXPECT_TRUE(server.state()["files"].contains("y.txt"));
}

}  // namespace
}  // namespace vorna::windowtest
