// The Storages page in the real window with a private keyring (run through
// scripts/keyring-session.sh): an S3 integration added on s3rver with its secret in the Secret
// Service and not in the profiles file, a folder uploaded twice and a file downloaded twice with
// the name conflicts answered "Keep both", a missing bucket offered and created, and removal
// deleting the secret. An Azure container on azurite, Google Drive on its test server (signed
// in through the browser the desktop opens) and a local folder take the same road.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azurite_peer.hpp"
#include "gdrive_fixture.hpp"
#include "s3rver_peer.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {


// What `secret-tool lookup` prints for the integration's entry ("" when there is none).
std::string keyring_secret(Desktop& d, const std::string& id) {
  ChildProcess p({"secret-tool", "lookup", "service", "vorna.s3", "username", id},
                 ChildOptions(d.dir / "lookup.out", d.dir / "lookup.err"));
  p.wait_exit();
  return p.out();
}

struct StoragesWindow {
  Desktop d{false, "1400x1000x24"};
  XConnection x{d.display};
  std::unique_ptr<Vorna> v;
  Window w = 0;
  fs::path picks = d.dir / "picks.txt", downloads = d.dir / "downloads";

  StoragesWindow() {
    // The session's bus, whose Secret Service is the private keyring.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) d.bus_address = bus;
    stand_in_file_chooser(d.dir.path(), picks);
    fs::create_directories(downloads);
    nlohmann::json j = nlohmann::json::parse(kEnglish);
    j["s3_dest_dir"] = downloads.string();
    v = std::make_unique<Vorna>(d, j.dump(), "storages");
    w = await_window(x, *v, "the window");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(w), "0", "0"});
    (void)v->until([&](auto&) { return x.geometry(w).x == 0; });
  }
  ~StoragesWindow() { unsetenv("VORNA_GUI_PICKER"); }

  nlohmann::json page() const { return v->state().value("storages", nlohmann::json::object()); }
  template <class Pred>
  bool page_until(Pred&& pred) {
    return v->until([&](auto& j) { return j.contains("storages") && pred(j["storages"]); }, 2 * testsupport::kHangBound);
  }
  bool click(const std::string& id) { return click_widget(d, x, *v, w, id); }
  bool type_into(const std::string& id, const std::string& text) { return type_into_widget(d, x, *v, w, id, text); }
  // A password field shows a '*' for each character it holds: typed until it shows as many.
  bool type_hidden(const std::string& id, const std::string& text) {
    const std::string shown(text.size(), '*');
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!click(id)) return false;
      hold_keys(d, *v, "ctrl+a");
      hold_keys(d, *v, "BackSpace");
      run(d, {"xdotool", "type", "--delay", "15", text});
      if (v->until([&](auto& j) { return label(j, id) == shown; })) return true;
    }
    return false;
  }
  bool choose(const std::string& combo, const std::string& entry) {
    if (!click(combo) || !v->until([&](auto& j) { return enabled(j, entry); })) return false;
    const std::string text = label(v->state(), entry);
    return click(entry) && v->until([&](auto& j) { return !enabled(j, entry) && label(j, combo) == text; });
  }
  void pick(const fs::path& p) { std::ofstream(picks, std::ios::app) << p.string() << "\n"; }
  // The listing's index of an entry, or -1.
  int row(const std::string& name) const {
    const auto l = page().value("listing", nlohmann::json::array());
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i] == name) return static_cast<int>(i);
    return -1;
  }
  bool listed(const std::string& name) {
    return page_until([&](auto& s) {
      if (s.value("busy", true)) return false;
      for (auto& e : s["listing"])
        if (e == name) return true;
      return false;
    });
  }
  void shot(const std::string& step) {
    const int f0 = v->state().value("frames", 0);
    (void)eventually([&] { return v->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto s = x.capture_root()) {
      const auto g = x.geometry(w);
      s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / ("storages-" + step + ".png")).string());
    }
  }
  std::string dump() const { return page().dump(); }

  // The editor filled for a new integration and saved; true once the list holds `name`.
  bool add(const std::string& name, const std::string& provider, const std::vector<std::pair<std::string, std::string>>& fields,
           const std::string& secret, const std::vector<std::string>& ticks, const std::string& shot_name = "") {
    const size_t before = page().value("integrations", nlohmann::json::array()).size();
    if (!click("s3.new") || !type_into("s3.form.name", name)) return false;
    if (!choose("s3.form.provider", "s3.provider." + provider)) return false;
    for (const auto& [id, text] : fields)
      if (!type_into(id, text)) return false;
    if (!secret.empty() && !type_hidden("s3.form.secret", secret)) return false;
    for (const auto& id : ticks)
      if (!click(id)) return false;
    if (!shot_name.empty()) shot(shot_name);
    if (!click("s3.save")) return false;
    return page_until([&](auto& s) { return s["integrations"].size() == before + 1 && !s.value("busy", true); });
  }
  std::string id_of(size_t index) const { return page()["integrations"][index].value("id", ""); }
  // The list folds away while an integration is open: its cards first.
  bool card(size_t index) {
    const std::string id = "s3.card." + std::to_string(index);
    // One frame's look: the card, or the folded list's button.
    nlohmann::json seen;
    if (!v->until([&](auto& j) {
          seen = j;
          return enabled(j, id) || enabled(j, "s3.expand_list");
        }, 2 * testsupport::kHangBound))
      return false;
    if (!enabled(seen, id) && !click("s3.expand_list")) return false;
    return click(id);
  }
  bool open(size_t index) { return card(index) && click("s3.connect"); }
  bool remove(size_t index) { return card(index) && click("s3.more") && click("s3.remove") && click("s3.remove_confirm"); }
  // Nothing running: a finished transfer lists the folder again, and a table that gives way to
  // the listing's spinner under the pointer loses the click.
  bool idle() {
    return page_until([](auto& s) { return !s.value("busy", true) && s.value("transfers", 1) == 0; });
  }
  bool download(const std::string& name) {
    if (!idle()) return false;
    const int i = row(name);
    if (i < 0) return false;
    const std::string pre = "s3.row." + std::to_string(i) + ".";
    return click(pre + "menu") && click(pre + "download");
  }
};

