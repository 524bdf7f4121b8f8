// The Update section of the real window against the release test server, driven through
// xdotool: an available release, and a checksum mismatch, an off-site redirect and oversize
// bodies each refused with their texts; a verified download installed, which starts the
// staged stub and closes the window. Screenshots in English and German.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "release_server.hpp"
#include "window_harness.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {
namespace {

using Json = nlohmann::json;

const Json* widget(const Json& j, const std::string& id) {
  if (!j.is_object() || !j.contains("widgets")) return nullptr;
  const Json* found = nullptr;
  for (const auto& w : j["widgets"])
    if (w["id"] == id) found = &w;
  return found;
}
std::string label(const Json& j, const std::string& id) {
  const Json* w = widget(j, id);
  return w ? (*w)["label"].get<std::string>() : "<none>";
}
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One window on the Update section, clicked by widget id.
struct UpdateWindow {
  Desktop& d;
  XConnection& x;
  std::unique_ptr<Vorna> v;
  Window w = 0;

  UpdateWindow(Desktop& desk, XConnection& xc, const std::string& language, const std::string& name) : d(desk), x(xc) {
    Json s = Json::parse(kEnglish);
    s["language"] = language;
    v = std::make_unique<Vorna>(d, s.dump(), "settings", std::vector<std::string>{}, name, true);
    w = await_window(x, *v, name);
    if (!click("settings.section.5") || !v->until([](auto& j) { return j.value("settings_section", 0) == 5; }))
      throw std::runtime_error("no Update section");
  }
  bool click(const std::string& id) {
    return click_widget(d, x, *v, w, id);
  }
  // Check now, then the status it ends in (each check here ends in a status of its own).
  Json check() {
    const Json before = v->state()["update"];
    if (!click("settings.check_now")) return Json();
    Json last;
    (void)v->until([&](auto& j) {
      last = j;
      const int s = j["update"].value("state", -1);
      return j["update"] != before && (s == 2 || s == 3 || s == 6);
    });
    return last;
  }
  // Waits for the status to be `state` with `field` holding `text`.
  bool shows(int state, const std::string& field, const std::string& text) {
    return v->until([&](auto& j) {
      const Json& u = j["update"];
      return u.value("state", -1) == state && u.value(field, std::string()).find(text) != std::string::npos;
    });
  }
  void shot(const std::string& name) {
    const int f0 = v->state().value("frames", 0);
    run(d, {"xdotool", "mousemove_relative", "--sync", "0", "1"});
    (void)v->until([&](auto& j) { return j.value("frames", 0) >= f0 + 2; });
    auto g = x.geometry(w);
    if (auto s = x.capture_root()) s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / (name + ".png")).string());
  }
};

Json manifest(const app::testing::ReleaseServer& server, const std::string& version, const std::string& mode,
              const std::string& sha) {
  return {{"version", version},
          {"notes_url", server.site() + "notes/" + version},
          {"assets",
           {{{"platform", "windows-amd64"}, {"kind", "installer"}, {"url", server.site() + "assets/ok/vorna.exe"},
             {"sha256", sha}, {"file", "vorna-setup.exe"}},
            {{"platform", "linux-amd64"}, {"kind", "installer"}, {"url", server.site() + "assets/" + mode + "/vorna.run"},
             {"sha256", sha}, {"file", "vorna-" + version + "-linux-amd64.run"}}}}};
}

struct ReleaseEnv {
  app::testing::ReleaseServer server;
  ReleaseEnv() {
    setenv("VORNA_RELEASE_SITE", server.site().c_str(), 1);
    setenv("SSL_CERT_FILE", server.cert().c_str(), 1);
  }
  ~ReleaseEnv() {
    unsetenv("VORNA_RELEASE_SITE");
    unsetenv("SSL_CERT_FILE");
  }
};

