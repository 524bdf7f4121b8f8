// Two real windows on one virtual screen, each its own process with its own profile and
// runtime folder, paired through the test signaling server and driven only through the
// mouse, the keyboard, the clipboard and XDND: a send from one to the other, the stop
// confirmation, and a refused security code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

using testsupport::kHangBound;

// Content that does not compress: a fast generator's words.
// A tree of `files` small files under folders, with names a user's disk has: spaces, marks,
// scripts other than Latin, shell and URL characters, a leading dash, a long name.
uint64_t write_tree(const fs::path& root, int files) {
  const std::vector<std::string> dirs = {"docs", "Fotos Sommer 2026", "Łódź Ærø", "Ünïcødé dir", "a/b/c deep",
                                         "-dash", "#hash & co", "Українська"};
  const std::vector<std::string> stems = {"report",   "it's here", "100% done", "semi;colon", "(paren) [brack]",
                                          "a+b=c",    "ключ",      "naïve café", "tab\u00a0nbsp", "x?y",
                                          std::string(120, 'L')};
  uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / dirs[static_cast<size_t>(i) % dirs.size()];
    fs::create_directories(dir);
    const uint64_t size = static_cast<uint64_t>(i % 7 == 0 ? 0 : 1 + (i * 7919) % 60000);
    write_noise(dir / (stems[static_cast<size_t>(i) % stems.size()] + " " + std::to_string(i) + ".bin"), size,
                static_cast<uint64_t>(i));
    bytes += size;
  }
  return bytes;
}

// Relative path -> BLAKE3 of every file under root, by b3sum.
std::map<std::string, std::string> b3sums(const fs::path& root, const fs::path& scratch) {
  std::map<std::string, std::string> out;
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  for (size_t first = 0; first < names.size(); first += 500) {
    std::vector<std::string> a = argv;
    const size_t last = std::min(names.size(), first + 500);
    for (size_t i = first; i < last; ++i) a.push_back((root / names[i]).string());
    ChildProcess p(a, ChildOptions(scratch / "b3sum.out", scratch / "b3sum.err"));
    p.wait_exit();
    std::istringstream lines(p.out());
    std::string line;
    for (size_t i = first; i < last && std::getline(lines, line); ++i) out[names[i]] = line;
  }
  return out;
}

// Two windows side by side: A sends, B receives.
struct Pair {
  Desktop d{false, "2600x1000x24"};
  SignalServer signal;
  XConnection x{d.display};
  std::string lang;
  std::unique_ptr<Vorna> a, b;
  Window wa = 0, wb = 0;

