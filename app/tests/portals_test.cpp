// The Request page: the portal editor's numbers, checks and requests, the package texts, the
// poll merge and its announcements, the poll intervals, and the portal and package operations
// against the Nubra test server.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "fixture.hpp"
#include "vorna/app/screens/portals.hpp"

namespace vorna::app {
namespace {

using cloud::test::Json;
using cloud::test::NubraServer;
using testing::AppFixture;

// Applies results until `done` holds; the bound is only reached by a hang.
template <class Pred>
bool settle(AppFixture& f, Pred done) {
  // The deadline runs on the real steady clock and not on f.time, which the tests advance by hand:
  // the requests waited for here do real work and need real time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Results are applied before the condition is tested, so an answer that is already waiting
    // ends the first pass without a sleep.
    apply_request_results(*f.app);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

RequestTabState& page(AppFixture& f) { return f.app->request_page; }

// Plays one frame of the window: the action is posted and applied at once, so whatever it opens or
// starts is visible on return. Network answers are not waited for; settle does that.
void act(AppFixture& f, RequestAction a) {
  post_request_action(page(f), std::move(a));
  apply_request_action(*f.app, &f.host, "unused");
}

cloud::Portal portal(std::string token, std::string dest, bool revoked = false) {
  cloud::Portal p;
  p.token = std::move(token);
  p.name = "Portal " + p.token;
  p.url = "https://nubra.test/r/" + p.token;
  p.dest_path = std::move(dest);
  p.revoked = revoked;
  return p;
}

// The portal token "po1" matches the portal the tests plant, and the name "Inbox" is the source of
// the "via Inbox" lines. An empty completion time stands for an upload that has not ended.
cloud::Package package(std::string id, cloud::PackageStatus status, int64_t created, std::optional<int64_t> completed) {
  cloud::Package p;
  p.id = std::move(id);
  p.portal_token = "po1";
  p.portal_name = "Inbox";
  p.status = status;
  p.created_at = created;
  p.completed_at = completed;
  return p;
}

// Limits are typed in units of 2^30 bytes, with a comma or a point as the decimal mark: "1,5" is
// 1.5 times 1073741824 = 1610612736 bytes. A blank field is valid and flagged as blank, which
// differs from zero: "0", "-0" and "-1" are refused.
TEST(PortalForm, GibNumbers) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;  // none: invalid
    bool blank = false;
  } cases[] = {
      {"1,5", 1610612736},         {" 1.5 ", 1610612736}, {"", 0, true},         {"   ", 0, true},
      {"10", 10737418240},         {"0", std::nullopt},    {"-1", std::nullopt},  {"-0", std::nullopt},
      {"abc", std::nullopt},       {"inf", std::nullopt},  {"nan", std::nullopt}, {"0x10", std::nullopt},
      {"1e30", UINT64_MAX},        {"0.001", 1073742},     {"1e-12", 0},
  };
  // "0.001" is 1073741.824 bytes and rounds to 1073742, "1e30" is beyond 64 bits and becomes the
  // largest value, and "1e-12" rounds to 0 bytes yet still counts as a filled field.
  for (const auto& c : cases) {
    auto g = parse_gib(c.text);
    ASSERT_EQ(g.has_value(), c.bytes.has_value()) << c.text;
    if (!g) continue;
    EXPECT_EQ(g->blank, c.blank) << c.text;
    if (!c.blank) {
      EXPECT_EQ(g->bytes, *c.bytes) << c.text;
    }
  }
  struct Shown {
    uint64_t bytes;
    const char* text;
  } shown[] = {{0, ""}, {1610612736, "1.5"}, {10737418240, "10"}, {107374182, "0.1"}, {1048576, "0.0009765625"}};
  // Zero bytes becomes an empty field, since a shown "0" would be refused when read back.
  // 107374182 bytes lies just below 0.1 GiB (107374182.4) and is shown as "0.1".
  for (const auto& s : shown) EXPECT_EQ(format_gib(s.bytes), s.text) << s.bytes;
  // Every small limit reads back as itself, so the form it fills stays valid.
  for (uint64_t b : {uint64_t{1}, uint64_t{1000}, uint64_t{1} << 20, uint64_t{5'000'000}, uint64_t{5'368'709}}) {
    // The text needs enough digits for the rounding in parse_gib to land on the same byte: 5368709
    // bytes is just under 0.005 GiB, which is 5368709.12 bytes.
    auto back = parse_gib(format_gib(b));
    ASSERT_TRUE(back && !back->blank) << b;
    EXPECT_EQ(back->bytes, b);
  }
}

// The validator gives one message or none. The row with a message of 1001 characters also has "x"
// as a limit, and the message's text must win, which fixes the order of these two checks.
TEST(PortalForm, ValidationOrder) {
  auto form = [](auto edit) {
    PortalForm f;
    f.name = "Inbox";
    edit(f);
    return validate_portal_form(f);
  };
  // One hundred "ü" take 200 bytes in UTF-8, so this name passes only if the limit counts
  // characters; one more letter makes 101 and is refused.
  const std::string hundred_umlauts = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\u00FC";
    return s;
  }();
  struct Case {
    std::optional<std::string> got;
    std::optional<std::string> want;
  } cases[] = {
      {form([](PortalForm&) {}), std::nullopt},
      {form([](PortalForm& f) { f.name = "   "; }), "Give the portal a name."},
      {form([&](PortalForm& f) { f.name = hundred_umlauts; }), std::nullopt},
      {form([&](PortalForm& f) { f.name = hundred_umlauts + "x"; }), "Name: at most 100 characters"},
      {form([](PortalForm& f) { f.message = std::string(1001, 'm'); f.max_package_gb = "x"; }),
       "Message: at most 1000 characters"},
      {form([](PortalForm& f) { f.recipients = std::string(1001, 'r'); }), "Recipients: at most 1000 characters"},
      {form([](PortalForm& f) { f.daily_cap_gb = "0"; }),
       "Enter a number of gigabytes, or leave the field blank for the default."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A create request carries trimmed text and leaves out what is blank, so the destination has no
// key in its body. An update request carries just the fields that differ from the portal, and is
// absent when none do.
TEST(PortalForm, CreateAndChangeRequests) {
  PortalForm f;
  f.name = "  Inbox ";
  f.dest = " ";
  f.message = " hello ";
  f.max_package_gb = "1,5";
  f.expiry = 3;
  EXPECT_EQ(cloud::new_portal_body(portal_create_request(f)),
            R"({"name":"Inbox","message":"hello","requireEmail":true,"maxPackageBytes":1610612736,"expiresSecs":7776000})");

  cloud::Portal p = portal("po1", "Requests/Inbox");
  p.name = "Inbox";
  p.message = "hello";
  p.max_package_bytes = uint64_t{1} << 20;  // 1 MiB: formerly shown as "0" and refused
  p.max_daily_bytes = 1610612736;
  p.has_password = true;
  p.notify_emails = "a@b.c";
  // Opens a fresh form for the portal, applies one edit, requires the form to be valid, and gives
  // the body that would be sent, or "none" when there is nothing to send.
  auto changed = [&](auto edit) -> std::string {
    PortalForm e = portal_form_for_edit(p);
    edit(e);
    EXPECT_EQ(validate_portal_form(e), std::nullopt);
    auto c = portal_update_request(e);
    return c ? cloud::portal_changes_body(*c) : "none";
  };
  struct Case {
    std::string got, want;
  } cases[] = {
      {changed([](PortalForm&) {}), "none"},
      {changed([](PortalForm& e) { e.name = "Inbox 2"; }), R"({"name":"Inbox 2"})"},
      {changed([](PortalForm& e) { e.dest = ""; }), "none"},
      {changed([](PortalForm& e) { e.message = "  "; }), R"({"message":""})"},
      {changed([](PortalForm& e) { e.max_package_gb = ""; }), R"({"maxPackageBytes":0})"},
      {changed([](PortalForm& e) { e.daily_cap_gb = "2"; }), R"({"maxDailyBytes":2147483648})"},
      {changed([](PortalForm& e) { e.expiry = 1; }), R"({"expiresSecs":0})"},
      {changed([](PortalForm& e) { e.expiry = 4; }), R"({"expiresSecs":7776000})"},
      {changed([](PortalForm& e) { e.remove_password = true; e.password = "x"; }), R"({"password":""})"},
      {changed([](PortalForm& e) { e.password = " s3cret "; }), R"({"password":"s3cret"})"},
      {changed([](PortalForm& e) { e.require_email = false; e.recipients = ""; }),
       R"({"requireEmail":false,"notifyEmails":""})"},
  };
  // A blank message, limit or recipient list is sent as "" or 0 to clear the old value, while a
  // blank destination sends nothing. Expiry indexes sit one higher than on create: 4 gives the
  // 7776000 seconds (90 days) that 3 gives there, and 1 sends 0. Removing the password wins over a
  // new one typed beside it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // 1 MiB is 1/1024 GiB, exactly 0.0009765625, so the untouched limit reads back as 1048576 bytes
  // and is not taken for a change.
  EXPECT_EQ(portal_form_for_edit(p).max_package_gb, "0.0009765625");
}

TEST(PortalTexts, MailLinkAndEncoding) {
  cloud::Portal p = portal("q3", "Requests/Q3");
  p.name = "Q3";
  p.url = "https://nubra.test/r/q3";
  EXPECT_EQ(mail_request_link(p),
            "mailto:?subject=Please%20send%20me%20files%3A%20Q3&body=Upload%20here%3A%20https%3A%2F%2Fnubra.test%2Fr%2Fq3");
  p.message = "   ";
  EXPECT_EQ(mail_request_link(p).find("Hi"), std::string::npos);
  // The message is trimmed first and then set off by two line feeds (%0A%0A), so its own trailing
  // line feed does not add a third.
  p.message = "  Hi \n";
  const std::string link = mail_request_link(p);
  EXPECT_EQ(link.substr(link.find("&body=")), "&body=Hi%0A%0AUpload%20here%3A%20https%3A%2F%2Fnubra.test%2Fr%2Fq3");
  // Escaping works on UTF-8 bytes: "é" is the two bytes C3 A9 and gives "%C3%A9".
  EXPECT_EQ(percent_encode("a b:\u00E9~-._"), "a%20b%3A%C3%A9~-._");
}

TEST(PortalTexts, PackageTextsAreCleaned) {
  using S = cloud::PackageStatus;
  auto pkg = [](std::optional<std::string> name, std::optional<std::string> email, std::optional<std::string> title) {
    cloud::Package p = package("k", S::Complete, 1, 2);
    p.sender_name = std::move(name);
    p.sender_email = std::move(email);
    p.package_name = std::move(title);
    p.files = 3;
    p.bytes = 1536;
    return p;
  };
  using Lines = std::vector<std::pair<std::string, bool>>;
  // In the expected lines the flag is false just for a first line that holds the sender's given
  // name or address; "anonymous", the unverified note and the portal line have it true.
  struct Case {
    cloud::Package p;
    Lines lines;
    std::string sender, title;
  } cases[] = {
      {pkg(" Ann ", " ann@x.y ", std::nullopt),
       Lines{{"Ann", false}, {"ann@x.y \u00B7 unverified", true}, {"via Inbox", true}}, "Ann", "Ann"},
      // The delete question names the package trimmed.
      {pkg("  ", "b@x.y", " Photos "), Lines{{"b@x.y", false}, {"unverified", true}, {"via Inbox", true}}, "b@x.y",
       "Photos"},
      {pkg(std::nullopt, std::nullopt, "  "), Lines{{"anonymous", true}, {"via Inbox", true}}, "anonymous",
       "(untitled)"},
      // Direction overrides, zero-width and control characters never reach the window.
      {pkg("Ev\u202Eil\u200B\nMan", "x\u2066@y\u0007.z", "report\u202Efdp.exe"),
       Lines{{"EvilMan", false}, {"x@y.z \u00B7 unverified", true}, {"via Inbox", true}}, "EvilMan", "reportfdp.exe"},
      // Only marks: as blank as no name at all.
      {pkg("\u202E\u200B", std::nullopt, std::nullopt), Lines{{"anonymous", true}, {"via Inbox", true}}, "anonymous",
       "(untitled)"},
  };
  // The title falls back from the package's own name to the sender's name to "(untitled)". The
  // sender falls back from name to address to "anonymous", but that word is not used as a title.
  for (const auto& c : cases) {
    EXPECT_EQ(package_sender_lines(c.p), c.lines);
    EXPECT_EQ(package_sender_text(c.p), c.sender);
    EXPECT_EQ(package_display_name(c.p), c.title);
    EXPECT_EQ(package_notification_title(c.p), "New package from " + c.sender);
  }
  cloud::Package big = pkg(std::string(300, 'a'), std::nullopt, std::nullopt);
  // Sender text is cut to 256 bytes, here from 300, so a long name cannot stretch the texts built
  // from it without end.
  EXPECT_EQ(package_sender_text(big).size(), 256u);
  for (auto [files, body] : {std::pair{1, "1 file, 1 B"}, std::pair{2, "2 files, 1 B"}, std::pair{0, "0 files, 1 B"}}) {
    big.files = files;
    big.bytes = 1;
    EXPECT_EQ(package_notification_body(big), body);
  }
  EXPECT_EQ(format_date_time(0), "1970-01-01 00:00");
  EXPECT_EQ(format_date_time(951782400), "2000-02-29 00:00");
  // A time before 1970 must round down to the earlier day: -60 s is 23:59 of the day before, not a
  // negative time of day.
  EXPECT_EQ(format_date_time(-60), "1969-12-31 23:59");
}

// A package is announced when it turns up complete with a later completion than the newest one
// seen, and once per id. The queue is not drained in this test, so its size is the running total
// of announcements.
TEST(PortalPolls, MergeAnnouncesEachCompletedPackageOnce) {
  using S = cloud::PackageStatus;
  RequestTabState st = request_tab_state_new();
  // A poll before any full list is applied as one: nothing announced.
  request_apply_result(st, rr::PackagesPolled{cloud::PackagesSince{{package("old", S::Complete, 10, 20)}, 100}, true});
  EXPECT_EQ(st.newest_seen, 20);
  // The next starting point is the time the poll's answer carried, 100, and not the newest
  // package's 20.
  EXPECT_EQ(st.since, 100);
  EXPECT_TRUE(st.notify_queue.empty());

  auto poll = [&](std::vector<cloud::Package> ps, int64_t now) {
    request_apply_result(st, rr::PackagesPolled{cloud::PackagesSince{std::move(ps), now}, false});
  };
  poll({package("up", S::Uploading, 30, std::nullopt)}, 110);
  EXPECT_TRUE(st.notify_queue.empty());
  // "up" completes at 40, after the newest seen 20, and is queued. "late-old" completed at 15,
  // before it, and joins the list silently.
  poll({package("up", S::Complete, 30, 40), package("late-old", S::Complete, 5, 15)}, 120);
  ASSERT_EQ(st.notify_queue.size(), 1u);
  EXPECT_EQ(st.notify_queue[0].id, "up");
  poll({package("up", S::Complete, 30, 40)}, 130);
  EXPECT_EQ(st.notify_queue.size(), 1u);
  EXPECT_EQ(st.new_package_ids, std::vector<std::string>{"up"});
  EXPECT_EQ(st.since, 130);
  // Newest first, by completion (else creation) time.
  std::vector<std::string> order;
  for (const auto& p : st.packages) order.push_back(p.id);
  // Completion times 40, 20 and 15 give this order. "old" is still there though the later polls
  // did not carry it, so a poll merges into the list and does not replace it.
  EXPECT_EQ(order, (std::vector<std::string>{"up", "old", "late-old"}));
}

// Time is moved by hand, so an interval can be tested one second short and then exactly at its
// end. Started requests are settled before the next step, as one still under way would blur the
// flags checked there.
TEST(PortalPolls, IntervalsFollowThePageAndThePortals) {
  NubraServer srv({"--plain"});
  AppFixture f;
  // The factory ignores the text it is given and returns the test server's client, so the page's
  // requests go to srv.
  page(f).client_factory = [&srv](const std::string&) { return srv.client(); };
  auto step = [&](bool behind) { request_background_step(*f.app, true, behind, "unused"); };
  auto idle = [&] { return !page(f).polling && !page(f).portals_loading; };

  // Never listed: a listing now, then not again within 600 s.
  step(true);
  EXPECT_TRUE(page(f).portals_loading);
  ASSERT_TRUE(settle(f, idle));
  EXPECT_TRUE(page(f).portals_loaded);
  EXPECT_TRUE(page(f).portals.empty());

  // No live portal: only the listing, every 600 s.
  f.time->advance(std::chrono::seconds(599));
  step(false);
  EXPECT_TRUE(idle());
  f.time->advance(std::chrono::seconds(1));
  step(false);
  EXPECT_TRUE(page(f).portals_loading);
  EXPECT_FALSE(page(f).polling);
  ASSERT_TRUE(settle(f, idle));

  // The live portal is planted straight into the page's state. With it, the same 600 s that
  // brought just a listing before now start a package poll.
  page(f).portals = {portal("po1", "Requests/A")};
  // A live portal in front: packages every 30 s; behind: every 120 s.
  f.time->advance(std::chrono::seconds(600));
  step(false);
  EXPECT_TRUE(page(f).polling);
  ASSERT_TRUE(settle(f, idle));
  f.time->advance(std::chrono::seconds(29));
  step(false);
  EXPECT_FALSE(page(f).polling);
  f.time->advance(std::chrono::seconds(1));
  step(false);
  EXPECT_TRUE(page(f).polling);
  ASSERT_TRUE(settle(f, idle));
  // 119 s is not enough behind, though the front interval of 30 s has long passed; one second more
  // is.
  f.time->advance(std::chrono::seconds(119));
  step(true);
  EXPECT_FALSE(page(f).polling);
  f.time->advance(std::chrono::seconds(1));
  step(true);
  EXPECT_TRUE(page(f).polling);
  ASSERT_TRUE(settle(f, idle));

  // Signed out: nothing starts.
  f.time->advance(std::chrono::seconds(1000));
  // 1000 s is past the intervals used above, so the signed-out flag alone holds the requests back.
  request_background_step(*f.app, false, false, "unused");
  EXPECT_TRUE(idle());
}

// The window step announces a package posted through the server's test route once: one toast,
// one desktop notification while unfocused, one new-package mark.
TEST(PortalPolls, PostedPackageGivesOneToast) {
  NubraServer srv({"--plain"});
  AppFixture f;
  f.host.focused_ = false;
  page(f).client_factory = [&srv](const std::string&) { return srv.client(); };
  page(f).portals = {portal("po1", "Requests/A")};
  page(f).portals_loaded = true;
  // One round of the window: move to the end of the 30 s interval, poll, wait for the answer, then
  // take the queue out and announce what was in it. Emptying the queue here keeps a later round
  // from announcing the same entries again.
  auto window_step = [&] {
    f.time->advance(std::chrono::seconds(30));
    request_background_step(*f.app, true, false, "unused");
    ASSERT_TRUE(settle(f, [&] { return !page(f).polling; }));
    std::vector<cloud::Package> q = std::exchange(page(f).notify_queue, {});
    for (const auto& p : q) notify(*f.app, f.host, package_notification_title(p), package_notification_body(p), ShowRequest{});
  };
  window_step();  // the first poll: the full list, nothing announced
  // The package must complete after whatever the first poll saw, or it would count as old; with no
  // completion seen yet this gives 0 + 5 = 5.
  const int64_t t = page(f).newest_seen.value_or(0) + 5;
  srv.control("packages", Json{{"packages",
                                {{{"id", "pk1"}, {"portalToken", "po1"}, {"portalName", "Inbox"}, {"senderName", "Ann\u202E"},
                                  {"status", "complete"}, {"files", 2}, {"bytes", 2048}, {"createdAt", t}, {"completedAt", t}}}}});
  window_step();
  window_step();
  ASSERT_EQ(f.app->toasts.size(), 1u);
  EXPECT_EQ(f.app->toasts[0].title, "New package from Ann");
  EXPECT_EQ(f.app->toasts[0].body, "2 files, 2.0 KB");
  EXPECT_EQ(page(f).new_package_ids.size(), 1u);
  // The desktop notification may arrive later than the toast, so it is awaited before the exact
  // count is checked.
  ASSERT_TRUE(settle(f, [&] { return f.desktop->shown_count() >= 1; }));
  EXPECT_EQ(f.desktop->shown_count(), 1u);
}

// Deleting a package against the server: only the package's own folder goes, and only when it
// holds files; everything else keeps the folder and says why.
TEST(PortalPackages, DeleteTouchesOnlyThePackagesOwnFolder) {
  NubraServer srv({"--plain"});
  using O = rr::PackageDeleted::Outcome;
  // Deleted removes the record and, where there is one, the folder. Kept leaves the record because
  // the folder that should hold files is missing or empty. Refused means the path is not the
  // package's own folder. Failed reports an error and the record stays.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    uint64_t files;
    bool folder_exists, folder_has_file;
    O outcome;
    bool record_gone;
    std::vector<std::string> kept;  // folders that must survive
  } cases[] = {
      {"own folder with files", "Requests/A/pkg1", 3, true, true, O::Deleted, true, {"Requests/A", "Requests/A/pkg2"}},
      {"own folder missing", "Requests/A/gone", 3, false, false, O::Kept, false, {"Requests/A"}},
      {"own folder empty", "Requests/A/pkg1", 3, true, false, O::Kept, false, {"Requests/A/pkg1"}},
      {"no files, folder missing", "Requests/A/gone", 0, false, false, O::Failed, false, {"Requests/A"}},
      {"no folder at all", std::nullopt, 0, false, false, O::Deleted, true, {"Requests/A"}},
      {"the destination", "Requests/A", 3, true, true, O::Refused, false, {"Requests/A", "Requests/A/pkg2"}},
      {"the destination's parent", "/Requests/", 3, true, true, O::Refused, false, {"Requests/A"}},
      {"the root", "/", 3, true, true, O::Refused, false, {"Requests/A"}},
      {"dot segments", "Requests/A/pkg1/..", 3, true, true, O::Refused, false, {"Requests/A/pkg1"}},
      {"another package's folder", "Requests/A/pkg2", 3, true, true, O::Refused, false, {"Requests/A/pkg2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv.control("reset", Json::object());
    srv.control("put", Json{{"path", "Requests/A/pkg2/b.txt"}, {"base64", "Yg=="}});
    srv.control("put", Json{{"path", "Requests/A/own.txt"}, {"base64", "Yg=="}});
    // With files, pkg1 comes into being through the file put in it; without, an empty folder is
    // made; a missing folder is not made at all.
    if (c.folder_has_file) srv.control("put", Json{{"path", "Requests/A/pkg1/a.txt"}, {"base64", "YQ=="}});
    else if (c.folder_exists && c.path) srv.control("put", Json{{"dir", *c.path}});
    Json rec = {{"id", "pk1"}, {"portalToken", "po1"}, {"status", "abandoned"}, {"files", c.files}, {"createdAt", 1}};
    if (c.path) rec["path"] = *c.path;
    // A second record owns pkg2, so the row in which the first record claims that folder is a case
    // of reaching for another package's files.
    Json other = {{"id", "pk2"}, {"portalToken", "po1"}, {"status", "complete"}, {"files", 1}, {"createdAt", 1},
                  {"path", "Requests/A/pkg2"}};
    srv.control("packages", Json{{"packages", {rec, other}}});

    AppFixture f;
    page(f).client_factory = [&srv](const std::string&) { return srv.client(); };
    page(f).portals = {portal("po1", "Requests/A")};
    spawn_load_packages(*f.app, "unused");
    ASSERT_TRUE(settle(f, [&] { return page(f).packages_loaded; }));
    // Remembered so that the refused cases can show that the confirmed delete sent nothing to the
    // server.
    const uint64_t before = srv.last_seq();
    act(f, ra::DeletePackage{"pk1"});
    ASSERT_TRUE(page(f).package_to_delete);
    act(f, ra::ConfirmDeletePackage{});
    ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));

    switch (c.outcome) {
      case O::Deleted: EXPECT_EQ(page(f).notice, "Package deleted."); break;
      case O::Kept:
        ASSERT_TRUE(page(f).warning);
        // The warning has to name the folder in question. Both Kept rows have a path, which the
        // dereference needs.
        EXPECT_NE(page(f).warning->find(*c.path), std::string::npos);
        break;
      case O::Refused:
        ASSERT_TRUE(page(f).warning);
        EXPECT_NE(page(f).warning->find("nothing was deleted"), std::string::npos) << *page(f).warning;
        EXPECT_TRUE(srv.log_since(before).empty());  // not one request
        break;
      case O::Failed: EXPECT_TRUE(page(f).error); break;
    }
    EXPECT_FALSE(page(f).packages_loaded);
    const Json state = srv.state();
    const auto& dirs = state["dirs"];
    for (const auto& k : c.kept) EXPECT_NE(std::find(dirs.begin(), dirs.end(), k), dirs.end()) << k;
    EXPECT_TRUE(state["files"].contains("Requests/A/own.txt"));
    EXPECT_TRUE(state["files"].contains("Requests/A/pkg2/b.txt"));
    if (c.outcome == O::Deleted && c.path) { EXPECT_FALSE(state["files"].contains("Requests/A/pkg1/a.txt")); }
    spawn_load_packages(*f.app, "unused");
    ASSERT_TRUE(settle(f, [&] { return page(f).packages_loaded; }));
    const bool listed = std::any_of(page(f).packages.begin(), page(f).packages.end(),
                                    [](const cloud::Package& p) { return p.id == "pk1"; });
    // The list was loaded afresh, so this compares what the server still holds and not what the
    // page remembered.
    EXPECT_EQ(listed, !c.record_gone);
  }
}

// Create (with a 1 MiB limit), edit, duplicate and disable through the page's actions.
TEST(PortalPackages, PortalOperationsAgainstTheServer) {
  NubraServer srv({"--plain"});
  AppFixture f;
  page(f).client_factory = [&srv](const std::string&) { return srv.client(); };
  auto list = [&] {
    // The flag is cleared first, or settle would return at once on the old listing.
    page(f).portals_loaded = false;
    spawn_list_portals(*f.app, "unused");
    ASSERT_TRUE(settle(f, [&] { return page(f).portals_loaded; }));
  };
  // Scans the whole request log and keeps the last non-empty body sent with this method, so it has
  // to be called before another such request follows.
  auto last_body = [&](const std::string& method) {
    Json body;
    for (const auto& e : srv.log_since(0))
      if (e["method"] == method && e.contains("body") && e["body"].is_string() && !e["body"].get<std::string>().empty())
        body = Json::parse(e["body"].get<std::string>());
    return body;
  };

  act(f, ra::NewPortal{});
  ASSERT_TRUE(page(f).form);
  page(f).form->name = "Inbox";
  page(f).form->max_package_gb = "0.0009765625";
  act(f, ra::SavePortal{});
  EXPECT_TRUE(page(f).form->busy);
  ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));
  EXPECT_FALSE(page(f).form);
  ASSERT_TRUE(page(f).notice);
  // rfind from position 0 tests for a prefix, as the token at the end of the link is made by the
  // server.
  EXPECT_EQ(page(f).notice->rfind("Portal created: https://nubra.test/r/", 0), 0u);
  EXPECT_EQ(last_body("POST")["maxPackageBytes"], 1048576);
  list();
  ASSERT_EQ(page(f).portals.size(), 1u);
  const std::string token = page(f).portals[0].token;

