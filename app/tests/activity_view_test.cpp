// The Activity overlay's cards, their order and texts, the running card's file list for both
// roles (the receiver's over a real receive activity), Dismiss and Cancel offer.
#include "vorna/app/screens/activity.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app_fixture.hpp"
#include "unanswered_receive.hpp"
#include "vorna/app/format.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/catalog/catalog.hpp"
#include "vorna/testsupport/scoped_env.hpp"

namespace vorna::app {
namespace {

using C = ActivityCard;

// Only the id, the Complete status and a creation time are set. Sender, package name, counts, path
// and completion time keep their defaults, so tests can see the fallback text for each of them.
cloud::Package complete_package(std::string id) {
  cloud::Package p;
  p.id = std::move(id);
  p.status = cloud::PackageStatus::Complete;
  p.created_at = 1767225600;  // 2026-01-01 00:00:00 UTC
  return p;
}

// Each case compares the whole card vector, so a card that is missing, extra or out of place fails
// it. The fixed order across the cases is Offer, Running, Packages, Cloud, Storages, with Finished
// after Packages.
TEST(ActivityView, CardsInTheirFixedOrderPerFixture) {
  struct Case {
    const char* what;
    std::function<void(testing::AppFixture&)> set;
    std::vector<C> want;
  };
  // Only an offer that is still unaccepted earns a card. With accepted true the same offer yields
  // Empty, although outgoing_offer is still set.
  auto offer = [](testing::AppFixture& f, bool accepted) {
    f.app->tags.outgoing_offer = account::OutgoingOffer{"o1", "kite"};
    f.app->tags.outgoing_accepted = accepted;
  };
  // Phases 3 and 4 produce a Finished card only when last_kind names a transfer. The case that
  // sets phase 3 alone, without last_kind, expects Empty.
  auto finished = [](testing::AppFixture& f, uint8_t phase) {
    f.app->last_kind = kKindReceive;
    f.set_phase(phase);
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, {C::Empty}},
      {"ended without a page", [](auto& f) { f.set_phase(3); }, {C::Empty}},
      {"failed with a page", [&](auto& f) { finished(f, 4); }, {C::Finished}},
      {"connecting", [](auto& f) { f.set_phase(1); }, {C::Running}},
      {"accepted offer is not waiting", [&](auto& f) { offer(f, true); }, {C::Empty}},
      {"everything at once",
       [&](auto& f) {
         // One entry is enough for the Storages card, just as a nonzero running count is enough
         // for Cloud. Phase 2 puts Running in the list, so Finished cannot appear in this case.
         f.app->storages.transfers.resize(1);
         f.app->cloud_ui.running_transfers = 2;
         f.app->request_page.packages = {complete_package("pkg")};
         f.set_phase(2);
         offer(f, false);
       },
       {C::Offer, C::Running, C::Packages, C::Cloud, C::Storages}},
      {"packages and a finished transfer",
       [&](auto& f) {
         finished(f, 3);
         f.app->request_page.packages = {complete_package("pkg")};
       },
       {C::Packages, C::Finished}},
      {"offer and storages", [&](auto& f) {
         offer(f, false);
         f.app->storages.transfers.resize(3);
       }, {C::Offer, C::Storages}},
  };
  for (const Case& c : cases) {
    // A new fixture per case keeps offers, packages and phases set by one case from leaking into
    // the next.
    testing::AppFixture f;
    c.set(f);
    const ActivityView v = activity_view(*f.app);
    EXPECT_EQ(v.cards, c.want) << c.what;
    // The expected repaint flag is derived from the state instead of being listed per case. Phases
    // 1 and 2, cloud transfers and storage transfers change by themselves; an offer, a package
    // list or a finished transfer alone must not ask for repaints.
    const bool moving = f.app->session->copy().phase == 1 || f.app->session->copy().phase == 2 ||
                        f.app->cloud_ui.running_transfers > 0 || !f.app->storages.transfers.empty();
    EXPECT_EQ(v.repaint_soon, moving) << c.what;
  }
}

TEST(ActivityView, RunningCardLines) {
  // The values in want follow the field order of RunningCardView: role, heading, stop label, who,
  // code, route, started text, status. A nonempty who leaves code empty, since the card names the
  // person instead.
  struct Case {
    const char* what;
    Page page;
    uint8_t phase;
    std::optional<std::string> tag;
    std::string code, status;
    std::optional<int64_t> connected_ago_ms;
    bool lan;
    RunningCardView want;
  };
  // Ages are in milliseconds: 245'000 is 245 s, shown as 4:05, and 3'725'000 is 3725 s, shown as
  // 1:02:05 once an hour is reached. The 10'000 case is still in phase 1, so it expects no started
  // text even though connected_at is set.
  const Case cases[] = {
      {"phase 1, no code, no tag", Page::Send, 1, {}, "", "Waiting for the receiver", {}, false,
       {ActivityRole::Send, "Sending files", "Stop hosting", "", "", "Internet", "", "Waiting for the receiver", ""}},
      {"the tag wins over the code", Page::Send, 2, "kite", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", "", 245'000, false,
       {ActivityRole::Send, "Sending files", "Stop hosting", "Sending to @kite", "", "Internet", "Started 4:05 ago", "", ""}},
      {"receiver with a code on the LAN", Page::Receive, 2, {}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345", "", 3'725'000, true,
       {ActivityRole::Receive, "Receiving files", "Disconnect", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ2345",
        "Local network (LAN)", "Started 1:02:05 ago", "", ""}},
      {"receiver from a tag, not connected yet", Page::Receive, 1, "ana", "", "", 10'000, false,
       {ActivityRole::Receive, "Receiving files", "Disconnect", "Receiving from @ana", "", "Internet", "", "", ""}},
      {"another page's transfer", Page::Sync, 2, {}, "", "", {}, false,
       {ActivityRole::Other, "Activity", "Disconnect", "", "", "Internet", "", "", ""}},
  };
  // The cast to last_kind relies on Page::Send and Page::Receive having the same numbers as the
  // matching transfer kinds. Page::Sync is set as the page instead, which gives the Other role and
  // the plain "Activity" heading.
  for (const Case& c : cases) {
    testing::AppFixture f;
    // Without a transfer kind the page decides.
    if (c.page == Page::Sync) f.app->page = c.page;
    else f.app->last_kind = static_cast<uint8_t>(c.page);
    f.app->code = c.code;
    f.app->session_on_lan = c.lan;
    // The tag lives in session_pending while phase, status and connection time live in session, so
    // the two are filled through separate with calls.
    f.app->session_pending->with([&](SessionPending& p) { p.tag = c.tag; });
    f.app->session->with([&](SessionShared& s) {
      s.phase = c.phase;
      s.status_text = c.status;
      // The start is counted back from the fixture's own clock, which makes the expected text
      // exact however slowly the test runs. A case without an age leaves connected_at untouched.
      if (c.connected_ago_ms) s.connected_at = f.time->now() - std::chrono::milliseconds(*c.connected_ago_ms);
    });
    const RunningCardView r = activity_view(*f.app).running;
    EXPECT_EQ(r.role, c.want.role) << c.what;
    EXPECT_EQ(r.heading, c.want.heading) << c.what;
    EXPECT_EQ(r.stop_label, c.want.stop_label) << c.what;
    EXPECT_EQ(r.who, c.want.who) << c.what;
    EXPECT_EQ(r.code, c.want.code) << c.what;
    EXPECT_EQ(r.route, c.want.route) << c.what;
    EXPECT_EQ(r.started_ago, c.want.started_ago) << c.what;
    EXPECT_EQ(r.status, c.want.status) << c.what;
    // Three hours is more than the longest age in the table, so an age taken from the wall clock
    // would turn negative here. The text must stay identical, which means it has to come from a
    // clock that step_wall does not move.
    f.time->step_wall(std::chrono::hours(-3));
    EXPECT_EQ(activity_view(*f.app).running.started_ago, c.want.started_ago) << c.what << ": the wall clock was set back";
  }
}

// The Request page's packages, newest first: the first five complete ones, each as sender and
// name, files and size, date and its folder; uploading and abandoned ones never.
TEST(ActivityView, TheFiveNewestCompletePackagesAndTheCurrentFile) {
  testing::AppFixture f;
  EXPECT_EQ(activity_view(*f.app).cards, std::vector<C>{C::Empty});
  auto pkg = [](std::string id, cloud::PackageStatus status) {
    cloud::Package p = complete_package(std::move(id));
    p.status = status;
    return p;
  };
  std::vector<cloud::Package>& list = f.app->request_page.packages;
  // These two stand at the front of the list, so they also prove that the limit of five counts
  // complete packages and not list positions.
  list.push_back(pkg("up", cloud::PackageStatus::Uploading));
  list.push_back(pkg("gone", cloud::PackageStatus::Abandoned));
  EXPECT_EQ(activity_view(*f.app).cards, std::vector<C>{C::Empty}) << "only complete packages show";

  // Both a sender name and an email are given, and the name wins. The sender is trimmed to "Ana"
  // but the package name keeps its spaces, hence the double space after the dash in the expected
  // title. The completion time replaces the creation time in the date.
  cloud::Package named = pkg("named", cloud::PackageStatus::Complete);
  named.sender_name = "  Ana ";
  named.sender_email = "ana@example.org";
  named.package_name = " Holiday ";
  named.files = 12;
  named.bytes = 3'000'000;
  named.completed_at = 1767312000;  // 2026-01-02
  named.path = "Requests/Holiday";
  list.push_back(named);
  // Every fallback at once: the email stands in for the missing sender name, the creation time for
  // the missing completion time, and a count of one reads "1 file".
  cloud::Package bare = pkg("bare", cloud::PackageStatus::Complete);
  bare.sender_email = "bo@example.org";
  bare.package_name = "   ";
  bare.files = 1;
  bare.path = "";
  list.push_back(bare);
  list.push_back(pkg("anon", cloud::PackageStatus::Complete));
  // These bring the complete packages to six: named, bare, anon, more0, more1 and more2. The last
  // one falls past the limit, so row 4 is more1.
  for (int i = 0; i < 3; ++i) list.push_back(pkg("more" + std::to_string(i), cloud::PackageStatus::Complete));

  const ActivityView v = activity_view(*f.app);
  EXPECT_EQ(v.cards, std::vector<C>{C::Packages});
  // Fatal on a mismatch, because the checks below index up to row 4.
  ASSERT_EQ(v.packages.size(), 5u);
  EXPECT_EQ(v.packages[0], (ActivityPackageRow{"Ana \u2014  Holiday ", "12 files, " + format_bytes_u(3'000'000),
                                               format_date_time(1767312000), "Requests/Holiday"}));
  EXPECT_EQ(v.packages[1], (ActivityPackageRow{"bo@example.org \u2014 (untitled)", "1 file, " + format_bytes_u(0),
                                               format_date_time(1767225600), std::nullopt}))
      << "a blank name is untitled; an empty path offers no Open in Nubra";
  EXPECT_EQ(v.packages[2].title, "anonymous \u2014 (untitled)");
  EXPECT_EQ(v.packages[4].title, "anonymous \u2014 (untitled)");
  EXPECT_FALSE(v.repaint_soon) << "a list of packages does not move by itself";

  // The current file is read from the transfer's progress object, not from the session, and it
  // shows on the running card once the phase is 2.
  f.app->progress = transfer::TransferProgress::create();
  f.app->progress->set_current_file("report.pdf");
  f.set_phase(2);
  EXPECT_EQ(activity_view(*f.app).running.current_file, "report.pdf");
}

// A failed transfer leaves traces in last_kind, in the pending tag and in the session's phase and
// status. Dismissing has to clear all of them, or the card or the progress panel would keep
// showing the failure.
TEST(ActivityView, DismissForgetsTheFailedTransfer) {
  testing::AppFixture f;
  f.app->last_kind = kKindSend;
  f.app->session_pending->with([](SessionPending& p) { p.tag = "kite"; });
  f.app->session->with([](SessionShared& s) {
    s.phase = 4;
    s.status_text = "connect: refused";
  });
  ASSERT_EQ(activity_view(*f.app).cards, std::vector<C>{C::Finished});
  EXPECT_EQ(activity_view(*f.app).finished_heading, "Sending files");
  // The progress panel takes its failure text from the same state as the card, so it is checked
  // before and after the dismissal.
  ASSERT_EQ(progress_panel_view(progress_panel_inputs(*f.app)).failure, "connect: refused");
  dismiss_finished_transfer(*f.app);
  EXPECT_EQ(activity_view(*f.app).cards, std::vector<C>{C::Empty});
  EXPECT_EQ(f.app->last_kind, kKindNone);
  EXPECT_FALSE(f.app->session_pending->copy().tag);
  const SessionShared s = f.app->session->copy();
  EXPECT_EQ(s.phase, 0);
  EXPECT_TRUE(s.status_text.empty());
  EXPECT_TRUE(progress_panel_view(progress_panel_inputs(*f.app)).failure.empty());
}

// The card shows the offer the send panel or a chat made, and Cancel takes that offer away.
TEST(ActivityView, CancelOfferTakesTheRealOfferOut) {
  testing::AppFixture f;
  f.app->tags.offer_target = "kite";
  f.app->tags.outgoing_offer = account::OutgoingOffer{"offer-7", "kite", "pending", std::nullopt, 10, 0};
  EXPECT_EQ(activity_view(*f.app).offer_text, "Offer sent to @kite \u2014 waiting for them to accept\u2026");
  cancel_outgoing_offer(*f.app);
  EXPECT_FALSE(f.app->tags.outgoing_offer);
  EXPECT_FALSE(f.app->tags.outgoing_accepted);
  EXPECT_EQ(f.app->tags.offer_target, "kite") << "the recipient stays chosen";
  // Cancelling again with no offer left must change nothing and still leave the overlay empty.
  cancel_outgoing_offer(*f.app);
  EXPECT_EQ(activity_view(*f.app).cards, std::vector<C>{C::Empty});
}

// Sending side: hashing (with its estimate), delivered, the current file's share or the
// receiver's check, else the size.
TEST(ActivityFiles, SenderRowsByTheFirstRuleThatApplies) {
  testing::AppFixture f;
  AppState& a = *f.app;
  a.last_kind = kKindSend;
  f.set_phase(2);
  auto& cat = *a.catalog;
  // This entry stays pending for the whole test. Its index is kept so that the estimate can be
  // stored on it later.
  const uint64_t hashing = catalog::catalog_add_pending(cat, "/src/big.iso", "", 5'000'000);
  for (const char* rel : {"set/a.bin", "set/b.bin", "set/c.bin"}) {
    const uint64_t i = catalog::catalog_add_pending(cat, std::string("/src/") + rel, rel, 2048);
    // The hashed entry carries the index its pending entry was given, which is how the replacement
    // finds the row to take over. substr(4) drops "set/", so name is "a.bin" while rel_path stays
    // "set/a.bin".
    catalog::HashedEntry h;
    h.manifest.name = std::string(rel).substr(4);
    h.manifest.rel_path = rel;
    h.manifest.size = 2048;
    h.index = i;
    ASSERT_TRUE(catalog::catalog_replace_pending(cat, std::move(h)));
  }
  // The visitor sees the entries as const, but eta_ms points to a separate value that can still be
  // stored to. 65'000 ms is 65 s, shown as 1:05.
  cat.visit([&](const std::vector<catalog::CatalogEntry>& es) {
    for (const auto& e : es)
      if (auto* p = std::get_if<catalog::PendingEntry>(&e); p && p->index == hashing) p->eta_ms->store(65'000);
  });
  // The finished record is named by the relative path, and that is what turns the set/a.bin row
  // into a delivered one. The current file below is matched by its relative path too.
  merge_records(a.stats, {[] {
                  transfer::FinishedFile ff;
                  ff.name = "set/a.bin";
                  ff.size = 2048;
                  ff.sent = 1;
                  return ff;
                }()},
                1);
  a.progress = transfer::TransferProgress::create();
  a.progress->set_current_file("set/b.bin");

  ASSERT_EQ(activity_file_count(a), 4u);
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const auto& r : activity_file_rows(a, 0, 10)) out.push_back(r.status);
    return out;
  };
  const std::string size = format_bytes_u(2048);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"hashing\u2026 \u00B7 ETA 1:05", "\u2713 delivered", size, size}))
      << "without a current total the current file shows its size";
  // 1537 of 2048 bytes is 75.05 percent, shown as 75%. The percentage needs a nonzero total;
  // before this the row fell back to the size.
  a.progress->bytes_total = 2048;
  a.progress->bytes_done = 1537;
  EXPECT_EQ(statuses()[2], "75%");
  a.progress->waiting = 1;  // every byte sent: the receiver verifies
  EXPECT_EQ(statuses()[2], "The receiver is verifying the checksum\u2026");
  // 5 of 10 must not appear as 50% here: the sender's text stays the same whether or not the check
  // has a known size.
  a.progress->aux_total = 10;
  a.progress->aux_done = 5;
  EXPECT_EQ(statuses()[2], "The receiver is verifying the checksum\u2026") << "also once the size to check is known";
  // Starting at row 3 of 4 and asking for 10 gives the single remaining row. It shows the bare
  // name, without the folder.
  const auto tail = activity_file_rows(a, 3, 10);
  ASSERT_EQ(tail.size(), 1u) << "only the rows asked for";
  EXPECT_EQ(tail[0].name, "c.bin");
}

