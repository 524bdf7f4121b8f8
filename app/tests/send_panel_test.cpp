// The Send page's list and its @tag mode: the rows with what each says, Clear and × on the list a
// send holds, the size-limit line; the code-or-@tag choice, the recipient field's lookup once the
// typed name rested, the offer it makes and the card that shows and cancels it; and on the
// Receive page the pending offers and the lost connection's queued count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "tag_server.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/activity.hpp"
#include "vorna/app/screens/receive.hpp"
#include "vorna/app/screens/recipient.hpp"
#include "vorna/app/screens/send.hpp"
#include "vorna/app/screens/tag_frame.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;

// The hashed entry takes the pending row's index, so it replaces that row instead of adding
// another, and no file has to exist on disk. The returned index is what remove_send_row needs to
// name the row.
uint64_t add_hashed(catalog::SharedCatalog& cat, const std::string& rel, uint64_t size) {
  const uint64_t i = catalog::catalog_add_pending(cat, "/src/" + rel, rel, size);
  catalog::HashedEntry h;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name;
  // "x/one.txt" gives "one.txt".
  h.manifest.name = rel.substr(rel.rfind('/') + 1);
  h.manifest.rel_path = rel;
  h.manifest.size = size;
  h.index = i;
  EXPECT_TRUE(catalog::catalog_replace_pending(cat, std::move(h)));
  return i;
}

// Takes at most the first 100 rows, in the order the page shows them, so a longer list would be
// cut short here.
std::vector<std::string> names(const AppState& app) {
  std::vector<std::string> out;
  for (const auto& r : send_rows(app, 0, 100)) out.push_back(r.rel_path);
  return out;
}

// Each row says what the Send page shows beside its size: the hashing estimate, the delivered
// file's statistics (the full line as the tooltip), the current file's share or the check.
TEST(SendRows, StatusByTheFirstRuleThatApplies) {
  AppFixture f;
  AppState& a = *f.app;
  set_language("en");
  auto& cat = *a.catalog;
  const uint64_t hashing = catalog::catalog_add_pending(cat, "/src/big.iso", "", 5'000'000);
  // The entries are const here, but the estimate sits behind a pointer and can still be stored.
  // 65'000 ms is the 1:05 expected in the first row.
  cat.visit([&](const std::vector<catalog::CatalogEntry>& es) {
    for (const auto& e : es)
      if (auto* p = std::get_if<catalog::PendingEntry>(&e); p && p->index == hashing) p->eta_ms->store(65'000);
  });
  add_hashed(cat, "set/a.bin", 2048);
  add_hashed(cat, "set/b.bin", 2048);
  // The record is tied to its row by name, which has to equal the row's relative path. The figures
  // agree with each other: 2048 bytes in 2000 ms are 1024 bytes a second.
  transfer::FinishedFile done;
  done.name = "set/a.bin";
  done.size = 2048;
  done.sent = 1;
  done.elapsed_ms = 2000;
  done.rate = 1024;
  merge_records(a.stats, {done}, 1);
  a.progress = transfer::TransferProgress::create();
  a.progress->set_current_file("set/b.bin");
  a.progress->bytes_total = 2048;
  // 1537 of 2048 is 75.05 percent, shown as the whole number 75%.
  a.progress->bytes_done = 1537;

  using K = SendRowState::Kind;
  std::vector<SendRowState> rows = send_row_states(a, 0, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].kind, K::Hashing);
  EXPECT_EQ(rows[0].text, "hashing\u2026 \u00B7 ETA 1:05");
  EXPECT_EQ(rows[1].kind, K::Delivered);
  EXPECT_TRUE(rows[1].text.starts_with("\u2713 delivered  \u00B7  ")) << rows[1].text;
  EXPECT_NE(rows[1].text.find("avg"), std::string::npos) << rows[1].text;
  EXPECT_NE(rows[1].tooltip.find(format_bytes(2048)), std::string::npos) << "the full line has the size";
  EXPECT_EQ(rows[1].text.find(format_bytes(2048)), std::string::npos) << "the short one has not";
  EXPECT_EQ(rows[2].kind, K::Current);
  EXPECT_EQ(rows[2].text, "75%");
  EXPECT_FALSE(rows[2].verifying);
  // Only this flag changes; the byte counts stay at 75%, so the new text comes from the flag and
  // not from the share.
  a.progress->waiting = 1;
  // Starts at row 2 and asks for one row, so the file in flight is now rows[0].
  rows = send_row_states(a, 2, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].verifying);
  EXPECT_EQ(rows[0].text, "The receiver is verifying the checksum\u2026");
}

