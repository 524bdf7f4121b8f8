// One story across the services of the test server: three signed-in accounts claim and
// resolve tags, become contacts, chat, and make a file offer whose "t#" room admits the two
// parties and refuses the third.
#include <gtest/gtest.h>

#include "tag_fixture.hpp"
#include "vorna/account/identity_seed.hpp"
#include "vorna/core/userdirs.hpp"
#include "vorna/signal/dial.hpp"
#include "vorna/signal/session.hpp"
#include "vorna/signal/tagsub.hpp"

namespace vorna::account {
namespace {

using namespace test;
using R = TagTaskResult;

// One signed-in account: its own session store and token cache, a TagClient whose bearer
// token comes from them, and its @tag event subscription.
struct Party {
  std::string name;
  platform::CredentialStoreContext stores{[](const char*) { return std::optional<std::string>(); }};
  std::shared_ptr<KeychainTokenStore> store;
  std::unique_ptr<AuthContext> auth;
  std::unique_ptr<TaskRig> rig;
  signal::TagSubscription events;

  Party(const ServiceServer& server, std::string who) : name(std::move(who)) {
    stores.choose(std::make_shared<platform::MemoryCredentialStore>());
    store = std::make_shared<KeychainTokenStore>(stores);
    Json s = server.session({{"sub", name}, {"preferred_username", name}, {"email", name + "@example.org"}});
    Stored st{s["refresh_token"], name, name, std::nullopt, std::nullopt, std::nullopt, server.issuer(), "vorna-native"};
    if (!store->write(kSessionKey, write_stored_json(st))) throw std::runtime_error("cannot store the session");
    auth = std::make_unique<AuthContext>(store, system_wall_clock, AuthContext::Hooks{});
    AuthContext* a = auth.get();
    rig = std::make_unique<TaskRig>(server, [a] { return a->access_token(); });
  }
  std::string token(rt::Runtime& rt) { return run(rt, auth->access_token()).value(); }
};

class TagStory : public ::testing::Test {
 protected:
  ProcessStores process_stores;
  ServiceServer server;
  rt::Runtime rt{4, 2};

  void TearDown() override {
    core::set_active_account(std::nullopt);
    signal::set_signal_token(std::nullopt);
  }
  // Opens the party's event subscription with its own bearer token.
  void subscribe(Party& p) {
    signal::set_signal_token(p.token(rt));
    auto sub = run(rt, signal::subscribe_tag_events(server.ws_url()));
    ASSERT_TRUE(sub) << sub.error().text;
    p.events = std::move(*sub);
  }
  signal::TagEvent next_event(Party& p) {
    auto e = run(rt, p.events.next());
    if (!e) throw std::runtime_error(p.name + "'s subscription ended");
    return *e;
  }
  Result<signal::SignalClient> join(Party& p, const std::string& room, signal::SignalRole role) {
    signal::set_signal_token(p.token(rt));
    return run(rt, signal::signal_connect(server.ws_url(), room, role, false));
  }
  template <class E>
  E next_signal(signal::SignalClient& c) {
    for (;;) {
      auto e = run(rt, c.recv());
      if (!e) throw std::runtime_error("the signaling session ended");
      if (auto* v = e->template get<E>()) return *v;
      if (auto* err = e->template get<signal::SignalEvent::Error>()) throw std::runtime_error("signal error: " + err->message);
    }
  }
};

TEST_F(TagStory, ClaimResolveContactsChatAndAnOfferWhoseRoomAdmitsOnlyItsParties) {
  Party alice(server, "alice"), bob(server, "bob"), carol(server, "carol");
  for (Party* p : {&alice, &bob, &carol}) {
    core::set_active_account(p->name);
    run(rt, tag_claim_task(p->rig->env(), p->name));
    auto c = kind_of<R::Claim>(p->rig->only_result());
    ASSERT_TRUE(c.result) << p->name << ": " << tag_error_text(c.result.error());
  }
  core::set_active_account("alice");
  const std::string alice_key = tag_identity_pubkey(alice.rig->seeds()).value();
  run(rt, tag_resolve_task(bob.rig->env(), "alice"));
  EXPECT_EQ(kind_of<R::Resolve>(bob.rig->only_result()).result.value().pubkey, alice_key);

  subscribe(alice);
  subscribe(bob);

  // Contact request and its acceptance, each announced to the other side.
  ASSERT_TRUE(run(rt, tag_contact_request(alice.rig->client(), "bob")));
  signal::TagEvent req = next_event(bob);
  EXPECT_EQ(req.kind, "contactRequest");
  EXPECT_EQ(req.from, "alice");
  ASSERT_TRUE(run(rt, tag_contact_accept(bob.rig->client(), "alice")));
  signal::TagEvent accepted = next_event(alice);
  EXPECT_EQ(accepted.kind, "contactAccepted");
  EXPECT_EQ(accepted.from, "bob");
  run(rt, tag_contacts_task(alice.rig->env()));
  auto contacts = kind_of<R::Contacts>(alice.rig->only_result()).result.value();
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].tag, "bob");
  EXPECT_EQ(contacts[0].state, ContactState::Trusted);
  EXPECT_TRUE(contacts[0].online);