TEST(WindowStorages, AnS3IntegrationKeepsItsSecretInTheKeyringAndMovesFilesBothWays) {
  if (!std::getenv("VORNA_TEST_KEYRING")) GTEST_SKIP() << "needs a private keyring: scripts/keyring-session.sh";
  storage::S3rverPeer s3;
  ASSERT_NO_FATAL_FAILURE(s3.start("vorna-window"));
  StoragesWindow t;
  const std::vector<std::string> plain_http = {"s3.form.allow_http"};
  ASSERT_TRUE(t.add("Lab", "minio",
                    {{"s3.form.endpoint", s3.profile.endpoint}, {"s3.form.bucket", "vorna-window"},
                     {"s3.form.access_key", s3.profile.access_key}},
                    storage::kS3rverSecret, plain_http, "1-editor"))
      << t.dump();
  const std::string id = t.id_of(0);
  ASSERT_FALSE(id.empty());
  // The secret is the keyring's; the profiles file names the integration without it.
  EXPECT_EQ(keyring_secret(t.d, id), storage::kS3rverSecret);
  const std::string profiles = read_text(t.v->home / "cfg" / "s3_profiles.json");
  ASSERT_NE(profiles.find(id), std::string::npos) << profiles;
  const auto stored = nlohmann::json::parse(profiles, nullptr, false).value("profiles", nlohmann::json::array());
  ASSERT_EQ(stored.size(), 1u) << profiles;
  for (auto& [key, value] : stored[0].items())
    if (key != "access_key") {
      EXPECT_NE(value, storage::kS3rverSecret) << key;
    }

  ASSERT_TRUE(t.open(0));
  ASSERT_TRUE(t.page_until([&](auto& s) { return s.value("connected", "") == id && !s.value("busy", true); })) << t.dump();
  t.shot("2-connected");

  // A folder up twice: the second time asks, and "Keep both" numbers it.
  write_text(t.d.dir / "tree" / "a.txt", "alpha");
  write_text(t.d.dir / "tree" / "sub" / "b.txt", "bravo!");
  t.pick(t.d.dir / "tree");
  ASSERT_TRUE(t.click("s3.upload_folder"));
  ASSERT_TRUE(t.listed("tree")) << t.dump();
  t.pick(t.d.dir / "tree");
  ASSERT_TRUE(t.click("s3.upload_folder"));
  ASSERT_TRUE(t.page_until([](auto& s) { return s.value("pending_upload", false); })) << t.dump();
  t.shot("3-upload-conflict");
  ASSERT_TRUE(t.click("s3.keep_both"));
  ASSERT_TRUE(t.listed("tree (1)")) << t.dump();

  // Into the folder, a file down twice: "Keep both" keeps the first copy.
  ASSERT_TRUE(t.click("s3.open." + std::to_string(t.row("tree"))));
  ASSERT_TRUE(t.listed("a.txt")) << t.dump();
  t.shot("4-browser");
  ASSERT_TRUE(t.download("a.txt"));
  ASSERT_TRUE(eventually([&] { return read_text(t.downloads / "a.txt") == "alpha"; })) << t.dump();
  ASSERT_TRUE(t.download("a.txt")) << t.dump();
  ASSERT_TRUE(t.page_until([](auto& s) { return s.value("pending_download", false); })) << t.dump();
  ASSERT_TRUE(t.click("s3.keep_both"));
  ASSERT_TRUE(eventually([&] { return read_text(t.downloads / "a (1).txt") == "alpha"; })) << t.dump();
  EXPECT_EQ(read_text(t.downloads / "a.txt"), "alpha");

  // A bucket that does not exist is offered for creation; the integration opens after it.
  ASSERT_TRUE(t.add("Fresh", "minio",
                    {{"s3.form.endpoint", s3.profile.endpoint}, {"s3.form.bucket", "fresh-bucket"},
                     {"s3.form.access_key", s3.profile.access_key}},
                    storage::kS3rverSecret, plain_http))
      << t.dump();
  ASSERT_TRUE(t.open(1));
  ASSERT_TRUE(t.page_until([&](auto& s) { return s.value("missing_bucket", "") == t.id_of(1); })) << t.dump();
  t.shot("5-missing-bucket");
  ASSERT_TRUE(t.click("s3.create_bucket"));
  ASSERT_TRUE(t.page_until([&](auto& s) { return s.value("connected", "") == t.id_of(1) && !s.value("busy", true); }))
      << t.dump();
  EXPECT_TRUE(fs::is_directory(s3.dir / "data" / "fresh-bucket"));

  // Removal deletes the secret from the keyring; the other integration keeps its own.
  const std::string fresh = t.id_of(1);
  ASSERT_TRUE(t.remove(0));
  ASSERT_TRUE(t.page_until([](auto& s) { return s["integrations"].size() == 1; })) << t.dump();
  EXPECT_EQ(keyring_secret(t.d, id), "");
  EXPECT_EQ(keyring_secret(t.d, fresh), storage::kS3rverSecret);
  EXPECT_EQ(t.v->state().value("missing_glyphs", -1), 0);
}