  // With a lab, A runs on host "a" and B on host "b" and both use the lab's signaling server.
  // signal_args: the test signaling server's fault switches; tweak: changes to a side's settings.
  explicit Pair(std::string language, double bandwidth_mbps = 0, const testsupport::NatLab* lab = nullptr,
                std::vector<std::string> signal_args = {},
                std::function<void(const std::string& who, nlohmann::json&)> tweak = {})
      : signal(d.dir.path(), std::move(signal_args)), lang(std::move(language)) {
    auto settings = [&](const std::string& who) {
      nlohmann::json j = nlohmann::json::parse(kEnglish);
      j["language"] = lang;
      j["enforce_verification"] = true;  // both sides compare the code
      j["signal"] = lab ? lab->signal_url() : signal.url;
      j["out_dir"] = downloads(who).string();
      if (bandwidth_mbps > 0) j["bandwidth_mbps"] = bandwidth_mbps;
      if (tweak) tweak(who, j);
      return j.dump();
    };
    a = std::make_unique<Vorna>(d, settings("a"), "send", std::vector<std::string>{}, "a", true, lab, "a");
    wa = await_window(x, *a, "window A");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wa), "0", "0"});
    b = std::make_unique<Vorna>(d, settings("b"), "receive", std::vector<std::string>{}, "b", true, lab, "b");
    wb = await_window(x, *b, "window B", wa);
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(wb), "1300", "0"});
  }

  fs::path downloads(const std::string& who) const { return d.dir / (who + "-downloads"); }

  static bool enabled(const nlohmann::json& j, const std::string& id) {
    for (auto& e : j["widgets"])
      if (e["id"] == id) return e.value("enabled", false);
    return false;
  }
  // Clicks the widget once the window shows it enabled.
  bool click(Vorna& v, Window w, const std::string& id) { return click_widget(d, x, v, w, id); }
  void key(Window w, const std::string& k) { run(d, {"xdotool", "windowfocus", "--sync", std::to_string(w), "key", k}); }
  // A screenshot for a person to look at; `settle` first draws two more frames (a dialog
  // shows from its second frame on).
  void shot(const std::string& step, const Vorna* settle = nullptr) {
    if (settle) {
      const int f0 = settle->state().value("frames", 0);
      (void)eventually([&] { return settle->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    }
    if (auto s = x.capture_root()) s->write_png((shots_dir() / ("pair-" + lang + "-" + step + ".png")).string());
  }
  std::string clipboard() {
    ChildProcess clip({"xclip", "-o", "-selection", "clipboard"}, ChildOptions(d.dir / "clip.out"));
    clip.wait_exit();
    return clip.out();
  }

  // A step of the start that did not happen is said, so that the caller's failure names it.
  static bool failed(const char* step) {
    ADD_FAILURE() << "the start stopped at: " << step;
    return false;
  }
  // Drops the paths on A and presses "Send and copy code"; returns the code once A waits for a
  // receiver and the code is on the clipboard ("" when a step did not happen).
  std::string host(const std::vector<fs::path>& paths, size_t files) {
    auto stopped = [](const char* step) {
      failed(step);
      return std::string();
    };
    std::string uris;
    for (const auto& p : paths) uris += "file://" + p.string() + "\r\n";
    if (!x.xdnd_drop(wa, 600, 400, uris, kHangBound)) return stopped("the drop");
    if (!a->until([&](auto& j) { return j.value("catalog_entries", size_t{0}) == files; })) return stopped("the list");
    if (!a->until([&](auto& j) { return enabled(j, "send.start"); })) return stopped("Send enabled");
    shot("1-before-start");
    if (!click(*a, wa, "send.start")) return stopped("Send clicked");
    if (!a->until([](auto& j) { return j.value("session_phase", 0) == 1; })) return stopped("the sender waiting");
    const std::string code = a->state().value("code", "");
    if (code.empty() || !eventually([&] { return clipboard() == code; })) return stopped("the code copied");
    return code;
  }
  // Types the clipboard's code into B and presses Receive. The keys go to B whichever window
  // took the focus before.
  bool join(const std::string& code) {
    run(d, {"xdotool", "windowfocus", "--sync", std::to_string(wb)});
    if (!type_into_widget(d, x, *b, wb, "receive.code", clipboard())) return failed("the code typed");
    if (!b->until([&](auto& j) { return j.value("code", "") == code; })) return failed("the code typed");
    shot("2-code-shown");
    if (!click(*b, wb, "receive.start")) return failed("Receive clicked");
    return true;
  }
  // host, then join; returns the code.
  std::string start(const std::vector<fs::path>& paths, size_t files) {
    const std::string code = host(paths, files);
    return !code.empty() && join(code) ? code : std::string();
  }

  // Answers each security-code prompt with `accept` (the first one photographed): both sides
  // compare the code. Accepted: until both are connected with nothing left to answer; refused:
  // until neither is connected.
  bool answer_prompts(bool accept) {
    bool photographed = false;
    int answered[2] = {0, 0};
    return eventually([&] {
      int i = 0;
      for (auto [v, w] : {std::pair{a.get(), wa}, std::pair{b.get(), wb}}) {
        if (v->state().value("sas_prompts", 0) > 0) {
          if (!photographed) {
            shot("3-security-code", v);
            photographed = true;
          }
          if (click(*v, w, accept ? "sas.accept" : "sas.reject")) ++answered[i];
        }
        ++i;
      }
      const auto ja = a->state(), jb = b->state();
      const int pa = ja.value("session_phase", 0), pb = jb.value("session_phase", 0);
      if (!accept) return pa != 2 && pb != 2 && photographed;
      return pa == 2 && pb == 2 && answered[0] > 0 && answered[1] > 0 && ja.value("sas_prompts", 0) == 0 &&
             jb.value("sas_prompts", 0) == 0;
    }, std::chrono::seconds(120));
  }
};

struct Load {
  std::string lang;
  uint64_t big;  // bytes of the one large file
  int files;     // small files in the tree
  double mbps;   // the windows' speed limit; 0: none
};

void PrintTo(const Load& l, std::ostream* os) { *os << l.lang << " " << l.big << " B + " << l.files << " files"; }

class WindowTransfer : public ::testing::TestWithParam<Load> {};

// A sends a large file and a tree with awkward names; B asks for everything with Download all;
// both show one security code, progress rises, the trees are equal by b3sum and both sides'
// statistics count what moved.
TEST_P(WindowTransfer, FilesMoveFromOneWindowToTheOther) {
  const Load load = GetParam();
  Pair p(load.lang, load.mbps);
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "large file.bin", load.big, 42);
  const uint64_t tree_bytes = write_tree(src / "tree", load.files);
  const uint64_t total = load.big + tree_bytes;
  const int count = load.files + 1;

  ASSERT_FALSE(p.start({src / "large file.bin", src / "tree"}, static_cast<size_t>(count)).empty())
      << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  EXPECT_EQ(p.a->state().value("sas_code", ""), p.b->state().value("sas_code", ""));
  const std::string sas = p.a->state().value("sas_code", "");
  EXPECT_EQ(sas.size(), 8u);
  // The status bar's code goes to the clipboard with a click (where the code stays put).
  ASSERT_TRUE(p.click(*p.a, p.wa, "status.sas"));
  EXPECT_TRUE(eventually([&] { return p.clipboard() == sas; })) << p.clipboard();

  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  // Midway: the bar, the rate and, past 64 MiB, the bottleneck line.
  int64_t received_midway = 0;
  const bool midway = p.b->until([&](auto& j) {
    const double f = j["progress"].value("fraction", 0.0);
    received_midway = j["progress"].value("done", int64_t{0});
    return f > 0.1 && f < 0.9 && received_midway > (int64_t{80} << 20);
  });
  if (midway) {
    // Read after the receiver's: the sender's count only grows, though it may trail the
    // receiver's by a few chunks and the small files' bytes; a receiver counting each byte
    // twice would stand at twice the sender's.
    const int64_t sent_midway = p.a->state()["progress"].value("done", int64_t{0});
    EXPECT_LE(received_midway, sent_midway * 3 / 2 + static_cast<int64_t>(tree_bytes))
        << "the receiver counts no byte twice";
    p.shot("4-mid-transfer");
  }
  EXPECT_TRUE(midway || load.big < (uint64_t{256} << 20)) << "no probe caught the transfer between 10 % and 90 %";

  const auto done_bound = std::chrono::seconds(560);
  const bool received = eventually([&] {
    const auto j = p.b->state();
    return j.is_object() && j["stats"].value("received", 0) == count;
  }, done_bound);
  ASSERT_TRUE(received) << p.b->state().dump();
  ASSERT_TRUE(p.a->until([&](auto& j) { return j["stats"].value("delivered", 0) == count; })) << p.a->state().dump();
  p.shot("5-finished");

  const auto sent = b3sums(src, p.d.dir.path()), got = b3sums(p.downloads("b"), p.d.dir.path());
  EXPECT_EQ(got.size(), static_cast<size_t>(count));
  EXPECT_TRUE(sent == got) << "the received tree differs from the sent one";
  const auto bj = p.b->state(), aj = p.a->state();
  EXPECT_EQ(bj["stats"].value("files", 0), count);
  EXPECT_EQ(bj["stats"].value("bytes", uint64_t{0}), total);
  EXPECT_EQ(aj["stats"].value("bytes", uint64_t{0}), total);
  EXPECT_EQ(aj["stats"].value("moved", uint64_t{0}), total) << "nothing was there before: every byte moved";
  EXPECT_EQ(bj.value("missing_glyphs", -1), 0);
  EXPECT_EQ(aj.value("missing_glyphs", -1), 0);
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowTransfer,
                         ::testing::Values(Load{"en", uint64_t{1} << 30, 2000, 0}, Load{"de", uint64_t{160} << 20, 60, 400},
                                           Load{"uk", uint64_t{160} << 20, 60, 400}),
                         [](const auto& info) { return info.param.lang; });