  // The 1 MiB portal opens valid and saves only what changed.
  act(f, ra::EditPortal{token});
  ASSERT_TRUE(page(f).form);
  EXPECT_EQ(validate_portal_form(*page(f).form), std::nullopt);
  // The limit fills the form as 0.0009765625 and reads back as the same 1048576 bytes, so the body
  // checked below holds the name alone.
  page(f).form->name = "Inbox renamed";
  act(f, ra::SavePortal{});
  ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));
  EXPECT_EQ(page(f).notice, "Portal updated.");
  EXPECT_EQ(last_body("PATCH"), Json({{"name", "Inbox renamed"}}));

  act(f, ra::Duplicate{token});
  ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));
  // The disable names the original's token, so the copy made just before stays enabled.
  act(f, ra::SetEnabled{token, false});
  ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));
  EXPECT_EQ(page(f).notice, "Portal disabled.");
  list();
  ASSERT_EQ(page(f).portals.size(), 2u);
  EXPECT_FALSE(page(f).portals[0].enabled);
  EXPECT_EQ(page(f).portals[0].max_package_bytes, 1048576u);
  EXPECT_EQ(page(f).portals[1].name, "Inbox renamed (copy)");
  EXPECT_TRUE(page(f).portals[1].enabled);

  // A failure stays in the editor with its values.
  srv.fault(Json{{"method", "POST"}, {"path", "/portals"}, {"status", 507}, {"body", Json{{"error", "quota"}}}});
  act(f, ra::NewPortal{});
  page(f).form->name = "Second";
  act(f, ra::SavePortal{});
  ASSERT_TRUE(settle(f, [&] { return !page(f).action_busy; }));
  ASSERT_TRUE(page(f).form);
  EXPECT_TRUE(page(f).form->error);
  EXPECT_EQ(page(f).form->name, "Second");
}

