/*
 * Covers what happens around the start of the program: arguments become an intent, a marker lets
 * one process hold the running place, and a second launch packs its arguments into a message for
 * the first. The icon is checked as raw pixels and again as the PNG that the desktop entry points
 * to. Files, markers and entries are made in temporary folders, since the intent and the marker
 * depend on what really exists on disk.
 */
#include "vorna/app/launch.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "vorna/testsupport/tempdir.hpp"

extern "C" unsigned char* stbi_load_from_memory(const unsigned char* buffer, int len, int* x, int* y, int* channels,
                                                int desired_channels);
extern "C" void stbi_image_free(void* p);

namespace vorna::app {
namespace {

using testsupport::TempDir;

TEST(LaunchIntent, CommandLineTable) {
  TempDir dir;
  const std::string file = dir.write("a.txt", "x"), other = dir.write("b.txt", "y");
  const std::string folder = dir.path().string();
  // Lengths on both sides of the limits: a code has 26 to 256 characters.
  const std::string code(26, 'A'), long_code(256, 'z'), too_long(257, 'z');
  // Shows that digits, "_" and "-" are allowed in a code beside letters of both cases; the dot and
  // the plus in the table are not.
  const std::string mixed = "Ab_3-" + std::string(25, 'q');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    LaunchIntent want;
  };
  const Case cases[] = {
      {"nothing", {}, std::monostate{}},
      {"one file", {file}, LaunchFiles{{file}}},
      {"a folder", {folder}, LaunchFiles{{folder}}},
      {"missing paths dropped", {file, dir.file("missing"), other}, LaunchFiles{{file, other}}},
      {"options skipped", {"-x", dir.file("missing")}, std::monostate{}},
      {"options before a file", {"--verbose", file}, LaunchFiles{{file}}},
      {"empty argument", {""}, std::monostate{}},
      {"bare prefix is a path", {"vorna://"}, std::monostate{}},
      {"code link", {"vorna://" + code}, LaunchReceiveCode{code}},
      {"upper prefix with R/", {"VORNA://R/" + code}, LaunchReceiveCode{code}},
      {"receive/", {"vorna://receive/" + mixed}, LaunchReceiveCode{mixed}},
      {"Receive/", {"Vorna://Receive/" + code}, LaunchReceiveCode{code}},
      {"query ignored", {"vorna://" + code + "?from=mail"}, LaunchReceiveCode{code}},
      {"fragment ignored", {"vorna://r/" + code + "#x"}, LaunchReceiveCode{code}},
      {"r/code/more", {"vorna://r/" + code + "/extra/parts"}, LaunchReceiveCode{code}},
      {"trailing slash", {"vorna://" + code + "/"}, std::monostate{}},
      {"other first piece", {"vorna://x/" + code}, std::monostate{}},
      {"RECEIVE is not receive", {"vorna://RECEIVE/" + code}, std::monostate{}},
      {"25 characters", {"vorna://" + std::string(25, 'A')}, std::monostate{}},
      {"256 characters", {"vorna://" + long_code}, LaunchReceiveCode{long_code}},
      {"257 characters", {"vorna://" + too_long}, std::monostate{}},
      {"a dot", {"vorna://" + std::string(25, 'A') + "."}, std::monostate{}},
      {"a plus", {"vorna://" + std::string(25, 'A') + "+"}, std::monostate{}},
      {"first link wins over files", {file, "vorna://" + code, other}, LaunchReceiveCode{code}},
      {"malformed link ends the walk", {file, "vorna://bad", other}, std::monostate{}},
      {"second link not looked at", {"vorna://" + code, "vorna://r/" + long_code}, LaunchReceiveCode{code}},
      {"not UTF-8", {"\xff\xfe", file}, LaunchFiles{{file}}},
  };
  for (const Case& c : cases) EXPECT_EQ(launch_intent_from_args(c.args), c.want) << c.name;
}

TEST(LaunchIntent, ExistenceUsesTheArgumentBytesUnchanged) {
  TempDir dir;
  // The single byte 0xE9 is no valid UTF-8, so any conversion on the way to the file system would
  // miss the file.
  const std::string odd = dir.write("caf\xe9", "latin-1 name");  // not UTF-8
  EXPECT_EQ(launch_intent_from_args({odd}), LaunchIntent(LaunchFiles{{odd}}));
  std::vector<std::string> asked;
  // A predicate in place of the disk check records what it is asked. The option "-q" must not
  // reach it, and the paths arrive in order. The returned intent does not matter here.
  launch_intent_from_args({"-q", "one", "two"}, [&](const std::string& p) {
    asked.push_back(p);
    return false;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"one", "two"}));
}

