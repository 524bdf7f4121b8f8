// The Nubra page's state and driver, headless: the rules of its helpers and selection, and its
// tasks against the Nubra test server (tools/testservers/nubra-server.mjs) with its test CA.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app_fixture.hpp"
#include "fixture.hpp"
#include "quic_server.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/screens/nubra.hpp"
#include "vorna/app/screens/portals.hpp"
#include "vorna/app/screens/storage_names.hpp"
#include "vorna/base/text.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using cloud::test::Json;

// Binary mode keeps the bytes as they are on disk, so a download can be compared exactly. A file
// that can't be opened reads as an empty string, which then fails the comparison instead of
// throwing.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the listing's own order, so the tests that compare against it check the sorting of the
// rows as well as their names.
std::vector<std::string> names_of(const std::vector<cloud::Entry>& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing) out.push_back(e.name);
  return out;
}

// Staging names start with a dot (see staging_path below), so an empty result means no staging is
// left. It looks at the direct children of the folder alone, and the iteration order is
// unspecified, so callers test the count and not the order.
std::vector<std::string> dot_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
  return out;
}

// ---------------------------------------------------------------- rules without a server

TEST(NubraRules, DestinationsNamesAndTexts) {
  // A ClipItem is written as path, name and whether it is a folder. The file in "docs" is there to
  // tell a path from a name: its parent folder is what the destination is compared with.
  const ClipItem a{"a", "a", true}, file{"docs/x.txt", "x.txt", false}, other{"y.txt", "y.txt", false};
  // Refused are an empty set, a folder moved onto itself or below itself, and a move that would
  // leave its one file where it already is. "ab" merely begins with the text "a" and is a
  // different folder, so it is allowed. Copying docs/x.txt into docs is fine because that makes a
  // second file, and a mixed move is fine as soon as one item, here y.txt, really changes place.
  struct Case {
    std::vector<ClipItem> items;
    std::string dest;
    bool move, ok;
  } cases[] = {
      {{}, "", true, false},            {{a}, "a", true, false},       {{a}, "a/b", true, false},
      {{a}, "ab", true, true},          {{file}, "docs", true, false}, {{file}, "docs", false, true},
      {{file, other}, "docs", true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(destination_valid(c.items, c.dest, c.move), c.ok) << c.dest << " move=" << c.move;

  // The number goes before a file's extension. The leading dot of ".env" does not start an
  // extension, and a folder's name has none at all, so in both cases the number goes to the end.
  EXPECT_EQ(numbered_name("report.pdf", false, 2), "report (2).pdf");
  EXPECT_EQ(numbered_name(".env", false, 1), ".env (1)");
  EXPECT_EQ(numbered_name("album.2024", true, 1), "album.2024 (1)");
  // The text shows one unit and cuts off the rest: 3599 seconds are 59 minutes and 59 seconds and
  // read "59m", not "60m". A negative remainder counts as zero.
  EXPECT_EQ(format_remaining(59), "59s");
  EXPECT_EQ(format_remaining(3599), "59m");
  EXPECT_EQ(format_remaining(86400), "1d");
  EXPECT_EQ(format_remaining(-5), "0s");
  // A share that is not zero must not read as "0%", so one in 10^12 becomes "<0.1%". The value is
  // rounded to a tenth before the decimal is dropped: 996 of 10000 is 9.96, rounds to 10.0 and
  // shows as "10%", while 2.5 keeps its decimal.
  EXPECT_EQ(format_percent(1, 1'000'000'000'000), "<0.1%");
  EXPECT_EQ(format_percent(0, 100), "0%");
  EXPECT_EQ(format_percent(996, 10000), "10%");
  EXPECT_EQ(format_percent(25, 1000), "2.5%");
  EXPECT_EQ(format_percent(5, 100), "5%");
  // Both values are whole days in UTC. 951782400 / 86400 is 11016 days after the epoch, which is
  // the leap day of 2000, a century year that does have one.
  EXPECT_EQ(format_date_time(0), "1970-01-01 00:00");
  EXPECT_EQ(format_date_time(951782400), "2000-02-29 00:00");
}

TEST(NubraRules, KeepBothAndStagingNamesSkipWhatExists) {
  testsupport::TempDir dir("vorna-nubra-names");
  // The content is irrelevant here: the naming rules look at whether a name exists, and one byte
  // is enough to create it.
  auto touch = [&](const std::string& n) { std::ofstream(dir / n) << "x"; };
  touch("report.pdf");
  touch("report (1).pdf");
  touch(".env");
  fs::create_directories(dir / "photos");
  fs::create_directories(dir / "album.2024");
  touch("photos.zip");
  // The number counts up from 1 until a name is free: "report (1).pdf" exists, so this one gets 2.
  EXPECT_EQ(keep_both_path(dir / "report.pdf", false), dir / "report (2).pdf");
  EXPECT_EQ(keep_both_path(dir / ".env", false), dir / ".env (1)");
  // "photos.zip" does not stand in the way of the folder "photos", and the other way round: each
  // is numbered against its own full name.
  EXPECT_EQ(keep_both_path(dir / "photos", true), dir / "photos (1)");
  EXPECT_EQ(keep_both_path(dir / "album.2024", true), dir / "album.2024 (1)");
  EXPECT_EQ(keep_both_path(dir / "photos.zip", false), dir / "photos (1).zip");
  // A name nobody has taken comes back unchanged, so a caller can ask without checking first.
  EXPECT_EQ(keep_both_path(dir / "free.txt", false), dir / "free.txt");

  // The staging file sits in the same folder as its target and carries the transfer's number, 7
  // here, so two transfers of one name don't write into the same file.
  EXPECT_EQ(staging_path(dir / "a.bin", 7), dir / ".a.bin.vorna-7.partial");
  touch(".a.bin.vorna-7.partial");
  // With the plain staging name taken, a counter follows the number. 1 to 3 are taken too, so the
  // next expected name ends in "-7-4".
  for (int i = 1; i <= 3; ++i) touch(".a.bin.vorna-7-" + std::to_string(i) + ".partial");
  EXPECT_EQ(staging_path(dir / "a.bin", 7), dir / ".a.bin.vorna-7-4.partial");
}

// A listing of five rows and no server: the selection rules and the pending-action drop.
struct OfflinePage : AppFixture {
  CloudPageState& st() { return app->cloud_tab; }
  // Requests the page starts go nowhere: no token, and a closed loopback port.
  testsupport::ScopedEnv base{"VORNA_CLOUD_URL", std::string("http://127.0.0.1:9/storage")};
  // The language is fixed because the tests compare notices with their English texts. The rows a
  // to e get the indexes 0 to 4, which the tests below use directly.
  OfflinePage() {
    set_language("en");
    st().client_options.token = cloud::test::no_token();
    for (const char* n : {"a", "b", "c", "d", "e"}) st().listing.push_back(cloud::Entry{n, 1, std::nullopt, false});
  }
  // The selection is an ordered set, so this gives the rows in ascending order whatever the order
  // of the clicks, and the tests can compare it with a plain list.
  std::vector<size_t> selected() { return {st().selection.begin(), st().selection.end()}; }
};

TEST(NubraSelection, ClicksFollowTheAnchorAndAListingFollowsNames) {
  OfflinePage p;
  // The steps build on one another: each starts from the selection and anchor the one before it
  // left, so a step can't be moved or removed without working out the later ones again. In
  // ClickRow the first flag toggles a row and the second extends from the anchor. Toggling moves
  // the anchor even when it takes the row out, as row 2 shows, while extending leaves the anchor
  // where it was.
  struct Step {
    CloudAction action;
    std::vector<size_t> selection;
    std::optional<size_t> anchor;
  } steps[] = {
      {ca::ClickRow{3, false, true}, {3}, std::nullopt},  // Shift without an anchor: that row alone
      {ca::ClickRow{1}, {1}, 1},
      {ca::ClickRow{3, false, true}, {1, 2, 3}, 1},
      {ca::ClickRow{4, true, false}, {1, 2, 3, 4}, 4},
      {ca::ClickRow{2, true, false}, {1, 3, 4}, 2},
      {ca::SelectRow{3}, {1, 3, 4}, 2},  // already selected: kept for a drag or menu
      {ca::SelectRow{0}, {0}, 0},
      {ca::ClickRow{9}, {0}, 0},  // outside the listing: ignored
      {ca::ClickRow{4, true, true}, {0, 1, 2, 3, 4}, 0},
      {ca::ClearSelection{}, {}, std::nullopt},
  };
  // The step's index is printed on failure. The first failing step is the one to look at, since
  // later ones inherit its wrong state.
  for (size_t i = 0; i < std::size(steps); ++i) {
    apply_cloud_action(*p.app, steps[i].action);
    EXPECT_EQ(p.selected(), steps[i].selection) << "step " << i;
    EXPECT_EQ(p.st().anchor, steps[i].anchor) << "step " << i;
  }

  // A new listing of the same folder in another order: the names stay selected.
  apply_cloud_action(*p.app, ca::ClickRow{0});
  // The selection is now "a" and "c", with the anchor on "c" at index 2, the row toggled last.
  apply_cloud_action(*p.app, ca::ClickRow{2, true, false});
  // A listing is taken over if its number is the one the page waits for. Setting 4 here makes the
  // hand-made message below count as the current answer.
  p.st().listing_seq = 4;
  std::vector<cloud::Entry> reordered;
  for (const char* n : {"e", "c", "x", "a"}) reordered.push_back(cloud::Entry{n, 1, std::nullopt, false});
  apply_cloud_msg(*p.app, cloud_msg::Listed{"", 4, reordered});
  // In the new order e, c, x, a the name "c" has moved from 2 to 1 and "a" from 0 to 3. Keeping
  // the old indexes would have selected "e" and "x", and a delete would then have hit the wrong
  // files.
  EXPECT_EQ(p.selected(), (std::vector<size_t>{1, 3}));
  EXPECT_EQ(p.st().anchor, 1u) << "the anchor follows its name";
}

// A rename asked for a row the listing no longer has is ignored: no rename field takes the
// keys, so the page's shortcuts stay on.
TEST(NubraSelection, ARenameOfARowOutsideTheListingIsIgnored) {
  OfflinePage p;
  // The listing has the rows 0 to 4, so 9 stands for a row that went away between the menu opening
  // and the click.
  apply_cloud_action(*p.app, ca::StartRename{9});
  EXPECT_FALSE(p.st().renaming);
  // The same action on a row that exists does start the rename, with the field filled with the
  // current name. This shows that the check above turns away the bad index and not renaming as
  // such.
  apply_cloud_action(*p.app, ca::StartRename{2});
  EXPECT_TRUE(p.st().renaming);
  EXPECT_EQ(p.st().rename_text, "c");
}

// The page's settings go back whole: the download folder too, also while it is the default.
TEST(NubraSettings, TheDownloadFolderIsWrittenBackEvenWhenItIsTheDefault) {
  OfflinePage p;
  // An empty setting stands for the default folder. Reading the settings in turns it into a real
  // path for the page to show, and writing back then stores that path and not the empty string.
  p.app->settings.cloud_dest_dir.clear();
  cloud_settings_in(*p.app);
  const std::string shown = p.st().download_dir;
  ASSERT_FALSE(shown.empty());
  cloud_settings_back(*p.app);
  EXPECT_EQ(p.app->settings.cloud_dest_dir, shown);
  // A folder the user chose must go back as well, so the write takes the page's present value and
  // not the one read in before.
  p.st().download_dir = "/elsewhere";
  cloud_settings_back(*p.app);
  EXPECT_EQ(p.app->settings.cloud_dest_dir, "/elsewhere");
}

TEST(NubraSelection, ChangingFolderDropsPendingDialogsButKeepsAParkedPaste) {
  OfflinePage p;
  // A selected row is not a pending action. It is dropped along with the old folder's rows, but
  // without a message.
  apply_cloud_action(*p.app, ca::ClickRow{1});
  p.st().notice_line = "before";
  // An empty parked conflict is enough, since the test asks whether it survives and doesn't answer
  // it.
  p.st().paste_conflict = ParkedConflict{};
  apply_cloud_action(*p.app, ca::GoTo{"elsewhere"});
  EXPECT_TRUE(p.st().selection.empty());
  EXPECT_EQ(p.st().notice_line, "before") << "nothing was pending, so nothing is said";

  // GoTo has moved the page to "elsewhere". The test puts it back at the root with one row, so
  // that the delete question has something to ask about and opening "sub" leads to "sub" and not
  // to a folder below "elsewhere".
  p.st().current_folder.clear();
  p.st().listing = {cloud::Entry{"a", 1, std::nullopt, false}};
  apply_cloud_action(*p.app, ca::AskDelete{{0}});
  ASSERT_TRUE(p.st().pending_delete);
  EXPECT_EQ(p.st().focus_request, CloudFocus::Delete);
  apply_cloud_action(*p.app, ca::OpenFolder{"sub"});
  EXPECT_FALSE(p.st().pending_delete) << "nothing was deleted";
  // The focus request belonged to the delete dialog. Left standing, it would ask for focus in a
  // dialog that is gone.
  EXPECT_EQ(p.st().focus_request, CloudFocus::None);
  EXPECT_EQ(p.st().notice_line, "Pending action cancelled \u2014 the folder changed.");
  EXPECT_TRUE(p.st().paste_conflict) << "a parked paste survives";
  EXPECT_EQ(p.st().current_folder, "sub");
}

TEST(NubraSelection, BrowserKeysFollowTheirOrder) {
  OfflinePage p;
  p.st().listing[1].is_dir = true;  // "b" is a folder
  // Builds a key state from nothing pressed, so a case names just the keys it is about.
  auto with = [](auto f) {
    app::BrowserKeys k;
    f(k);
    return k;
  };
  // Both flags are set on purpose. The same keys then show the two sides of the order: with a
  // selection copy wins, and without one the press falls through to paste.
  const auto copy = with([](auto& k) { k.copy = k.paste = true; });
  const auto enter = with([](auto& k) { k.enter = true; });
  const auto enter_del = with([](auto& k) { k.enter = k.del = true; });
  const auto del = with([](auto& k) { k.del = true; });
  const auto f2 = with([](auto& k) { k.f2 = true; });
  const auto esc = with([](auto& k) { k.escape = true; });
  const auto paste = with([](auto& k) { k.paste = true; });
  // The table fixes the precedence of keys pressed in one frame. A key can also use up the press
  // without giving an action: Enter on a file does nothing, and yet Delete in the same frame is
  // not reached, so a stray combination deletes nothing. Busy blocks paste but not copy. During a
  // rename the other keys belong to the text field, and Escape ends the rename instead of clearing
  // the selection.
  struct Case {
    std::string what;
    std::set<size_t> sel;
    app::BrowserKeys keys;
    bool busy, renaming, clipboard;
    // Just the kind of action is compared, not its payload: "delete asks" proves that a question
    // comes, not which rows it names.
    std::optional<size_t> kind;  // index of the expected action in the variant
  } cases[] = {
      {"copy wins over paste", {0}, copy, false, false, true, CloudAction(ca::Copy{}).index()},
      {"copy without a selection lets paste through", {}, copy, false, false, true, CloudAction(ca::Paste{}).index()},
      {"paste while busy", {}, paste, true, false, true, std::nullopt},
      {"copy while busy still works", {0}, copy, true, false, false, CloudAction(ca::Copy{}).index()},
      {"enter on a folder opens it", {1}, enter, false, false, false, CloudAction(ca::OpenFolder{}).index()},
      {"enter on a file does nothing", {0}, enter, false, false, false, std::nullopt},
      {"enter blocks delete", {0}, enter_del, false, false, false, std::nullopt},
      {"delete asks", {0, 2}, del, false, false, false, CloudAction(ca::AskDelete{}).index()},
      {"f2 on one file renames", {0}, f2, false, false, false, CloudAction(ca::StartRename{0}).index()},
      {"f2 on a folder does nothing", {1}, f2, false, false, false, std::nullopt},
      {"f2 on two does nothing", {0, 2}, f2, false, false, false, std::nullopt},
      {"escape clears", {0}, esc, false, false, false, CloudAction(ca::ClearSelection{}).index()},
      {"while renaming only escape counts", {0}, copy, false, true, false, std::nullopt},
      {"escape ends the rename", {0}, esc, false, true, false, CloudAction(ca::CancelRename{}).index()},
  };
  for (const auto& c : cases) {
    // Everything browser_key_action is tested on is set anew for each case, so the cases don't
    // depend on their order. The listing stays the same: row 1 is the folder, the others are
    // files.
    p.st().selection = c.sel;
    p.st().listing_busy = c.busy;
    p.st().renaming = c.renaming;
    p.st().clipboard.clear();
    if (c.clipboard) p.st().clipboard.push_back(ClipItem{"z", "z", false});
    const auto a = browser_key_action(p.st(), c.keys);
    EXPECT_EQ(a ? std::optional<size_t>(a->index()) : std::nullopt, c.kind) << c.what;
  }
}

TEST(NubraPasteOutcome, NoticesAndTheClipboard) {
  OfflinePage p;
  auto item = [](const std::string& path) { return ClipItem{path, path, false}; };
  // What leaves the clipboard are the paths the outcome names as done. Of a, b and c, a paste that
  // stopped after "a" leaves two, and one that did nothing leaves all three. The two stopped cases
  // differ in the last flag alone and must end the same, so the items not yet moved can be pasted
  // again. The numbers in the texts come from the outcome: "1 of 4" appears although the clipboard
  // holds three.
  struct Case {
    std::string what;
    cloud::PasteOutcome outcome;
    std::optional<std::string> notice, error;
    size_t clipboard_left;
  } cases[] = {
      {"a cut of three, all moved", cloud::PasteFinished{{"a", "b", "c"}, 3, 3, 3, true, false, true}, "Moved 3 item(s)",
       std::nullopt, 0},
      {"stopped", cloud::PasteFinished{{"a"}, 1, 3, 1, true, true, false}, "Stopped after 1 of 3 item(s)", std::nullopt, 2},
      {"a stopped cut keeps what it never moved", cloud::PasteFinished{{"a"}, 1, 3, 1, true, true, true},
       "Stopped after 1 of 3 item(s)", std::nullopt, 2},
      {"nothing to do", cloud::PasteFinished{{}, 1, 1, 0, true, false, false}, "Nothing to paste here.", std::nullopt, 3},
      {"second of four failed", cloud::PasteFailed{"boom", {"a"}, 1, 4}, std::nullopt, "boom \u2014 1 of 4 item(s) done", 2},
  };
  for (auto& c : cases) {
    // Each case starts from the same cut of three and with both lines empty. Otherwise a notice
    // from the case before could satisfy or spoil the comparison.
    p.st().clipboard = {item("a"), item("b"), item("c")};
    p.st().clip_mode = ClipMode::Move;
    p.st().notice_line.reset();
    p.st().error_line.reset();
    apply_paste_outcome(*p.app, c.outcome);
    EXPECT_EQ(p.st().notice_line, c.notice) << c.what;
    EXPECT_EQ(p.st().error_line, c.error) << c.what;
    EXPECT_EQ(p.st().clipboard.size(), c.clipboard_left) << c.what;
  }
}

// A folder-creation or listing answer belongs to the picker that asked: one arriving after it
// closed leaves the next picker's state alone, and the next picker is never left busy.
TEST(NubraPicker, ResultsApplyOnlyToThePickerThatAsked) {
  OfflinePage p;
  p.st().listing[1].is_dir = true;
  open_folder_picker(*p.app, {0}, true);
  ASSERT_TRUE(p.st().picker);
  // The id is what ties an answer to its picker. It is kept here because the picker itself is gone
  // by the time the late answers are applied.
  const uint64_t first = p.st().picker->id;
  p.st().picker->new_folder = "made";
  // This marks the picker busy until an answer comes. The test runs no frame, and hands the
  // answers over itself through apply_cloud_msg, so it decides their order.
  create_picker_folder(*p.app);
  ASSERT_TRUE(p.st().picker->picker_mkdir_busy);
  apply_cloud_action(*p.app, ca::PickerCancel{});

  open_folder_picker(*p.app, {0}, false);
  ASSERT_TRUE(p.st().picker);
  // A reference into the page's picker, valid as long as this picker stays open. Closing it or
  // opening another one would leave the reference dangling.
  FolderPicker& next = *p.st().picker;
  EXPECT_NE(next.id, first);
  EXPECT_FALSE(next.picker_mkdir_busy) << "Confirm and New folder work in the next picker";
  next.new_folder = "typing";
  // Cleared so that the check for a busy listing further down can be met by nothing but the late
  // answer.
  p.st().listing_busy = false;
  // Three late answers for the closed picker: a folder made, a listing and a refusal. Each would
  // change something different in the open picker, namely the destination and typed name, the
  // children, or the error, and the checks below look at all of them.
  apply_cloud_msg(*p.app, cloud_msg::PickerFolderCreated{first, "", "made", std::nullopt});
  apply_cloud_msg(*p.app, cloud_msg::PickerListed{first, "", std::vector<cloud::Entry>{{"old", 0, std::nullopt, true}}});
  apply_cloud_msg(*p.app, cloud_msg::PickerFolderCreated{first, "", "failed", std::string("409: exists")});
  EXPECT_EQ(next.destination, "") << "the late folder is not shown";
  EXPECT_EQ(next.new_folder, "typing");
  EXPECT_FALSE(next.error);
  // The root has an entry without a value while its listing is on the way. If the late listing had
  // been accepted, "old" would stand here as a folder to choose.
  EXPECT_FALSE(next.children.at("").has_value()) << "the root still lists for this picker";
  EXPECT_TRUE(p.st().listing_busy) << "a folder made in the shown folder still refreshes the listing";

  // This picker's own answers apply.
  create_picker_folder(*p.app);
  EXPECT_TRUE(next.picker_mkdir_busy);
  // A refusal must end the busy state too, or the user could not try another name. The typed name
  // is still there for the second attempt below.
  apply_cloud_msg(*p.app, cloud_msg::PickerFolderCreated{next.id, "", "typing", std::string("409: exists")});
  EXPECT_FALSE(next.picker_mkdir_busy);
  EXPECT_EQ(next.error, "409: exists");
  create_picker_folder(*p.app);
  // The listing comes before the creation's answer, so the new folder is not in it. The answer
  // then has to add "typing" itself, in sorted place before "zeta", and make it the destination.
  apply_cloud_msg(*p.app, cloud_msg::PickerListed{next.id, "", std::vector<cloud::Entry>{{"zeta", 0, std::nullopt, true}}});
  apply_cloud_msg(*p.app, cloud_msg::PickerFolderCreated{next.id, "", "typing", std::nullopt});
  EXPECT_FALSE(next.picker_mkdir_busy);
  EXPECT_EQ(next.destination, "typing");
  EXPECT_EQ(next.children.at(""), (std::vector<std::string>{"typing", "zeta"}));
}

// ---------------------------------------------------------------- against the test server

struct ServedPage : AppFixture {
  // The server must be declared before the environment entry, because that entry is built from the
  // server's address. Members go in reverse order, so the variable is restored before the server
  // ends.
  cloud::test::NubraServer server;
  testsupport::ScopedEnv base;
  testsupport::TempDir downloads{"vorna-nubra-dl"};

  CloudPageState& st() { return app->cloud_tab; }
  explicit ServedPage(std::vector<std::string> options = {}, std::string token = cloud::test::kToken)
      : server(std::move(options)), base("VORNA_CLOUD_URL", server.base()) {
    // Set before the sign-in so that the first frame finds everything ready: the token, the test
    // CA the client needs to accept the server's certificate, and a temporary download folder in
    // place of the user's own.
    set_language("en");
    st().client_options = cloud::CloudClientOptions{cloud::test::fixed_token(token), server.ca_file()};
    st().download_dir = downloads.path().string();
    sign_in("alice");
  }
  // The generation goes up even when the user is the same. That is how signing in again as "alice"
  // can be told from nothing having happened, which the rejected-token test relies on.
  void sign_in(const std::string& user) {
    app->account->with([&](AccountState& a) {
      a.user = user;
      ++a.generation;
    });
  }
  // One frame of the page: results applied, the poll, the frame's action.
  void frame(std::optional<CloudAction> action = std::nullopt) {
    // The order matters: answers that have arrived are applied first, then the action runs on the
    // state they left. The action is overwritten in each frame, so one from an earlier frame is
    // not repeated.
    cloud_frame_begin(*app);
    st().action = std::move(action);
    cloud_frame_end(*app);
    // The share dialogs' upkeep, as every window frame runs it.
    apply_share_results(*app);
    apply_share_action(*app, nullptr, cloud_server_url(*app));
  }
  // Frames until the condition holds; false only when nothing came for a minute.
  template <class F>
  bool until(F done) {
    // The limit runs on the real clock, not on the fixture's own time, which moves when a test
    // advances it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      // A frame runs before the condition is looked at. Work that was merely posted or queued has
      // therefore been picked up by then, and an idle state from before it is not taken for its
      // end.
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Three places can hold running work: the page's own requests, the share store and the
  // transfers. Leaving one out would let a test go on while an answer is still on its way.
  bool idle() { return !cloud_busy(st()) && !app->shares.busy && st().transfers.empty(); }
  // Waits for the first listing as well as the status, so that tests can look up rows straight
  // afterwards.
  bool connected() {
    return until([&] { return cloud_view(*app) == CloudView::Connected && idle(); });
  }
  // The index holds for the present listing only; a refresh may move the row. That is why the
  // tests look it up right where they build the action, after waiting for the listing that
  // contains it.
  std::optional<size_t> row(const std::string& name) {
    for (size_t i = 0; i < st().listing.size(); ++i)
      if (st().listing[i].name == name) return i;
    return std::nullopt;
  }
  // Places a file on the server directly, without the page's client. Base64 lets any bytes travel
  // inside JSON. Folders on the path appear by themselves: "B/b1.txt" is enough for "B" to be
  // listed.
  void put(const std::string& path, const std::string& bytes) {
    server.control("put", Json{{"path", path}, {"base64", base64_encode(bytes)}});
  }
  static std::string base64_encode(const std::string& s) {
    return vorna::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // The requests since `since` as "METHOD path?query" lines.
  std::vector<std::string> requests(uint64_t since) {
    std::vector<std::string> out;
    for (const auto& e : server.log_since(since)) {
      // The log holds entries of other kinds too. The default value lets an entry without the
      // field be skipped instead of throwing.
      if (e.value("kind", "") != "nubra") continue;
      // The logged query brings its own question mark or is empty, so the three parts can simply
      // be joined: "GET /list?path=B", but "POST /copy".
      out.push_back(e["method"].get<std::string>() + " " + e["path"].get<std::string>() + e["query"].get<std::string>());
    }
    return out;
  }
};

TEST(NubraServed, ALateListingForAnotherFolderNeverReplacesTheShownOne) {
  ServedPage p;
  p.put("A/a1.txt", "alpha");
  p.put("B/b1.txt", "bravo");
  p.put("B/b2.txt", "bravo2");
  ASSERT_TRUE(p.connected()) << p.st().error_line.value_or("");
  EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"A", "B"}));

  // Two requests in flight, A's first: whichever answer comes last, B's rows show.
  const uint64_t seq = p.server.last_seq();
  p.frame(ca::OpenFolder{"A"});
  // The number of A's listing is kept to forge late answers with it further down. Opening B gives
  // the page a newer one.
  const uint64_t a_seq = p.st().listing_seq;
  p.frame(ca::GoTo{"B"});
  ASSERT_TRUE(p.until([&] { return !p.st().listing_busy; }));
  EXPECT_EQ(p.st().current_folder, "B");
  EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"b1.txt", "b2.txt"}));
  // Both requests did reach the server, so the page really had to choose between two answers and
  // not merely wait for one.
  EXPECT_EQ(p.requests(seq), (std::vector<std::string>{"GET /list?path=A", "GET /list?path=B"}));

  // A's answer arriving now, and an older answer for B, change nothing.
  std::vector<cloud::Entry> a_rows = {cloud::Entry{"a1.txt", 5, std::nullopt, false}};
  (void)p.st().results_tx.try_send(cloud_msg::Listed{"A", a_seq, a_rows});
  (void)p.st().results_tx.try_send(cloud_msg::Listed{"B", a_seq, a_rows});
  // This frame takes both messages from the queue. The first has the wrong folder; the second has
  // the right folder but A's old number. Checking the folder alone would let the second one
  // replace B's rows.
  p.frame();
  EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"b1.txt", "b2.txt"}));

  // A delete on the shown rows goes to B's file.
  const uint64_t before_delete = p.server.last_seq();
  // The action carries an index, and the page turns it into a path with the shown folder. With A's
  // rows under B's name, the question would be about a file the user doesn't see.
  p.frame(ca::AskDelete{{*p.row("b1.txt")}});
  p.frame(ca::ConfirmDelete{});
  ASSERT_TRUE(p.until([&] { return p.idle() && !p.row("b1.txt"); })) << p.st().error_line.value_or("");
  EXPECT_EQ(p.st().notice_line, "Deleted b1.txt");
  const auto reqs = p.requests(before_delete);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front(), "DELETE /file?path=B/b1.txt") << "the shown folder's file, nothing of A";
}