TEST(PortalPicker, ListsFoldersOfTheCurrentPathOnly) {
  NubraServer srv({"--plain"});
  AppFixture f;
  page(f).client_factory = [&srv](const std::string&) { return srv.client(); };
  srv.control("put", Json{{"path", "Requests/Team/Photos/a.jpg"}, {"base64", "YQ=="}});
  srv.control("put", Json{{"path", "Requests/Team/notes.txt"}, {"base64", "YQ=="}});
  act(f, ra::NewPortal{});
  page(f).form->dest = " /Requests/Team/ ";
  act(f, ra::OpenPicker{});
  ASSERT_TRUE(page(f).picker);
  // Blanks and outer slashes are dropped from the typed destination before the picker opens there.
  EXPECT_EQ(page(f).picker->path, "Requests/Team");
  ASSERT_TRUE(settle(f, [&] { return !page(f).picker->loading; }));
  // notes.txt is a file and a.jpg lies a level deeper, so Photos is the one folder shown.
  EXPECT_EQ(page(f).picker->folders, std::vector<std::string>{"Photos"});
  // A late answer for a folder left behind is dropped.
  request_apply_result(page(f), rr::FolderListed{"Requests", std::vector<cloud::Entry>{{"X", 0, {}, true}}});
  EXPECT_EQ(page(f).picker->folders, std::vector<std::string>{"Photos"});
  act(f, ra::PickerGo{"Requests/Team/Photos"});
  ASSERT_TRUE(settle(f, [&] { return !page(f).picker->loading; }));
  EXPECT_TRUE(page(f).picker->folders.empty());
  act(f, ra::PickerGo{"Nope"});
  ASSERT_TRUE(settle(f, [&] { return !page(f).picker->loading; }));
  EXPECT_TRUE(page(f).picker->error);
  // Going to the root and picking it follow without a wait: the pick takes the picker's path, ""
  // for the root, and does not need the listing.
  act(f, ra::PickerGo{""});
  act(f, ra::PickThisFolder{});
  EXPECT_FALSE(page(f).picker);
  EXPECT_EQ(page(f).form->dest, "");
}