// The same pair on two hosts of the NAT lab, one behind a port-preserving NAT and one behind a
// symmetric NAT: they meet through the lab's signaling server and TURN relay.
TEST(WindowNatLab, APairBehindPortRestrictedAndSymmetricNats) {
  testsupport::NatLabSpec spec{.sites = {{"a", testsupport::Nat::PortRestricted}, {"b", testsupport::Nat::Symmetric}},
                               .turn = true,
                               .signal = true};
  std::string why;
  if (!testsupport::NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto lab = testsupport::NatLab::create(spec);
  ASSERT_TRUE(lab) << lab.error().text;
  Pair p("en", 0, lab->get());
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "through the nat.bin", uint64_t{24} << 20, 3);
  const uint64_t tree = write_tree(src / "tree", 40);
  ASSERT_FALSE(p.start({src / "through the nat.bin", src / "tree"}, 41).empty()) << p.a->state().dump();
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  ASSERT_TRUE(eventually([&] { return p.b->state()["stats"].value("received", 0) == 41; }, std::chrono::seconds(300)))
      << p.b->state().dump();
  p.shot("natlab-finished");
  EXPECT_TRUE(b3sums(src, p.d.dir.path()) == b3sums(p.downloads("b"), p.d.dir.path()));
  EXPECT_EQ(p.b->state()["stats"].value("bytes", uint64_t{0}), (uint64_t{24} << 20) + tree);
  // A symmetric NAT leaves no direct path: the session runs through the relay.
  EXPECT_TRUE(p.b->state()["route"].value("relayed", false)) << p.b->state()["route"].dump();
}

