// The Request page and a share link in the real window against the Nubra test server, driven
// through xdotool: portals created (one with a 1 MiB limit), edited, duplicated and disabled; a
// package posted through the server's test route announced once, in the window and on the
// desktop; deleting packages never touches the destination; a share link with password, expiry
// and limit copied to the clipboard, mailed, edited and revoked from the Nubra page.
// Screenshots in English and German.
#include <gtest/gtest.h>

#include "vorna/app/screens/portals.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "window_harness.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {
namespace {

// The Nubra test server over plain HTTP on loopback, and its control routes through curl.
struct Nubra {
  fs::path dir;
  std::unique_ptr<ChildProcess> proc;
  int port = 0;
  explicit Nubra(const fs::path& d) : dir(d) {
    proc = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/nubra-server.mjs", "0", "--plain"},
        ChildOptions(dir / "nubra.out", dir / "nubra.err"));
    if (!proc->wait_out("\n")) throw std::runtime_error("nubra server did not start: " + proc->transcript());
    port = std::stoi(first_line(proc->out()).substr(10));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  nlohmann::json control(const std::string& route, const std::optional<nlohmann::json>& body = std::nullopt) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
    if (body) argv.insert(argv.end(), {"-X", "POST", "-d", body->dump()});
    argv.push_back(origin() + "/_test/nubra/" + route);
    ChildProcess p(argv, ChildOptions(dir / "curl.out", dir / "curl.err"));
    p.wait_exit();
    return nlohmann::json::parse(p.out(), nullptr, false);
  }
  std::vector<nlohmann::json> log() { return control("log?since=0")["entries"].get<std::vector<nlohmann::json>>(); }
};

// A window opened on the Request page.
struct Driven : DrivenWindow {
  Driven(Desktop& desk, XConnection& xc, const std::string& settings, const std::string& name)
      : DrivenWindow(desk, xc, settings, "request", name) {}
};

size_t portal_count(const nlohmann::json& j) { return j.contains("request") ? j["request"]["portals"].size() : 0; }

std::string settings(const std::string& lang) {
  return R"({"security_profile":"standard","show_start_page":false,"language":")" + lang + R"("})";
}