// "Open in Nubra" from the Request page's package menu and from the Activity overlay: the
// Nubra page's Files view at that folder, whatever was open, with the pending question dropped,
// and the listing shown the folder's own.
TEST(NubraServed, OpenInNubraShowsThatFolderFromEveryStart) {
  ServedPage p;
  p.put("Requests/Ana/photo.jpg", "jpeg");
  p.put("Requests/Ana/notes.txt", "notes");
  p.put("top.txt", "top");
  ASSERT_TRUE(p.connected()) << p.st().error_line.value_or("");
  ASSERT_TRUE(p.row("top.txt"));
  // Each start puts the app into a different state and then opens the folder in its own way; the
  // same checks follow for both.
  struct Start {
    const char* what;
    std::function<void(AppState&)> before;
    std::function<void(AppState&)> open;
  };
  const Start starts[] = {
      {"the Request page's menu",
       [](AppState& a) { set_page(a, Page::Request); },
       [](AppState& a) {
         // The Request page's action takes three steps here: posted, applied, then its navigation
         // carried out. The path has a slash at both ends, and the page must end up with
         // "Requests/Ana", the form its own folders have.
         post_request_action(a.request_page, request_action::OpenInCloud{"/Requests/Ana/"});
         apply_request_action(a, nullptr, "unused");
         apply_request_navigation(a);
       }},
      {"the Activity overlay over the shares view with a delete question",
       [&](AppState& a) {
         set_page(a, Page::Cloud);
         // View 1 is the shared-links view. Opening a folder has to bring back view 0, or the
         // listing would be loaded behind the wrong view.
         a.cloud_tab.view = 1;
         // The question is about a file of the root. If it survived the change of folder, a
         // confirmation would act on something no longer shown.
         a.cloud_tab.pending_delete = PendingDelete{{a.cloud_tab.listing[*p.row("top.txt")]}};
         a.cloud_tab.selection = {0};
         open_overlay(a, Overlay::Activity);
       },
       [](AppState& a) { open_cloud_folder(a, "Requests/Ana"); }},
  };
  for (const Start& s : starts) {
    // Back to the root for each start, since the one before it ended in Requests/Ana. The old rows
    // must be there for the test to see them go.
    p.frame(ca::GoTo{""});
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row("top.txt"); })) << s.what;
    s.before(*p.app);
    s.open(*p.app);
    // No frame has run since the folder was opened, so these checks see what the call did by
    // itself, before any answer from the server.
    EXPECT_EQ(p.app->page, Page::Cloud) << s.what;
    EXPECT_FALSE(any_overlay(*p.app)) << s.what;
    EXPECT_EQ(p.st().view, 0) << s.what;
    EXPECT_EQ(p.st().current_folder, "Requests/Ana") << s.what;
    EXPECT_TRUE(p.st().listing.empty()) << s.what << ": the old folder's rows are gone at once";
    EXPECT_FALSE(p.st().pending_delete) << s.what;
    EXPECT_TRUE(p.st().selection.empty()) << s.what;
    ASSERT_TRUE(p.until([&] { return p.idle(); })) << s.what;
    EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"notes.txt", "photo.jpg"})) << s.what;
    EXPECT_EQ(cloud_probe(*p.app)["folder"], "Requests/Ana") << s.what;
  }
}

