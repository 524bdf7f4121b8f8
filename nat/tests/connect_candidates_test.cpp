// Candidates trickled over the signaling room: counting by type, the cleaning of peer texts,
// the checks and the limit on the peer's candidates, and local candidates reaching the peer.
#include "connect_fixture.hpp"
#include "vorna/nat/candidate_exchange.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::nat::test {
namespace {

// The types are counted in mixed numbers (2, 1, 1, 3), so that a counter wired to the wrong label
// shows in the text. The labels keep a fixed order whatever the order of counting.
TEST(CandidateCounts, CountsByTypeAndWritesFilteredOnlyWhenSome) {
  CandidateCounts c;
  for (auto t : {CandidateType::Host, CandidateType::Host, CandidateType::ServerReflexive, CandidateType::Relay,
                 CandidateType::PeerReflexive, CandidateType::PeerReflexive, CandidateType::PeerReflexive})
    c.count(t);
  EXPECT_EQ(c.text(), "host=2 srflx=1 relay=1 prflx=3");
  c.filtered = 4;
  EXPECT_EQ(c.text(), "host=2 srflx=1 relay=1 prflx=3 filtered=4");
}

// Covers what clean_peer_text() removes, what it must leave alone, and where it cuts.
TEST(CandidateCounts, PeerTextsLoseControlsDirectionMarksAndLength) {
  // Only the escape byte itself goes; the "[2J" after it is printable and stays.
  EXPECT_EQ(clean_peer_text("a\nb\x1b[2Jc\x7f"), "ab[2Jc");
  // The removed characters are a right-to-left override, a directional isolate, a zero-width space
  // and a byte order mark.
  EXPECT_EQ(clean_peer_text("x\u202Eevil\u2066y\u200Bz\uFEFF"), "xevilyz");
  EXPECT_EQ(clean_peer_text("caf\u00e9 ok"), "caf\u00e9 ok");
  // 300 two-byte characters keep 256 characters, not 256 bytes.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "\u00e9";
  const std::string cut = clean_peer_text(many);
  // 256 characters of two bytes each make 512 bytes; a cut by bytes would have left 128
  // characters.
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(clean_peer_text(std::string(1000, 'a')), std::string(256, 'a'));
}

class RemoteCandidates : public ConnectTest {};

// Feeds the whole input first and checks the totals once the task has ended. Of the twelve rows
// four are added, five filtered and three do not parse; sixty more hosts then fill the limit, 4 +
// 60 = 64.
TEST_F(RemoteCandidates, FilterCountAndTheLimitOfSixtyFour) {
  auto net = std::make_shared<FakeIceNet>();
  auto agent = std::make_shared<FakeIceAgent>(net, 0, IceAgentConfig{});
  auto counts = std::make_shared<CandidateCounts>();
  // Unbounded, so none of the sends below can fail for lack of room, however slowly the task
  // reads.
  auto [tx, rx] = rt::unbounded_channel<std::string>();
  auto task = rt_.spawn(remote_candidate_task(std::move(rx), counts, agent));

  struct Row {
    std::string text;
    bool added;  // reaches the agent
  };
  const std::vector<Row> rows = {
      {"1 1 udp 2122260223 192.168.1.5 50000 typ host", true},
      {"2 1 udp 1686052607 203.0.113.7 40000 typ srflx raddr 192.168.1.5 rport 50000", true},
      {"3 1 udp 41885439 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 40000", true},
      {"4 1 udp 1845501695 203.0.113.8 40001 typ prflx", true},
      {"5 1 udp 2122260223 169.254.3.4 50000 typ host", false},
      {"6 1 udp 2122260223 0.0.0.0 50000 typ host", false},
      {"7 1 udp 2122260223 239.1.2.3 50000 typ host", false},
      {"8 1 udp 2122260223 fe80::1 50000 typ host", false},
      {"9 1 udp 2122260223 3f0c1a5e-1111-4b2c-9d1e-aaaaaaaaaaaa.local 50000 typ host", false},
      {"10 1 udp 2122260223 192.168.1.6 50000 typ", false},      // seven fields
      {"11 1 udp 2122260223 192.168.1.6 70000 typ host", false}, // port over 16 bits
      {"garbage", false},
  };
  for (const Row& r : rows) (void)tx.try_send(std::string(r.text));
  // Up to 64 added: 60 more valid ones; the 65th valid one and a filtered one after it are
  // dropped without being counted.
  for (int i = 0; i < 60; ++i) (void)tx.try_send("h" + std::to_string(i) + " 1 udp 1 10.0.0." + std::to_string(i + 1) + " 5000 typ host");
  (void)tx.try_send("late 1 udp 1 10.0.1.1 5000 typ host");
  (void)tx.try_send("late2 1 udp 1 169.254.9.9 5000 typ host");
  // Dropping the sender closes the queue, and that is what lets the task finish; without it the
  // join below would go on waiting.
  tx.reset();
  auto ended = run(task.join());
  ASSERT_TRUE(ended) << "the task ends when its queue closes";

  const auto added = agent->added();
  // ASSERT, since the checks below index into the list.
  ASSERT_EQ(added.size(), 64u);
  EXPECT_EQ(added[0].address, "192.168.1.5");
  EXPECT_EQ(added[1].type, CandidateType::ServerReflexive);
  EXPECT_EQ(added[2].type, CandidateType::Relay);
  EXPECT_EQ(added[3].type, CandidateType::PeerReflexive);
  // The fifth entry is the first of the sixty, so the eight refused rows left no gap and the order
  // of arrival is kept.
  EXPECT_EQ(added[4].address, "10.0.0.1");
  EXPECT_EQ(added.back().address, "10.0.0.60");
  for (const Candidate& c : added) EXPECT_EQ(c.address.find(".local"), std::string::npos) << c.address;
  // One host from the rows and the sixty extra ones.
  EXPECT_EQ(counts->host.load(), 61u);
  EXPECT_EQ(counts->srflx.load(), 1u);
  EXPECT_EQ(counts->relay.load(), 1u);
  EXPECT_EQ(counts->prflx.load(), 1u);
  EXPECT_EQ(counts->filtered.load(), 5u);
}

// Sends through a real room, so the candidates pass the signaling path between two members before
// they are compared.
TEST_F(RemoteCandidates, LocalCandidatesReachThePeerAndTheEndOfGatheringSendsNothing) {
  NodeServer srv;
  auto [a, b] = room(srv, "CANDIDATES");
  auto counts = std::make_shared<CandidateCounts>();
  auto handler = local_candidate_handler(a->sender(), counts);
  Candidate srflx = candidate("203.0.113.7", 40000, CandidateType::ServerReflexive, "2");
  srflx.related_address = "192.168.1.5";
  srflx.related_port = 50000;
  handler(candidate("192.168.1.5", 50000, CandidateType::Host));
  handler(srflx);
  // An empty candidate marks the end of gathering. Anything sent for it would arrive before the
  // bye and show up in got.
  handler(std::nullopt);
  // Gives the reading loop a definite end, so the test need not wait to see that nothing more
  // arrives.
  ASSERT_TRUE(a->sender().send_bye());  // a marker after the last candidate

  std::vector<std::string> got;
  for (;;) {
    auto e = run(b->recv());
    ASSERT_TRUE(e);
    if (e->is<signal::SignalEvent::Bye>()) break;
    auto* c = e->get<signal::SignalEvent::Candidate>();
    ASSERT_NE(c, nullptr) << signal::event_name(*e);
    got.push_back(c->candidate);
  }
  // Comparing whole vectors checks the number and the order of the candidates as well as their
  // texts.
  EXPECT_EQ(got, (std::vector<std::string>{format_candidate(candidate("192.168.1.5", 50000, CandidateType::Host)),
                                           format_candidate(srflx)}));
  EXPECT_EQ(counts->text(), "host=1 srflx=1 relay=0 prflx=0");

  // Once the session is gone a candidate is still counted, and dropped without a fault.
  const signal::SignalSender kept = a->sender();
  // Ends the session while the handler lives on. The sender kept above is a copy, since a can no
  // longer be asked afterwards.
  a.reset();
  // The close takes effect in the background, so it is polled for; calling the handler earlier
  // could still meet an open session.
  ASSERT_TRUE(testsupport::eventually([&] { return kept.is_closed(); }));
  handler(candidate("192.168.1.7", 50001, CandidateType::Host));
  // Up from 1, although the candidate could no longer be delivered: counting does not depend on
  // the send.
  EXPECT_EQ(counts->host.load(), 2u);
}

}  // namespace
}  // namespace vorna::nat::test
