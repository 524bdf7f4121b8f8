// The connection window of two real windows during a real transfer: each side opens it from
// its status bar and sees the route of the session and its key exchange; once the session
// has ended it shows the settings instead.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

using testsupport::kHangBound;

// The route label the probe's session record should give.
std::string expected_label(const nlohmann::json& route) {
  const int t = route.value("transport", 0);
  std::string label = route.value("lan", false)       ? "LAN \u00B7 QUIC"
                      : route.value("relayed", false) ? "HTTPS \u00B7 relay"
                      : t == 0                        ? "negotiating\u2026"
                      : t == 1                        ? "P2P \u00B7 QUIC"
                                                      : "HTTPS";
  if (route.value("ipv6", false)) label += " \u00B7 IPv6";
  return label;
}

struct Side {
  std::unique_ptr<Vorna> v;
  Window w = 0;
};

struct TwoWindows {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal{d.dir.path()};
  XConnection x{d.display};
  Side a, b;

  TwoWindows() {
    auto settings = [&](const std::string& who) {
      nlohmann::json j = nlohmann::json::parse(kEnglish);
      j["enforce_verification"] = true;
      j["signal"] = signal.url;
      j["out_dir"] = (d.dir / (who + "-downloads")).string();
      j["bandwidth_mbps"] = 60;  // long enough to look at the window while bytes move
      return j.dump();
    };
    a.v = std::make_unique<Vorna>(d, settings("a"), "send", std::vector<std::string>{}, "a", true);
    a.w = await_window(x, *a.v, "window A");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(a.w), "0", "0"});
    b.v = std::make_unique<Vorna>(d, settings("b"), "receive", std::vector<std::string>{}, "b", true);
    b.w = await_window(x, *b.v, "window B", a.w);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(b.w), "1300", "0"});
  }

  bool click(Side& s, const std::string& id) { return click_widget(d, x, *s.v, s.w, id); }
  // Clicks the route chip until the window shows (the chip moves while its label changes).
  bool open_connection(Side& s) {
    return eventually([&] {
      if (!click(s, "status.route")) return false;
      return eventually([&] { return s.v->state().contains("connection"); }, std::chrono::seconds(3));
    });
  }
  void key(Side& s, const std::string& k) { run(d, {"xdotool", "windowfocus", "--sync", std::to_string(s.w), "key", k}); }
  void shot(const std::string& name, const Side& settle) {
    const int f0 = settle.v->state().value("frames", 0);
    (void)eventually([&] { return settle.v->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto img = x.capture_root()) img->write_png((shots_dir() / ("connection-" + name + ".png")).string());
  }
  std::string clipboard() {
    ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out();
  }
};

TEST(WindowConnection, DetailsOfTheRunningTransferOnBothSides) {
  TwoWindows t;
  const fs::path src = t.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "moving.bin", uint64_t{160} << 20);

  // Start on A, type A's code into B, compare the codes on both sides.
  ASSERT_TRUE(t.x.xdnd_drop(t.a.w, 600, 400, "file://" + (src / "moving.bin").string() + "\r\n", kHangBound));
  ASSERT_TRUE(t.a.v->until([](auto& j) { return j.value("catalog_entries", size_t{0}) == 1; }));
  ASSERT_TRUE(t.click(t.a, "send.start"));
  ASSERT_TRUE(t.a.v->until([](auto& j) { return j.value("session_phase", 0) == 1; })) << t.a.v->state().dump();

  // While connecting, the window says "—" and describes the settings.
  ASSERT_TRUE(t.open_connection(t.a)) << t.a.v->state().dump();
  EXPECT_EQ(t.a.v->state()["connection"].value("label", ""), "\u2014");
  EXPECT_FALSE(t.a.v->state()["connection"].value("details", true));
  t.shot("1-connecting-settings", t.a);
  t.key(t.a, "Escape");
  ASSERT_TRUE(t.a.v->until([](auto& j) { return !j.contains("connection"); }));

  const std::string code = t.a.v->state().value("code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_TRUE(eventually([&] { return t.clipboard() == code; }));
  // Without a window manager a click does not move the keyboard focus.
  run(t.d, {"xdotool", "windowfocus", "--sync", std::to_string(t.b.w)});
  ASSERT_TRUE(type_into_widget(t.d, t.x, *t.b.v, t.b.w, "receive.code", code));
  ASSERT_TRUE(t.b.v->until([&](auto& j) { return j.value("code", "") == code; }));
  ASSERT_TRUE(t.click(t.b, "receive.start"));
  ASSERT_TRUE(eventually([&] {
    for (Side* s : {&t.a, &t.b})
      if (s->v->state().value("sas_prompts", 0) > 0) (void)t.click(*s, "sas.accept");
    return t.a.v->state().value("session_phase", 0) == 2 && t.b.v->state().value("session_phase", 0) == 2 &&
           t.a.v->state().value("sas_prompts", 0) == 0 && t.b.v->state().value("sas_prompts", 0) == 0;
  }, std::chrono::seconds(120))) << t.a.v->state().dump() << "\n" << t.b.v->state().dump();
  ASSERT_TRUE(t.click(t.b, "receive.download_all"));
  ASSERT_TRUE(t.b.v->until([](auto& j) { return j["progress"].value("done", 0) > 0; })) << t.b.v->state().dump();

  // Bytes move: each side opens the window from its status bar.
  for (auto [side, name] : {std::pair{&t.b, "receiver"}, std::pair{&t.a, "sender"}}) {
    ASSERT_TRUE(t.open_connection(*side)) << name;
    const nlohmann::json j = side->v->state();
    const nlohmann::json& c = j["connection"];
    EXPECT_TRUE(c.value("details", false)) << name << ": " << j.dump();
    EXPECT_EQ(c.value("label", ""), expected_label(j["route"])) << name << ": " << j["route"].dump();
    const std::string kx = c.value("kx", "");
    EXPECT_TRUE(kx.rfind("Key exchange: ", 0) == 0 && kx != "Key exchange: \u2014") << name << ": " << kx;
    EXPECT_TRUE(c.value("post_quantum", false)) << name << ": the default policy prefers a hybrid group; " << kx;
    EXPECT_EQ(j.value("missing_glyphs", -1), 0) << name;
    t.shot(std::string("2-") + name + "-during-transfer", *side);
    t.key(*side, "Escape");
    ASSERT_TRUE(side->v->until([](auto& j) { return !j.contains("connection"); })) << name;
  }
  EXPECT_LT(t.b.v->state()["progress"].value("fraction", 1.0), 1.0) << "the windows were looked at while bytes moved";
}

}  // namespace
}  // namespace vorna::windowtest