TEST(NubraServed, ARejectedTokenBringsTheSignInPromptAndStopsAsking) {
  ServedPage p({}, "expired-token");
  p.frame();
  EXPECT_EQ(cloud_view(*p.app), CloudView::Connecting) << "the first status request runs";
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  EXPECT_EQ(cloud_view(*p.app), CloudView::SignIn);
  EXPECT_FALSE(p.st().error_line) << "no error line for a refusal";

  // Later frames, well past the five-second retry: still the prompt, and nothing asked again.
  const uint64_t seq = p.server.last_seq();
  for (int i = 0; i < 4; ++i) {
    // The fixture's clock is moved by 6 seconds, past the retry, four times over. The test does
    // not have to wait for real time to pass.
    p.time->advance(std::chrono::seconds(6));
    p.frame();
  }
  EXPECT_EQ(cloud_view(*p.app), CloudView::SignIn);
  EXPECT_TRUE(p.requests(seq).empty());

  // Signing in again with a token the server takes connects.
  p.st().client_options.token = cloud::test::fixed_token(cloud::test::kToken);
  // The existing client goes along with the refused token, so that the next one is made from the
  // options just changed.
  p.st().client.reset();
  // Same user as before: it is the raised generation that makes this a new sign-in.
  p.sign_in("alice");
  ASSERT_TRUE(p.connected());
  // The plan is part of the status answer, so having it shows that the status was really fetched
  // with the new token.
  EXPECT_EQ(p.st().status->plan, "pro");
  // Status and listing start together on their own tasks: either may reach the server first.
  const auto asked = p.requests(seq);
  for (const char* r : {"GET /status", "GET /list?path="})
    EXPECT_NE(std::find(asked.begin(), asked.end(), r), asked.end()) << r;
}

