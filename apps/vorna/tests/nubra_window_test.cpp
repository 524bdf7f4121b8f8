// The Nubra page in the real window against the Nubra test server with its test CA, over HTTP/2
// and over HTTP/1.1: the sign-in prompt, the listing, a folder dropped through XDND onto a folder
// row, a paste that meets a taken name and Keep both, the delete question, and a download whose
// local name is taken. Every request the server saw is checked; screenshots in English and German.
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.hpp"
#include "vorna/base/text.hpp"
#include "window_harness.hpp"
#include "xscreen.hpp"

namespace vorna::windowtest {
namespace {

using cloud::test::Json;

struct Page {
  Desktop& d;
  XConnection& x;
  std::unique_ptr<Vorna> v;
  Window w = 0;
  Page(Desktop& desk, XConnection& xc, const std::string& settings) : d(desk), x(xc) {
    v = std::make_unique<Vorna>(d, settings, "cloud");
    w = await_window(x, *v, "the window");
  }
  nlohmann::json cloud() const { return v->state()["cloud"]; }
  template <class F>
  bool until(F f) {
    return v->until([&](auto& j) { return j.contains("cloud") && f(j["cloud"]); });
  }
  std::optional<std::pair<int, int>> at(const std::string& id) {
    if (!v->until([&](auto& j) {
          const nlohmann::json* e = widget(j, id);
          return e && e->value("enabled", false);
        }))
      return std::nullopt;
    auto c = v->centre(id);
    auto g = x.geometry(w);
    return std::pair(g.x + c->first, g.y + c->second);
  }
  bool click(const std::string& id, int clicks = 1) {
    auto p = at(id);
    if (!p) return false;
    // A menu that just opened may be placed a frame later: nudge the pointer (the window draws
    // on input) until the widget stays where it is.
    for (int i = 0; i < 10; ++i) {
      const int f0 = v->state().value("frames", 0);
      run(d, {"xdotool", "mousemove_relative", "--sync", "0", "1"});
      (void)v->until([&](auto& j) { return j.value("frames", 0) > f0; });
      auto again = at(id);
      if (!again) return false;
      if (*again == *p) break;
      p = again;
    }
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(p->first), std::to_string(p->second), "click", "--repeat",
            std::to_string(clicks), "--delay", "80", "1"});
    return true;
  }
  void keys(const std::string& combo) {
    run(d, {"xdotool", "keydown", "--delay", "60", combo});
    run(d, {"sleep", "0.2"});
    run(d, {"xdotool", "keyup", "--delay", "60", combo});
  }
  void shot(const std::string& name) {
    const int f0 = v->state().value("frames", 0);
    (void)eventually([&] { return v->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    auto g = x.geometry(w);
    if (auto s = x.capture_root()) s->crop(g.x, g.y, g.width, g.height).write_png((shots_dir() / (name + ".png")).string());
  }
};

bool has_row(const nlohmann::json& c, const std::string& name) {
  for (const auto& r : c["rows"])
    if (r == name) return true;
  return false;
}

struct Mode {
  std::string lang;
  bool h1;
};

class NubraWindow : public ::testing::TestWithParam<Mode> {};

TEST_P(NubraWindow, SignInBrowseDropPasteDeleteAndDownload) {
  const Mode mode = GetParam();
  cloud::test::NubraServer server(mode.h1 ? std::vector<std::string>{"--h1"} : std::vector<std::string>{});
  auto put = [&](const std::string& path, const std::string& bytes) {
    server.control("put", Json{{"path", path}, {"base64", base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))}});
  };
  server.control("put", Json{{"dir", "inbox"}});
  put("x.ext", "x-bytes");
  put("dst/x.ext", "older");
  Desktop d;
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  testsupport::TempDir local("vorna-nubra-window");
  const fs::path downloads = local / "downloads";
  fs::create_directories(downloads);
  std::ofstream(downloads / "x.ext") << "here already";
  fs::create_directories(local / "drop" / "sub");
  std::ofstream(local / "drop" / "a.txt") << "alpha";
  std::ofstream(local / "drop" / "sub" / "b.txt") << "bravo";

