// The update check, download and install against the release test server, and the rules
// they are built from.
#include "vorna/app/update.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "release_server.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using testing::ReleaseServer;
using Json = nlohmann::json;

std::string digest_of(const std::string& bytes) {
  return sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string failed_text(const UpdateStatus& s) {
  const auto* f = std::get_if<update::Failed>(&s);
  return f ? f->error : std::string("(not failed)");
}

TEST(UpdateVersion, SyntaxAndComparison) {
  struct Valid {
    const char* text;
    bool ok;
  } valid[] = {{"", false},     {"a1", false},        {"1.0-", false},      {"1/2", false},
               {"1+2", false},  {"1 2", false},       {"1_2", false},       {"111111111111111111111111111111111", false},
               {"1", true},     {"1.0.0-rc.1", true}, {"2024.12.01", true}, {"11111111111111111111111111111111", true}};
  for (const auto& c : valid) EXPECT_EQ(valid_version_text(c.text), c.ok) << c.text;

  struct Newer {
    const char* text;
    bool newer;
  } newer[] = {{"0.34.1", true},  {"0.35", true},       {"1.0.0", true},    {"0.35.0-beta", true}, {"0.34.0.1", true},
               {"0.34.0", false}, {"0.34", false},      {"0.34.0-rc2", false}, {"0.34.0.0", false}, {"0.33.9", false},
               {"0.9.99", false}, {"0.34.x", false},    {"x.y", false},     {"99999999999999999999.1", false}};
  for (const auto& c : newer) EXPECT_EQ(compare_with_app_version(c.text), c.newer) << c.text;

  EXPECT_EQ(parse_version_parts("+3..x-9.9"), (std::vector<uint64_t>{3, 0, 0}));
  EXPECT_EQ(parse_version_parts("18446744073709551615.18446744073709551616"),
            (std::vector<uint64_t>{18446744073709551615u, 0}));

  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2026, 3, 1), 20513);
  EXPECT_EQ(days_from_civil(1600, 2, 29), -135081);
}

TEST(UpdateManifest, StrictReader) {
  const std::string asset = R"({"platform":"linux-amd64","kind":"installer","url":"u","file":"f"})";
  struct Case {
    std::string body;
    std::string fault;  // empty: read
  } cases[] = {
      {R"({"version":"1","notes_url":"n","assets":[)" + asset + "]}", ""},
      {R"({"version":"1","extra":{"deep":[1,2,{"version":7}]},"assets":[{"x":null,)" + asset.substr(1) + "]}", ""},
      {R"(  {"version":"1"}  )", ""},
      {R"({"version":"1","version":"2"})", "given twice"},
      {R"({"version":"1","assets":[{"kind":"a",)" + asset.substr(1) + "]}", "given twice"},
      {R"({"version":"1","extra":{"a":1,"a":2}})", "given twice"},
      {R"({"version":35})", "`version` is not a string"},
      {R"({"version":"1","notes_url":null})", "`notes_url` is not a string"},
      {R"({"version":"1","assets":{}})", "`assets` is not an array"},
      {R"({"version":"1","assets":["x"]})", "not an object"},
      {R"({"version":"1","assets":[{"platform":"p","kind":"k","url":"u"}]})", "missing field `file`"},
      {R"({"notes_url":"n"})", "missing field `version`"},
      {R"({"version":"1"} x)", "parse error"},
      {R"({"version":"1"}{})", "parse error"},
      {R"(["version"])", "not an object"},
      {R"({"version":"1")", "parse error"},
  };
  for (const Case& c : cases) {
    auto m = parse_release_manifest(c.body);
    if (c.fault.empty()) {
      EXPECT_TRUE(m) << c.body << ": " << m.error().text;
    } else {
      ASSERT_FALSE(m) << c.body;
      EXPECT_NE(m.error().text.find(c.fault), std::string::npos) << c.body << " gave " << m.error().text;
    }
  }
  auto m = parse_release_manifest(cases[0].body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes_url, "n");
  ASSERT_EQ(m->assets.size(), 1u);
  EXPECT_EQ(m->assets[0], (ReleaseAsset{"linux-amd64", "installer", "", "u", "", "f"}));
}