TEST(NubraServed, PasteConflictsAreAskedAndAnswered) {
  ServedPage p;
  p.put("x.txt", "new");
  p.put("dst/x.txt", "old");
  p.put("y.txt", "yankee");
  ASSERT_TRUE(p.connected());

  // Copy both into dst: x.txt is taken there, the dialog asks; Keep both gives "x (1).txt".
  p.frame(ca::Copy{{*p.row("x.txt"), *p.row("y.txt")}});
  EXPECT_EQ(p.st().notice_line, "2 item(s) ready to paste");
  // The system's clipboard gets the paths as text, one to a line, beside the page's own clipboard
  // that Paste works from.
  EXPECT_EQ(p.st().system_clipboard, "x.txt\ny.txt");
  p.frame(ca::OpenFolder{"dst"});
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  const uint64_t seq = p.server.last_seq();
  p.frame(ca::Paste{});
  // Waiting for the transfers to be gone as well makes sure that the paste has stopped and parked
  // the rest of its job, and isn't still copying behind the question.
  ASSERT_TRUE(p.until([&] { return p.st().paste_conflict.has_value() && p.st().transfers.empty(); }));
  // The parked job holds what is still to do, with the item in question at the front. Nothing has
  // been copied yet, so both are in it.
  EXPECT_EQ(p.st().paste_conflict->job.items.front().name, "x.txt");
  EXPECT_EQ(p.st().paste_conflict->job.items.size(), 2u);
  p.frame();
  EXPECT_EQ(p.st().focus_request, CloudFocus::ConflictFirst);
  p.frame(ca::ConflictKeepBoth{});
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("y.txt"); })) << p.st().error_line.value_or("");
  EXPECT_FALSE(p.st().paste_conflict);
  EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"x (1).txt", "x.txt", "y.txt"}));
  EXPECT_EQ(p.st().notice_line, "Copied 2 item(s)");
  const auto reqs = p.requests(seq);
  // Takes the requests up to the first refresh of "dst". What follows belongs to the listing and
  // not to the paste.
  const std::vector<std::string> copies(reqs.begin(), std::find(reqs.begin(), reqs.end(), "GET /list?path=dst"));
  // Two files need three requests: x.txt is refused because the name is taken, then goes out again
  // under its new name, then y.txt follows.
  EXPECT_EQ(copies, (std::vector<std::string>{"POST /copy", "POST /copy", "POST /copy"}));
  // Entry 0 is the refused attempt, so 1 and 2 are the copies that went through. Their bodies show
  // the names that were asked for.
  const auto log = p.server.log_since(seq);
  EXPECT_EQ(Json::parse(log[1]["body"].get<std::string>())["to"], "dst/x (1).txt");
  EXPECT_EQ(Json::parse(log[2]["body"].get<std::string>())["to"], "dst/y.txt");

  // The same again: Replace overwrites x.txt, then y.txt asks and Skip leaves it.
  p.frame(ca::Paste{});
  // A copy leaves the clipboard as it was, unlike a cut, so the same two items can be pasted once
  // more without copying them again.
  ASSERT_TRUE(p.until([&] { return p.st().paste_conflict.has_value() && p.st().transfers.empty(); }));
  p.frame(ca::ConflictOverwrite{});
  ASSERT_TRUE(p.until([&] { return p.st().paste_conflict.has_value() && p.st().transfers.empty(); }));
  // Replace answers for x.txt alone. y.txt is in dst since the first paste and gets its own
  // question.
  EXPECT_EQ(p.st().paste_conflict->job.items.front().name, "y.txt");
  p.frame(ca::ConflictSkip{});
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  // A skipped item does not count as copied: x.txt was replaced, y.txt left out, which makes one.
  EXPECT_EQ(p.st().notice_line, "Copied 1 item(s)");
  EXPECT_EQ(p.server.state()["files"]["dst/x.txt"]["size"], 3) << p.server.state().dump();
}

