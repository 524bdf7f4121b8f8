// The Sync page in the real window against `vorna-transfer send`, driven by mouse and keyboard:
// a review the user cancels, then two syncs of one folder. The review's counts are those the
// folder-sync comparison gives the headless tool for the same folder; the second sync moves
// only what changed; the previous versions are deleted from the page, and links planted in
// ".vorna-old" are removed, never followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "window_harness.hpp"

namespace vorna::windowtest {
namespace {

// Relative path -> content of every regular file below root, ".vorna-old" left out.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".vorna-old") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), root).string()] = read_text(it->path());
  }
  return out;
}

uint64_t files_below(const fs::path& root) {
  uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && !e.is_symlink()) ++n;
  return n;
}

struct Counts {
  int new_files = -1, changed = -1, unchanged = -1, blocked = -1;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "new=" << c.new_files << " changed=" << c.changed << " unchanged=" << c.unchanged
            << " blocked=" << c.blocked;
}

// A sender of one folder, serving `sessions` receivers one after another.
struct Sender {
  std::unique_ptr<ChildProcess> proc;
  std::string code;
  Sender(const fs::path& dir, const std::string& name, const std::string& signal, const fs::path& folder, int sessions,
         std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VORNA_TRANSFER_BIN, "send", "--signal", signal, "--sas", "any", "--sessions",
                                     std::to_string(sessions)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(folder.string());
    proc = std::make_unique<ChildProcess>(argv, ChildOptions(dir / (name + ".out"), dir / (name + ".err")));
    auto at = proc->wait_out("code ");
    if (!at || !proc->wait_out("\n")) throw std::runtime_error("sender did not start: " + proc->transcript());
    std::istringstream lines(proc->out());
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("code ", 0) == 0) code = line.substr(5);
    if (code.empty()) throw std::runtime_error("no code: " + proc->transcript());
  }
  ~Sender() {
    if (proc) proc->terminate();
  }
};

// The folder-sync comparison of `dest` against the sender's catalog, as the headless tool makes
// it (the review declined, so nothing is written).
Counts reference_counts(const fs::path& dir, const std::string& signal, const std::string& code, const fs::path& dest) {
  ChildProcess tool({VORNA_TRANSFER_BIN, "sync", "--signal", signal, "--review", "decline", "--sas", "any", code,
                     dest.string()},
                    ChildOptions(dir / "reference.out", dir / "reference.err"));
  tool.wait_exit(std::chrono::seconds(120));
  Counts c;
  std::istringstream lines(tool.out());
  for (std::string line; std::getline(lines, line);)
    if (std::sscanf(line.c_str(), "review new=%d changed=%d unchanged=%d blocked=%d", &c.new_files, &c.changed,
                    &c.unchanged, &c.blocked) == 4)
      break;
  return c;
}

Counts window_counts(const nlohmann::json& j) {
  const auto& r = j["sync"]["review"];
  if (!r.is_object()) return {};
  return {r.value("new", -1), r.value("changed", -1), r.value("unchanged", -1), r.value("blocked", -1)};
}

struct SyncWindow {
  Desktop d{false, "1300x1000x24"};
  SignalServer signal{d.dir.path()};
  XConnection x{d.display};
  std::unique_ptr<Vorna> v;
  Window w = 0;
  fs::path src = d.dir / "src", dest = d.dir / "dest";

  SyncWindow() {
    nlohmann::json j = nlohmann::json::parse(kEnglish);
    j["signal"] = signal.url;
    j["out_dir"] = (d.dir / "downloads").string();
    v = std::make_unique<Vorna>(d, j.dump(), "sync");
    w = await_window(x, *v, "the window");
    run(d, {"xdotool", "windowmove", "--sync", std::to_string(w), "0", "0"});
  }

  static bool enabled(const nlohmann::json& j, const std::string& id) {
    for (auto& e : j["widgets"])
      if (e["id"] == id) return e.value("enabled", false);
    return false;
  }
  bool click(const std::string& id) { return click_widget(d, x, *v, w, id); }
  bool type_into(const std::string& id, const std::string& text) { return type_into_widget(d, x, *v, w, id, text); }
  void shot(const std::string& step) {
    const int f0 = v->state().value("frames", 0);
    (void)eventually([&] { return v->state().value("frames", 0) >= f0 + 2; }, std::chrono::seconds(2));
    if (auto s = x.capture_root()) s->write_png((shots_dir() / ("sync-" + step + ".png")).string());
  }
  // The page's probe and its widgets, for a failure's message.
  std::string page_state() const {
    const auto j = v->state();
    std::string out = j["sync"].dump() + "\n";
    for (auto& e : j["widgets"])
      if (e.value("id", "").rfind("sync.", 0) == 0) out += e.dump() + "\n";
    return out;
  }