TEST(WindowPortals, PortalsPackagesAndAShareAgainstTheServer) {
  Desktop d(true);  // a session bus with a notification server and a monitor
  Nubra nubra(d.dir.path());
  // A plan that allows portals.
  nubra.control("fault", nlohmann::json{{"method", "GET"}, {"path", "/status"}, {"status", 200},
                                        {"body",
                                         {{"plan", "premium"},
                                          {"usage", {{"objects", 0}, {"bytes", 0}}},
                                          {"limits", {{"storageBytes", 1 << 30}, {"egressBytes", 1 << 30}, {"ingressBytes", 1 << 30}}},
                                          {"traffic", {{"month", "2026-12"}, {"egress", 0}, {"ingress", 0}}}}}});
  setenv("VORNA_CLOUD_URL", (nubra.origin() + "/storage").c_str(), 1);
  setenv("VORNA_CREDENTIAL_STORE", "file", 1);  // the session the test command stores
  // The desktop's opener writes down what it was asked to open.
  const fs::path opened = d.dir.path() / "opened.txt", opener = d.dir.path() / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  testsupport::ScopedEnv open_with("VORNA_GUI_OPENER", opener.string());
  XConnection x(d.display);
  {
    Driven w(d, x, settings("en"), "vorna-portals");
    w.v->send("cloud-token nubra-token");
    ASSERT_TRUE(w.until([](auto& j) { return j["request"]["status"] == "premium" && j["request"]["portals_loaded"]; }))
        << w.state()["request"] << w.state()["notices"] << w.v->proc->transcript();
    w.shot("portals-en-empty");

    // A portal with a 1 MiB limit.
    ASSERT_TRUE(w.click("request.empty_new"));
    ASSERT_TRUE(w.shows("portal.cancel")) << w.state()["request"];
    ASSERT_TRUE(w.type_into("portal.name", "Inbox")) << w.state()["request"].dump();
    ASSERT_TRUE(w.type_into("portal.max_package", "0.0009765625"));
    ASSERT_TRUE(w.type_into("portal.message", "Your photos, please"));
    w.shot("portals-en-editor");
    ASSERT_TRUE(w.click("portal.save"));
    ASSERT_TRUE(w.until([](auto& j) { return portal_count(j) == 1 && !j["request"]["form"]; })) << w.state()["request"];
    EXPECT_EQ(w.state()["request"]["portals"][0]["max_package_bytes"], 1048576);
    const std::string token = w.state()["request"]["portals"][0]["token"];

    // Edited: the 1 MiB portal opens valid and its new name is saved alone.
    ASSERT_TRUE(w.click("request.menu." + token));
    w.shot("portals-en-menu");
    ASSERT_TRUE(w.click("request.menu_edit." + token)) << w.state()["widgets"];
    ASSERT_TRUE(w.shows("portal.save")) << "a portal with a 1 MiB limit can be saved";
    ASSERT_TRUE(w.type_into("portal.name", "Inbox 2026"));
    ASSERT_TRUE(w.click("portal.save"));
    ASSERT_TRUE(w.until([&](auto& j) {
      return !j["request"]["form"] && j["request"]["portals_loaded"] && j["request"]["portals"][0]["name"] == "Inbox 2026";
    })) << w.state()["request"];
    std::string patch;
    for (const auto& e : nubra.log())
      if (e["method"] == "PATCH") patch = e["body"];
    EXPECT_EQ(patch, R"({"name":"Inbox 2026"})");

    // Duplicated, then the copy disabled through its switch.
    ASSERT_TRUE(w.click("request.menu." + token));
    ASSERT_TRUE(w.click("request.menu_duplicate." + token));
    ASSERT_TRUE(w.until([](auto& j) { return portal_count(j) == 2 && j["request"]["portals_loaded"]; }));
    const std::string copy = w.state()["request"]["portals"][1]["token"];
    ASSERT_TRUE(w.click("request.switch." + copy));
    ASSERT_TRUE(w.until([](auto& j) {
      return j["request"]["portals_loaded"] && portal_count(j) == 2 && !j["request"]["portals"][1]["enabled"];
    }));
    EXPECT_EQ(w.state()["request"]["notice"], "Portal disabled.");
    const std::string portal_url = w.state()["request"]["portals"][0]["url"];
    ASSERT_TRUE(w.click("request.copy." + token));
    // The click takes effect in a later frame.
    EXPECT_TRUE(eventually([&] { return w.clipboard() == portal_url; })) << w.clipboard();
    w.shot("portals-en-table");

    // A package posted through the test route: one toast, one new-package mark. The page's
    // background poll finds it within its 30 s interval.
    ASSERT_TRUE(w.until([](auto& j) { return j["request"]["polls_since"] > 0; }));
    const int64_t t = w.state()["request"]["polls_since"].get<int64_t>() + 5;
    // Elsewhere on the desktop, so that the package is also told through the desktop.
    x.focus_thief();
    ASSERT_TRUE(w.until([](auto& j) { return !j.value("focused", true); }));
    nubra.control("put", nlohmann::json{{"path", "Requests/Inbox/ann/a.txt"}, {"base64", "YQ=="}});
    nubra.control("put", nlohmann::json{{"path", "Requests/Inbox/keep.txt"}, {"base64", "YQ=="}});
    nubra.control("put", nlohmann::json{{"path", "Requests/Spare/bob/b.txt"}, {"base64", "YQ=="}});
    nubra.control("put", nlohmann::json{{"path", "Requests/Spare/keep.txt"}, {"base64", "YQ=="}});
    nubra.control("packages",
                  nlohmann::json{{"packages",
                                  {{{"id", "pk1"}, {"portalToken", token}, {"portalName", "Inbox 2026"},
                                    {"senderName", "Ann \u202Eevil"}, {"senderEmail", "ann@example.org"},
                                    {"packageName", "Holiday"}, {"status", "complete"}, {"files", 1}, {"bytes", 1},
                                    {"createdAt", t}, {"completedAt", t}, {"path", "Requests/Inbox/ann"}},
                                   {{"id", "pk2"}, {"portalToken", token}, {"portalName", "Inbox 2026"},
                                    {"status", "abandoned"}, {"files", 1}, {"createdAt", t}, {"path", "Requests/Inbox"}},
                                   {{"id", "pk3"}, {"portalToken", token}, {"portalName", "Inbox 2026"},
                                    {"status", "abandoned"}, {"files", 1}, {"createdAt", t}, {"path", "Requests/Spare/bob"}}}}});
    // The toasts once the package is in and its toast shows (the toast may come a frame later).
    // The poll comes within its 30 s interval: that, and a hang's bound.
    nlohmann::json announced;
    ASSERT_TRUE(w.v->until(
        [&](auto& j) {
          announced = j["toasts"];
          bool toasted = false;
          for (const auto& s : announced) toasted = toasted || s == "New package from Ann evil";
          return j["request"]["new_packages"] == 1 && toasted;
        },
        std::chrono::seconds(30) + testsupport::kHangBound))
        << w.state()["request"];
    size_t toasts = 0;
    for (const auto& s : announced) toasts += s == "New package from Ann evil";
    EXPECT_EQ(toasts, 1u) << announced;
    auto notified = [&] {
      const std::string calls = d.monitor->out();
      size_t n = 0;
      for (size_t at = calls.find("New package from Ann evil"); at != std::string::npos;
           at = calls.find("New package from Ann evil", at + 1))
        ++n;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return notified() >= 1; })) << d.monitor->out();
    // Later frames send nothing more: frames drawn on input, not the toast's own repaints,
    // which end when it goes.
    ASSERT_TRUE(w.draw_frames(3));
    EXPECT_EQ(notified(), 1u) << "one desktop notification, its sender's text cleaned: " << d.monitor->out();
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(w.w)});
    ASSERT_TRUE(w.until([](auto& j) { return j.value("focused", false); }));

    // Deleting the package whose folder is the destination is refused without a request.
    ASSERT_TRUE(w.click("request.tab_packages"));
    ASSERT_TRUE(w.until([](auto& j) { return j["request"]["packages_tab"] && j["request"]["packages"].size() == 3; }));
    w.shot("packages-en-table");
    const size_t before = nubra.log().size();
    ASSERT_TRUE(w.click("request.pkg_menu.pk2"));
    ASSERT_TRUE(w.click("request.pkg_delete.pk2"));
    ASSERT_TRUE(w.click("package_delete.delete"));
    ASSERT_TRUE(w.until([](auto& j) { return !std::string(j["request"]["warning"]).empty(); }));
    EXPECT_NE(std::string(w.state()["request"]["warning"]).find("nothing was deleted"), std::string::npos);
    w.shot("packages-en-refused");
    const auto requests = nubra.log();
    for (size_t i = before; i < requests.size(); ++i) EXPECT_NE(requests[i]["method"], "DELETE") << requests[i];
    const auto files = nubra.control("state")["files"];
    EXPECT_TRUE(files.contains("Requests/Inbox/keep.txt"));
    EXPECT_TRUE(files.contains("Requests/Inbox/ann/a.txt"));
    // An abandoned package in a folder of its own goes with that folder alone.
    ASSERT_TRUE(w.click("request.pkg_menu.pk3"));
    ASSERT_TRUE(w.click("request.pkg_delete.pk3"));
    ASSERT_TRUE(w.click("package_delete.delete"));
    ASSERT_TRUE(w.until([](auto& j) { return j["request"]["packages"].size() == 2; })) << w.state()["request"];
    const auto left = nubra.control("state")["files"];
    EXPECT_FALSE(left.contains("Requests/Spare/bob/b.txt"));
    EXPECT_TRUE(left.contains("Requests/Spare/keep.txt")) << "the folder around it stays";
    EXPECT_TRUE(left.contains("Requests/Inbox/keep.txt"));
    EXPECT_TRUE(left.contains("Requests/Inbox/ann/a.txt")) << "another package's folder stays";

    // A share link with password, expiry and download limit; its link on the clipboard.
    nubra.control("put", nlohmann::json{{"path", "docs/report.pdf"}, {"base64", "cmVwb3J0"}});
    w.v->send("share docs/report.pdf");
    ASSERT_TRUE(w.type_into("share.password", "s3cret"));
    ASSERT_TRUE(w.type_into("share.limit", "3"));
    w.shot("share-en-dialog");
    ASSERT_TRUE(w.click("share.create"));
    ASSERT_TRUE(w.until([](auto& j) { return !std::string(j["shares"]["created"]).empty(); }));
    w.shot("share-en-created");
    ASSERT_TRUE(w.click("share.copy"));
    const std::string url = w.state()["shares"]["created"];
    EXPECT_TRUE(eventually([&] { return w.clipboard() == url; }));
    nlohmann::json shares = nubra.control("state")["shares"];
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_TRUE(shares[0]["hasPassword"]);
    EXPECT_EQ(shares[0]["maxDownloads"], 3);
    EXPECT_EQ(shares[0]["expiresAt"].get<int64_t>() - shares[0]["createdAt"].get<int64_t>(), 604800);
    // The mail link, byte for byte.
    ASSERT_TRUE(w.click("share.email"));
    const std::string mail = "mailto:?subject=Files%20shared%20with%20you%20via%20vorna%3A%20report.pdf&body=report.pdf"
                             "%0A%0ADownload%20here%3A%20" + app::percent_encode(url) + "\n";
    EXPECT_TRUE(eventually([&] { return testsupport::read_text(opened) == mail; })) << testsupport::read_text(opened);
    ASSERT_TRUE(w.click("share.close"));
    ASSERT_TRUE(w.until([](auto& j) { return j["shares"]["form"] == false; })) << w.state()["shares"];

    // Edited and revoked from the Nubra page's shared links.
    ASSERT_TRUE(w.click("nav.cloud"));
    ASSERT_TRUE(w.click("cloud.tab_shares"));
    ASSERT_TRUE(w.until([](auto& j) { return j["cloud"]["tab"] == "shares" && j["shares"]["list"].size() == 1; }))
        << w.state()["shares"] << w.state()["cloud"];
    const std::string share = w.state()["shares"]["list"][0]["token"];
    ASSERT_TRUE(w.shows("shares.menu." + share)) << w.state()["cloud"];
    w.shot("shares-en-table");
    ASSERT_TRUE(w.click("shares.menu." + share));
    ASSERT_TRUE(w.click("share.menu_edit." + share));
    ASSERT_TRUE(w.type_into("edit_share.limit", "7"));
    w.shot("share-en-edit");
    ASSERT_TRUE(w.click("edit_share.save"));
    ASSERT_TRUE(w.until([](auto& j) { return !j["shares"]["edit"]; })) << w.state()["shares"];
    EXPECT_TRUE(eventually([&] { return nubra.control("state")["shares"][0]["maxDownloads"] == 7; }));
    EXPECT_TRUE(nubra.control("state")["shares"][0]["hasPassword"]) << "the password is kept";
    ASSERT_TRUE(w.click("shares.menu." + share));
    ASSERT_TRUE(w.click("share.menu_revoke." + share));
    ASSERT_TRUE(w.click("revoke.confirm"));
    EXPECT_TRUE(eventually([&] { return nubra.control("state")["shares"][0]["revoked"] == true; }));
    ASSERT_TRUE(w.until([](auto& j) { return j["shares"]["list"].size() == 1 && j["shares"]["list"][0]["revoked"]; }))
        << w.state()["shares"];
    EXPECT_EQ(w.state()["missing_glyphs"], 0);
    w.v->proc->terminate();
    w.v->proc->wait_exit();
  }
  {
    Driven w(d, x, settings("de"), "vorna-portals-de");
    w.v->send("cloud-token nubra-token");
    ASSERT_TRUE(w.until([](auto& j) { return j["request"]["portals_loaded"] && portal_count(j) == 2; }));
    w.shot("portals-de-table");
    const std::string token = w.state()["request"]["portals"][0]["token"];
    ASSERT_TRUE(w.click("request.menu." + token));
    ASSERT_TRUE(w.click("request.menu_edit." + token));
    ASSERT_TRUE(w.shows("portal.save"));
    w.shot("portals-de-editor");
    EXPECT_EQ(w.state()["missing_glyphs"], 0);
  }
}

}  // namespace
}  // namespace vorna::windowtest