TEST(WindowUpdate, RefusalsThenInstallStartsTheStagedFile) {
  Desktop d;
  XConnection x(d.display);
  ReleaseEnv env;
  auto& server = env.server;
  const fs::path marker = d.dir / "installer-started";
  const std::string stub = "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker.string() + "'\n";
  server.asset("vorna.run", stub);
  const std::string sha = app::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(stub.data()), stub.size()));
  const std::string wrong(64, 'e');

  UpdateWindow u(d, x, "en", "update-en");
  ASSERT_EQ(u.v->state()["update"].value("state", -1), 0);

  // Available, with its file and the What's new link.
  server.manifest(manifest(server, "0.35.1", "ok", sha));
  Json j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.35.1") << j["update"].dump();
  ASSERT_TRUE(u.v->until([](auto& s) { return label(s, "update.headline") == "Vorna 0.35.1 is available."; }));
  EXPECT_EQ(label(u.v->state(), "update.file"), "vorna-0.35.1-linux-amd64.run");
  EXPECT_NE(widget(u.v->state(), "update.whats_new"), nullptr);
  u.shot("update-available-en");
  ASSERT_TRUE(u.v->until([](auto& s) {
    return s["notices"] == Json::array({"Vorna 0.35.1 is available. Open Settings → Update."});
  })) << u.v->state()["notices"].dump();

  // A checksum mismatch: refused, nothing staged.
  server.manifest(manifest(server, "0.35.2", "ok", wrong));
  j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.35.2") << j["update"].dump();
  ASSERT_TRUE(u.click("update.install"));
  ASSERT_TRUE(u.shows(6, "error", "checksum mismatch: expected " + wrong + ", got " + sha)) << u.v->state()["update"].dump();
  ASSERT_TRUE(u.v->until([&](auto& s) { return label(s, "update.failed").rfind("Update failed: checksum mismatch", 0) == 0; }));
  u.shot("update-checksum-en");

  // A download redirected off the release site.
  server.manifest(manifest(server, "0.35.3", "offsite", sha));
  j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.35.3") << j["update"].dump();
  ASSERT_TRUE(u.click("update.install"));
  ASSERT_TRUE(u.shows(6, "error", "redirect off the release site refused: https://localhost:"));

  // A manifest redirected off the site, an oversize manifest and an oversize asset.
  server.manifest(manifest(server, "0.35.4", "ok", sha), "offsite");
  j = u.check();
  EXPECT_NE(j["update"].value("error", "").find("redirect off the release site refused"), std::string::npos) << j.dump();
  server.manifest(manifest(server, "0.35.5", "ok", sha), "oversize");
  j = u.check();
  EXPECT_EQ(j["update"].value("error", ""), "release manifest is larger than 1 MiB");
  ASSERT_TRUE(u.v->until([](auto& s) { return label(s, "update.failed") == "Update failed: release manifest is larger than 1 MiB"; }));
  u.shot("update-oversize-en");
  server.manifest(manifest(server, "0.35.6", "bigdeclared", sha));
  j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.35.6") << j["update"].dump();
  ASSERT_TRUE(u.click("update.install"));
  ASSERT_TRUE(u.shows(6, "error", "release asset is larger than 1024 MiB"));
  for (const auto& [host, path] : server.requests()) EXPECT_EQ(host.rfind("localhost", 0), std::string::npos) << path;
  EXPECT_FALSE(fs::exists(marker));

  // The verified download is staged under the data folder and installed.
  server.manifest(manifest(server, "0.35.7", "ok", sha));
  j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.35.7") << j["update"].dump();
  ASSERT_TRUE(u.click("update.install"));
  ASSERT_TRUE(u.shows(5, "path", "vorna-0.35.7-linux-amd64.run")) << u.v->state()["update"].dump();
  const std::string staged = u.v->state()["update"].value("path", "");
  EXPECT_EQ(staged, (u.v->home / "data" / "vorna" / "updates" / "0.35.7" / "vorna-0.35.7-linux-amd64.run").string());
  ASSERT_TRUE(u.v->until([](auto& s) { return label(s, "update.headline") == "Vorna 0.35.7 is ready to install."; }));
  u.shot("update-ready-en");
  // The update-available line was posted once in this run, whatever came after.
  EXPECT_EQ(u.v->state()["notices"], Json::array({"Vorna 0.35.1 is available. Open Settings → Update."}));
  ASSERT_TRUE(u.click("update.install_now"));
  // The window closes by itself. (The GL driver's own allocations may be reported as leaks at
  // exit; none of the program's may.)
  EXPECT_NE(u.v->proc->wait_exit(), ChildProcess::kRunning);
  const std::string err = read_text(d.dir / "update-en.err");
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("in vorna::"), std::string::npos) << err;
  ASSERT_TRUE(eventually([&] { return read_text(marker) == staged; })) << read_text(marker);
}

TEST(WindowUpdate, GermanTexts) {
  Desktop d;
  XConnection x(d.display);
  ReleaseEnv env;
  auto& server = env.server;
  server.asset("vorna.run", "#!/bin/sh\n");
  UpdateWindow u(d, x, "de", "update-de");
  server.manifest(manifest(server, "0.36.0", "ok", std::string(64, 'a')));
  Json j = u.check();
  ASSERT_EQ(j["update"].value("version", ""), "0.36.0") << j.dump();
  ASSERT_TRUE(u.v->until([](auto& s) { return label(s, "update.headline") == "Vorna 0.36.0 ist verfügbar."; }));
  EXPECT_EQ(u.v->state().value("missing_glyphs", -1), 0);
  u.shot("update-available-de");
  ASSERT_TRUE(u.click("update.install"));
  ASSERT_TRUE(u.v->until([](auto& s) { return label(s, "update.failed").rfind("Aktualisierung fehlgeschlagen: checksum mismatch", 0) == 0; }));
  EXPECT_EQ(u.v->state().value("missing_glyphs", -1), 0);
  u.shot("update-failed-de");
}

}  // namespace
}  // namespace vorna::windowtest