// The row of the file in flight shows its share until every chunk is acknowledged; then only
// that the receiver is checking it, whatever the verify counters hold.
TEST(SendRows, TheFileInFlightShowsItsShareThenTheReceiversCheck) {
  struct Case {
    const char* what;
    // The share adds both byte counts: (4500 + 300) of 6000 is 80%, while the 4500 acknowledged
    // bytes alone would give 75%.
    int64_t done, in_flight, aux_done, aux_total;
    bool waiting;
    const char* text;
  };
  const Case cases[] = {
      {"moving, in-flight bytes count", 4500, 300, 0, 0, false, "80%"},
      {"checking, size to check unknown", 6000, 0, 0, 0, true, "The receiver is verifying the checksum\u2026"},
      {"checking, size to check known", 6000, 0, 1500, 3000, true, "The receiver is verifying the checksum\u2026"},
  };
  set_language("en");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh app for each case, so that no row or progress of the case before is left in the
    // list.
    AppFixture f;
    AppState& a = *f.app;
    add_hashed(*a.catalog, "set/a.bin", 6000);
    a.progress = transfer::TransferProgress::create();
    a.progress->set_current_file("set/a.bin");
    a.progress->bytes_total = 6000;
    a.progress->bytes_done = c.done;
    a.progress->file_bytes = c.in_flight;
    // In the last case these would read as 50% if the row used them; it expects the same text as
    // the case where both are 0.
    a.progress->aux_done = c.aux_done;
    a.progress->aux_total = c.aux_total;
    a.progress->waiting = c.waiting ? 1 : 0;
    const std::vector<SendRowState> rows = send_row_states(a, 0, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, SendRowState::Kind::Current);
    EXPECT_EQ(rows[0].text, c.text);
    EXPECT_EQ(rows[0].verifying, c.waiting);
  }
}

// × takes out only its own row (a file added twice keeps its other row); Clear empties the list
// the running send holds, announced to its watchers, instead of swapping in a new one.
TEST(SendRows, RemoveAndClearChangeTheListTheSendHolds) {
  AppFixture f;
  AppState& a = *f.app;
  // A second handle to the same list, as a running send would have. Comparing it with a.catalog
  // after the clear shows whether the list was swapped.
  const catalog::CatalogHandle held = a.catalog;
  auto& cat = *held;
  add_hashed(cat, "x/one.txt", 1);
  // Both rows of this file have the same path, so only the index can tell them apart.
  const uint64_t twice = add_hashed(cat, "x/two.txt", 2);
  add_hashed(cat, "x/two.txt", 2);
  catalog::catalog_add_empty_dirs(cat, {"x/empty"});
  auto watch = catalog::catalog_subscribe(cat);
  // Taken after the setup, so the counts below cover only the removal and the clears.
  const uint64_t before = cat.change_count();

  ASSERT_TRUE(remove_send_row(a, twice));
  EXPECT_EQ(names(a), (std::vector<std::string>{"x/one.txt", "x/two.txt"}));
  EXPECT_FALSE(remove_send_row(a, twice)) << "gone already";
  // The refused second removal announced nothing: two calls, one change.
  EXPECT_EQ(cat.change_count(), before + 1);

  a.send_list = {{"one.txt", "/src/x/one.txt"}};
  // Rows, empty folders and the app's own send_list all go in this one call, and the watchers hear
  // of it once.
  clear_send_list(a);
  EXPECT_EQ(a.catalog, held) << "the send keeps serving this list";
  EXPECT_EQ(held->size(), 0u);
  EXPECT_TRUE(catalog::catalog_empty_dirs(cat).empty());
  EXPECT_TRUE(a.send_list.empty());
  EXPECT_EQ(cat.change_count(), before + 2) << "one announcement";
  clear_send_list(a);
  EXPECT_EQ(cat.change_count(), before + 2) << "nothing left: no announcement";
  // Counting goes on: a new row never takes an old index.
  EXPECT_GT(catalog::catalog_add_pending(cat, "/src/n", "n", 1), twice + 1);
}