TEST(WindowStorages, AnAzureContainerOnTheEmulatorTakesTheSameRoad) {
  if (!std::getenv("VORNA_TEST_KEYRING")) GTEST_SKIP() << "needs a private keyring: scripts/keyring-session.sh";
  storage::AzuritePeer azure;
  ASSERT_NO_FATAL_FAILURE(azure.start("vorna-window"));
  StoragesWindow t;  // started after the emulator's address is in the environment
  ASSERT_TRUE(t.add("Blob", "azure-blob", {{"s3.form.bucket", "vorna-window"}, {"s3.form.access_key", "devstoreaccount1"}},
                    "emulator-account-key", {"s3.form.allow_http"}))
      << t.dump();
  const std::string id = t.id_of(0);
  EXPECT_EQ(keyring_secret(t.d, id), "emulator-account-key");
  ASSERT_TRUE(t.open(0));
  ASSERT_TRUE(t.page_until([&](auto& s) { return s.value("connected", "") == id && !s.value("busy", true); })) << t.dump();
  write_text(t.d.dir / "batch" / "c.csv", "1,2,3");
  t.pick(t.d.dir / "batch");
  ASSERT_TRUE(t.click("s3.upload_folder"));
  ASSERT_TRUE(t.listed("batch")) << t.dump();
  ASSERT_TRUE(t.download("batch"));
  ASSERT_TRUE(eventually([&] { return read_text(t.downloads / "batch" / "c.csv") == "1,2,3"; })) << t.dump();
  t.shot("7-azure");
  ASSERT_TRUE(t.remove(0));
  ASSERT_TRUE(t.page_until([](auto& s) { return s["integrations"].empty(); })) << t.dump();
  EXPECT_EQ(keyring_secret(t.d, id), "");
}

