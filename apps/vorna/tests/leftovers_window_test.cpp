// What a receive leaves behind, in two real windows paired through the test signaling server:
// a receiving window killed in the middle of a large file and started again asks about the
// partial file, and Resume finishes it moving little more than was missing while Delete leaves
// nothing; files whose names the folder already holds arrive as copies that Keep both and
// Replace settle; the other page's session panel and strip; and the update-required banner
// of a server that refuses this version.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

using testsupport::kHangBound;

std::string b3sum(const fs::path& file, const fs::path& scratch) {
  ChildProcess p({"b3sum", "--no-names", file.string()}, ChildOptions(scratch / "b3sum.out", scratch / "b3sum.err"));
  p.wait_exit();
  return p.out();
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every file below the folder whose name carries one of the program's working endings.
std::vector<std::string> working_files(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with(".vorna") || n.ends_with(".vorna-resume") || n.ends_with(".vorna-resume.tmp")) out.push_back(n);
  }
  return out;
}

// A sending window A and a receiving window B side by side; B can be killed and started again
// on the same profile.
struct Windows {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal;
  XConnection x{d.display};
  double mbps;
  std::unique_ptr<Vorna> a, b;
  Window wa = 0, wb = 0;

  explicit Windows(double bandwidth_mbps = 0, std::vector<std::string> signal_args = {})
      : signal(d.dir.path(), std::move(signal_args)), mbps(bandwidth_mbps) {
    a = std::make_unique<Vorna>(d, settings("a"), "send", std::vector<std::string>{}, "a", true);
    wa = await_window(x, *a, "window A");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wa), "0", "0"});
    start_b();
  }
  std::string settings(const std::string& who) const {
    nlohmann::json j = nlohmann::json::parse(kEnglish);
    j["enforce_verification"] = true;
    j["signal"] = signal.url;
    j["out_dir"] = downloads(who).string();
    if (mbps > 0) j["bandwidth_mbps"] = mbps;
    // A direct road, ICE or else the TCP lanes: on a busy machine ICE can miss its limit, and
    // the signaling relay's crawl would not reach the kill's mark.
    j["no_fallback"] = true;
    return j.dump();
  }
  void start_b() {
    fs::remove(d.dir / "b-probe.json");  // the last run's is not this one's
    b = std::make_unique<Vorna>(d, settings("b"), "receive", std::vector<std::string>{}, "b", true);
    wb = await_window(x, *b, "window B", wa);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wb), "1300", "0"});
  }
  void kill_b() {
    b->proc->signal(SIGKILL);
    b->proc->wait_exit();
    b->proc.reset();
    b.reset();
  }
  fs::path downloads(const std::string& who) const { return d.dir / (who + "-downloads"); }

  bool click(Vorna& v, Window w, const std::string& id) { return click_widget(d, x, v, w, id); }
  void shot(const std::string& step, const Vorna* settle = nullptr) {
    if (settle) {
      const int f0 = settle->state().value("frames", 0);
      (void)eventually([&] { return settle->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    }
    if (auto s = x.capture_root()) s->write_png((shots_dir() / ("leftovers-" + step + ".png")).string());
  }
  std::string clipboard() {
    ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out();
  }
  // B's code box takes the code and Receive is pressed.
  bool receive_with(const std::string& code) {
    if (!type_into_widget(d, x, *b, wb, "receive.code", code)) return false;
    if (!b->until([&](auto& j) { return j.value("code", "") == code; })) return false;
    return click(*b, wb, "receive.start");
  }
  // Drops the paths on A and presses "Send and copy code"; B receives with it. The code.
  std::string start(const std::vector<fs::path>& paths) {
    std::string uris;
    for (const auto& p : paths) uris += "file://" + p.string() + "\r\n";
    if (!x.xdnd_drop(wa, 600, 400, uris, kHangBound)) return "";
    if (!a->until([&](auto& j) { return j.value("catalog_entries", size_t{0}) == paths.size() && enabled(j, "send.start"); }))
      return "";
    if (!click(*a, wa, "send.start")) return "";
    if (!a->until([](auto& j) { return j.value("session_phase", 0) == 1; })) return "";
    const std::string code = a->state().value("code", "");
    if (code.empty() || !eventually([&] { return clipboard() == code; })) return "";
    return receive_with(code) ? code : "";
  }
  // Both sides compare the code and accept, until both are connected with nothing to answer.
  bool accept_prompts() {
    return eventually([&] {
      for (auto [v, w] : {std::pair{a.get(), wa}, std::pair{b.get(), wb}})
        if (v->state().value("sas_prompts", 0) > 0) (void)click(*v, w, "sas.accept");
      const auto ja = a->state(), jb = b->state();
      return ja.value("session_phase", 0) == 2 && jb.value("session_phase", 0) == 2 && ja.value("sas_prompts", 0) == 0 &&
             jb.value("sas_prompts", 0) == 0;
    }, std::chrono::seconds(120));
  }
};

// B is killed at about 40 % of a 1 GiB file and started again: it asks about the partial file
// at once, and Resume gets the rest from the same sender, moving less than 5 % more than was
// missing, into a file equal to the sent one.
TEST(WindowUnfinished, AKilledReceiverResumesTheRestAfterItsRestart) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  Windows w(1600);
  const fs::path src = w.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "big.bin", kSize, 11);
  ASSERT_FALSE(w.start({src / "big.bin"}).empty()) << w.a->state().dump() << "\n" << w.b->state().dump();
  ASSERT_TRUE(w.accept_prompts()) << w.a->state().dump() << "\n" << w.b->state().dump();
  ASSERT_TRUE(w.click(*w.b, w.wb, "receive.download_all"));
  ASSERT_TRUE(w.b->until([](auto& j) { return j["progress"].value("fraction", 0.0) >= 0.4; }))
      << w.b->state().dump();
  w.kill_b();
  ASSERT_TRUE(fs::exists(w.downloads("b") / "big.bin.vorna"));

  w.start_b();
  ASSERT_TRUE(w.b->until([](auto& j) { return j["unfinished"].is_array() && enabled(j, "partial.resume"); }))
      << w.b->state().dump();
  w.shot("unfinished-dialog", w.b.get());
  const nlohmann::json rows = w.b->state()["unfinished"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].value("name", ""), "big.bin");
  EXPECT_EQ(rows[0].value("size", uint64_t{0}), kSize);
  const uint64_t have = rows[0].value("have", uint64_t{0});
  // The journal holds what it had made durable when the process died: some, not all.
  EXPECT_GT(have, 0u);
  EXPECT_LT(have, kSize / 2);
  const uint64_t missing = kSize - have;

  ASSERT_TRUE(w.click(*w.b, w.wb, "partial.resume"));
  ASSERT_TRUE(w.accept_prompts()) << w.a->state().dump() << "\n" << w.b->state().dump();
  // The file is asked for again without a click, and only what was missing moves.
  ASSERT_TRUE(eventually([&] { return w.b->state()["stats"].value("received", 0) == 1; }, std::chrono::seconds(400)))
      << w.b->state().dump();
  w.shot("resumed");
  EXPECT_EQ(b3sum(w.downloads("b") / "big.bin", w.d.dir.path()), b3sum(src / "big.bin", w.d.dir.path()));
  EXPECT_TRUE(working_files(w.downloads("b")).empty());
  const uint64_t moved = w.b->state()["stats"].value("moved", uint64_t{0});
  std::cout << "[resume] held " << have << " B after the kill, " << missing << " B missing, " << moved
            << " B moved to finish (" << static_cast<double>(moved) / static_cast<double>(missing) << "x)\n";
  EXPECT_GE(moved, missing - (uint64_t{64} << 20)) << "the journal never claims more than the partial holds";
  EXPECT_LT(static_cast<double>(moved), static_cast<double>(missing) * 1.05) << "moved " << moved << " of " << missing;
  EXPECT_EQ(w.b->state().value("missing_glyphs", -1), 0);
}