// The stop button only asks; Escape keeps the transfer; confirming ends this side, the other
// side loses the connection, and no partial file is published.
TEST(WindowStop, EscapeCancelsAndConfirmingEndsTheTransfer) {
  Pair p("en", 40);
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "slow.bin", uint64_t{200} << 20, 7);
  ASSERT_FALSE(p.start({src / "slow.bin"}, 1).empty());
  ASSERT_TRUE(p.answer_prompts(true));
  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all"));
  ASSERT_TRUE(p.b->until([](auto& j) { return j["progress"].value("done", 0) > 0; })) << p.b->state().dump();

  ASSERT_TRUE(p.click(*p.b, p.wb, "transfer.stop"));
  ASSERT_TRUE(p.b->until([](auto& j) { return Pair::enabled(j, "activity.stop_confirm"); }));
  p.shot("stop-confirmation", p.b.get());
  p.key(p.wb, "Escape");
  ASSERT_TRUE(p.b->until([](auto& j) { return !Pair::enabled(j, "activity.stop_confirm"); }));
  EXPECT_EQ(p.b->state().value("session_phase", 0), 2) << "Escape keeps the transfer running";

  ASSERT_TRUE(p.click(*p.b, p.wb, "transfer.stop"));
  ASSERT_TRUE(p.click(*p.b, p.wb, "activity.stop_confirm"));
  ASSERT_TRUE(p.b->until([](auto& j) { return j.value("session_phase", 0) == 3; })) << p.b->state().dump();
  ASSERT_TRUE(p.a->until([](auto& j) { return j.value("session_phase", 0) != 2; })) << p.a->state().dump();
  const int64_t done = p.b->state()["progress"].value("done", int64_t{0});
  EXPECT_LT(done, int64_t{200} << 20);
  EXPECT_FALSE(fs::exists(p.downloads("b") / "slow.bin")) << "a stopped file is not published";
}

// "Codes differ": the side that refuses ends with the refusal, nothing is written, and no new
// prompt comes up afterwards on either side.
TEST(WindowSas, ARefusedCodeEndsBothSidesWithoutNewPrompts) {
  Pair p("en");
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "secret.bin", 4096, 9);
  ASSERT_FALSE(p.start({src / "secret.bin"}, 1).empty());
  ASSERT_TRUE(p.answer_prompts(false)) << p.a->state().dump() << "\n" << p.b->state().dump();
  // Both ended, neither connecting again: the prompt queue stays empty from here on.
  ASSERT_TRUE(p.a->until([](auto& j) { return j.value("session_phase", 0) >= 3; })) << p.a->state().dump();
  ASSERT_TRUE(p.b->until([](auto& j) { return j.value("session_phase", 0) >= 3; })) << p.b->state().dump();
  EXPECT_EQ(p.a->state().value("sas_prompts", 0), 0);
  EXPECT_EQ(p.b->state().value("sas_prompts", 0), 0);
  EXPECT_FALSE(p.b->state().value("session_status", "").empty()) << "the refusal is said";
  EXPECT_TRUE(!fs::exists(p.downloads("b")) || fs::is_empty(p.downloads("b")));
}

// A signaling server in the middle replaces each side's key-exchange key with its own: the
// two security codes cannot match, the receiver ends with the mismatch (and the sender too,
// when it sees it before the receiver leaves), nothing is written, and neither asks again.
TEST(WindowSas, AManInTheMiddleEndsBothSidesWithTheMismatch) {
  Pair p("en", 0, nullptr, {"--mitm", "epk"});
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "secret.bin", 4096, 9);
  ASSERT_FALSE(p.start({src / "secret.bin"}, 1).empty());
  auto ended = [](const nlohmann::json& j) {
    return j.value("session_phase", 0) == 4 && j.value("session_status", "").find("man-in-the-middle") != std::string::npos;
  };
  ASSERT_TRUE(p.b->until(ended)) << p.b->state().dump();
  // The sender sees the mismatch too, unless the receiver left first: then it is still waiting
  // for a receiver, never connected to this one.
  const nlohmann::json a = p.a->state();
  EXPECT_NE(a.value("session_phase", 0), 2) << a.dump();
  if (a.value("session_phase", 0) == 4) {
    EXPECT_TRUE(ended(a)) << a.dump();
  }
  p.shot("mitm-ended", p.a.get());
  EXPECT_EQ(p.a->state().value("sas_prompts", 0), 0);
  EXPECT_EQ(p.b->state().value("sas_prompts", 0), 0);
  EXPECT_TRUE(!fs::exists(p.downloads("b")) || fs::is_empty(p.downloads("b")));
}

// Post-quantum encryption required on one side and switched off on the other: no key exchange
// suits both, so the settings must reach the sessions and end them with the mismatch.
TEST(WindowSas, RequiredPostQuantumAgainstSwitchedOffEndsWithTheMismatch) {
  Pair p("en", 0, nullptr, {}, [](const std::string& who, nlohmann::json& j) { j["pq"] = who == "a" ? "require" : "off"; });
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "secret.bin", 4096, 5);
  ASSERT_FALSE(p.start({src / "secret.bin"}, 1).empty());
  auto says_mismatch = [](const nlohmann::json& j) { return j.dump().find("post-quantum mismatch") != std::string::npos; };
  ASSERT_TRUE(p.b->until(says_mismatch)) << p.b->state().dump();
  ASSERT_TRUE(p.a->until(says_mismatch)) << p.a->state().dump();
  p.shot("pq-mismatch", p.a.get());
  EXPECT_NE(p.a->state().value("session_phase", 0), 2);
  EXPECT_NE(p.b->state().value("session_phase", 0), 2);
  EXPECT_TRUE(!fs::exists(p.downloads("b")) || fs::is_empty(p.downloads("b")));
}