  // Fills the form and presses Compare; accepts the security code; waits for the review.
  bool compare(const std::string& code, const std::string& setup_shot = "") {
    if (!type_into("sync.code", code) || !type_into("sync.folder", dest.string())) return false;
    if (!v->until([](auto& j) { return !enabled(j, "sync.compare"); })) return false;  // the box is unticked
    if (!click("sync.consent") || !v->until([](auto& j) { return enabled(j, "sync.compare"); })) return false;
    if (!setup_shot.empty()) shot(setup_shot);
    if (!click("sync.compare")) return false;
    bool photographed = false;
    return eventually([&] {
      const auto j = v->state();
      if (j.value("sas_prompts", 0) > 0) (void)click("sas.accept");
      const int p = j["sync"].value("phase", -1);
      if (!photographed && (p == 0 || p == 1)) {
        shot(p == 0 ? "2-connecting" : "2-comparing");
        photographed = true;
      }
      return p == 2;
    }, std::chrono::seconds(120));
  }
};

TEST(WindowSync, TwoSyncsOfOneFolderAndItsPreviousVersions) {
  SyncWindow s;
  // The sender's folder "proj"; the destination already holds an older copy of part of it.
  const fs::path proj = s.src / "proj";
  write_text(proj / "same.txt", "unchanged text\n");
  write_text(proj / "docs" / "notes.txt", "the sender's notes, version 2\n");
  write_text(proj / "docs" / "kept.md", "# kept\n");
  write_noise(proj / "media" / "big.bin", uint64_t{12} << 20, 1);
  write_text(proj / "fresh" / "new.txt", "only the sender has this\n");
  write_text(s.dest / "proj" / "same.txt", "unchanged text\n");
  write_text(s.dest / "proj" / "docs" / "notes.txt", "my old notes\n");
  write_text(s.dest / "proj" / "docs" / "kept.md", "# kept\n");
  write_text(s.dest / "proj" / "mine.txt", "the sender does not have this\n");
  const auto before = tree_of(s.dest);

  // Run 1: the reference, a review cancelled in the window, then the sync applied. The sender
  // is held to 4 MB/s so the transfer view can be seen.
  Sender one(s.d.dir.path(), "sender1", s.signal.url, proj, 3, {"--rate", "4000000"});
  const Counts want1 = reference_counts(s.d.dir.path(), s.signal.url, one.code, s.dest);
  ASSERT_EQ(want1, (Counts{2, 1, 2, 0}));
  ASSERT_TRUE(s.v->until([](auto& j) { return SyncWindow::enabled(j, "sync.code"); }));
  s.shot("0-setup-empty");
  ASSERT_TRUE(s.compare(one.code, "1-setup-filled")) << s.page_state();
  EXPECT_EQ(window_counts(s.v->state()), want1);
  s.shot("3-review");
  ASSERT_TRUE(s.click("sync.review_cancel"));
  ASSERT_TRUE(s.v->until([](auto& j) { return j["sync"].value("outcome", 0) == 1; })) << s.page_state();
  EXPECT_FALSE(s.v->state()["sync"]["summary"].value("applied", true));
  s.shot("4-cancelled");
  EXPECT_EQ(tree_of(s.dest), before) << "a cancelled review changes nothing";
  EXPECT_FALSE(fs::exists(s.dest / ".vorna-old"));

  ASSERT_TRUE(s.click("sync.again"));
  ASSERT_TRUE(s.compare(one.code)) << s.page_state();
  EXPECT_EQ(window_counts(s.v->state()), want1);
  ASSERT_TRUE(s.click("sync.apply"));
  if (s.v->until([](auto& j) { return j["sync"].value("phase", -1) == 3 && j["sync"].value("outcome", 0) == 0; }))
    s.shot("5-transferring");
  ASSERT_TRUE(eventually([&] { return s.v->state()["sync"].value("outcome", 0) == 1; }, std::chrono::seconds(180)))
      << s.page_state();
  ASSERT_TRUE(s.v->until([](auto& j) { return j["sync"]["old"].value("kind", 0) == 1; })) << s.page_state();
  s.shot("6-result");
  {
    const auto j = s.v->state()["sync"];
    EXPECT_TRUE(j["summary"].value("applied", false));
    EXPECT_EQ(j["summary"].value("updated", 0), 3);
    EXPECT_EQ(j["summary"].value("new", 0), 2);
    EXPECT_EQ(j["summary"].value("changed", 0), 1);
    EXPECT_EQ(j["summary"].value("unchanged", 0), 2);
    EXPECT_GE(j["summary"].value("transferred", uint64_t{0}), uint64_t{12} << 20);
    EXPECT_EQ(j["old"].value("files", 0), 1);
    EXPECT_NE(j["summary"].value("old_dir", ""), "");
  }
  auto want_tree = tree_of(s.src);
  want_tree["proj/mine.txt"] = "the sender does not have this\n";
  EXPECT_TRUE(tree_of(s.dest) == want_tree) << "the destination does not hold the sender's files";
  EXPECT_EQ(files_below(s.dest / ".vorna-old"), 1u);

  // Keep them for now; run 2 finds them still there.
  ASSERT_TRUE(s.click("sync.old_keep"));
  ASSERT_TRUE(s.v->until([](auto& j) { return j["sync"]["old"].value("kind", 0) == 2; }));
  ASSERT_TRUE(s.v->until([](auto& j) { return SyncWindow::enabled(j, "sync.open_old"); }));

  // Run 2: one file changed, one added, the large one untouched.
  write_text(proj / "docs" / "notes.txt", "the sender's notes, version 3\n");
  write_text(proj / "fresh" / "second.txt", "added for the second sync\n");
  Sender two(s.d.dir.path(), "sender2", s.signal.url, proj, 2);
  const Counts want2 = reference_counts(s.d.dir.path(), s.signal.url, two.code, s.dest);
  ASSERT_EQ(want2, (Counts{1, 1, 4, 0}));
  ASSERT_TRUE(s.click("sync.again"));
  ASSERT_TRUE(s.compare(two.code)) << s.page_state();
  EXPECT_EQ(window_counts(s.v->state()), want2);
  s.shot("7-second-review");
  ASSERT_TRUE(s.click("sync.apply"));
  ASSERT_TRUE(eventually([&] { return s.v->state()["sync"].value("outcome", 0) == 1; }, std::chrono::seconds(180)))
      << s.page_state();
  ASSERT_TRUE(s.v->until([](auto& j) { return j["sync"]["old"].value("kind", 0) == 1; })) << s.page_state();
  {
    const auto j = s.v->state()["sync"];
    EXPECT_EQ(j["summary"].value("updated", 0), 2);
    EXPECT_EQ(j["summary"].value("changed", 0), 1);
    EXPECT_EQ(j["summary"].value("unchanged", 0), 4);
    EXPECT_LT(j["summary"].value("transferred", uint64_t{1} << 40), uint64_t{1} << 20) << "only the changes move";
    // This sync's previous version and the one kept from the first.
    EXPECT_EQ(j["old"].value("files", 0), 2);
  }
  EXPECT_TRUE(tree_of(s.dest).at("proj/docs/notes.txt") == "the sender's notes, version 3\n");
  s.shot("8-second-result");

  // Links planted inside ".vorna-old" after the measurement: the delete removes them and
  // nothing they point to.
  const fs::path outside = s.d.dir / "outside";
  write_text(outside / "precious.txt", "not a previous version\n");
  write_text(outside / "sub" / "also.txt", "nor this\n");
  const fs::path old = s.dest / ".vorna-old";
  fs::path run_dir;
  for (auto& e : fs::directory_iterator(old)) run_dir = e.path();
  fs::create_directory_symlink(outside, old / "planted-folder");
  fs::create_symlink(outside / "precious.txt", run_dir / "planted-file");
  fs::create_directory_symlink(s.dest / "proj", run_dir / "back-into-the-destination");
  ASSERT_TRUE(s.click("sync.old_delete"));
  ASSERT_TRUE(s.v->until([](auto& j) { return j["sync"]["old"].value("kind", 0) == 4; })) << s.page_state();
  s.shot("9-old-versions-deleted");
  EXPECT_EQ(s.v->state()["sync"]["old"].value("files", 0), 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(old)));
  EXPECT_EQ(read_text(outside / "precious.txt"), "not a previous version\n");
  EXPECT_TRUE(fs::exists(outside / "sub" / "also.txt"));
  EXPECT_EQ(tree_of(s.dest).size(), want_tree.size() + 1) << "the destination's own files stay";
  EXPECT_FALSE(SyncWindow::enabled(s.v->state(), "sync.open_old"));
  EXPECT_EQ(s.v->state().value("missing_glyphs", -1), 0);
}

}  // namespace
}  // namespace vorna::windowtest