// Delete after the restart: the partial file and its journal go, and the message says so.
TEST(WindowUnfinished, DeleteAfterTheRestartLeavesNoPartialFile) {
  Windows w(80);
  const fs::path src = w.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "slow.bin", uint64_t{200} << 20, 5);
  ASSERT_FALSE(w.start({src / "slow.bin"}).empty());
  ASSERT_TRUE(w.accept_prompts());
  ASSERT_TRUE(w.click(*w.b, w.wb, "receive.download_all"));
  ASSERT_TRUE(eventually([&] { return fs::exists(w.downloads("b") / "slow.bin.vorna-resume"); })) << w.b->state().dump();
  w.kill_b();
  w.start_b();
  ASSERT_TRUE(w.b->until([](auto& j) { return enabled(j, "partial.delete"); })) << w.b->state().dump();
  const fs::path record = w.d.dir / "b-home" / "cfg" / "unfinished_downloads.json";
  EXPECT_TRUE(fs::exists(record)) << "what the killed window left for its next start";
  ASSERT_TRUE(w.click(*w.b, w.wb, "partial.delete"));
  ASSERT_TRUE(w.b->until([](auto& j) { return j["unfinished"].is_null() && !j["notices"].empty(); }));
  w.shot("deleted-message", w.b.get());
  EXPECT_EQ(w.b->state()["notices"], nlohmann::json::array({"Deleted the partial files of 1 download(s)."}));
  EXPECT_TRUE(working_files(w.downloads("b")).empty());
  EXPECT_FALSE(fs::exists(w.downloads("b") / "slow.bin"));
  // The question does not come back at the next start: its record is gone, and the first
  // frame (which reads it) shows no dialog.
  EXPECT_FALSE(fs::exists(record));
  w.kill_b();
  w.start_b();
  ASSERT_TRUE(w.b->until([](auto&) { return true; }));
  EXPECT_TRUE(w.b->state()["unfinished"].is_null());
}