// A drop that holds the folder it lands on moves the rest and leaves that folder where it is;
// a drop of that folder alone moves nothing and says so.
TEST(NubraServed, ADropSkipsTheFolderItLandsOn) {
  ServedPage p;
  p.put("a/inside.txt", "in");
  p.put("c.txt", "charlie");
  ASSERT_TRUE(p.connected());
  const ClipItem a{"a", "a", true}, c{"c.txt", "c.txt", false};
  // The folder "a" is among the dragged items and is also the target. Moving it would put it
  // inside itself, so it is left out and c.txt still goes.
  p.frame(ca::Drop{{a, c}, "a", false});
  ASSERT_TRUE(p.until([&] { return p.idle(); })) << p.st().error_line.value_or("");
  EXPECT_EQ(p.st().notice_line, "Moved 1 item(s)");
  EXPECT_EQ(names_of(p.st().listing), (std::vector<std::string>{"a"}));
  const auto files = p.server.state()["files"];
  EXPECT_TRUE(files.contains("a/c.txt")) << files.dump();
  EXPECT_TRUE(files.contains("a/inside.txt")) << files.dump();

  p.frame(ca::Drop{{a}, "a", false});
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  // With "a" left out nothing remains. That is a notice and not an error, because nothing went
  // wrong.
  EXPECT_EQ(p.st().notice_line, "Nothing to paste here.");
  EXPECT_FALSE(p.st().error_line);
}