// The last record of a widget in the probe, none when the frame did not draw it.
std::optional<nlohmann::json> widget_of(const nlohmann::json& j, const std::string& id) {
  std::optional<nlohmann::json> w;
  if (j.is_object() && j.contains("widgets"))
    for (auto& e : j["widgets"])
      if (e["id"] == id) w = e;
  return w;
}
std::string label_of(const nlohmann::json& j, const std::string& id) {
  auto w = widget_of(j, id);
  return w ? w->value("label", "") : "";
}

// Waits until pred holds while the transfer moves: false once the received byte count has
// stood still for a hang's bound, so that a slow machine's transfer is waited for to its end.
template <class Pred>
bool until_moving(const Vorna& v, Pred&& pred) {
  nlohmann::json j;
  return testsupport::eventually_while_moving(
      [&] {
        j = v.state();
        return j.is_object() && pred(j);
      },
      [&] { return j.is_object() && j.contains("progress") ? j["progress"].value("done", int64_t{0}) : int64_t{0}; });
}

// The network indicator's dot and label the status bar must show for the probe's route.
std::pair<std::string, std::string> expected_net(const nlohmann::json& route) {
  if (route.value("lan", false)) return {"60,180,75", "LAN \u00B7 QUIC"};
  if (route.value("relayed", false)) return {"210,70,70", "HTTPS \u00B7 relay"};
  switch (route.value("transport", 0)) {
    case 0: return {"160,160,160", "negotiating\u2026"};
    case 1: return {"60,180,75", "P2P \u00B7 QUIC"};
    default: return {"220,170,30", "HTTPS"};
  }
}

// A security code prompt on both sides; the receiver says the codes differ. The sender's
// session gives up on its own, and with it its prompt leaves the window unanswered.
TEST(WindowSas, APromptGoesWithTheSessionThatGaveUp) {
  Pair p("en");
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "secret.bin", 4096, 13);
  ASSERT_FALSE(p.start({src / "secret.bin"}, 1).empty());
  auto asking = [](const nlohmann::json& j) { return j.value("sas_prompts", 0) > 0 && Pair::enabled(j, "sas.reject"); };
  ASSERT_TRUE(p.a->until(asking)) << p.a->state().dump();
  ASSERT_TRUE(p.b->until(asking)) << p.b->state().dump();
  p.shot("prompt-both-asking", p.a.get());
  ASSERT_TRUE(p.click(*p.b, p.wb, "sas.reject"));
  // Nothing is clicked on A: the window draws on its own once the prompt has gone.
  ASSERT_TRUE(p.a->until([](auto& j) {
    return j.value("sas_prompts", 1) == 0 && !widget_of(j, "sas.reject") && !widget_of(j, "sas.accept");
  })) << p.a->state().dump();
  EXPECT_NE(p.a->state().value("session_phase", 0), 2) << "the sender did not go on without the code";
  p.shot("prompt-withdrawn", p.a.get());
  EXPECT_TRUE(!fs::exists(p.downloads("b")) || fs::is_empty(p.downloads("b")));
}

// The sender waits for its receiver far longer than a connect's former 20 s: the server asks
// the signed-in sender to authenticate again, which comes 30 s after the join at the earliest,
// and it must come over the same room connection. No "timed out waiting for peer" is shown;
// the late receiver then connects and the file arrives.
TEST(WindowSend, ASenderWaitsForALateReceiver) {
  Pair p("en", 0, nullptr, {"--token", "tok-a=ann", "--reauth-secs", "120"});
  const fs::path profile = p.a->home / "cfg" / "users" / "ann";
  fs::create_directories(profile);
  fs::copy_file(p.a->home / "cfg" / "gui_settings.json", profile / "gui_settings.json");
  p.a->send("tag-account ann tok-a");
  ASSERT_TRUE(p.click(*p.a, p.wa, "tag.later")) << p.a->state().dump();
  ASSERT_TRUE(p.a->until([](auto& j) { return !widget_of(j, "tag.later"); }));
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "patient.bin", uint64_t{3} << 20, 17);

  const std::string code = p.host({src / "patient.bin"}, 1);
  ASSERT_FALSE(code.empty()) << p.a->state().dump();
  int conn = -1;
  ASSERT_TRUE(eventually([&] {
    const nlohmann::json state = p.signal.control("state");
    for (const auto& c : state["connections"])
      if (c["room"] == code && c["role"] == "sender" && c["account"] == "ann") conn = c["id"].get<int>();
    return conn >= 0;
  })) << p.signal.control("state").dump();
  auto says_timeout = [](const nlohmann::json& j) {
    return j.value("session_status", "").find("timed out waiting for peer") != std::string::npos;
  };
  bool timeout_shown = false, renewed = false, closed = false;
  ASSERT_TRUE(eventually([&] {
    timeout_shown = timeout_shown || says_timeout(p.a->state());
    closed = !p.signal.control("log?kind=close&conn=" + std::to_string(conn))["entries"].empty();
    renewed = !p.signal.control("log?kind=in&type=auth&conn=" + std::to_string(conn))["entries"].empty();
    // A sender that left shows why before it joins again.
    return renewed || (closed && timeout_shown);
  }, 3 * kHangBound)) << p.signal.control("log?conn=" + std::to_string(conn)).dump();
  EXPECT_TRUE(renewed && !closed) << "the sender left the room before its receiver came";
  EXPECT_FALSE(timeout_shown);
  EXPECT_EQ(p.a->state().value("session_phase", 0), 1) << p.a->state().dump();
  EXPECT_EQ(p.a->state().value("code", ""), code);
  p.shot("late-receiver-waiting", p.a.get());

  ASSERT_TRUE(p.join(code)) << p.b->state().dump();
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  ASSERT_TRUE(until_moving(*p.b, [](auto& j) { return j["stats"].value("received", 0) == 1; })) << p.b->state().dump();
  EXPECT_EQ(read_text(p.downloads("b") / "patient.bin"), read_text(src / "patient.bin"));
  EXPECT_FALSE(says_timeout(p.a->state()));
}