TEST(SendRows, MaxFileSizeLineByLimitsThenPlan) {
  AppFixture f;
  AppState& a = *f.app;
  set_language("en");
  // With no limits plan held, the cases below are decided by the account's plan alone.
  signal::clear_limits_plan();
  EXPECT_FALSE(max_file_size_line(a)) << "not signed in";
  struct Case {
    const char* plan;
    std::optional<std::string> want;
  };
  for (const Case& c : {Case{"basic", std::nullopt}, Case{"premium", std::nullopt}, Case{"max", std::nullopt},
                        Case{"free", "Max file size: 500 MB"}, Case{"trial", "Max file size: 500 MB"}}) {
    SCOPED_TRACE(c.plan);
    a.account->with([&](AccountState& s) { s.plan = c.plan; });
    EXPECT_EQ(max_file_size_line(a), c.want);
  }
}

// The choice shows with a claimed tag and receiving by @tag on, and holds still while a session
// runs.
TEST(SendToATag, TheChoiceShowsWithAClaimedTagAndHoldsDuringASession) {
  AppFixture f;
  AppState& a = *f.app;
  EXPECT_FALSE(offer_target_shown(a));
  // The tag alone is not enough: the choice stays hidden until tag_enabled is on as well.
  a.tags.tag.my_tag = "tess_1";
  a.settings.tag_enabled = false;
  EXPECT_FALSE(offer_target_shown(a));
  a.settings.tag_enabled = true;
  EXPECT_TRUE(offer_target_shown(a));
  set_send_to_tag(a, true);
  EXPECT_TRUE(contact_mode(a));
  // Phase 1 counts as a running session. The same call takes effect again once the phase is back
  // at 0.
  f.set_phase(1);
  set_send_to_tag(a, false);
  EXPECT_TRUE(contact_mode(a)) << "a click during a session changes nothing";
  f.set_phase(0);
  set_send_to_tag(a, false);
  EXPECT_FALSE(contact_mode(a));
}

// Suggestions: trusted contacts in order, then at most five recent tags that are neither those
// nor the user's own; the list shows whenever contacts, recent tags or a typed name exist.
TEST(SendToATag, SuggestionsAreTrustedContactsThenFewRecentTags) {
  AppFixture f;
  AppState& a = *f.app;
  a.tags.tag.my_tag = "me_1";
  EXPECT_FALSE(recipient_view(a).has_suggestions);
  edit_recipient(a, "  @@ ");
  EXPECT_FALSE(recipient_view(a).has_suggestions) << "spaces and @ alone are no query";
  a.tags.tag.contacts = {testing::contact("nova", account::ContactState::Trusted),
                         testing::contact("pend", account::ContactState::PendingOut),
                         testing::contact("orbit", account::ContactState::Trusted)};
  // Of these nine, orbit drops out as a trusted contact and me_1 as the user's own tag. The next
  // five are r1, r2, pend, r3 and r4, which leaves r5 and r6 out. pend stays because its contact
  // is only pending.
  a.tags.recent_tags = {"orbit", "me_1", "r1", "r2", "pend", "r3", "r4", "r5", "r6"};
  // The query loses its spaces and @ and is put in lower case. It does not thin out the lists
  // here: orbit is still among the trusted ones although it does not match "nov".
  edit_recipient(a, " @NoV");
  const RecipientView v = recipient_view(a);
  EXPECT_EQ(v.picker.query, "nov");
  EXPECT_EQ(v.picker.trusted, (std::vector<std::string>{"nova", "orbit"}));
  EXPECT_EQ(v.picker.recent, (std::vector<std::string>{"r1", "r2", "pend", "r3", "r4"}));
  EXPECT_TRUE(v.has_suggestions);
  EXPECT_TRUE(v.busy) << "the typed name waits for its lookup";
  // A picked suggestion becomes the target at once, with no lookup to wait for, so busy ends here.
  pick_recipient(a, "nova");
  EXPECT_EQ(a.tags.offer_target, "nova");
  EXPECT_FALSE(recipient_view(a).not_contact);
  EXPECT_FALSE(recipient_view(a).busy);
  edit_recipient(a, "nova2");
  EXPECT_FALSE(a.tags.offer_target) << "any edit drops the chosen tag";
}

