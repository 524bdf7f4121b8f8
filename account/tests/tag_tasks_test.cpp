#include "vorna/account/tag_tasks.hpp"

#include "vorna/account/identity_seed.hpp"

#include <gtest/gtest.h>

#include "tag_fixture.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/testsupport/diag_capture.hpp"

namespace vorna::account {
namespace {

using namespace test;
using K = TagError::Kind;
using R = TagTaskResult;

class TagTasks : public ::testing::Test {
 protected:
  ProcessStores stores;
  ServiceServer server{{"--token", "tok-ann=ann", "--token", "tok-bob=bob"}};
  rt::Runtime rt{2, 2};
  TaskRig ann{server, fixed_token("tok-ann")};
  TaskRig bob{server, fixed_token("tok-bob")};
  TaskRig nobody{server, no_token()};

  void TearDown() override { core::set_active_account(std::nullopt); }
  // The one request the service saw after `since`: its method, url and body.
  Json only_request(uint64_t since) {
    auto r = ann.requests(since);
    if (r.size() != 1) throw std::runtime_error("expected one request, saw " + std::to_string(r.size()));
    return r[0];
  }
  void claim(TaskRig& rig, const std::string& account, const std::string& tag) {
    core::set_active_account(account);
    run(rt, tag_claim_task(rig.env(), tag));
    auto c = kind_of<R::Claim>(rig.only_result());
    ASSERT_TRUE(c.result) << tag_error_text(c.result.error());
  }
};

TEST_F(TagTasks, ProfileCheckSuggestAndSettings) {
  run(rt, tag_profile_task(ann.env(7)));
  TagTaskResult r = ann.only_result();
  EXPECT_EQ(r.generation, 7u);
  EXPECT_EQ(kind_of<R::Profile>(r).result.value(), (TagProfile{std::nullopt, false, false, false}));
  EXPECT_EQ(ann.repaints(), 1);

  uint64_t since = server.last_seq();
  run(rt, tag_check_task(ann.env(), "ann smith"));
  EXPECT_EQ(only_request(since)["url"], "/tag/check?tag=ann%20smith");
  const auto& check = kind_of<R::Availability>(ann.only_result());
  EXPECT_EQ(check.tag, "ann smith");
  EXPECT_FALSE(check.result.value().available);

  for (auto [base, url] : {std::pair<std::optional<std::string>, std::string>{std::nullopt, "/tag/suggest"},
                           {std::string(""), "/tag/suggest"}, {std::string("Ann B"), "/tag/suggest?base=Ann%20B"}}) {
    since = server.last_seq();
    run(rt, tag_suggest_task(ann.env(), base));
    EXPECT_EQ(only_request(since)["url"], url);
    EXPECT_FALSE(kind_of<R::Suggestions>(ann.only_result()).suggestions.empty());
  }
  const int repaints = nobody.repaints();
  run(rt, tag_suggest_task(nobody.env(), std::nullopt));
  EXPECT_TRUE(nobody.nothing_sent()) << "a failed suggestion sends nothing";
  EXPECT_EQ(nobody.repaints(), repaints);

  claim(ann, "ann", "ann");
  server.tag_fault({{"method", "PUT"}, {"path", "/settings"}, {"status", 200}, {"body", R"({"enabled":false})"}, {"times", 1}});
  since = server.last_seq();
  run(rt, tag_settings_task(ann.env(), true));
  EXPECT_EQ(only_request(since)["body"], R"({"enabled":true})");
  EXPECT_EQ(kind_of<R::Settings>(ann.only_result()).result, false) << "the service's value, not the asked one";
  run(rt, tag_settings_task(nobody.env(), true));
  EXPECT_EQ(kind_of<R::Settings>(nobody.only_result()).result, tl::unexpected(std::string("not signed in")));
}

TEST_F(TagTasks, ClaimResolveAndKeyRegistration) {
  // The claim sends the identity key made from the account's seed.
  core::set_active_account("ann");
  uint64_t since = server.last_seq();
  run(rt, tag_claim_task(ann.env(), "ann"));
  const auto& c = kind_of<R::Claim>(ann.only_result());
  ASSERT_TRUE(c.result) << tag_error_text(c.result.error());
  EXPECT_EQ(*c.result, (TagProfile{"ann", true, true, true}));
  const std::string key = tag_identity_pubkey(ann.seeds()).value();
  EXPECT_EQ(only_request(since)["body"], R"({"pubkey":")" + key + R"(","tag":"ann"})");

  // Taken: the service's suggestion comes back in the error and its text.
  core::set_active_account("bob");
  run(rt, tag_claim_task(bob.env(), "ann"));
  const auto& taken = kind_of<R::Claim>(bob.only_result());
  ASSERT_FALSE(taken.result);
  EXPECT_EQ(taken.result.error().kind, K::Taken);
  ASSERT_FALSE(taken.result.error().suggestions.empty());
  EXPECT_EQ(tag_error_text(taken.result.error()).rfind("that tag is taken (try: ann", 0), 0u);

  // No identity key, no request.
  core::set_active_account(std::nullopt);
  since = server.last_seq();
  run(rt, tag_claim_task(bob.env(), "bob"));
  const auto& nokey = kind_of<R::Claim>(bob.only_result());
  EXPECT_EQ(nokey.result.error(), TagError::other("identity key: vornatag identity needs a signed-in account"));
  EXPECT_TRUE(bob.requests(since).empty());

  run(rt, tag_resolve_task(bob.env(), "ann"));
  const auto& res = kind_of<R::Resolve>(bob.only_result());
  EXPECT_EQ(res.result.value(), (ResolvedTag{"ann", key}));
  run(rt, tag_resolve_task(bob.env(), "no body"));
  EXPECT_EQ(kind_of<R::Resolve>(bob.only_result()).result.error(), TagError::of(K::NotFound));

  testsupport::DiagCapture diag;
  run(rt, tag_register_key_task(bob.env()));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[tag] identity key unavailable (vornatag identity needs a signed-in "
                                                   "account) — key not registered"});
  diag.clear();
  core::set_active_account("bob");
  run(rt, tag_register_key_task(nobody.env()));
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"[tag] register_key failed: not signed in"});
  diag.clear();
  since = server.last_seq();
  run(rt, tag_register_key_task(bob.env()));
  EXPECT_TRUE(diag.lines().empty());
  EXPECT_EQ(bob.requests(since).at(0)["body"], R"({"pubkey":")" + tag_identity_pubkey(bob.seeds()).value() + "\"}");
  EXPECT_TRUE(bob.nothing_sent() && nobody.nothing_sent());
}