// The receiver holds each file's checksum verification until the test lets it go: while it
// verifies, the receiver says "Verifying checksum…" and the sender "The receiver is verifying
// the checksum…"; then the file arrives.
TEST(WindowVerify, BothSidesSayTheChecksumIsBeingVerified) {
  TempDir gate_dir{"vorna-verify-gate"};
  const fs::path gate = gate_dir / "verify-now";
  setenv("VORNA_TEST_VERIFY_GATE", gate.c_str(), 1);
  Pair p("en");
  unsetenv("VORNA_TEST_VERIFY_GATE");
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "checked.bin", uint64_t{12} << 20, 29);
  ASSERT_FALSE(p.start({src / "checked.bin"}, 1).empty());
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  ASSERT_TRUE(until_moving(*p.b, [](auto& j) { return label_of(j, "progress.rate") == "Verifying checksum\u2026"; }))
      << p.b->state().dump();
  ASSERT_TRUE(p.a->until([](auto& j) {
    return label_of(j, "progress.rate") == "The receiver is verifying the checksum\u2026";
  })) << p.a->state().dump();
  EXPECT_EQ(p.b->state()["stats"].value("received", 0), 0) << "held before it is verified";
  p.shot("verifying-both");
  write_text(gate, "");
  ASSERT_TRUE(p.b->until([](auto& j) { return j["stats"].value("received", 0) == 1; })) << p.b->state().dump();
  ASSERT_TRUE(p.a->until([](auto& j) { return j["stats"].value("delivered", 0) == 1; })) << p.a->state().dump();
  EXPECT_EQ(read_text(p.downloads("b") / "checked.bin"), read_text(src / "checked.bin"));
  EXPECT_NE(label_of(p.a->state(), "progress.rate"), "The receiver is verifying the checksum\u2026");
}

// Both windows on the LAN route: they find each other by the multicast beacon and the status
// bar of each names the route "LAN · QUIC" in green; the file arrives.
TEST(WindowLan, BothWindowsOnTheLanShowTheLanRoute) {
  Pair p("en");
  for (auto [v, w] : {std::pair{p.a.get(), p.wa}, std::pair{p.b.get(), p.wb}}) {
    ASSERT_TRUE(p.click(*v, w, "route.lan"));
    ASSERT_TRUE(v->until([](auto& j) { return j.value("lan_route", false); })) << v->state().dump();
  }
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "nearby.bin", uint64_t{5} << 20, 19);
  ASSERT_FALSE(p.start({src / "nearby.bin"}, 1).empty()) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  for (Vorna* v : {p.a.get(), p.b.get()}) {
    ASSERT_TRUE(v->until([](auto& j) { return label_of(j, "status.route") == "LAN \u00B7 QUIC"; })) << v->state().dump();
    const auto j = v->state();
    EXPECT_TRUE(j["route"].value("lan", false)) << j["route"].dump();
    EXPECT_EQ(label_of(j, "status.net.dot"), "60,180,75");
  }
  p.shot("lan-connected", p.a.get());
  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  ASSERT_TRUE(until_moving(*p.b, [](auto& j) { return j["stats"].value("received", 0) == 1; })) << p.b->state().dump();
  EXPECT_EQ(read_text(p.downloads("b") / "nearby.bin"), read_text(src / "nearby.bin"));
}

