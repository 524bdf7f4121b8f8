// The Nubra page in the real window against the Nubra test server with its test CA, over HTTP/2
// and over HTTP/1.1: the sign-in prompt, the listing, a folder dropped through XDND onto a folder
// row, a paste that meets a taken name and Keep both, the delete question, a download whose
// local name is taken and one cancelled mid-way, and the QUIC switch sending an upload over the
// QUIC plane. Every request the server saw is checked; screenshots in English and German.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fixture.hpp"
#include "quic_server.hpp"
#include "vorna/base/text.hpp"
#include "vorna/testsupport/b3sum.hpp"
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
  std::string clipboard() {
    testsupport::ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, testsupport::ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out();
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

// The download staging files in a folder: ".{name}.vorna-{id}.partial" and what grows beside it.
std::vector<std::string> staging_files(const fs::path& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.starts_with("." + name + ".vorna-")) out.push_back(f);
  }
  return out;
}

std::string pattern_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return s;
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
  const std::string held = pattern_bytes(2 << 20, 7);
  put("dst/held.bin", held);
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

  // The row menu's Share makes a link for the folder; the shared-links view lists it and its
  // Copy puts the link on the clipboard.
  ASSERT_TRUE(p.click("cloud.row_menu.inbox"));
  ASSERT_TRUE(p.click("cloud.menu.share"));
  ASSERT_TRUE(p.v->until([](auto& j) { return j["shares"]["form"] == true; })) << p.v->state().dump();
  p.shot(tag + "-share-dialog");
  ASSERT_TRUE(p.click("share.create"));
  ASSERT_TRUE(p.v->until([](auto& j) { return !j["shares"]["created"].template get<std::string>().empty(); }))
      << p.v->state().dump();
  const std::string share_url = p.v->state()["shares"]["created"];
  ASSERT_TRUE(p.click("share.close"));
  // The dialog has gone before the page behind it takes a click.
  ASSERT_TRUE(p.v->until([](auto& j) { return j["shares"]["form"] == false; })) << p.v->state().dump();
  ASSERT_TRUE(p.click("cloud.tab_shares"));
  ASSERT_TRUE(p.v->until([](auto& j) {
    return j["cloud"]["tab"] == "shares" && j["shares"]["list"].size() == 1 && !j["cloud"]["busy"];
  })) << p.v->state().dump();
  const std::string share_token = p.v->state()["shares"]["list"][0]["token"];
  ASSERT_EQ(server.state()["shares"].size(), 1u);
  EXPECT_EQ(server.state()["shares"][0]["path"], "inbox");
  EXPECT_EQ(server.state()["shares"][0]["isDir"], true);
  p.shot(tag + "-shared-links");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);
  ASSERT_TRUE(p.click("shares.copy." + share_token));
  EXPECT_TRUE(eventually([&] { return p.clipboard() == share_url; }, testsupport::kHangBound)) << p.clipboard();
  ASSERT_TRUE(p.click("cloud.tab_files"));
  ASSERT_TRUE(p.until([](auto& c) { return c["tab"] == "files" && has_row(c, "inbox"); })) << p.v->state().dump();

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

  // A folder whose large file is cut off mid-upload: the page reports the failure; dropped again,
  // the upload asks the server what it holds and sends only the parts that did not arrive.
  server.config(Json{{"partSize", 4 << 20}});
  fs::create_directories(local / "large");
  std::string big(18 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(local / "large" / "big.bin", std::ios::binary) << big;
  std::ofstream(local / "large" / "note.txt") << "note";
  server.fault(Json{{"method", "PUT"}, {"path", "/upload/part"}, {"query", "n=2"}, {"status", 200},
                    {"base64", "e30="}, {"cutAfter", 1}, {"times", 1}});
  const std::string uri = "file://" + (local / "large").string() + "\r\n";
  const uint64_t seq_cut = server.last_seq();
  // The notice line above the list moved the rows: where "inbox" is now.
  row = p.at("cloud.row.inbox");
  ASSERT_TRUE(row);
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(row->first), std::to_string(row->second)});
  ASSERT_TRUE(x.xdnd_drop(p.w, row->first, row->second, uri, testsupport::kHangBound));
  ASSERT_TRUE(p.until([](auto& c) { return c["transfers"] == 0 && !c["busy"] && !c["error"].template get<std::string>().empty(); }))
      << p.v->state().dump();
  p.shot(tag + "-upload-cut");
  std::set<std::string> arrived;
  std::string upload_id;
  const Json uploads = server.state()["uploads"];
  ASSERT_EQ(uploads.size(), 1u) << uploads.dump();
  upload_id = uploads.begin().key();
  for (const auto& n : uploads.begin().value()["have"]) arrived.insert(std::to_string(n.get<int>()));
  EXPECT_FALSE(arrived.contains("2")) << uploads.dump();
  int cut_parts = 0, completes = 0;
  for (const auto& e : server.log_since(seq_cut)) {
    if (e["path"] == "/upload/part" && e["query"].get<std::string>().ends_with("&n=2")) ++cut_parts;
    if (e["path"] == "/upload/complete") ++completes;
  }
  EXPECT_EQ(cut_parts, 1) << "part 2 was sent once and its answer cut off";
  EXPECT_EQ(completes, 0) << "a part whose reply broke off is not counted as stored";
  EXPECT_NE(p.cloud()["error"].get<std::string>().find("part 2"), std::string::npos) << p.cloud().dump();
  EXPECT_EQ(uploads.begin().value()["path"], "inbox/large/big.bin") << "into the folder row it was dropped on";
  EXPECT_FALSE(server.state()["files"].contains("inbox/large/big.bin"));

  const uint64_t seq_resume = server.last_seq();
  row = p.at("cloud.row.inbox");
  ASSERT_TRUE(row);
  run(d, {"xdotool", "mousemove", "--sync", std::to_string(row->first), std::to_string(row->second)});
  ASSERT_TRUE(x.xdnd_drop(p.w, row->first, row->second, uri, testsupport::kHangBound));
  // When note.txt went up before the cut (the folder's listing order decides), large/ is there
  // now and the overwrite question comes first.
  auto finished = [](const nlohmann::json& c) {
    return c["transfers"] == 0 && !c["busy"] && c["error"] == "" && c["notice"].get<std::string>().find("large") != std::string::npos;
  };
  ASSERT_TRUE(p.until([&](auto& c) { return c["dialog"] == "overwrite" || finished(c); })) << p.v->state().dump();
  if (p.cloud()["dialog"] == "overwrite") {
    EXPECT_TRUE(server.state()["files"].contains("inbox/large/note.txt"));
    ASSERT_TRUE(p.click("cloud.overwrite_confirm"));
  }
  ASSERT_TRUE(p.until([&](auto& c) { return c["dialog"] == "" && finished(c); })) << p.v->state().dump();
  std::vector<std::string> resumed_parts;
  int inits = 0, statuses = 0;
  for (const auto& e : server.log_since(seq_resume)) {
    if (e["path"] == "/upload/init") ++inits;
    if (e["path"] == "/upload/status") ++statuses;
    if (e["path"] == "/upload/part") {
      const std::string q = e["query"];
      EXPECT_TRUE(q.starts_with("?id=" + upload_id + "&n=")) << q;
      resumed_parts.push_back(q.substr(q.rfind('=') + 1));
    }
  }
  EXPECT_EQ(inits, 0);
  EXPECT_EQ(statuses, 1);
  std::vector<std::string> missing;
  for (int n = 0; n < 5; ++n)
    if (!arrived.contains(std::to_string(n))) missing.push_back(std::to_string(n));
  std::sort(resumed_parts.begin(), resumed_parts.end());
  EXPECT_EQ(resumed_parts, missing) << "only the parts that had not arrived";
  const Json files = server.state()["files"];
  ASSERT_TRUE(files.contains("inbox/large/big.bin")) << files.dump();
  EXPECT_EQ(files["inbox/large/big.bin"]["size"], big.size());
  EXPECT_EQ(files["inbox/large/big.bin"]["blake3"], testsupport::b3sum(local / "large" / "big.bin"));
  EXPECT_TRUE(files.contains("inbox/large/note.txt"));
  fs::remove(local / "large" / "big.bin");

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

  // A download cancelled mid-way: the server sends the first part of the body and holds the
  // rest back (the download writes in blocks of 1 MiB); Cancel ends the transfer and leaves no
  // staging file.
  server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"query", "held.bin"}, {"status", 200},
                    {"headers", Json{{"content-type", "application/octet-stream"}}},
                    {"base64", base64_encode(std::span(reinterpret_cast<const uint8_t*>(held.data()), held.size()))},
                    {"holdAfter", (5 << 20) / 4}, {"times", 1}});
  ASSERT_TRUE(p.click("cloud.row_menu.held.bin"));
  ASSERT_TRUE(p.click("cloud.menu.download"));
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (const auto& f : staging_files(downloads, "held.bin"))
          if (fs::file_size(downloads / f, ec) >= (1u << 20) && !ec) return true;
        return false;
      },
      testsupport::kHangBound))
      << "the first bytes reach the staging file";
  ASSERT_TRUE(p.until([](auto& c) { return c["transfers"] == 1; })) << p.cloud().dump();
  p.shot(tag + "-download-held");
  ASSERT_TRUE(p.click("cloud.cancel_transfer"));
  ASSERT_TRUE(p.until([](auto& c) { return c["transfers"] == 0 && !c["busy"]; })) << p.v->state().dump();
  EXPECT_TRUE(eventually([&] { return staging_files(downloads, "held.bin").empty(); }, testsupport::kHangBound))
      << ::testing::PrintToString(staging_files(downloads, "held.bin"));
  EXPECT_FALSE(fs::exists(downloads / "held.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 2);

  // The speed test measures against the same server over the page's protocol, shows its gauges
  // until OK closes it, and the page's stored measurement is the one it made.
  ASSERT_TRUE(p.click("cloud.speedtest"));
  ASSERT_TRUE(p.until([](auto& c) { return !c["busy"] && c["speedtest"] == "done"; })) << p.v->state().dump();
  p.shot(tag + "-speedtest");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);
  ASSERT_TRUE(p.click("cloud_speedtest.close"));
  ASSERT_TRUE(p.until([](auto& c) { return c["speedtest"] == "" && c["stored_speedtest"] == 4; })) << p.v->state().dump();

  // The server saw each request over the chosen protocol.
  for (const auto& e : server.log_since(seq0))
    if (e.value("kind", "") == "nubra") EXPECT_EQ(e["httpVersion"], version) << e.dump() << p.cloud().dump();
  unsetenv("VORNA_CLOUD_URL");
  unsetenv("SSL_CERT_FILE");
}

