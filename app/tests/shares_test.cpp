// Share links: the forms' limits and texts, the requests they become, the table texts, and a
// link created with password, expiry and limit, mailed, copied, edited and revoked against the
// Nubra test server.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "fixture.hpp"
#include "vorna/app/screens/shares.hpp"

namespace vorna::app {
namespace {

using cloud::test::Json;
using cloud::test::NubraServer;
using testing::AppFixture;

// Drives the app by hand until done() holds, and gives false after 30 seconds so that a lost reply
// fails the caller's ASSERT_TRUE instead of hanging the run. The steady clock keeps the limit
// unaffected by changes of the system time.
template <class Pred>
bool settle(AppFixture& f, Pred done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    // Results are applied before done() is asked, on the test's own thread, so the predicate reads
    // the state without a race and sees what has just arrived.
    apply_share_results(*f.app);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Posts one action and applies it at once, as a click followed by a frame would. What an action
// changes by itself can be checked right after this call; what depends on the server's reply needs
// settle().
void act(AppFixture& f, ShareAction a) {
  post_share_action(f.app->shares, std::move(a));
  apply_share_action(*f.app, &f.host, "unused");
}

// Repeats a whole string rather than one char, because a character such as U+6587 takes several
// bytes in UTF-8 and std::string(n, c) cannot repeat it. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ShareForms, LimitsAndTexts) {
  using Limit = std::optional<std::optional<uint64_t>>;
  // Two levels of optional keep two answers apart: an empty outer one means the text was refused,
  // while an engaged outer one holding an empty inner one means the field was left blank.
  // Comparing against a plain nullopt would match the refusal, not the blank.
  const Limit invalid = std::nullopt, blank = std::optional<uint64_t>();
  auto n = [](uint64_t v) { return Limit(std::optional<uint64_t>(v)); };
  // Each text goes through both parsers. They differ on "0": a new link refuses it, an edit takes
  // it as the number 0. Blanks around the number and one leading plus are accepted.
  // 18446744073709551616 is one more than UINT64_MAX and must be refused, not wrapped round to 0.
  struct Case {
    const char* text;
    Limit create, edit;
  } cases[] = {
      {"", blank, blank},      {"  ", blank, blank},   {"0", invalid, n(0)},   {"+7", n(7), n(7)},
      {" 7 ", n(7), n(7)},     {"-3", invalid, invalid}, {"+", invalid, invalid}, {"1.5", invalid, invalid},
      {"abc", invalid, invalid}, {"18446744073709551616", invalid, invalid}, {"18446744073709551615", n(UINT64_MAX), n(UINT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_share_limit(c.text), c.create) << c.text;
    EXPECT_EQ(parse_edit_limit(c.text), c.edit) << c.text;
  }
  const std::string name_err = "Package name is too long (max 100 characters).";
  const std::string msg_err = "Message is too long (max 255 characters).";
  // The limits are inclusive and count characters after trimming: the second entry is 100
  // characters of three UTF-8 bytes each with four blanks around them, so counting bytes (304) or
  // untrimmed characters (104) would refuse it. When both texts are too long, the name's error is
  // the one reported.
  struct Text {
    std::string name, message;
    std::optional<std::string> want;
  } texts[] = {
      {std::string(100, 'a'), std::string(255, 'm'), std::nullopt},
      {"  " + repeat("\u6587", 100) + "  ", "", std::nullopt},
      {std::string(101, 'a'), "", name_err},
      {"", std::string(256, 'm'), msg_err},
      {std::string(101, 'a'), std::string(256, 'm'), name_err},
  };
  for (const auto& t : texts) EXPECT_EQ(validate_share_texts(t.name, t.message), t.want);
}

TEST(ShareForms, TableTexts) {
  ShareInfo s;
  s.path = "docs/reports/";
  s.is_dir = true;
  s.downloads = 2;
  // A fixed time is handed in, so the expiry texts do not depend on the clock of the machine.
  const int64_t now = 1'700'000'000;
  // One unit is shown and the rest is dropped: 90000 seconds are 25 hours and read "1d", 61
  // seconds read "1m". The second of expiry itself already counts as expired.
  struct Case {
    std::optional<int64_t> expires;
    std::string want;
  } expiry[] = {{std::nullopt, "never"}, {now + 30, "expires in 30s"}, {now + 90000, "expires in 1d"},
                {now + 7200, "expires in 2h"}, {now + 61, "expires in 1m"}, {now, "expired"}};
  for (const auto& c : expiry) {
    s.expires_at = c.expires;
    EXPECT_EQ(share_expiry_text(s, now), c.want);
  }
  // With no name set, the label falls back to the last part of the path, without the folder's
  // closing slash: "docs/reports/" gives "reports".
  EXPECT_EQ(share_item_label(s), "\u25A3 reports");
  // A name takes the place of the path and is trimmed first. The leading symbol follows is_dir,
  // and a revoked link says so after the name.
  s.name = "  Q3 pack ";
  s.revoked = true;
  s.is_dir = false;
  EXPECT_EQ(share_item_label(s), "\u25A4 Q3 pack \u00B7 revoked");
  EXPECT_EQ(share_downloads_text(s), "2 download(s)");
  s.max_downloads = 5;
  EXPECT_EQ(share_downloads_text(s), "2 / 5 downloads");
  EXPECT_EQ(share_access_text(s), "Anyone with the link");
}

TEST(ShareForms, EditSendsOnlyWhatChanged) {
  ShareInfo s;
  s.token = "sh1";
  s.name = "Old";
  s.has_password = true;
  // Builds the edit form of the share above, applies one change and returns the JSON that would be
  // sent. The name must be filled in with "Old" here, since the request is made by comparing the
  // form with the share: left empty, it would count as clearing the name.
  auto edited = [&](auto change) {
    EditShareForm f;
    f.share = s;
    f.name = "Old";
    change(f);
    return cloud::share_changes_body(share_edit_request(f));
  };
  // A field appears in the body if the user changed it, so an untouched form gives "{}". Clearing
  // is sent as an empty string or 0, which differs from leaving the field out. Expiry choice 5 is
  // 30 days (2592000 seconds) and choice 1 sends 0, unlike the create form, where choice 1 is one
  // hour. Removing the password wins over a new one typed in the same form.
  struct Case {
    std::string got, want;
  } cases[] = {
      {edited([](EditShareForm&) {}), "{}"},
      {edited([](EditShareForm& f) { f.name = " "; }), R"({"name":""})"},
      {edited([](EditShareForm& f) { f.message = " hi "; }), R"({"message":"hi"})"},
      {edited([](EditShareForm& f) { f.expiry = 1; }), R"({"expiresSecs":0})"},
      {edited([](EditShareForm& f) { f.expiry = 5; }), R"({"expiresSecs":2592000})"},
      {edited([](EditShareForm& f) { f.limit = "0"; }), R"({"maxDownloads":0})"},
      {edited([](EditShareForm& f) { f.remove_password = true; f.password = "x"; }), R"({"password":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The whole path against the server: created with password, expiry and limit, its link copied
// and mailed, then edited and revoked.
TEST(ShareLinks, CreateCopyMailEditRevoke) {
  NubraServer srv({"--plain"});
  AppFixture f;
  SharesState& st = f.app->shares;
  // The factory holds a reference to srv. The server is declared before the fixture and therefore
  // destroyed after it, so the reference stays valid as long as the app exists; keep that order.
  st.client_factory = [&srv](const std::string&) { return srv.client(); };
  srv.control("put", Json{{"path", "docs/report.pdf"}, {"base64", "cmVwb3J0"}});

  // The dialog starts with the file's own name as the item and with expiry choice 3 preselected,
  // which the test then replaces.
  open_share_dialog(*f.app, "docs/report.pdf", false);
  ASSERT_TRUE(st.form);
  EXPECT_EQ(st.form->item_name, "report.pdf");
  EXPECT_EQ(st.form->expiry, 3u);
  // The blanks around the password and the message are deliberate: the posted body below must show
  // both trimmed.
  st.form->password = " s3cret ";
  st.form->expiry = 1;  // in 1 hour
  st.form->limit = "5";
  st.form->message = "  For the meeting ";
  // Busy is set by the action itself, before the reply. That is what makes the next wait
  // meaningful, since it ends as soon as busy is false.
  act(f, sha::CreateShare{});
  EXPECT_TRUE(st.form->busy);
  ASSERT_TRUE(settle(f, [&] { return !st.form->busy; }));
  ASSERT_TRUE(st.form->created) << f.app->cloud_tab.error_line.value_or("");
  // Copied, because the form that holds the link is dropped when the dialog closes.
  const std::string url = st.form->created->url;
  // The body is taken from the server's log, so it shows what really went over the connection and
  // not what the form meant to send.
  std::string posted;
  for (const auto& e : srv.log_since(0))
    if (e["method"] == "POST" && e["path"] == "/share") posted = e["body"].get<std::string>();
  // Expiry choice 1 became 3600 seconds, the limit text "5" a number, and the blank name null.
  EXPECT_EQ(posted,
            R"({"dir":false,"expiresSecs":3600,"maxDownloads":5,"message":"For the meeting","name":null,"password":"s3cret","path":"docs/report.pdf"})");

  act(f, sha::CopyUrl{url});
  EXPECT_EQ(f.host.clipboard, url);
  // MailLink carries no data and works from the open form, so it has to come before
  // CloseShareDialog.
  act(f, sha::MailLink{});
  ASSERT_EQ(f.desktop->opened.size(), 1u);
  // The body is the item's name, the message and the link, with an empty line (%0A%0A) between
  // them. The link is percent-encoded as well, as it stands inside the query of the mailto
  // address.
  EXPECT_EQ(f.desktop->opened[0],
            "mailto:?subject=Files%20shared%20with%20you%20via%20vorna%3A%20report.pdf&body=report.pdf%0A%0AFor%20the%20"
            "meeting%0A%0ADownload%20here%3A%20" +
                percent_encode(url));
  act(f, sha::CloseShareDialog{});
  EXPECT_FALSE(st.form);

  // The wait below relies on busy being set before spawn_list_shares returns; otherwise it would
  // end at once and the checks would read the old list. This flag belongs to the listing and is
  // separate from the form's.
  spawn_list_shares(*f.app, "unused");
  ASSERT_TRUE(settle(f, [&] { return !st.busy; }));
  ASSERT_EQ(st.shares.size(), 1u);
  EXPECT_TRUE(st.shares[0].has_password);
  EXPECT_EQ(st.shares[0].max_downloads, 5);
  EXPECT_EQ(share_access_text(st.shares[0]), "Password");
  ASSERT_TRUE(st.shares[0].expires_at);
  // Both times come from the same listing, so their difference is exactly the chosen hour even if
  // the server's clock differs from the test's.
  EXPECT_EQ(*st.shares[0].expires_at - st.shares[0].created_at, 3600);

  act(f, sha::EditShare{st.shares[0].token});
  ASSERT_TRUE(st.edit);
  st.edit->name = "Report";
  st.edit->remove_password = true;
  act(f, sha::SaveShareEdit{});
  // On success the edit form goes away, so its absence marks the end of the request.
  ASSERT_TRUE(settle(f, [&] { return !st.edit; }));
  EXPECT_EQ(f.app->cloud_tab.notice_line, "Link updated.");
  // Revoking takes two actions: AskRevoke names the share and stores it as pending, ConfirmRevoke
  // carries no token and acts on the pending one. The pending entry is cleared on confirming,
  // before the server has answered.
  act(f, sha::AskRevoke{st.shares[0].token});
  EXPECT_EQ(st.focus_request, 5);
  act(f, sha::ConfirmRevoke{});
  EXPECT_FALSE(st.pending_revoke);
  ASSERT_TRUE(settle(f, [&] { return f.app->cloud_tab.notice_line == "Share revoked."; }));
  // Lists again to see the server's own view. The revoked share is still listed, now flagged, and
  // carries the new name and no password from the edit before.
  spawn_list_shares(*f.app, "unused");
  ASSERT_TRUE(settle(f, [&] { return !st.busy; }));
  ASSERT_EQ(st.shares.size(), 1u);
  EXPECT_TRUE(st.shares[0].revoked);
  EXPECT_FALSE(st.shares[0].has_password);
  EXPECT_EQ(st.shares[0].name, "Report");
}

TEST(ShareLinks, RefusedFormsSendNothingAndLateRepliesAreDropped) {
  NubraServer srv({"--plain"});
  AppFixture f;
  SharesState& st = f.app->shares;
  st.client_factory = [&srv](const std::string&) { return srv.client(); };
  // The folder's closing slash is dropped before the last part of the path is taken, else the
  // item's name would be empty.
  open_share_dialog(*f.app, "a/b/", true);
  EXPECT_EQ(st.form->item_name, "b");
  st.form->limit = "0";
  // The limit "0" is refused while the form is being read: the form never becomes busy, shows the
  // error itself, and the server's log stays empty.
  act(f, sha::CreateShare{});
  EXPECT_FALSE(st.form->busy);
  EXPECT_EQ(st.form->error, "Enter a whole number greater than zero, or leave this blank.");
  EXPECT_TRUE(srv.log_since(0).empty());
  // A reply for an earlier dialog does not fill the next one.
  const uint64_t old_id = st.form_id;
  // Opening a second dialog replaces the form and gives it another id. The reply made up below
  // carries the first dialog's id, so it must be dropped rather than show that link for c.txt.
  open_share_dialog(*f.app, "c.txt", false);
  shares_apply_result(*f.app, shr::Created{old_id, cloud::ShareCreated{"t", "https://nubra.test/s/t"}});
  EXPECT_FALSE(st.form->created);
  // The mail text of a blank name and message: the item's name, an empty line, the link.
  st.form->created = cloud::ShareCreated{"t", "u"};
  EXPECT_EQ(share_mail_link(*st.form),
            "mailto:?subject=Files%20shared%20with%20you%20via%20vorna%3A%20c.txt&body=c.txt%0A%0ADownload%20here%3A%20u");
}

// Refusals of the listing, the edit and the revocation go to the page's error line; a later
// success clears it and says what it did on the notice line.
TEST(ShareLinks, FailuresGoToThePageLinesUntilALaterSuccess) {
  NubraServer srv({"--plain"});
  AppFixture f;
  SharesState& st = f.app->shares;
  CloudPageState& page = f.app->cloud_tab;
  st.client_factory = [&srv](const std::string&) { return srv.client(); };
  srv.control("put", Json{{"path", "a.txt"}, {"base64", "YQ=="}});

  // The fault is used up by one request ("times" is 1), so the next listing reaches the normal
  // handler without any clean-up.
  srv.fault(Json{{"method", "GET"}, {"path", "/share"}, {"status", 503}, {"body", Json{{"error", "shares are down"}}}, {"times", 1}});
  spawn_list_shares(*f.app, "unused");
  ASSERT_TRUE(settle(f, [&] { return !st.busy; }));
  ASSERT_TRUE(page.error_line);
  // The test looks for the server's text within the line, which leaves room for other words around
  // it.
  EXPECT_NE(page.error_line->find("shares are down"), std::string::npos) << *page.error_line;
  EXPECT_EQ(st.list_error, page.error_line) << "the empty list is shown as failed, not as empty";
  EXPECT_TRUE(st.shares.empty());

  // Listed again: the error goes, the list is there.
  open_share_dialog(*f.app, "a.txt", false);
  act(f, sha::CreateShare{});
  ASSERT_TRUE(settle(f, [&] { return !st.form->busy; }));
  ASSERT_TRUE(st.form->created) << f.app->cloud_tab.error_line.value_or("");
  act(f, sha::CloseShareDialog{});
  // Puts a known error on the page, so the check below proves that a successful listing clears it,
  // whatever the creation did to the line.
  page.error_line = "left from before";
  spawn_list_shares(*f.app, "unused");
  ASSERT_TRUE(settle(f, [&] { return !st.busy; }));
  ASSERT_EQ(st.shares.size(), 1u);
  EXPECT_FALSE(page.error_line);
  EXPECT_FALSE(st.list_error);
  // A copy, as the list entry it comes from can be replaced by a later listing.
  const std::string token = st.shares[0].token;
  st.reload = false;  // the creation's; the shares view would have taken it

  // One way of changing a share: the action that sends the request, the method and path to make
  // fail, and the notice expected once it succeeds.
  struct Step {
    const char* what;
    ShareAction start;
    const char* method;
    std::string path;
    std::string notice;
  };
  const Step steps[] = {
      {"edit", sha::SaveShareEdit{}, "PATCH", "/share/" + token, "Link updated."},
      {"revoke", sha::ConfirmRevoke{}, "DELETE", "/share/" + token, "Share revoked."},
  };
  for (const Step& s : steps) {
    // Opens the edit form or the revoke question anew before sending. It is needed for both
    // attempts, since neither sending action names a share and each works on what was opened
    // before it.
    auto begin = [&] {
      if (std::holds_alternative<sha::SaveShareEdit>(s.start)) act(f, sha::EditShare{token});
      else act(f, sha::AskRevoke{token});
      act(f, s.start);
    };
    // A marker: a refusal must leave the notice line as it was.
    page.notice_line = "earlier notice";
    srv.fault(Json{{"method", s.method}, {"path", s.path}, {"status", 500}, {"body", Json{{"error", "refused"}}}, {"times", 1}});
    begin();
    // This wait ends on the first error it finds, so the line must be empty when a step begins.
    // The listing above and the success at the end of the previous step see to that.
    ASSERT_TRUE(settle(f, [&] { return page.error_line.has_value(); })) << s.what;
    EXPECT_NE(page.error_line->find("refused"), std::string::npos) << s.what << ": " << *page.error_line;
    EXPECT_EQ(page.notice_line, "earlier notice") << s.what;
    EXPECT_FALSE(st.reload) << s.what << ": a refusal lists nothing again";
    // The same change again, with the fault used up. Success clears the error, sets the notice and
    // asks for a new listing.
    begin();
    ASSERT_TRUE(settle(f, [&] { return page.notice_line == s.notice; })) << s.what << ": " << page.error_line.value_or("");
    EXPECT_FALSE(page.error_line) << s.what;
    EXPECT_TRUE(st.reload) << s.what;
    EXPECT_FALSE(st.edit) << s.what;
    // Reset for the next step, whose refusal is checked to leave this flag false.
    st.reload = false;
  }
}

}  // namespace
}  // namespace vorna::app