// B's folder already holds the two names with other contents: both files arrive as copies;
// Keep both leaves the pair, Replace puts the received file under the name and the old one in
// ".vorna-old". Meanwhile A, still hosting, shows the other page's panel and then its strip.
TEST(WindowConflicts, KeepBothAndReplaceDoWhatTheySay) {
  Windows w;
  const fs::path src = w.d.dir / "src";
  fs::create_directories(src);
  std::ofstream(src / "keep.txt") << "received keep";
  std::ofstream(src / "swap.txt") << "received swap";
  fs::create_directories(w.downloads("b"));
  std::ofstream(w.downloads("b") / "keep.txt") << "old keep";
  std::ofstream(w.downloads("b") / "swap.txt") << "old swap";
  ASSERT_FALSE(w.start({src / "keep.txt", src / "swap.txt"}).empty());
  ASSERT_TRUE(w.accept_prompts());
  ASSERT_TRUE(w.click(*w.b, w.wb, "receive.download_all"));
  ASSERT_TRUE(w.b->until([](auto& j) { return j["copy_conflicts"].size() == 2; })) << w.b->state().dump();
  w.shot("conflict-copies", w.b.get());
  EXPECT_EQ(read(w.downloads("b") / "keep (1).txt"), "received keep");
  EXPECT_EQ(read(w.downloads("b") / "swap (1).txt"), "received swap");

  auto row_of = [&](const std::string& name) {
    const auto rows = w.b->state()["copy_conflicts"];
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].value("name", "") == name) return std::to_string(i);
    return std::string("none");
  };
  ASSERT_TRUE(w.click(*w.b, w.wb, "conflict.row." + row_of("keep.txt") + ".keep_both"));
  ASSERT_TRUE(w.b->until([](auto& j) { return j["copy_conflicts"].size() == 1; }));
  ASSERT_TRUE(w.click(*w.b, w.wb, "conflict.row." + row_of("swap.txt") + ".replace"));
  ASSERT_TRUE(w.b->until([](auto& j) { return j["copy_conflicts"].empty(); }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(w.downloads("b") / "swap (1).txt"); }));
  EXPECT_EQ(read(w.downloads("b") / "keep.txt"), "old keep");
  EXPECT_EQ(read(w.downloads("b") / "keep (1).txt"), "received keep");
  EXPECT_EQ(read(w.downloads("b") / "swap.txt"), "received swap");
  EXPECT_EQ(read(w.downloads("b") / ".vorna-old" / "swap.txt"), "old swap");
  EXPECT_TRUE(w.b->state()["notices"].empty()) << w.b->state()["notices"].dump();

  // A hosts on: its Receive page shows the running Send session's panel, then the strip.
  ASSERT_TRUE(w.click(*w.a, w.wa, "nav.receive"));
  ASSERT_TRUE(w.a->until([](auto& j) { return j.value("session_conflict", 0) == 1 && enabled(j, "conflict.keep"); }))
      << w.a->state().dump();
  w.shot("session-conflict-panel", w.a.get());
  ASSERT_TRUE(w.click(*w.a, w.wa, "conflict.keep"));
  ASSERT_TRUE(w.a->until([](auto& j) { return j.value("session_conflict", 0) == 2 && enabled(j, "conflict.strip_activity"); }));
  w.shot("session-strip", w.a.get());
  EXPECT_EQ(w.a->state().value("missing_glyphs", -1), 0);
  EXPECT_EQ(w.b->state().value("missing_glyphs", -1), 0);
}

// A server that refuses this version: the Receive page shows the update-required banner,
// whose button goes to the built-in download page, since the server's address is not on the
// release site, and the receive ends.
TEST(WindowUpdateBanner, AServerThatRefusesThisVersionShowsTheBanner) {
  Desktop d;
  SignalServer signal(d.dir.path(), {"--gate-app", "999.0"});
  nlohmann::json j = nlohmann::json::parse(kEnglish);
  j["signal"] = signal.url;
  j["out_dir"] = (d.dir / "dl").string();
  Vorna v(d, j.dump(), "receive");
  XConnection x(d.display);
  auto win = x.find_window("vorna", std::chrono::seconds(60));
  ASSERT_TRUE(win && v.until([](auto& s) { return enabled(s, "receive.code"); }));
  auto click = [&](const std::string& id) { return click_widget(d, x, v, *win, id); };
  ASSERT_TRUE(click("receive.code"));
  run(d, {"xdotool", "type", "--delay", "2", std::string(30, 'Q')});
  ASSERT_TRUE(click("receive.start"));
  ASSERT_TRUE(v.until([](auto& s) { return !s.value("update_banner", "").empty(); })) << v.state().dump();
  EXPECT_EQ(v.state().value("update_banner", ""), "https://vorna.app/download");
  // No later connect can pass the server: the receive ends instead of reconnecting.
  EXPECT_TRUE(v.until([](auto& s) { return s.value("session_phase", 0) == 4; })) << v.state().dump();
  ASSERT_TRUE(v.until([](auto& s) { return enabled(s, "update.required_action"); }));
  const int f0 = v.state().value("frames", 0);
  (void)eventually([&] { return v.state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
  if (auto s = x.capture_root()) s->write_png((shots_dir() / "leftovers-update-required.png").string());
  EXPECT_EQ(v.state().value("missing_glyphs", -1), 0);
}

}  // namespace
}  // namespace vorna::windowtest