TEST(WindowStorages, GoogleDriveSignsInThroughTheBrowserAndTakesTheSameRoad) {
  if (!std::getenv("VORNA_TEST_KEYRING")) GTEST_SKIP() << "needs a private keyring: scripts/keyring-session.sh";
  storage::gdrive::test::FakeDrive drive;
  const std::string ca = drive.endpoints().ca_file.value_or("");
  testsupport::ScopedEnv origin(storage::gdrive::kEndpointVar, drive.origin());
  testsupport::ScopedEnv anchors(storage::gdrive::kCaFileVar, ca);
  testsupport::ScopedEnv id(storage::gdrive::kClientIdVar, storage::gdrive::test::kConfig.client_id);
  testsupport::ScopedEnv secret(storage::gdrive::kClientSecretVar, storage::gdrive::test::kConfig.client_secret);
  // The desktop's opener: a browser that follows the sign-in page's redirect back to the program.
  const fs::path browser = fs::path(drive.dir()) / "browser.sh";
  write_text(browser, "#!/bin/sh\nexec curl -s --cacert '" + ca + "' -L --max-time 30 -o /dev/null \"$1\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  testsupport::ScopedEnv opener("VORNA_GUI_OPENER", browser.string());
  StoragesWindow t;
  ASSERT_TRUE(t.click("s3.new"));
  ASSERT_TRUE(t.type_into("s3.form.name", "Drive"));
  ASSERT_TRUE(t.choose("s3.form.provider", "s3.provider.google-drive"));
  ASSERT_TRUE(t.click("s3.gdrive_signin"));
  ASSERT_TRUE(t.v->until([](auto& j) { return enabled(j, "s3.save"); }, 2 * testsupport::kHangBound)) << t.dump();
  t.shot("8-drive-signed-in");
  ASSERT_TRUE(t.click("s3.save"));
  ASSERT_TRUE(t.page_until([](auto& s) { return s["integrations"].size() == 1 && !s.value("busy", true); })) << t.dump();
  const std::string integration = t.id_of(0);
  EXPECT_FALSE(keyring_secret(t.d, integration).empty()) << "the refresh token is the keyring's";
  EXPECT_EQ(read_text(t.v->home / "cfg" / "s3_profiles.json").find(keyring_secret(t.d, integration)), std::string::npos);

  ASSERT_TRUE(t.open(0));
  ASSERT_TRUE(t.page_until([&](auto& s) { return s.value("connected", "") == integration && !s.value("busy", true); }))
      << t.dump();
  write_text(t.d.dir / "album" / "p.png", "png!");
  t.pick(t.d.dir / "album");
  ASSERT_TRUE(t.click("s3.upload_folder"));
  ASSERT_TRUE(t.listed("album")) << t.dump();
  ASSERT_TRUE(t.download("album"));
  ASSERT_TRUE(eventually([&] { return read_text(t.downloads / "album" / "p.png") == "png!"; })) << t.dump();
  ASSERT_TRUE(t.remove(0));
  ASSERT_TRUE(t.page_until([](auto& s) { return s["integrations"].empty(); })) << t.dump();
  EXPECT_EQ(keyring_secret(t.d, integration), "");
}

TEST(WindowStorages, ALocalFolderIntegrationBrowsesAndCopiesWithoutASecret) {
  if (!std::getenv("VORNA_TEST_KEYRING")) GTEST_SKIP() << "needs a private keyring: scripts/keyring-session.sh";
  StoragesWindow t;
  const fs::path share = t.d.dir / "nas share";
  write_text(share / "report.txt", "quarterly");
  ASSERT_TRUE(t.add("NAS", "local-mount", {{"s3.form.bucket", share.string()}}, "", {})) << t.dump();
  const std::string id = t.id_of(0);
  EXPECT_EQ(keyring_secret(t.d, id), "");
  ASSERT_TRUE(t.open(0));
  ASSERT_TRUE(t.listed("report.txt")) << t.dump();
  write_text(t.d.dir / "photos" / "x.jpg", "jpeg");
  t.pick(t.d.dir / "photos");
  ASSERT_TRUE(t.click("s3.upload_folder"));
  ASSERT_TRUE(t.listed("photos")) << t.dump();
  EXPECT_EQ(read_text(share / "photos" / "x.jpg"), "jpeg");
  ASSERT_TRUE(t.download("report.txt"));
  ASSERT_TRUE(eventually([&] { return read_text(t.downloads / "report.txt") == "quarterly"; })) << t.dump();
  t.shot("6-local-folder");
  ASSERT_TRUE(t.remove(0));
  ASSERT_TRUE(t.page_until([](auto& s) { return s["integrations"].empty(); })) << t.dump();
  EXPECT_EQ(read_text(share / "report.txt"), "quarterly") << "removing an integration leaves its files";
}

}  // namespace
}  // namespace vorna::windowtest