  // Chat: send, the pushed message, history, delete.
  run(rt, tag_send_message_task(alice.rig->env(), "bob", "the files are coming", "tmp-7"));
  auto sent = kind_of<R::MessageSent>(alice.rig->only_result()).result.value();
  signal::TagEvent msg = next_event(bob);
  EXPECT_EQ(msg.kind, "message");
  EXPECT_EQ(msg.id, sent.id);
  EXPECT_EQ(msg.body, "the files are coming");
  run(rt, tag_history_task(bob.rig->env(), "alice", std::nullopt));
  auto history = kind_of<R::History>(bob.rig->only_result()).result.value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, sent.id);
  run(rt, tag_delete_message_task(alice.rig->env(), "bob", sent.id));
  EXPECT_EQ(kind_of<R::MessageDeleted>(alice.rig->only_result()).error, std::nullopt);
  EXPECT_EQ(next_event(bob).kind, "messageDeleted");
  run(rt, tag_history_task(bob.rig->env(), "alice", std::nullopt));
  EXPECT_TRUE(kind_of<R::History>(bob.rig->only_result()).result.value().empty());

  // The offer, its announcement, the acceptance with its room.
  run(rt, tag_offer_create_task(alice.rig->env(), "bob", {{"report.pdf", 1200}, {"photo.jpg", 34}}));
  auto offer = kind_of<R::OfferCreated>(alice.rig->only_result()).result.value();
  signal::TagEvent incoming = next_event(bob);
  EXPECT_EQ(incoming.kind, "offer");
  EXPECT_EQ(incoming.id, offer.offer_id);
  EXPECT_EQ(incoming.from, "alice");
  EXPECT_EQ(incoming.total_bytes, 1234u);
  EXPECT_EQ(incoming.files, (std::vector<signal::TagFile>{{"report.pdf", 1200}, {"photo.jpg", 34}}));
  run(rt, tag_offer_accept_task(bob.rig->env(), offer.offer_id, "alice", true));
  auto acc = kind_of<R::OfferAccepted>(bob.rig->only_result());
  ASSERT_TRUE(acc.result) << tag_error_text(acc.result.error());
  EXPECT_TRUE(acc.result->sender_online);
  const std::string room = acc.result->room;
  ASSERT_EQ(room.rfind("t#", 0), 0u);
  signal::TagEvent answer = next_event(alice);
  EXPECT_EQ(answer.kind, "offerAccepted");
  EXPECT_EQ(answer.id, offer.offer_id);
  EXPECT_EQ(answer.room, room);

  // The room: the offering side waits in it, a third party is refused, the accepting side
  // meets the offering one and a relayed datagram goes across.
  auto sender = join(alice, room, signal::SignalRole::Sender);
  ASSERT_TRUE(sender) << sender.error().text;
  auto intruder = join(carol, room, signal::SignalRole::Receiver);
  ASSERT_TRUE(intruder) << intruder.error().text;
  std::string refusal;
  try {
    next_signal<signal::SignalEvent::PeerJoined>(*intruder);
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("not authorized for this room"), std::string::npos) << refusal;
  EXPECT_TRUE(signal::is_unauthorized_error(refusal)) << "a refused room ends the runner's retries";

  auto receiver = join(bob, room, signal::SignalRole::Receiver);
  ASSERT_TRUE(receiver) << receiver.error().text;
  next_signal<signal::SignalEvent::PeerJoined>(*sender);
  next_signal<signal::SignalEvent::PeerJoined>(*receiver);
  const std::vector<uint8_t> datagram = {'v', 'r', 'n', 1, 2, 3};
  ASSERT_TRUE(sender->sender().send_datagram(datagram));
  EXPECT_EQ(next_signal<signal::SignalEvent::RelayData>(*receiver).bytes, datagram);

  ASSERT_TRUE(run(rt, tag_offer_complete(alice.rig->client(), offer.offer_id)));
  EXPECT_EQ(server.control("tag")["offers"][0]["state"], "complete");
}

}  // namespace
}  // namespace vorna::account