TEST(UpdateManifest, AssetChoiceAndVerdict) {
  const std::string site = "https://rel.example/";
  const std::string sha(64, 'a');
  auto asset = [&](std::string platform, std::string sha256, std::string url, std::string version = "") {
    return ReleaseAsset{std::move(platform), "installer", std::move(version), std::move(url), std::move(sha256), "f"};
  };
  UpdateConfig win;
  win.release_site = site;
  win.platform = windows_update_platform();
  UpdateConfig lin = win;
  lin.platform = linux_update_platform();
  struct Case {
    const char* what;
    UpdateConfig config;
    ReleaseManifest m;
    std::optional<std::pair<std::string, std::string>> offered;  // version, url
  } cases[] = {
      {"empty list", win, {"0.35.0", "", {}}, std::nullopt},
      {"spaced upper digest", win, {"0.35.0", "", {asset("windows-amd64", "  " + std::string(64, 'F') + "\t", site + "a")}},
       std::pair{"0.35.0", site + "a"}},
      {"63, 65 digits and a g are skipped",
       win,
       {"0.35.0",
        "",
        {asset("windows-amd64", std::string(63, 'a'), site + "1"), asset("windows-amd64", std::string(65, 'a'), site + "2"),
         asset("windows-amd64", std::string(63, 'a') + "g", site + "3"), asset("windows-amd64", sha, site + "4")}},
       std::pair{"0.35.0", site + "4"}},
      {"plain http and other hosts are skipped",
       win,
       {"0.35.0",
        "",
        {asset("windows-amd64", sha, "http://rel.example/a"), asset("windows-amd64", sha, "https://rel.example.evil/a"),
         asset("windows-amd64", sha, "https://rel.example")}},
       std::nullopt},
      {"the platform decides", lin,
       {"0.35.0", "", {asset("windows-amd64", sha, site + "w"), asset("linux-amd64", sha, site + "l")}},
       std::pair{"0.35.0", site + "l"}},
      {"case of the platform counts", lin, {"0.35.0", "", {asset("Linux-amd64", sha, site + "l")}}, std::nullopt},
      {"the asset's version wins", win, {"0.35.0", "", {asset("windows-amd64", sha, site + "a", "0.36.0")}},
       std::pair{"0.36.0", site + "a"}},
      {"not newer", win, {"0.34.0", "", {asset("windows-amd64", sha, site + "a")}}, std::nullopt},
      {"unusable version", win, {"0.35.0/x", "", {asset("windows-amd64", sha, site + "a")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const UpdateStatus v = manifest_verdict(c.m, c.config);
    if (!c.offered) {
      EXPECT_TRUE(std::holds_alternative<update::UpToDate>(v)) << c.what;
      continue;
    }
    const auto* a = std::get_if<update::Available>(&v);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->version, c.offered->first) << c.what;
    EXPECT_EQ(a->asset.url, c.offered->second) << c.what;
  }
  // Release notes on another site are left out; the update is still offered.
  ReleaseManifest notes{"0.35.0", "https://other.example/notes", {asset("windows-amd64", sha, site + "a")}};
  auto v = manifest_verdict(notes, win);
  ASSERT_TRUE(std::holds_alternative<update::Available>(v));
  EXPECT_EQ(std::get<update::Available>(v).notes_url, "");
  notes.notes_url = site + "notes/0.35";
  EXPECT_EQ(std::get<update::Available>(manifest_verdict(notes, win)).notes_url, site + "notes/0.35");
}

TEST(UpdateConfigEnv, ReleaseSiteOverrideAndUpdatesFolder) {
  struct Case {
    const char* site;
    bool used;
  } cases[] = {{"https://rel.example/", true},     {"https://rel.example:8443/v/", true}, {"http://127.0.0.1:99/", true},
               {"http://[::1]:99/", true},          {"http://localhost/", true},           {"http://rel.example/", false},
               {"https://rel.example", false},     {"ftp://rel.example/", false},         {"https://u@rel.example/", false},
               {"https://rel.example/?a=/", false}, {"http://127.0.0.1.evil/", false}};
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == kReleaseSiteVar) return c.site;
      if (std::string_view(name) == "XDG_DATA_HOME") return "/data/home";
      return std::nullopt;
    };
    const UpdateConfig u = update_config_from_env(env);
    EXPECT_EQ(u.release_site, c.used ? c.site : std::string(kDefaultReleaseSite)) << c.site;
    EXPECT_EQ(u.updates_dir, "/data/home/vorna/updates");
  }
  UpdateConfig c;
  c.updates_dir = "/u";
  c.platform = windows_update_platform();
  EXPECT_EQ(staged_file_path(c, "0.35.0"), "/u/0.35.0/vorna-0.35.0-setup.exe");
  c.platform = linux_update_platform();
  EXPECT_EQ(staged_file_path(c, "0.35.0"), "/u/0.35.0/vorna-0.35.0-linux-amd64.run");
}

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override { set_staged_installer(std::nullopt); }
  void TearDown() override { set_staged_installer(std::nullopt); }

  UpdateStatus check() {
    auto h = make_shared_record<UpdateStatus>(update::Checking{});
    rt.block_on(check_for_update(h, config));
    return h->copy();
  }
  UpdateStatus download(const std::string& version, ReleaseAsset asset) {
    auto h = make_shared_record<UpdateStatus>(update::Downloading{});
    rt.block_on(download_update(h, version, std::move(asset), config));
    return h->copy();
  }
  ReleaseAsset asset(const std::string& mode, const std::string& sha) {
    return ReleaseAsset{"linux-amd64", "installer", "", server.site() + "assets/" + mode + "/vorna.run", sha, "vorna.run"};
  }
  // Whatever is in the updates folder, by name.
  std::vector<std::string> staged_names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(updates.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
      out.push_back(std::filesystem::relative(it->path(), updates.path()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ReleaseServer server;
  testsupport::TempDir updates{"vorna-updates"};
  UpdateConfig config = server.config(updates.path());
  rt::Runtime rt{2, 2};
  const std::string body = "#!/bin/sh\necho staged\n";
};

TEST_F(UpdateServer, CheckVerdictsAndFaults) {
  const std::string sha = digest_of(body);
  const Json good = {{"version", "0.35.0"},
                     {"notes_url", server.site() + "notes"},
                     {"assets", {{{"platform", "linux-amd64"}, {"kind", "installer"}, {"url", server.site() + "assets/ok/vorna.run"},
                                  {"sha256", sha}, {"file", "vorna.run"}}}}};
  struct Case {
    const char* mode;
    std::string fault;  // empty: Available
  } cases[] = {
      {"ok", ""},
      {"redirect", ""},
      {"404", "HTTP status 404"},
      {"offsite", "redirect off the release site refused: https://localhost:"},
      {"oversize", "release manifest is larger than 1 MiB"},
      {"duplicate", "bad manifest: member \"version\" given twice"},
      {"badtype", "bad manifest: field `version` is not a string"},
      {"hang", "no answer in time"},
      {"slow", "no answer in time"},
  };
  for (const Case& c : cases) {
    server.manifest(good, c.mode);
    const UpdateStatus s = check();
    if (c.fault.empty()) {
      const auto* a = std::get_if<update::Available>(&s);
      ASSERT_TRUE(a) << c.mode << ": " << failed_text(s);
      EXPECT_EQ(a->version, "0.35.0");
      EXPECT_EQ(a->notes_url, server.site() + "notes");
      EXPECT_EQ(a->asset.sha256, sha);
    } else {
      EXPECT_NE(failed_text(s).find(c.fault), std::string::npos) << c.mode << " gave " << failed_text(s);
    }
  }
  // The off-site answer was never asked for, and a check after a hung one succeeds.
  for (const auto& [host, path] : server.requests()) EXPECT_EQ(host.rfind("localhost", 0), std::string::npos) << path;
  server.manifest(good, "ok");
  EXPECT_TRUE(std::holds_alternative<update::Available>(check()));
}

TEST_F(UpdateServer, DownloadStagesOnlyAVerifiedAsset) {
  server.asset("vorna.run", body);
  const std::string sha = digest_of(body);
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  for (const char* mode : {"ok", "redirect"}) {
    const UpdateStatus s = download("0.35.0", asset(mode, " " + upper + " "));
    const auto* r = std::get_if<update::Ready>(&s);
    ASSERT_TRUE(r) << mode << ": " << failed_text(s);
    EXPECT_EQ(r->path, updates.path() / "0.35.0" / "vorna-0.35.0-linux-amd64.run");
    EXPECT_EQ(file_text(r->path), body);
    struct stat st {};
    ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const auto staged = staged_installer();
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->path, r->path);
    EXPECT_EQ(staged->sha256, sha);
  }
  EXPECT_EQ(staged_names(), (std::vector<std::string>{"0.35.0", "0.35.0/vorna-0.35.0-linux-amd64.run"}));
}

TEST_F(UpdateServer, DownloadRefusals) {
  server.asset("vorna.run", body);
  const std::string sha = digest_of(body);
  const std::string other(64, '0');
  config.max_asset_bytes = 1u << 20;
  struct Case {
    const char* what;
    std::string version;
    ReleaseAsset asset;
    std::string fault;
  } cases[] = {
      {"no digest", "0.35.0", asset("ok", "abc"), "no checksum published for this release"},
      {"plain http", "0.35.0", [&] { auto a = asset("ok", sha); a.url.replace(0, 5, "http"); return a; }(),
       "release asset is not hosted on the official site"},
      {"another host", "0.35.0",
       [&] { auto a = asset("ok", sha); a.url = "https://localhost:" + std::to_string(server.port()) + "/assets/ok/vorna.run"; return a; }(),
       "release asset is not hosted on the official site"},
      {"bad version", "0.35/0", asset("ok", sha), "release manifest has an unusable version"},
      {"mismatch", "0.35.0", asset("ok", other), "checksum mismatch: expected " + other + ", got " + sha},
      {"404", "0.35.0", asset("404", sha), "HTTP status 404"},
      {"off-site redirect", "0.35.0", asset("offsite", sha), "redirect off the release site refused: https://localhost:"},
      {"declared oversize", "0.35.0", asset("bigdeclared", sha), "release asset is larger than 1 MiB"},
      {"endless body", "0.35.0", asset("endless", sha), "release asset is larger than 1 MiB"},
      {"stalled body", "0.35.0", asset("slow", sha), "no answer in time"},
  };
  for (const Case& c : cases) {
    const UpdateStatus s = download(c.version, c.asset);
    EXPECT_NE(failed_text(s).find(c.fault), std::string::npos) << c.what << " gave " << failed_text(s);
    // Nothing is staged, no version folder is made and no partial file stays.
    EXPECT_EQ(staged_names(), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(staged_installer()) << c.what;
  }
  // The pre-checks refuse before any request (only the mismatch case asks for the good
  // asset); the off-site target is never asked.
  size_t good = 0;
  for (const auto& [host, path] : server.requests()) {
    good += path == "/assets/ok/vorna.run";
    EXPECT_EQ(host.rfind("localhost", 0), std::string::npos) << path;
  }
  EXPECT_EQ(good, 1u);
}

TEST_F(UpdateServer, InstallStartsOnlyTheVerifiedStagedFile) {
  testsupport::TempDir marks{"vorna-marks"};
  const auto marker = marks.path() / "started";
  const std::string stub = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
  server.asset("vorna.run", stub);
  const UpdateStatus s = download("0.35.0", asset("ok", digest_of(stub)));
  ASSERT_TRUE(std::holds_alternative<update::Ready>(s)) << failed_text(s);
  const auto path = std::get<update::Ready>(s).path;

  std::vector<std::filesystem::path> started;
  const ProcessStarter fake = [&](const std::filesystem::path& p) -> Result<void> {
    started.push_back(p);
    return {};
  };
  // A path that names the same file differently is not the staged one.
  auto r = install_staged_update(path.parent_path() / "." / path.filename(), fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "installer was not staged by this session");
  // An upper-case record still matches the lower-case digest.
  auto record = *staged_installer();
  for (char& ch : record.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  set_staged_installer(record);
  ASSERT_TRUE(install_staged_update(path, fake));
  EXPECT_EQ(started, std::vector<std::filesystem::path>{path});
  // A start error is the result.
  r = install_staged_update(path, [](const std::filesystem::path&) -> Result<void> { return fail("exec: denied"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "exec: denied");

  // The real start runs the staged file.
  ASSERT_TRUE(install_staged_update(path));
  ASSERT_TRUE(testsupport::eventually([&] { return file_text(marker) == path.string() + "\n"; }))
      << file_text(marker);

  // Replaced on disk after the download: refused, nothing started.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\necho other\n";
  r = install_staged_update(path, fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "staged installer changed after it was verified");
  EXPECT_EQ(started.size(), 1u);
  // After a restart the record is empty: nothing on disk can be started.
  set_staged_installer(std::nullopt);
  r = install_staged_update(path, fake);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "installer was not staged by this session");
}

}  // namespace
}  // namespace vorna::app