TEST(PortalActions, SendRequestCopiesAndMails) {
  // No test server is started here: copying a link, opening a mail and raising a question need
  // none.
  AppFixture f;
  cloud::Portal p = portal("q3", "Requests/Q3");
  p.name = "Q3";
  p.enabled = false;  // a disabled portal can still be mailed from its row
  page(f).portals = {p};
  act(f, ra::SendRequest{"q3"});
  EXPECT_EQ(f.host.clipboard, p.url);
  EXPECT_EQ(page(f).toast, "Link copied to clipboard");
  ASSERT_EQ(f.desktop->opened.size(), 1u);
  EXPECT_EQ(f.desktop->opened[0].rfind("mailto:?subject=Please%20send%20me%20files%3A%20Q3&body=", 0), 0u);
  act(f, ra::SendRequest{"missing"});
  EXPECT_EQ(f.desktop->opened.size(), 1u);
  // Only the last action posted in a frame is applied.
  post_request_action(page(f), ra::NewPortal{});
  post_request_action(page(f), ra::DeletePortal{"q3"});
  apply_request_action(*f.app, &f.host, "unused");
  EXPECT_FALSE(page(f).form);
  EXPECT_TRUE(page(f).portal_to_delete);
  EXPECT_EQ(page(f).pending_focus, 1);
}

}  // namespace
}  // namespace vorna::app