TEST(NubraServed, UploadsAFolderAndDownloadsWithKeepBoth) {
  ServedPage p;
  ASSERT_TRUE(p.connected());
  testsupport::TempDir local("vorna-nubra-up");
  fs::create_directories(local / "tree" / "sub");
  std::ofstream(local / "tree" / "a.txt") << "alpha";
  std::ofstream(local / "tree" / "sub" / "b.txt") << "bravo!";
  std::ofstream(local / "x.ext") << "x-bytes";
  const uint64_t seq = p.server.last_seq();
  // Picks a folder and a single file together. The folder's own name becomes part of the remote
  // paths, so sub/b.txt arrives as tree/sub/b.txt.
  p.frame(ca::UploadPaths{{UploadItem{local / "tree", true}, UploadItem{local / "x.ext", false}}});
  // One transfer for each picked item, not for each file, and both are there as soon as the frame
  // has run.
  ASSERT_EQ(p.st().transfers.size(), 2u);
  EXPECT_EQ(p.st().transfers[0].label, "Uploading tree/");
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("tree") && p.row("x.ext"); })) << p.st().error_line.value_or("");
  std::vector<std::string> puts;
  for (const auto& r : p.requests(seq))
    if (r.starts_with("PUT ")) puts.push_back(r);
  // The uploads run side by side, so the order in which they reach the server is not fixed.
  std::sort(puts.begin(), puts.end());
  EXPECT_EQ(puts, (std::vector<std::string>{"PUT /file?path=tree/a.txt", "PUT /file?path=tree/sub/b.txt",
                                            "PUT /file?path=x.ext"}));

  // The same names again: the overwrite question for both, nothing sent until it is answered.
  p.frame(ca::UploadPaths{{UploadItem{local / "x.ext", false}}});
  // The name is in the shown listing already, so the question comes in the same frame and no
  // transfer is started.
  ASSERT_TRUE(p.st().upload_conflict);
  EXPECT_TRUE(p.st().transfers.empty());
  EXPECT_EQ(p.st().focus_request, CloudFocus::Overwrite);
  p.frame(ca::CancelOverwrite{});
  EXPECT_FALSE(p.st().upload_conflict);

  // Download x.ext, then again: Keep both saves "x (1).ext" beside it; no staging is left.
  p.frame(ca::DownloadFile{*p.row("x.ext")});
  ASSERT_TRUE(p.until([&] { return p.idle(); })) << p.st().error_line.value_or("");
  EXPECT_EQ(read_all(p.downloads / "x.ext"), "x-bytes");
  p.frame(ca::DownloadFile{*p.row("x.ext")});
  // The first download left x.ext in the folder, so the question comes before anything is
  // requested.
  ASSERT_TRUE(p.st().download_conflict);
  EXPECT_EQ(p.st().focus_request, CloudFocus::KeepBoth);
  p.frame(ca::DownloadKeepBoth{});
  ASSERT_TRUE(p.until([&] { return p.idle(); })) << p.st().error_line.value_or("");
  EXPECT_EQ(read_all(p.downloads / "x (1).ext"), "x-bytes");
  // The data is written under a dot name first and gets its final name when complete. None of the
  // finished downloads may leave such a file behind.
  EXPECT_TRUE(dot_files(p.downloads.path()).empty());
}