TEST(AppIcon, PixelFacts) {
  const auto px = app_icon_rgba();
  ASSERT_EQ(px.size(), 16384u);
  // Four bytes per pixel in rows of 64: row 32, column 8 starts at (32 * 64 + 8) * 4 = 8224.
  auto at = [&](int row, int col) {
    const uint8_t* p = &px[(row * 64 + col) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  using P = std::array<int, 4>;
  for (auto [r, c] : {std::pair{0, 0}, {0, 63}, {63, 0}, {63, 63}, {1, 1}}) EXPECT_EQ(at(r, c), (P{0, 0, 0, 0})) << r << "," << c;
  // Bolt at row 16: t = 16/63, green 226 - 58t = 211.3, blue 92 - 92t = 68.6.
  EXPECT_EQ(at(16, 33), (P{255, 211, 68, 255}));
  // Square at row 32: t = 32/63 gives 54.98, 128.4, 234.2.
  EXPECT_EQ(at(32, 8), (P{54, 128, 234, 255}));
  EXPECT_EQ(at(14, 0), (P{73, 149, 245, 255})) << "inside the corner radius at the edge";
  // Every opaque pixel is one of the two colours of its row.
  for (int i = 0; i < 64; ++i) {
    for (int j = 0; j < 64; ++j) {
      P p = at(i, j);
      if (p[3] == 0) continue;
      // Alpha is either 0 or 255, so edges have no half-transparent pixels.
      EXPECT_EQ(p[3], 255);
      // Bolt pixels have full red, while those of the square have a blue above 200.
      EXPECT_TRUE(p[0] == 255 || p[2] > 200) << i << "," << j;
    }
  }
}

TEST(Handoff, ASecondLaunchsArgumentsArriveAsTheRunningWindowReadsThem) {
  // The folder need not exist, as the names are joined as text: "../notes/a.txt" drops "Downloads"
  // and lands beside it.
  const std::filesystem::path cwd = "/home/ana/Downloads";
  const std::string msg = handoff_message(
      {"--verbose", "photo one.jpg", "../notes/a.txt", "/abs/b.bin", "vorna://receive/ABCD-EFGH", ""}, cwd);
  // The link's code is shorter than 26 characters and still comes through, so judging it is left
  // to the step that reads the intent.
  const auto args = handoff_args(msg);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"/home/ana/Downloads/photo one.jpg", "/home/ana/notes/a.txt", "/abs/b.bin",
                                             "vorna://receive/ABCD-EFGH"}))
      << "options dropped, names made absolute against the launch's folder, links as given";
  // A launch without arguments gives a present but empty list, which differs from the missing
  // result for a message that is cut short or foreign.
  EXPECT_EQ(handoff_args(handoff_message({}, cwd)), std::vector<std::string>{}) << "a plain launch";
  // What is not a whole message of this kind is nothing.
  for (const std::string bad : {std::string(), std::string("hello"), msg.substr(0, msg.size() - 1)})
    EXPECT_FALSE(handoff_args(bad)) << bad.size();

  EXPECT_EQ(handoff_socket_path("/run/user/1000/vorna-gui-running"), "/run/user/1000/vorna-gui-running.sock");
  EXPECT_EQ(handoff_done_text(LaunchFiles{{"/a", "/b"}}), "Vorna is already running: 2 files were added to its Send list.");
  EXPECT_EQ(handoff_done_text(std::monostate{}), "Vorna is already running: its window was asked to come forward.");
}

TEST(RunningMarker, SecondHolderIsRefusedUntilTheFirstEnds) {
  TempDir dir;
  const auto path = dir.path() / "vorna-gui-running";
  auto first = RunningMarker::acquire(path);
  ASSERT_TRUE(first) << first.error().text;
  // The second try comes from the same process, so a lock that belongs to a process as a whole,
  // such as a POSIX record lock, would not be enough.
  auto second = RunningMarker::acquire(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);

  // Another process is refused as well while this one holds it.
  pid_t pid = fork();
  // The child reports through its exit code, 0 for acquired and 3 for refused. _exit keeps it from
  // running the parent's cleanup and the rest of the tests.
  if (pid == 0) _exit(RunningMarker::acquire(path) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);

  { RunningMarker gone = std::move(*first); }
  // The move handed the marker to gone, which ended with its block. first is still in scope but
  // holds nothing, so the place is free.
  EXPECT_TRUE(RunningMarker::acquire(path)) << "released with its holder";
}

TEST(DesktopEntry, NamesTheProgramTheSchemeAndAReadableIcon) {
  TempDir data;
  // The space and the quote in the program path put the quoting of the Exec line to the test.
  ASSERT_TRUE(register_desktop_entry(data.path(), "/opt/my apps/vor\"na"));
  std::ifstream f(data.path() / "applications" / "app.vorna.Vorna.desktop");
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  EXPECT_NE(text.find("Name=Vorna\n"), std::string::npos);
  // The file holds two backslashes before the inner quote: quoting an argument puts one there, and
  // a backslash in a desktop entry value is itself written double. "%u" is where the desktop puts
  // the clicked link.
  EXPECT_NE(text.find("Exec=\"/opt/my apps/vor\\\\\"na\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/vorna;\n"), std::string::npos);
  const auto icon_path = data.path() / "icons/hicolor/64x64/apps/app.vorna.Vorna.png";
  EXPECT_NE(text.find("Icon=" + icon_path.string() + "\n"), std::string::npos);

  std::ifstream png(icon_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  int w = 0, h = 0, n = 0;
  unsigned char* pixels =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()), &w, &h, &n, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  const auto want = app_icon_rgba();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), pixels));
  stbi_image_free(pixels);

  // Written again at the next start, replacing the old one.
  ASSERT_TRUE(register_desktop_entry(data.path(), "/usr/bin/vorna"));
  std::ifstream again(data.path() / "applications" / "app.vorna.Vorna.desktop");
  std::stringstream ss2;
  ss2 << again.rdbuf();
  EXPECT_NE(ss2.str().find("Exec=\"/usr/bin/vorna\" %u"), std::string::npos);
}

}  // namespace
}  // namespace vorna::app