// Both windows require post-quantum encryption: the session's key exchange is a hybrid group,
// and each window says so in its status bar (a green dot) and in its connection window.
TEST(WindowPostQuantum, RequiredOnBothSidesGivesAPostQuantumSession) {
  Pair p("en", 0, nullptr, {}, [](const std::string&, nlohmann::json& j) { j["pq"] = "require"; });
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "future proof.bin", 4096, 23);
  ASSERT_FALSE(p.start({src / "future proof.bin"}, 1).empty());
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  for (auto [v, w] : {std::pair{p.a.get(), p.wa}, std::pair{p.b.get(), p.wb}}) {
    ASSERT_TRUE(v->until([](auto& j) { return label_of(j, "status.pq.dot") == "60,180,75"; })) << v->state().dump();
    ASSERT_TRUE(p.click(*v, w, "status.pq"));
    ASSERT_TRUE(v->until([](auto& j) { return j.contains("connection"); })) << v->state().dump();
    const nlohmann::json c = v->state()["connection"];
    EXPECT_TRUE(c.value("post_quantum", false)) << c.dump();
    EXPECT_NE(c.value("kx", "").find("MLKEM"), std::string::npos) << c.dump();
    p.shot("pq-required", v);
    p.key(w, "Escape");
    ASSERT_TRUE(v->until([](auto& j) { return !j.contains("connection"); }));
  }
}

// The activity view and the status bar of both windows follow one transfer: the empty card,
// the running card while connecting (no connection time, no network dot), connected (the
// route's dot and the time since), the file rows, the finished card once the receiver
// disconnects, and the empty card again after Dismiss.
TEST(WindowActivity, ActivityViewAndStatusBarFollowTheTransfer) {
  Pair p("en", 40);
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "watched.bin", uint64_t{40} << 20, 11);
  auto has = [](const std::string& id) { return [id](const nlohmann::json& j) { return widget_of(j, id).has_value(); }; };

  ASSERT_TRUE(p.click(*p.b, p.wb, "nav.activity"));
  ASSERT_TRUE(p.b->until(has("activity.card.empty"))) << p.b->state().dump();
  {
    const auto j = p.b->state();
    EXPECT_EQ(label_of(j, "status.route"), "\u2014");
    EXPECT_FALSE(widget_of(j, "status.net.dot"));
    EXPECT_EQ(label_of(j, "status.pq.dot"), "160,160,160") << "idle, post-quantum ready";
    EXPECT_EQ(label_of(j, "traffic.count"), "1");
  }
  p.shot("activity-1-empty", p.b.get());
  ASSERT_TRUE(p.click(*p.b, p.wb, "nav.receive"));

  const std::string code = p.host({src / "watched.bin"}, 1);
  ASSERT_FALSE(code.empty()) << p.a->state().dump();
  // Connecting: A waits for its receiver; A's activity view opens by its shortcut. B joins only
  // after this look: once the link stands the sender is connected, its security code unanswered
  // or not.
  p.key(p.wa, "ctrl+5");
  ASSERT_TRUE(p.a->until([&](auto& j) { return j.value("session_phase", 0) == 1 && has("activity.card.running")(j); }))
      << p.a->state().dump();
  {
    const auto j = p.a->state();
    EXPECT_EQ(label_of(j, "activity.code"), code);
    EXPECT_EQ(label_of(j, "activity.route"), "Internet");
    EXPECT_FALSE(widget_of(j, "activity.started_ago")) << "not connected yet";
    EXPECT_EQ(label_of(j, "status.route"), "\u2014");
    EXPECT_FALSE(widget_of(j, "status.net.dot"));
  }
  p.shot("activity-2-connecting", p.a.get());
  ASSERT_TRUE(p.join(code)) << p.b->state().dump();

  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.a->until([&](auto& j) { return j.value("session_phase", 0) == 2 && has("activity.started_ago")(j); }))
      << p.a->state().dump();
  for (Vorna* v : {p.a.get(), p.b.get()}) {
    const auto j = v->state();
    const auto [dot, label] = expected_net(j["route"]);
    EXPECT_EQ(label_of(j, "status.net.dot"), dot) << j["route"].dump();
    EXPECT_EQ(label_of(j, "status.route"), label);
  }
  EXPECT_TRUE(std::regex_match(label_of(p.a->state(), "activity.started_ago"), std::regex("Started \\d+:\\d\\d ago")));

  ASSERT_TRUE(p.click(*p.b, p.wb, "receive.download_all")) << p.b->state().dump();
  p.key(p.wb, "ctrl+5");
  ASSERT_TRUE(p.b->until([&](auto& j) {
    const std::string s = label_of(j, "activity.file.0");
    return has("activity.card.running")(j) && (s.ends_with("%") || s == "\u2713 saved");
  })) << p.b->state().dump();
  EXPECT_EQ(label_of(p.b->state(), "activity.card.running"), "Receiving files");
  p.shot("activity-3-running");

  ASSERT_TRUE(until_moving(*p.b, [](auto& j) { return j["stats"].value("received", 0) == 1; })) << p.b->state().dump();
  ASSERT_TRUE(p.b->until([](auto& j) { return label_of(j, "activity.file.0") == "\u2713 saved"; }));
  ASSERT_TRUE(p.a->until([](auto& j) { return label_of(j, "activity.file.0") == "\u2713 delivered"; }))
      << p.a->state().dump();
  p.shot("activity-4-delivered");

  // The receiver leaves through the card's own button and the stop confirmation.
  ASSERT_TRUE(p.click(*p.b, p.wb, "activity.stop"));
  // The confirmation takes its place from its second frame on.
  ASSERT_TRUE(p.b->until([](auto& j) { return Pair::enabled(j, "activity.stop_confirm"); }));
  const int shown_at = p.b->state().value("frames", 0);
  ASSERT_TRUE(p.b->until([&](auto& j) { return j.value("frames", 0) >= shown_at + 2; }));
  ASSERT_TRUE(p.click(*p.b, p.wb, "activity.stop_confirm"));
  // The status bar is drawn before the card: a frame can hold the card of the ended session and
  // the bar of the one before; the next frame has both.
  ASSERT_TRUE(p.b->until([&](auto& j) {
    return j.value("session_phase", 0) == 3 && has("activity.card.finished")(j) &&
           label_of(j, "status.state") == "Disconnected";
  })) << p.b->state().dump();
  {
    const auto j = p.b->state();
    EXPECT_FALSE(widget_of(j, "activity.card.running"));
    EXPECT_EQ(label_of(j, "status.route"), "\u2014");
    EXPECT_FALSE(widget_of(j, "status.net.dot"));
    EXPECT_EQ(label_of(j, "status.state"), "Disconnected");
  }
  p.shot("activity-5-finished", p.b.get());
  ASSERT_TRUE(p.click(*p.b, p.wb, "activity.dismiss"));
  ASSERT_TRUE(p.b->until([&](auto& j) { return has("activity.card.empty")(j) && label_of(j, "status.state") == "Idle"; }))
      << p.b->state().dump();
  p.shot("activity-6-dismissed", p.b.get());
  EXPECT_EQ(p.a->state().value("missing_glyphs", -1), 0);
  EXPECT_EQ(p.b->state().value("missing_glyphs", -1), 0);
}