// Against the @tag test service: a typed name is looked up once, 400 ms after the last edit, and
// becomes the target; Send offers the list to it; the waiting offer shows on the page and in
// Activity, where Cancel withdraws it at the service; the tag is then a recent suggestion.
TEST(SendToATag, TheTypedNameIsLookedUpOnceAndTheOfferGoesOutAndIsCancelled) {
  // Each pair gives a token and the account it signs in: tok-t is tess, tok-k is kite.
  testing::TagServer server({"tok-t=tess", "tok-k=kite"});
  ASSERT_TRUE(server.up());
  testsupport::ScopedEnv store("VORNA_CREDENTIAL_STORE", "file");
  set_language("en");
  signal::set_signal_token("tok-t");
  core::set_active_account("tess");
  // The token and the active account are process-wide and would reach later tests. The destructor
  // also runs when an ASSERT leaves the test early, and as this object is declared before the
  // fixture, it resets them after the app is gone.
  struct Restore {
    ~Restore() {
      signal::set_signal_token(std::nullopt);
      core::set_active_account(std::nullopt);
    }
  } restore;
  AppFixture f;
  AppState& app = *f.app;
  app.settings.signal = server.url();
  app.tags.client_options.token = []() -> rt::Task<Result<std::string>> { co_return std::string("tok-t"); };
  TagUiState& s = app.tags.tag;
  // No window draws frames here, so each poll runs the upkeep steps itself before it looks at the
  // condition. Waiting without them would never see the results of the tag tasks.
  const auto until = [&](auto&& done) {
    return testsupport::eventually([&] {
      tag_upkeep(app);
      contact_steps(app, f.host);
      return done();
    });
  };
  // Counts the logged requests whose URL begins with the prefix. "/tag/offers" therefore also
  // matches an offer's cancel URL, which is why the offers are counted before the cancel is sent.
  auto tag_log = [&](const std::string& method, const std::string& prefix) {
    size_t n = 0;
    auto r = testsupport::http_get("127.0.0.1", server.port(), "/_test/log?kind=tag");
    // A log that could not be fetched counts as 0, so a caller that polls simply tries again.
    if (!r) return n;
    const nlohmann::json log = nlohmann::json::parse(r->body);
    for (const auto& e : log["entries"])
      if (e.value("method", "") == method && e.value("url", "").starts_with(prefix)) ++n;
    return n;
  };

  // kite claims its tag with a client of its own; this user claims tess_1.
  TagUiState kite;
  account::TagClientOptions kite_options;
  kite_options.token = []() -> rt::Task<Result<std::string>> { co_return std::string("tok-k"); };
  // kite's state lies outside the app, so the upkeep in until does not reach it; its messages are
  // drained by hand below.
  start_tag_task(kite, *app.runtime, nullptr, tag_client(kite, server.url(), kite_options),
                 [](account::TagTaskEnv env) { return account::tag_claim_task(std::move(env), "kite_1"); });
  // The upkeep loads the profile by itself; the claim starts only once that is done.
  ASSERT_TRUE(until([&] { return s.profile_loaded; }));
  start_tag_task(s, *app.runtime, app.repaint, current_tag_client(app),
                 [](account::TagTaskEnv env) { return account::tag_claim_task(std::move(env), "tess_1"); });
  ASSERT_TRUE(until([&] { return s.my_tag == "tess_1"; })) << s.claim_state.error;
  // Both claims have to be through before the lookup, or the service would not know kite_1 yet.
  ASSERT_TRUE(testsupport::eventually([&] {
    drain_tag_messages(kite, TagDrainEnv{f.time.get(), {}, {}});
    return kite.my_tag == "kite_1";
  }));

  ASSERT_TRUE(offer_target_shown(app));
  set_send_to_tag(app, true);
  RunnersDeps deps;
  deps.executor = app.runtime->executor();
  deps.settings = [] { return settings::SettingsState{}; };
  app.runners = std::make_shared<Runners>(std::move(deps));
  add_hashed(*app.catalog, "docs/report.pdf", 1234);
  // Runners, the @tag mode and a hashed file are in place by now, so the recipient is the one
  // thing still needed.
  EXPECT_FALSE(can_start_send(app)) << "no recipient yet";

  edit_recipient(app, " @Kite_1");
  // The clock moves only by hand, so the test can stop one millisecond short of the 400 ms.
  f.time->advance(399ms);
  recipient_upkeep(app);
  EXPECT_FALSE(s.resolve_in_flight) << "no lookup before the name rested 400 ms";
  {
    // The lock guards the list of asked-for repaints. The last one has to be the recheck delay:
    // without it nothing would wake the page once the user stops typing.
    std::lock_guard lk(f.repaint->mu);
    ASSERT_FALSE(f.repaint->delays.empty());
    EXPECT_EQ(f.repaint->delays.back(), kRecipientRecheck);
  }
  // 399 + 1 makes exactly 400 ms, which already counts as rested.
  f.time->advance(1ms);
  recipient_upkeep(app);
  EXPECT_TRUE(s.resolve_in_flight);
  // The upkeep goes on running while the answer is under way. The log count after the wait shows
  // that these repeated calls start no second lookup.
  ASSERT_TRUE(until([&] {
    recipient_upkeep(app);
    return app.tags.offer_target.has_value();
  }));
  EXPECT_EQ(app.tags.offer_target, "kite_1");
  EXPECT_EQ(tag_log("GET", "/tag/resolve/"), 1u) << "one lookup";
  EXPECT_TRUE(recipient_view(app).not_contact);

  ASSERT_TRUE(can_start_send(app));
  EXPECT_FALSE(start_send(app)) << "an offer, not a session";
  EXPECT_FALSE(session_active(app.session));
  RecipientView v = recipient_view(app);
  EXPECT_TRUE(v.pending);
  EXPECT_FALSE(v.cancellable) << "nothing to cancel while it is being made";
  // The offer counts as made once the service has answered and outgoing_offer holds its id; only
  // then can it be cancelled.
  ASSERT_TRUE(until([&] { return app.tags.outgoing_offer.has_value(); }));
  EXPECT_EQ(tag_log("POST", "/tag/offers"), 1u);
  const std::string waiting = "Offer sent to @kite_1 \u2014 waiting for them to accept\u2026";
  v = recipient_view(app);
  EXPECT_TRUE(v.pending && v.cancellable);
  EXPECT_EQ(v.pending_line, waiting);
  EXPECT_FALSE(can_start_send(app)) << "one offer at a time";
  EXPECT_EQ(activity_view(app).offer_text, waiting);

  // Copied before the cancel, which may take the offer and its id out of the state.
  const std::string id = app.tags.outgoing_offer->offer_id;
  cancel_outgoing_offer(app);
  EXPECT_FALSE(recipient_view(app).pending);
  // The page drops the offer at once, while the request to the service runs in the background, so
  // the log is polled.
  ASSERT_TRUE(testsupport::eventually([&] { return tag_log("POST", "/tag/offers/" + id + "/cancel") == 1; }));
  // An empty field shows the suggestions without a typed name; kite_1 is there because an offer
  // was made to it.
  edit_recipient(app, "");
  EXPECT_EQ(recipient_view(app).picker.recent, std::vector<std::string>{"kite_1"});
  // Dropped while the app still stands, since the runners work on its runtime's executor.
  app.runners.reset();
}