TEST(NubraServed, ShareFromARowGoesThroughThePageClientAndShowsInTheSharedLinksView) {
  ServedPage p;
  p.put("docs/report.pdf", "pdf");
  ASSERT_TRUE(p.connected()) << p.st().error_line.value_or("");
  ASSERT_TRUE(p.row("docs"));

  // The row's Share opens the share dialog for that folder; Create link makes it.
  const uint64_t seq = p.server.last_seq();
  // The form is filled from the row: the path to share, the name to show and whether it is a
  // folder.
  p.frame(ca::Share{*p.row("docs")});
  ASSERT_TRUE(p.app->shares.form);
  EXPECT_EQ(p.app->shares.form->path, "docs");
  EXPECT_EQ(p.app->shares.form->item_name, "docs");
  EXPECT_TRUE(p.app->shares.form->is_dir);
  // The limit is text, as typed in the field. It must come back as the number 2 in the list of
  // links below.
  p.app->shares.form->limit = "2";
  // A refused creation leaves the form for another try and says why on the page's error line.
  p.server.fault(Json{{"method", "POST"}, {"path", "/share"}, {"status", 500}, {"body", Json{{"error", "quota"}}}, {"times", 1}});
  // The fault holds for one request, so this attempt gets the 500 and the next one, with the form
  // unchanged, goes through.
  post_share_action(p.app->shares, sha::CreateShare{});
  // The action has only been posted. The first frame inside until carries it out before the
  // condition is checked, so the form's idle state from before is not mistaken for an answer.
  ASSERT_TRUE(p.until([&] { return !p.app->shares.form->busy; }));
  EXPECT_FALSE(p.app->shares.form->created);
  EXPECT_EQ(p.app->shares.form->limit, "2");
  EXPECT_FALSE(p.app->shares.form->error) << "the form's own line is for what the user typed";
  EXPECT_EQ(p.st().error_line.value_or(""), "500: quota");
  post_share_action(p.app->shares, sha::CreateShare{});
  ASSERT_TRUE(p.until([&] { return !p.app->shares.form->busy; }));
  ASSERT_TRUE(p.app->shares.form->created) << p.st().error_line.value_or("");
  // Copied before the dialog is closed, because the form and its link go with it.
  const std::string url = p.app->shares.form->created->url;
  EXPECT_FALSE(p.st().error_line) << "the link made clears the old refusal";
  post_share_action(p.app->shares, sha::CloseShareDialog{});

  // The shared-links view lists it from the same store.
  p.frame(ca::ShowShares{});
  EXPECT_EQ(p.st().view, 1);
  ASSERT_TRUE(p.until([&] { return p.idle() && !p.app->shares.shares.empty(); })) << p.st().error_line.value_or("");
  ASSERT_EQ(p.app->shares.shares.size(), 1u);
  EXPECT_EQ(p.app->shares.shares[0].url, url);
  EXPECT_EQ(p.app->shares.shares[0].path, "docs");
  EXPECT_TRUE(p.app->shares.shares[0].is_dir);
  EXPECT_EQ(p.app->shares.shares[0].max_downloads, 2u);

  // Every share request went like the page's own: its token, its HTTP version.
  int share_requests = 0;
  for (const auto& e : p.server.log_since(seq)) {
    // Just the requests to the service count here; the log's other entries have neither the token
    // nor the version to compare.
    if (e.value("kind", "") != "nubra") continue;
    EXPECT_EQ(e["httpVersion"], "1.1") << e.dump();
    EXPECT_EQ(e["headers"].value("authorization", ""), std::string("Bearer ") + cloud::test::kToken) << e.dump();
    if (e["path"] == "/share") ++share_requests;
  }
  EXPECT_GE(share_requests, 2) << "a POST and a GET at least";
}