  setenv("VORNA_CLOUD_URL", server.base().c_str(), 1);
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  const std::string settings = R"({"security_profile":"standard","show_start_page":false,"language":")" + mode.lang +
                               R"(","cloud_http_mode":")" + (mode.h1 ? "http1" : "h2-adaptive") + R"(","cloud_dest_dir":")" +
                               downloads.string() + R"("})";
  const std::string tag = "nubra-" + mode.lang + (mode.h1 ? "-h1" : "-h2");
  Page p(d, x, settings);
  ASSERT_TRUE(p.until([](auto& c) { return c["view"] == "signin"; })) << p.v->state().dump();
  p.shot(tag + "-signin");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);

  // Signed in: the page connects and lists the root.
  const uint64_t seq0 = server.last_seq();
  p.v->send("cloud-account alice " + std::string(cloud::test::kToken));
  ASSERT_TRUE(p.until([](auto& c) { return c["view"] == "connected" && !c["busy"] && has_row(c, "inbox") && has_row(c, "x.ext"); }))
      << p.v->state().dump();
  p.shot(tag + "-listing");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);
  const std::string version = mode.h1 ? "1.1" : "2.0";
  for (const auto& e : server.log_since(seq0))
    if (e.value("kind", "") == "nubra") EXPECT_EQ(e["httpVersion"], version) << e.dump() << p.cloud().dump();

  // A folder dropped from the desktop onto the "inbox" row goes into inbox/.
  auto row = p.at("cloud.row.inbox");
  ASSERT_TRUE(row);
  const uint64_t seq1 = server.last_seq();
  // The pointer rests on the row while the desktop drags the folder there, as a person's does.
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(row->first), std::to_string(row->second)});
  ASSERT_TRUE(x.xdnd_drop(p.w, row->first, row->second, "file://" + (local / "drop").string() + "\r\n", testsupport::kHangBound));
  ASSERT_TRUE(p.until([&](auto& c) { return c["transfers"] == 0 && !c["busy"] && c["notice"].template get<std::string>().find("drop") != std::string::npos; }))
      << p.v->state().dump();
  std::vector<std::string> puts;
  for (const auto& e : server.log_since(seq1))
    if (e["method"] == "PUT") puts.push_back(e["url"]);
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(puts, (std::vector<std::string>{"/storage/file?path=inbox/drop/a.txt", "/storage/file?path=inbox/drop/sub/b.txt"}));
  EXPECT_TRUE(server.state()["files"].contains("inbox/drop/sub/b.txt"));

  // Copy x.ext, open dst, paste: the name is taken there; Keep both stores "x (1).ext".
  ASSERT_TRUE(p.click("cloud.row.x.ext"));
  ASSERT_TRUE(p.until([](auto& c) { return c["selection"].size() == 1; }));
  p.keys("ctrl+c");
  ASSERT_TRUE(p.until([](auto& c) { return c["notice"].template get<std::string>().find('1') != std::string::npos; }));
  ASSERT_TRUE(p.click("cloud.row_open.dst"));
  ASSERT_TRUE(p.until([](auto& c) { return c["folder"] == "dst" && !c["busy"] && has_row(c, "x.ext"); })) << p.v->state().dump();
  p.keys("ctrl+v");
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == "conflict"; })) << p.v->state().dump();
  p.shot(tag + "-paste-conflict");
  ASSERT_TRUE(p.click("cloud.conflict_keep_both"));
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == "" && !c["busy"] && has_row(c, "x (1).ext"); })) << p.v->state().dump();
  EXPECT_EQ(server.state()["files"]["dst/x.ext"]["size"], 5) << "the one that was there stays";

  // Delete asks first; Escape keeps everything.
  ASSERT_TRUE(p.click("cloud.row.x (1).ext"));
  ASSERT_TRUE(p.until([](auto& c) { return c["selection"].size() == 1; }));
  p.keys("Delete");
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == "delete"; })) << p.v->state().dump();
  p.shot(tag + "-delete");
  p.keys("Escape");
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == ""; }));
  EXPECT_TRUE(server.state()["files"].contains("dst/x (1).ext"));

  // A download whose local name is taken asks; Keep both saves "x (1).ext" beside it.
  ASSERT_TRUE(p.click("cloud.row_menu.x.ext"));
  ASSERT_TRUE(p.click("cloud.menu.download"));
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == "download"; })) << p.v->state().dump();
  p.shot(tag + "-download-conflict");
  ASSERT_TRUE(p.click("cloud.download_keep_both"));
  ASSERT_TRUE(p.until([](auto& c) { return c["dialog"] == "" && c["transfers"] == 0 && !c["busy"]; }));
  std::ifstream in(downloads / "x (1).ext");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "older");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 2) << "no staging left";

  // The speed test measures against the same server and shows its figures until OK closes it.
  ASSERT_TRUE(p.click("cloud.speedtest"));
  ASSERT_TRUE(p.until([](auto& c) { return !c["busy"] && c["speedtest"] == "done"; })) << p.v->state().dump();
  p.shot(tag + "-speedtest");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);
  ASSERT_TRUE(p.click("cloud.speedtest_close"));
  ASSERT_TRUE(p.until([](auto& c) { return c["speedtest"] == ""; }));

  // The server saw each request over the chosen protocol.
  for (const auto& e : server.log_since(seq0))
    if (e.value("kind", "") == "nubra") EXPECT_EQ(e["httpVersion"], version) << e.dump() << p.cloud().dump();
  unsetenv("VORNA_CLOUD_URL");
  unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Modes, NubraWindow,
                         ::testing::Values(Mode{"en", false}, Mode{"en", true}, Mode{"de", false}),
                         [](const auto& info) { return info.param.lang + (info.param.h1 ? "_http1" : "_http2"); });

}  // namespace
}  // namespace vorna::windowtest