// The in-session speed test between the two windows: the receiver's button, the dialog's
// measuring row and its average, OK; a second test in the same session ends too (the test
// numbers, not the average, tell a new result); the sender's host-started test.
void peer_speedtest(const std::string& lang) {
  Pair p(lang);
  const fs::path src = p.d.dir / "src";
  fs::create_directories(src);
  write_noise(src / "note.bin", 4096, 3);
  ASSERT_FALSE(p.start({src / "note.bin"}, 1).empty()) << p.a->state().dump() << "\n" << p.b->state().dump();
  ASSERT_TRUE(p.answer_prompts(true)) << p.a->state().dump() << "\n" << p.b->state().dump();
  auto result = [](const nlohmann::json& j) { return label_of(j, "peer_speedtest.result"); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(p.click(*p.b, p.wb, "transfer.speedtest")) << p.b->state().dump();
    ASSERT_TRUE(p.b->until([](auto& j) { return widget_of(j, "peer_speedtest.close").has_value(); }));
    if (round == 0) p.shot("peer-speedtest-1-measuring", p.b.get());
    ASSERT_TRUE(p.b->until([&](auto& j) { return !result(j).empty(); })) << p.b->state().dump();
    EXPECT_EQ(label_of(p.b->state(), "peer_speedtest.close"), "OK");  // the same in both languages
    EXPECT_NE(result(p.b->state()).rfind("0 ", 0), 0u) << "a figure above zero: " << result(p.b->state());
    if (round == 0) p.shot("peer-speedtest-2-result", p.b.get());
    ASSERT_TRUE(p.click(*p.b, p.wb, "peer_speedtest.close"));
    ASSERT_TRUE(p.b->until([](auto& j) { return !widget_of(j, "peer_speedtest.close").has_value(); }));
  }
  // The host asks the receiver for a test.
  ASSERT_TRUE(p.click(*p.a, p.wa, "transfer.speedtest")) << p.a->state().dump();
  ASSERT_TRUE(p.a->until([&](auto& j) { return !result(j).empty(); })) << p.a->state().dump();
  p.shot("peer-speedtest-3-host-result", p.a.get());
  p.key(p.wa, "Escape");
  ASSERT_TRUE(p.a->until([](auto& j) { return !widget_of(j, "peer_speedtest.close").has_value(); }));
  EXPECT_EQ(p.a->state().value("session_phase", 0), 2) << "the session goes on";
  EXPECT_EQ(p.a->state().value("missing_glyphs", -1), 0);
}

TEST(WindowPeerSpeedtest, BothSidesMeasureTheSessionAndEachTestEndsWithItsFigure) { peer_speedtest("en"); }
TEST(WindowPeerSpeedtest, German) { peer_speedtest("de"); }

}  // namespace
}  // namespace vorna::windowtest