TEST(NubraServed, CancelledAndFailedDownloadsLeaveNoStaging) {
  ServedPage p;
  p.put("album/one.bin", std::string(4096, 'a'));
  p.put("album/two.bin", std::string(4096, 'b'));
  p.put("cut.bin", std::string(100000, 'c'));
  ASSERT_TRUE(p.connected());

  // A folder fetched file by file, held at its second file, then cancelled.
  p.server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"query", "two.bin"}, {"stall", true}});
  const uint64_t seq = p.server.last_seq();
  p.frame(ca::DownloadEach{*p.row("album")});
  // The whole folder is one transfer, although its files are fetched one by one.
  ASSERT_EQ(p.st().transfers.size(), 1u);
  const uint64_t id = p.st().transfers[0].id;
  // Waits until the server has seen the request for the second file. Cancelling earlier could hit
  // the transfer before it had written anything, and the cleanup would go untested.
  ASSERT_TRUE(p.until([&] {
    for (const auto& r : p.requests(seq))
      if (r.find("two.bin") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(dot_files(p.downloads.path()).size(), 1u) << "the staging folder while it runs";
  p.frame(ca::CancelTransfer{id});
  // The transfer leaves the list in the very frame of the cancel, while its task is still winding
  // down. The staging goes a little later, which is why the next check waits for it.
  EXPECT_TRUE(p.st().transfers.empty());
  EXPECT_EQ(p.st().notice_line, "Transfer canceled");
  ASSERT_TRUE(p.until([&] { return dot_files(p.downloads.path()).empty(); }));
  // A folder under its final name would look complete, although two.bin was never received.
  EXPECT_FALSE(fs::exists(p.downloads / "album"));

  // A body cut off midway fails and takes its staging with it.
  p.server.fault(Json{{"method", "GET"}, {"path", "/file"}, {"query", "cut.bin"}, {"base64", ServedPage::base64_encode(std::string(100000, 'c'))}, {"cutAfter", 5000}});
  // The server breaks off after 5000 of 100000 bytes. The shortened file must not appear under its
  // real name.
  p.frame(ca::DownloadFile{*p.row("cut.bin")});
  ASSERT_TRUE(p.until([&] { return p.idle(); }));
  EXPECT_TRUE(p.st().error_line) << "a failure is said";
  EXPECT_TRUE(dot_files(p.downloads.path()).empty());
  EXPECT_FALSE(fs::exists(p.downloads / "cut.bin"));
}

TEST(NubraServed, FilesDroppedOntoAFolderRowGoIntoThatFolder) {
  ServedPage p;
  p.put("inbox/taken.txt", "old");
  ASSERT_TRUE(p.connected());
  testsupport::TempDir local("vorna-nubra-drop");
  std::ofstream(local / "taken.txt") << "new!";
  std::ofstream(local / "free.txt") << "free";
  // The desktop's drop while the pointer is over the "inbox" row.
  p.st().drop_row = "inbox";
  p.app->cloud_ui.queued_uploads = {(local / "taken.txt").string(), (local / "free.txt").string()};
  const uint64_t seq = p.server.last_seq();
  // "inbox" is not the shown folder, so its listing has to be fetched before the page can tell
  // which names are taken. With no transfer left as well, nothing is still being sent when the
  // question is answered.
  ASSERT_TRUE(p.until([&] { return p.st().upload_conflict.has_value() && p.st().transfers.empty(); }));
  EXPECT_EQ(p.st().upload_conflict->folder, "inbox");
  // The question names the one file that exists already; free.txt needs no answer.
  ASSERT_EQ(p.st().upload_conflict->existing.size(), 1u);
  EXPECT_EQ(p.st().upload_conflict->existing[0].name, "taken.txt");
  p.frame(ca::ConfirmOverwrite{});
  ASSERT_TRUE(p.until([&] { return p.idle(); })) << p.st().error_line.value_or("");
  const auto reqs = p.requests(seq);
  std::vector<std::string> puts;
  for (const auto& r : reqs)
    if (r.starts_with("PUT ")) puts.push_back(r);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0], "GET /list?path=inbox") << "the row's folder is checked first";
  // Not sorted, unlike in the folder upload test: the order itself is what is checked here.
  EXPECT_EQ(puts, (std::vector<std::string>{"PUT /file?path=inbox/free.txt", "PUT /file?path=inbox/taken.txt"}))
      << "the taken name only after the answer";
  // "new!" has 4 bytes and the old content 3, so the size proves that the file was replaced.
  EXPECT_EQ(p.server.state()["files"]["inbox/taken.txt"]["size"], 4);
  EXPECT_EQ(p.st().current_folder, "") << "the shown folder stays";
}

// A drop needs the shown folder's listing for its overwrite question: none is taken while
// another folder is being listed.
TEST(NubraServed, NoDropIsTakenWhileAFolderIsBeingListed) {
  ServedPage p;
  p.put("A/x.txt", "x");
  ASSERT_TRUE(p.connected());
  // Publishing brings the page's state into cloud_ui, where drop_ready is read. It has to be
  // called again after each change for the value to be current.
  cloud_publish(*p.app);
  EXPECT_TRUE(p.app->cloud_ui.drop_ready);
  // Applied without a frame, so the answer can't have been taken in yet and the page is sure to be
  // still listing at the next check.
  apply_cloud_action(*p.app, ca::OpenFolder{"A"});
  ASSERT_TRUE(cloud_busy(p.st()));
  cloud_publish(*p.app);
  EXPECT_FALSE(p.app->cloud_ui.drop_ready);
  // Runs frames until A's listing has arrived, after which drops are taken again.
  ASSERT_TRUE(p.connected());
  cloud_publish(*p.app);
  EXPECT_TRUE(p.app->cloud_ui.drop_ready);
}

TEST(NubraServed, TheQuicSwitchMovesAnUploadOntoTheQuicPlane) {
  ServedPage p;
  // The plane uses the test server's runtime, so it is declared after the page and goes before it.
  cloud::test::QuicPlaneServer plane{p.server.runtime(), cloud::test::kToken};
  // The server announces the plane's address and its certificate's fingerprint. This is set before
  // the page connects, so that the page can learn of it while connecting.
  p.server.config(Json{{"quicInfo", Json{{"enabled", true}, {"addr", plane.addr()}, {"certSha256", plane.fingerprint()}}}});
  ASSERT_TRUE(p.connected());
  testsupport::TempDir local("vorna-nubra-quic");
  // The file is 4096 bytes larger than the multipart threshold, so it takes the path of large
  // uploads.
  std::ofstream(local / "big.bin") << std::string(cloud::kMultipartFrom + 4096, 'q');

  // Off: the upload goes over HTTPS.
  uint64_t seq = p.server.last_seq();
  p.frame(ca::UploadPaths{{UploadItem{local / "big.bin", false}}});
  ASSERT_TRUE(p.until([&] { return p.idle() && p.row("big.bin"); })) << p.st().error_line.value_or("");
  EXPECT_TRUE(plane.seen().empty());
  bool https = false;
  // Either way of uploading over HTTPS counts, in parts or in one piece: the point is which
  // connection was used, not how the file was divided.
  for (const auto& r : p.requests(seq)) https |= r.starts_with("POST /upload/init") || r.starts_with("PUT /file");
  EXPECT_TRUE(https);
  EXPECT_EQ(protocol_line(*p.app).value_or("").find("QUIC"), std::string::npos);

  // On: the same upload (after the overwrite question) goes over the QUIC plane, nothing over HTTPS.
  p.frame(ca::ToggleQuic{});
  // Taken anew, or the HTTPS requests of the first upload would be counted against the second.
  seq = p.server.last_seq();
  p.frame(ca::UploadPaths{{UploadItem{local / "big.bin", false}}});
  ASSERT_TRUE(p.st().upload_conflict);
  p.frame(ca::ConfirmOverwrite{});
  ASSERT_TRUE(p.until([&] { return p.idle(); })) << p.st().error_line.value_or("");
  EXPECT_FALSE(p.st().error_line);
  ASSERT_EQ(plane.seen().size(), 1u);
  EXPECT_EQ(plane.seen()[0].header["path"], "big.bin");
  // Listings and other requests may still go over HTTPS; it is the uploading that must not.
  for (const auto& r : p.requests(seq)) {
    EXPECT_FALSE(r.starts_with("POST /upload") || r.starts_with("PUT /file")) << r;
  }
  const std::string line = protocol_line(*p.app).value_or("");
  EXPECT_NE(line.find("\u26A1 uploads: QUIC"), std::string::npos) << line;
}

// The results of uploads, downloads and a copy into its own folder in the chosen language:
// the texts and the copy's name come from the translation tables.
TEST(NubraServed, TransferTextsAndCopyNamesComeInTheChosenLanguage) {
  // The expected texts for each language. {name} and {dir} stay open because the download folder
  // is a temporary one, known when the test runs.
  struct Lang {
    const char* code;
    const char *uploaded, *uploaded_folder, *saved, *saved_folder, *verified, *copy;
  } langs[] = {
      {"en", "Uploaded a.txt", "Uploaded 2 file(s) from tree/", "Saved {name} \u2192 {dir}",
       "Saved 2 object(s) from tree/ \u2192 {dir}", "\u2713 checksum verified", "a (copy).txt"},
      {"de", "a.txt hochgeladen", "2 Datei(en) aus tree/ hochgeladen", "{name} gespeichert \u2192 {dir}",
       "2 Objekt(e) aus tree/ gespeichert \u2192 {dir}", "\u2713 Pr\u00FCfsumme best\u00E4tigt", "a (Kopie).txt"},
  };
  for (const Lang& l : langs) {
    ServedPage p;
    // This has to come after the page is made, since its constructor sets English.
    set_language(l.code);
    ASSERT_TRUE(p.connected()) << p.st().error_line.value_or("");
    auto settle = [&](const char* what) {
      EXPECT_TRUE(p.until([&] { return p.idle(); })) << l.code << " " << what;
      EXPECT_FALSE(p.st().error_line) << l.code << " " << what << ": " << p.st().error_line.value_or("");
      return p.st().notice_line.value_or("<none>");
    };
    // {dir} is filled with the full path of the saved file or folder, not just with the folder it
    // lies in.
    auto saved = [](const char* text, const std::string& name, const fs::path& dir) {
      return fill_placeholders(text, {{"name", name}, {"dir", dir.string()}});
    };
    testsupport::TempDir local("vorna-nubra-texts");
    fs::create_directories(local / "tree" / "sub");
    std::ofstream(local / "a.txt") << "alpha";
    std::ofstream(local / "tree" / "x.txt") << "x-ray";
    std::ofstream(local / "tree" / "sub" / "y.txt") << "yankee";
    p.frame(ca::UploadPaths{{UploadItem{local / "a.txt", false}}});
    EXPECT_EQ(settle("upload"), l.uploaded);
    p.frame(ca::UploadPaths{{UploadItem{local / "tree", true}}});
    EXPECT_EQ(settle("folder upload"), l.uploaded_folder);
    // The downloads below look their rows up by name, so the refreshed listing must hold both
    // first.
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row("a.txt") && p.row("tree"); }));

    p.frame(ca::DownloadFile{*p.row("a.txt")});
    EXPECT_EQ(settle("download"), saved(l.saved, "a.txt", p.downloads / "a.txt") + " \u00B7 " + l.verified);
    p.frame(ca::DownloadEach{*p.row("tree")});
    EXPECT_EQ(settle("folder download"), saved(l.saved_folder, "tree", p.downloads / "tree") + " \u00B7 " + l.verified);
    p.frame(ca::DownloadZip{*p.row("tree")});
    // The archive's notice ends with the path: unlike the two downloads above, it has no checksum
    // text after it.
    EXPECT_EQ(settle("archive download"), saved(l.saved, "tree.zip", p.downloads / "tree.zip")) << "no summary";

    // The paste goes into the folder the file came from. No question is asked there; the copy gets
    // a name with a suffix in the chosen language, "a (copy).txt" or "a (Kopie).txt".
    p.frame(ca::Copy{{*p.row("a.txt")}});
    p.frame(ca::Paste{});
    ASSERT_TRUE(p.until([&] { return p.idle() && p.row(l.copy); })) << l.code << ": " << p.st().error_line.value_or("");
  }
  // The language belongs to the whole process and not to the page, so it is set back for the tests
  // that run after this one.
  set_language("en");
}

}  // namespace
}  // namespace vorna::app