// Receiving side over a real receive activity that keeps connecting (nobody listens at its
// signaling address) and reports into a record of its own, so the test owns the window's.
class ReceiverFiles : public ::testing::Test {
 protected:
  // The receive activity runs alongside the test and shares its row list, so rows are added under
  // the list's mutex. The six rows get indexes 0 to 5, which the tests use directly.
  void SetUp() override {
    receiving.emplace(fx, false);
    ASSERT_EQ(fx.app->last_kind, kKindReceive);
    activity = fx.app->runners->receive();
    ASSERT_TRUE(activity);
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
      list->rows.push_back({testing::receive_entry(n, 1000), 1000});
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& r : activity_file_rows(*fx.app, 0, 100)) out.push_back(r.status);
    return out;
  }
  // Mark 1 reads as queued and 2 as paused in the rows. The index is not checked, so it must be
  // below six.
  void mark(size_t i, uint8_t m) {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[i].mark = m;
  }
  // As the session marks the row of a file it saved.
  void save(size_t i) {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[i].saved = true;
  }
  // Declaration order matters: receiving is built over fx and is destroyed before it.
  testing::AppFixture fx;
  std::optional<testing::UnansweredReceive> receiving;
  std::shared_ptr<const ReceiveActivity> activity;
};

TEST_F(ReceiverFiles, ConnectionLostWhileFilesWereAsked) {
  save(0);  // the row the session marked, with no finished record at hand
  // A finished record of the same name from elsewhere does not make a row saved.
  transfer::FinishedFile other;
  other.name = "dir/d.txt";
  other.size = 1000;
  merge_records(fx.app->stats, {other}, 1);
  mark(1, 2);  // paused
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[5].pending = true;
  }
  // File 3 (index 2) is being received, 4 and 5 wait; a queue position past the rows is left out.
  activity->progress->set_selection(2, {3, 4, 99});
  // While connecting, only the rows that were asked for (2, 3 and 4) change to the waiting text.
  // Saved, paused and hashing rows keep their own status, since none of those depends on the
  // connection.
  fx.set_phase(1);
  const std::string waiting = "waiting for the connection\u2026";
  EXPECT_EQ(statuses(), (std::vector<std::string>{"\u2713 saved", "paused", waiting, waiting, waiting, "hashing\u2026"}));

  fx.set_phase(2);
  const auto v = statuses();
  EXPECT_EQ(v[2], "0%") << "the current file with no size known yet";
  EXPECT_EQ(v[3], "queued");
  EXPECT_EQ(v[0], "\u2713 saved");
  // 999 of 1000 is 99.9 percent; rounding would claim 100% with a byte still to come.
  activity->progress->bytes_total = 1000;
  activity->progress->bytes_done = 999;
  EXPECT_EQ(statuses()[2], "99%") << "truncated, not rounded";
  activity->progress->waiting = 1;  // flushing and verifying, before the verify total is known
  EXPECT_EQ(statuses()[2], "verifying\u2026");

  // Clearing the selection first matters: row 4 was in the session's queue, so only now does its
  // "queued" prove that the mark alone is enough. Rows 2 and 3 have no mark and fall back to their
  // size.
  activity->progress->set_selection(std::nullopt, {});
  mark(4, 1);
  const auto after = statuses();
  EXPECT_EQ(after[2], format_bytes_u(1000));
  EXPECT_EQ(after[3], format_bytes_u(1000)) << "only a finished record of its name";
  EXPECT_EQ(after[4], "queued") << "the page's own queued mark";
  EXPECT_EQ(activity_file_count(*fx.app), 6u);
}