// The page's QUIC switch, turned on by mouse, moves a dropped upload from HTTPS to the QUIC
// plane: the plane stores it whole, and the Nubra server is asked only where the plane is.
TEST(NubraWindowQuic, TheSwitchMovesAnUploadOverTheQuicPlane) {
  cloud::test::NubraServer server;
  cloud::test::QuicPlaneServer plane(server.runtime(), cloud::test::kToken);
  server.config(Json{{"quicInfo", Json{{"enabled", true}, {"addr", plane.addr()}, {"certSha256", plane.fingerprint()}}}});
  server.control("put", Json{{"dir", "inbox"}});
  Desktop d;
  XConnection x(d.display);
  ASSERT_TRUE(x.ok());
  testsupport::TempDir local("vorna-nubra-quic");
  // Above the size from which the plane is tried.
  const size_t size = (17 << 20) + 12345;
  std::ofstream(local / "https.bin", std::ios::binary) << pattern_bytes(size, 1);
  std::ofstream(local / "quic.bin", std::ios::binary) << pattern_bytes(size, 2);

  setenv("VORNA_CLOUD_URL", server.base().c_str(), 1);
  setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
  Page p(d, x, R"({"security_profile":"standard","show_start_page":false,"language":"en","cloud_dest_dir":")" +
                   (local / "downloads").string() + R"("})");
  p.v->send("cloud-account alice " + std::string(cloud::test::kToken));
  ASSERT_TRUE(p.until([](auto& c) { return c["view"] == "connected" && !c["busy"] && has_row(c, "inbox"); }))
      << p.v->state().dump();
  ASSERT_EQ(p.cloud()["quic"], false);

  auto drop = [&](const std::string& name) {
    auto row = p.at("cloud.row.inbox");
    if (!row) return false;
    run(d, {"xdotool", "mousemove", "--sync", std::to_string(row->first), std::to_string(row->second)});
    if (!x.xdnd_drop(p.w, row->first, row->second, "file://" + (local / name).string() + "\r\n", testsupport::kHangBound))
      return false;
    auto uploaded = [&](const nlohmann::json& c) { return c["notice"].get<std::string>().find(name) != std::string::npos; };
    return p.until([&](auto& c) { return c["transfers"] == 0 && !c["busy"] && (uploaded(c) || c["error"] != ""); }) &&
           uploaded(p.cloud());
  };
  auto uploads_of = [](const std::vector<Json>& log, const std::string& remote) {
    int n = 0;
    for (const auto& e : log) {
      const std::string body = e.value("body", std::string());
      n += (e["path"] == "/file" && e["method"] == "PUT" && e["query"] == "?path=" + remote) ||
           (e["path"] == "/upload/init" && body.find("\"" + remote + "\"") != std::string::npos);
    }
    return n;
  };
  auto count = [](const std::vector<Json>& log, const std::string& path) {
    return std::count_if(log.begin(), log.end(), [&](const Json& e) { return e["path"] == path; });
  };

  // Switched off, the upload goes over HTTPS.
  const uint64_t seq_off = server.last_seq();
  ASSERT_TRUE(drop("https.bin")) << p.v->state().dump();
  auto log = server.log_since(seq_off);
  EXPECT_EQ(uploads_of(log, "inbox/https.bin"), 1);
  EXPECT_EQ(count(log, "/quic-info"), 0);
  EXPECT_TRUE(plane.seen().empty());
  EXPECT_EQ(server.state()["files"]["inbox/https.bin"]["blake3"], testsupport::b3sum(local / "https.bin"));

  // Switched on by mouse, the next one goes over the plane.
  ASSERT_TRUE(p.click("cloud.quic"));
  ASSERT_TRUE(p.until([](auto& c) { return c["quic"] == true; })) << p.cloud().dump();
  const uint64_t seq_on = server.last_seq();
  ASSERT_TRUE(drop("quic.bin")) << p.v->state().dump();
  log = server.log_since(seq_on);
  EXPECT_EQ(count(log, "/quic-info"), 1);
  EXPECT_EQ(uploads_of(log, "inbox/quic.bin"), 0) << "no HTTP upload of that file";
  EXPECT_EQ(count(log, "/upload/part") + count(log, "/upload/complete"), 0);
  EXPECT_FALSE(server.state()["files"].contains("inbox/quic.bin"));
  const auto seen = plane.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header["path"], "inbox/quic.bin");
  EXPECT_EQ(seen[0].header["size"], size);
  EXPECT_EQ(seen[0].bytes, size);
  ASSERT_TRUE(fs::exists(plane.stored("inbox/quic.bin")));
  EXPECT_EQ(testsupport::b3sum(plane.stored("inbox/quic.bin")), testsupport::b3sum(local / "quic.bin"));
  ASSERT_TRUE(p.click("cloud.advanced"));
  ASSERT_TRUE(p.v->until([](auto& j) { return widget(j, "cloud.http_mode") != nullptr; }));
  p.shot("nubra-en-quic");
  EXPECT_EQ(p.v->state().value("missing_glyphs", -1), 0);
  unsetenv("VORNA_CLOUD_URL");
  unsetenv("SSL_CERT_FILE");
}

INSTANTIATE_TEST_SUITE_P(Modes, NubraWindow,
                         ::testing::Values(Mode{"en", false}, Mode{"en", true}, Mode{"de", false}),
                         [](const auto& info) { return info.param.lang + (info.param.h1 ? "_http1" : "_http2"); });

}  // namespace
}  // namespace vorna::windowtest