TEST_F(TagTasks, ChatRequestsAndResults) {
  claim(ann, "ann", "ann");
  claim(bob, "bob", "bob");
  uint64_t since = server.last_seq();
  run(rt, tag_send_message_task(ann.env(), "bob", "hi \"bob\"", "tmp-1"));
  EXPECT_EQ(only_request(since)["body"], R"({"body":"hi \"bob\"","to":"bob"})");
  const auto& sent = kind_of<R::MessageSent>(ann.only_result());
  EXPECT_EQ(sent.temp_id, "tmp-1");
  ASSERT_TRUE(sent.result);

  since = server.last_seq();
  run(rt, tag_history_task(bob.env(), "ann", std::nullopt));
  EXPECT_EQ(bob.requests(since).at(0)["url"], "/tag/messages?peer=ann");
  const auto& h = kind_of<R::History>(bob.only_result());
  EXPECT_EQ(h.before, 0);
  ASSERT_EQ(h.result.value().size(), 1u);
  EXPECT_EQ(h.result->at(0).body, "hi \"bob\"");
  EXPECT_FALSE(h.result->at(0).outgoing);

  since = server.last_seq();
  run(rt, tag_history_task(ann.env(), "@bob x", int64_t{120}));
  EXPECT_EQ(only_request(since)["url"], "/tag/messages?peer=%40bob%20x&before=120");
  const auto& h2 = kind_of<R::History>(ann.only_result());
  EXPECT_EQ(h2.before, 120);
  EXPECT_EQ(h2.result.error(), TagError::of(K::NotFound));

  since = server.last_seq();
  run(rt, tag_delete_message_task(ann.env(), "bob", "m 1/../x"));
  EXPECT_EQ(only_request(since)["url"], "/tag/messages/m%201%2F%2E%2E%2Fx/delete");
  EXPECT_EQ(kind_of<R::MessageDeleted>(ann.only_result()).error, "not found");
  run(rt, tag_delete_message_task(ann.env(), "bob", sent.result->id));
  EXPECT_EQ(kind_of<R::MessageDeleted>(ann.only_result()).error, std::nullopt);

  const uint64_t quiet = server.last_seq();
  run(rt, tag_send_message_task(nobody.env(), "bob", "x", "tmp-2"));
  EXPECT_EQ(kind_of<R::MessageSent>(nobody.only_result()).result.error(), TagError::of(K::NotSignedIn));
  EXPECT_TRUE(ann.requests(quiet).empty());
}