TEST(PendingOffers, NamesTrustAndWhenAcceptWaits) {
  AppFixture f;
  AppState& a = *f.app;
  set_language("en");
  a.settings.signal = "ws://127.0.0.1:9/ws";  // nobody answers there
  using signal::TagFile;
  EXPECT_EQ(offered_names({}), "");
  EXPECT_EQ(offered_names({{"a", 1}}), "a");
  EXPECT_EQ(offered_names({{"a", 1}, {"b", 2}}), "a, b");
  // Two names at most, then how many are left: five files give two names and +3.
  EXPECT_EQ(offered_names({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}), "a, b +3");

  auto offer = [](std::string id, std::string from) {
    TagEvent e;
    e.kind = "offer";
    e.id = std::move(id);
    e.from = std::move(from);
    e.files = {{"x.bin", 2000}};
    e.total_bytes = 2000;
    return e;
  };
  TagUiState& s = a.tags.tag;
  // The third tag holds the Unicode right-to-left override, which would reverse the text after it
  // on the row.
  s.inbox = {offer("o1", "nova"), offer("o2", "pinned"), offer("o3", "stranger\u202Eevil")};
  // Lies in the same inbox but is no offer: four events have to give three rows and a title that
  // says 3.
  TagEvent note;
  note.kind = "message";
  s.inbox.push_back(note);
  s.contacts = {testing::contact("nova", account::ContactState::Trusted),
                testing::contact("stranger\u202Eevil", account::ContactState::PendingIn)};
  // pinned is not among the contacts, so its row is trusted through the pin alone.
  s.pin_list = {{"pinned", Pin{}}};
  PendingOffersView v = pending_offers_view(a);
  EXPECT_EQ(v.title, "3 pending file offer(s)");
  ASSERT_EQ(v.rows.size(), 3u);
  EXPECT_EQ(v.rows[0].from, "@nova");
  EXPECT_EQ(v.rows[2].from.find("\u202E"), std::string::npos) << "a sender's tag cannot turn the row's text around";
  EXPECT_EQ(v.rows[0].size, format_bytes_u(2000));
  EXPECT_EQ((std::vector<bool>{v.rows[0].trusted, v.rows[1].trusted, v.rows[2].trusted}),
            (std::vector<bool>{true, true, false}))
      << "a pending contact is not trusted";

  // While a session runs, accepting only leaves a notice; the offer stays in the inbox for later.
  f.set_phase(2);
  accept_pending_offer(a, "o1");
  EXPECT_EQ(a.notices.back(), tr("offer.busy_later"));
  EXPECT_EQ(pending_offers_view(a).rows.size(), 3u) << "both stay pending";
  f.set_phase(0);
  // An own offer that was accepted and waits to be sent also holds back an incoming one, with no
  // session running.
  a.tags.accepted_offer = AcceptedOffer{"t#room", "kite", "own", 0};
  accept_pending_offer(a, "o1");
  EXPECT_EQ(a.notices.back(), "Your offer to @kite is ready to send \u2014 start or cancel it before accepting an incoming offer.");
  EXPECT_EQ(pending_offers_view(a).rows.size(), 3u);
  a.tags.accepted_offer = AcceptedOffer{"t#room2", "nova", "o0", 1};
  EXPECT_EQ(pending_offers_view(a).ready_note, "Ready to receive from @nova \u2014 press Receive to start.");
  // The row goes at once, although no service answers at the address set above.
  decline_pending_offer(a, "o3");
  EXPECT_EQ(pending_offers_view(a).rows.size(), 2u);
}

TEST(LostConnection, QueuedCountLeavesOutTheFilesListedWithTheirPartials) {
  EXPECT_EQ(lost_queue_count(5, 2), 3u);
  EXPECT_EQ(lost_queue_count(2, 2), 0u) << "as many partial rows as queued files: no line";
  // More partial rows than queued files stops at 0; a plain unsigned 1 - 3 would wrap to a huge
  // count.
  EXPECT_EQ(lost_queue_count(1, 3), 0u);
}

}  // namespace
}  // namespace vorna::app