// The Receive page's rows say the same, with the saved file's statistics (the full line as the
// tooltip), the hashing estimate, and a spinner on what moves.
TEST_F(ReceiverFiles, ReceivePageRowsCarryStatisticsEstimatesAndSpinners) {
  // The record supplies the size, time and rate, while the saved flag set below is what makes the
  // row count as saved. The long status line needs both.
  transfer::FinishedFile saved;
  saved.name = "dir/a.txt";
  saved.size = 1000;
  saved.elapsed_ms = 3000;
  saved.rate = 333;
  merge_records(fx.app->stats, {saved}, 1);
  save(0);
  mark(1, 2);
  {
    auto list = activity->records.receive_rows->list;
    std::lock_guard lk(list->mu);
    list->rows[5].pending = true;
    list->rows[5].hash_estimate_ms = 65'000;
  }
  // Only row 3 is queued, which leaves row 4 idle so that its empty status can be checked.
  activity->progress->set_selection(2, {3});
  auto rows = [&] {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& r : receive_list_view(*fx.app).rows) out.emplace_back(r.status, r.spinner);
    return out;
  };
  fx.set_phase(1);
  const std::string waiting = "waiting for the connection\u2026";
  auto got = rows();
  ASSERT_EQ(got.size(), 6u);
  // A waiting row has no spinner because nothing moves until the connection is up. The hashing row
  // spins even now, as hashing goes on without one.
  EXPECT_EQ(got[2], std::make_pair(waiting, false));
  EXPECT_EQ(got[3], std::make_pair(waiting, false));
  EXPECT_EQ(got[5], std::make_pair(std::string("hashing\u2026 \u00B7 ETA 1:05"), true));

  fx.set_phase(2);
  const ReceiveListView v = receive_list_view(*fx.app);
  EXPECT_TRUE(v.rows[0].status.starts_with("\u2713 saved  \u00B7  ")) << v.rows[0].status;
  EXPECT_TRUE(v.rows[0].green);
  EXPECT_NE(v.rows[0].tooltip.find(format_bytes(1000)), std::string::npos) << v.rows[0].tooltip;
  EXPECT_EQ(v.rows[1].status, "paused");
  EXPECT_EQ(v.rows[2].status, "0%");
  EXPECT_TRUE(v.rows[2].spinner);
  EXPECT_EQ(v.rows[3].status, "queued");
  EXPECT_EQ(v.rows[4].status, "") << "a row to download says nothing beside its button";
  // A known verify total is enough to switch the current row to verifying, without the waiting
  // flag. The test above covers the opposite case, the flag without a total.
  activity->progress->aux_total = 5;
  EXPECT_EQ(rows()[2], std::make_pair(std::string("verifying\u2026"), true));
}

// The activity still holds its six rows here. The count is zero because the role, taken from
// last_kind and then the page, is neither sender nor receiver.
TEST_F(ReceiverFiles, OtherRolesShowNoList) {
  fx.app->last_kind = kKindNone;
  fx.app->page = Page::Sync;
  EXPECT_EQ(activity_file_count(*fx.app), 0u);
  EXPECT_TRUE(activity_file_rows(*fx.app, 0, 10).empty());
}

}  // namespace
}  // namespace vorna::app