TEST_F(TagTasks, OfferAndContactRequests) {
  claim(ann, "ann", "ann");
  claim(bob, "bob", "bob");
  uint64_t since = server.last_seq();
  run(rt, tag_offer_create_task(ann.env(), "bob", {{"a.txt", 3}, {"b.bin", 5}}));
  EXPECT_EQ(only_request(since)["body"], R"({"files":[{"n":"a.txt","s":3},{"n":"b.bin","s":5}],"to":"bob","totalBytes":8})");
  const auto& made = kind_of<R::OfferCreated>(ann.only_result());
  ASSERT_TRUE(made.result) << tag_error_text(made.result.error());
  EXPECT_EQ(made.result->state, "pending");
  EXPECT_EQ(made.result->room, std::nullopt);
  EXPECT_EQ(made.result->total_bytes, 8u);
  EXPECT_GT(made.result->expires_at, 0);
  EXPECT_EQ(offer_body({}, "bob", 0), R"({"files":[],"to":"bob","totalBytes":0})");

  since = server.last_seq();
  run(rt, tag_offer_accept_task(bob.env(), "an id", "ann", false));
  EXPECT_EQ(bob.requests(since).at(0)["url"], "/tag/offers/an%20id/accept");
  EXPECT_EQ(bob.requests(since).at(0)["body"], R"({"alsoTrust":false})");
  const auto& acc = kind_of<R::OfferAccepted>(bob.only_result());
  EXPECT_EQ(acc.offer_id, "an id");
  EXPECT_EQ(acc.from, "ann");
  EXPECT_EQ(acc.result.error(), TagError::of(K::NotFound));

  testsupport::DiagCapture diag;
  run(rt, tag_offer_decline_task(bob.client(), "nope"));
  since = server.last_seq();
  run(rt, tag_offer_cancel_task(nobody.client(), made.result->offer_id));
  EXPECT_EQ(diag.lines(), (std::vector<std::string>{"[tag] offer decline failed: not found",
                                                    "[tag] offer cancel failed: not signed in"}));
  EXPECT_TRUE(ann.requests(since).empty());
  run(rt, tag_offer_cancel_task(ann.client(), made.result->offer_id));
  EXPECT_EQ(diag.lines().size(), 2u) << "a cancel that works says nothing";

  since = server.last_seq();
  ASSERT_TRUE(run(rt, tag_contact_request(ann.client(), "bob")));
  EXPECT_EQ(only_request(since)["body"], R"({"tag":"bob"})");
  EXPECT_EQ(only_request(since)["url"], "/tag/contacts/request");
  since = server.last_seq();
  EXPECT_EQ(run(rt, tag_contact_remove(ann.client(), "a b")).error(), TagError::of(K::NotFound));
  EXPECT_EQ(only_request(since)["method"], "DELETE");
  EXPECT_EQ(only_request(since)["url"], "/tag/contacts/a%20b");

  run(rt, tag_contacts_task(bob.env()));
  const auto& list = kind_of<R::Contacts>(bob.only_result());
  EXPECT_EQ(list.result.value(), (std::vector<Contact>{{"ann", ContactState::PendingIn, list.result->at(0).since,
                                                        list.result->at(0).pubkey, false}}));
  run(rt, tag_contacts_task(nobody.env()));
  EXPECT_EQ(kind_of<R::Contacts>(nobody.only_result()).result.error(), TagError::of(K::NotSignedIn));
}

}  // namespace
}  // namespace vorna::account
