// The reconnecting receive driver against scripted establishments and sessions, on a fake
// clock: which failures are retried, the pauses and the give-up points, the status events,
// the pinned fingerprint and path hints, the security code asked once, the queue of the
// screens' requests across reconnects and the end when the screens close their channel.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "vorna/recv/receive_driver.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transfer/abort_text.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Default fingerprint of every scripted link, so that a reconnect finds the same peer unless a
// test says otherwise.
const std::string kFp(64, 'a');

// What a successful establishment yields, by default a direct QUIC link to a sender that is not
// mobile. The wire is shared with Harness::wires, so a test can still read how the connection was
// closed after the driver has dropped it.
struct ScriptedLink {
  std::shared_ptr<testsupport::MemoryLink> wire = std::make_shared<testsupport::MemoryLink>();
  bool mobile = false;
  uint8_t transport = session::kLinkQuic;
  bool relayed = false;
  std::string fingerprint = kFp;
};

// One call of the establishment: what it was given.
struct ConnectCall {
  std::optional<milliseconds> wait;
  std::optional<std::string> pinned;
  std::optional<session::LastPathHint> hint;
};

// What one connection's session does: its outcome, bytes it moved, and whether it reads
// the requests until the driver closes them.
struct SessionStep {
  ConnectionOutcome outcome;
  int64_t moved = 0;
  // Becomes the answer of pending_count() once this step has run. With a finished outcome, a value
  // above 0 makes the driver treat the connection as lost.
  size_t pending_after = 0;
  size_t take_lists = 0;  // waits for this many request lists first
  bool until_closed = false;
};

// One object serves all connections of a test: each run() takes the next step, while lists and
// signals add up over all of them. The plain fields are meant to be read after the driver has
// ended.
class ScriptedSession final : public ReceiveSessionRunner {
 public:
  explicit ScriptedSession(transfer::ProgressHandle p) : progress_(std::move(p)) {}
  std::deque<SessionStep> steps;
  std::vector<RequestList> lists;  // in the order received, over all connections
  int signals = 0;
  bool requests_closed = false;
  size_t pending = 0;
  std::vector<uint64_t> indices;
  // Atomic because a task outside the session polls it while run() is still going on.
  std::atomic<int64_t> last{-1};  // first index of the last list taken

  rt::Task<ConnectionOutcome> run(session::SessionLink&, rt::Receiver<RequestList> requests,
                                  rt::Receiver<ScreenSignal> sig) override {
    // Without a scripted step left, a default one is played, which takes no lists and moves no
    // bytes.
    SessionStep s = steps.empty() ? SessionStep{} : steps.front();
    if (!steps.empty()) steps.pop_front();
    for (size_t i = 0; i < s.take_lists; ++i) {
      auto l = co_await requests.recv();
      if (!l) break;
      // at(0) needs a list with at least one index, so the tests must not send empty ones.
      last = int64_t(l->at(0));
      lists.push_back(std::move(*l));
    }
    if (s.until_closed) {
      for (;;) {
        auto l = co_await requests.recv();
        if (!l) break;
        last = int64_t(l->at(0));
        lists.push_back(std::move(*l));
      }
      // Signals are drained only now, without waiting, so just those already queued when the
      // requests closed are counted.
      requests_closed = true;
      while (sig.try_recv()) ++signals;
    }
    // Noted before the outcome is returned, because the driver weighs the bytes moved when it
    // decides whether the attempts start afresh.
    progress_->note_bytes_moved(s.moved);
    pending = s.pending_after;
    co_return s.outcome;
  }
  size_t pending_count() const override { return pending; }
  std::vector<uint64_t> pending_indices() const override { return indices; }

 private:
  transfer::ProgressHandle progress_;
};

// Runs the real driver with every outside effect replaced by a hook. The hooks and the status
// callback capture this, so the object must stay in place and outlive run(). Tests set in,
// connects and the session's steps first, call run(), then read the records.
struct Harness {
  rt::Runtime rt{2, 2};
  transfer::ProgressHandle progress = transfer::TransferProgress::create();
  // Shares the progress object with the driver, so it has to be declared after progress: members
  // are initialized in the order of declaration.
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>(progress);
  std::deque<std::variant<std::string, ScriptedLink>> connects;  // error text or a link
  // Given whenever connects is empty. This default text is of a kind that is retried, so such a
  // run goes on until the policy ends it.
  std::string repeat_error = "connection lost: the test ran out of connections";
  std::vector<ConnectCall> calls;
  std::vector<SessionStatus> events;
  std::vector<milliseconds> pauses;
  std::vector<std::shared_ptr<testsupport::MemoryLink>> wires;
  // Guards events while the driver reports them. The helpers that read events do not lock, because
  // they are called after run() has returned.
  std::mutex mu;
  std::chrono::steady_clock::time_point clock{};
  uint64_t random = 0;
  int sas_asked = 0;
  bool sas_answer = true;
  std::vector<std::string> labels;
  uint8_t pq_taken = 0, pq_released = 0;
  ReceiveDriverInputs in;

  Harness() {
    in.progress = progress;
    in.session = session;
    in.status = [this](const SessionStatus& s) {
      std::lock_guard lk(mu);
      events.push_back(s);
    };
  }

  // Builds the fakes: connect plays the script and records its arguments, and sleep records the
  // pause and moves the clock on at once. Fake time therefore passes only through pauses, and a
  // limit of 900 s is reached without waiting. The random source gives the same number on each
  // call, which makes the pauses predictable.
  ReceiveDriverHooks hooks() {
    ReceiveDriverHooks h;
    h.connect = [this](std::optional<milliseconds> wait, std::optional<std::string> pinned,
                       std::optional<session::LastPathHint> hint) -> rt::Task<Result<session::SessionLink>> {
      calls.push_back({wait, pinned, hint});
      if (connects.empty()) co_return fail(repeat_error);
      auto next = std::move(connects.front());
      connects.pop_front();
      if (auto* e = std::get_if<std::string>(&next)) co_return fail(*e);
      auto& s = std::get<ScriptedLink>(next);
      session::SessionLink l;
      l.peer_fingerprint = s.fingerprint;
      l.sas = "12345678";
      l.conn = std::make_shared<testsupport::MemoryConn>(s.wire, 1);
      l.peer_mobile = s.mobile;
      l.transport = s.transport;
      l.relayed = s.relayed;
      l.role = session::kRoleReceiver;
      // Only successful establishments are kept here, so the positions differ from those in calls
      // as soon as one attempt fails.
      wires.push_back(s.wire);
      co_return l;
    };
    h.confirm_sas = [this](const session::SessionLink&) -> rt::Task<bool> {
      ++sas_asked;
      co_return sas_answer;
    };
    h.usage_report = [this](const boost::asio::any_io_executor&, const session::SessionLink&, const std::string& label,
                            const transfer::ProgressHandle&) -> std::shared_ptr<void> {
      labels.push_back(label);
      // The label is all that is checked, so no report object is handed back.
      return nullptr;
    };
    h.now = [this] { return clock; };
    h.sleep = [this](milliseconds d) -> rt::Task<void> {
      pauses.push_back(d);
      clock += d;
      co_return;
    };
    h.random = [this] { return random; };
    h.pq_acquire = [this] { return ++pq_taken; };
    h.pq_release = [this](uint8_t) { ++pq_released; };
    return h;
  }

  // The time limit is on the real clock, apart from the fake one, so a driver that hangs does not
  // stall the test.
  Result<void> run() {
    auto r = rt.block_on(rt::with_timeout(testsupport::kHangBound, drive_receive_session(in, hooks())));
    return r;
  }

  // Attempt numbers of the events that announce an establishment. The first establishment is
  // announced too, so 12 calls give 1 to 12.
  std::vector<uint32_t> reconnecting() const {
    std::vector<uint32_t> out;
    for (auto& e : events)
      if (auto* r = std::get_if<StatusReconnecting>(&e)) out.push_back(r->attempt);
    return out;
  }
  // Events that announce a pause before the next attempt. The failure that ends the transfer has
  // none, so there is one fewer than the failures.
  std::vector<StatusReconnectWait> waits() const {
    std::vector<StatusReconnectWait> out;
    for (auto& e : events)
      if (auto* r = std::get_if<StatusReconnectWait>(&e)) out.push_back(*r);
    return out;
  }
  std::vector<StatusConnected> connected() const {
    std::vector<StatusConnected> out;
    for (auto& e : events)
      if (auto* r = std::get_if<StatusConnected>(&e)) out.push_back(*r);
    return out;
  }
};

TEST(ReceiveDriver, RetryKindsAndTheEndOfTheTransfer) {
  // The decision rests on the error text alone. A text that fits no known kind ends the transfer,
  // as the last row shows, and similar words do not suffice: "rate limit" is retried while "plan
  // limit" is not.
  struct Case {
    const char* text;
    bool retried;
  };
  const Case cases[] = {
      {"connection lost: the sender went away", true},
      {"read: connection reset by peer", true},
      {"write: broken pipe", true},
      {"connect: timed out after 30 s", true},
      {"quic: handshake failed", true},
      {"no incoming stream", true},
      {"control closed", true},
      {"signaling: server unreachable", true},
      {"unexpected eof", true},
      {"rate limit: slow down", true},
      {"hash mismatch for a.bin", false},
      {"peer fingerprint changed on reconnect (expected a, got b)", false},
      {"plan limit reached", false},
      {"bad manifest", false},
      {"I/O error: disk full", false},
      {"something nobody classified", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h;
    // Three attempts allow two pauses between them: a retried error gives 3 calls and 2 waits, a
    // final one gives 1 call and no wait.
    h.in.policy.max_attempts = 3;
    // Selection and batch are filled first, so that finding them empty afterwards proves the
    // driver cleared them.
    h.progress->set_selection(4, {1, 2});
    h.progress->batch_start(std::nullopt, 3, 300);
    h.repeat_error = c.text;
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(h.calls.size(), c.retried ? 3u : 1u);
    EXPECT_EQ(h.waits().size(), c.retried ? 2u : 0u);
    // Ending empties the selection and ends the batch.
    EXPECT_EQ(h.progress->awaited_index(), std::nullopt);
    EXPECT_TRUE(h.progress->selection_indices().empty());
    EXPECT_EQ(h.progress->batch_info(), std::nullopt);
    // Taken once for the whole transfer and not per attempt, and given back on the failing path as
    // well.
    EXPECT_EQ(h.pq_taken, 1);
    EXPECT_EQ(h.pq_released, 1);
  }
}

TEST(ReceiveDriver, DefaultPolicyPausesDoubleToTheCapAndTheTwelfthFailureEnds) {
  // The lowest and the highest random number test both ends of the range, and one in between tests
  // the inside.
  for (uint64_t random : {uint64_t{0}, ~uint64_t{0}, uint64_t{12345}}) {
    SCOPED_TRACE(random);
    Harness h;
    h.random = random;
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(h.calls.size(), 12u);
    EXPECT_EQ(h.reconnecting(), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    ASSERT_EQ(h.pauses.size(), 11u);
    // The full length doubles from 1000 ms up to the cap of 20000 ms. The random number picks a
    // pause between half of it and all of it, so the first lies from 500 to 1000 ms, and 0 gives
    // exactly 500.
    const int64_t d[] = {1000, 2000, 4000, 8000, 16000, 20000, 20000, 20000, 20000, 20000, 20000};
    auto w = h.waits();
    ASSERT_EQ(w.size(), 11u);
    for (size_t i = 0; i < 11; ++i) {
      EXPECT_GE(h.pauses[i].count(), d[i] / 2) << i;
      EXPECT_LE(h.pauses[i].count(), d[i]) << i;
      EXPECT_EQ(w[i].delay, h.pauses[i]);
      // A wait carries the number of the failure before it, counted from 1.
      EXPECT_EQ(w[i].attempt, i + 1);
      EXPECT_EQ(w[i].reason, h.repeat_error);
    }
    if (random == 0) EXPECT_EQ(h.pauses[0], 500ms);
  }
}

TEST(ReceiveDriver, LimitsOfThePolicy) {
  {
    SCOPED_TRACE("max_attempts 1 never retries");
    Harness h;
    h.in.policy.max_attempts = 1;
    EXPECT_FALSE(h.run());
    EXPECT_EQ(h.calls.size(), 1u);
    EXPECT_TRUE(h.pauses.empty());
  }
  {
    SCOPED_TRACE("a time limit counts from the first failure on the fake clock");
    Harness h;
    // The values are the first pause, the cap, the time limit and the attempt limit. 0 attempts
    // means no such limit, so only the 10000 ms can end this run.
    h.in.policy = {1000ms, 4000ms, 10000ms, 0};
    h.random = 0;  // pauses 500, 1000, 2000, 2000, ...
    EXPECT_FALSE(h.run());
    // Failures at 0, 500, 1500, 3500, 5500, 7500, 9500; the one at 11500 ends it.
    EXPECT_EQ(h.calls.size(), 8u);
  }
  {
    SCOPED_TRACE("no attempt limit and no time limit: retries go on");
    Harness h;
    h.in.policy = {0ms, 0ms, 0ms, 0};
    // Since nothing in the policy ends this run, 300 retried errors are followed by one that is
    // final. That makes 301 calls.
    for (int i = 0; i < 300; ++i) h.connects.push_back(std::string("connection reset"));
    h.connects.push_back(std::string("hash mismatch"));
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "hash mismatch");
    EXPECT_EQ(h.calls.size(), 301u);
    // The sleep hook records every call, so an empty list shows that it was not called at all, not
    // even with 0.
    EXPECT_TRUE(h.pauses.empty()) << "d = 0 gives no pause";
  }
}

// Plays four establishments: a lanes link whose session finishes with 2 downloads open, a failed
// connect, a relayed link whose control stream closes, and a direct link that completes. The
// checks then go through pinning, hints, waits and closing in turn.
TEST(ReceiveDriver, ReconnectPinsTheFingerprintAsksTheCodeOnceAndHintsThePath) {
  Harness h;
  h.in.peer_wait = 60000ms;
  ScriptedLink first;
  first.transport = session::kLinkLanes;
  h.connects.push_back(first);
  h.connects.push_back(std::string("connection lost: no route"));
  ScriptedLink second;  // lands on QUIC relayed: the next hint is that path
  second.relayed = true;
  h.connects.push_back(second);
  h.connects.push_back(ScriptedLink{});
  h.session->indices = {7, 3};
  // A finished session with downloads pending counts as a lost connection, so the first step leads
  // to a reconnect. Only the third, with 0 pending, ends the transfer.
  h.session->steps = {SessionStep{ConnectionOutcome::finished(), 0, 2},
                      SessionStep{ConnectionOutcome::failed("control closed"), 0, 1},
                      SessionStep{ConnectionOutcome::finished(), 0, 0}};
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().text;

  ASSERT_EQ(h.calls.size(), 4u);
  EXPECT_EQ(h.calls[0].wait, 60000ms) << "the first attempt waits the full peer wait";
  // The smaller of the two holds: with a peer wait of 60 s, a reconnect gets 30 s.
  EXPECT_EQ(h.calls[1].wait, 30000ms) << "later ones at most 30 s";
  EXPECT_EQ(h.calls[0].pinned, std::nullopt);
  EXPECT_FALSE(h.calls[0].hint);
  // The fingerprint of the first connection is demanded from every later one, even after the
  // failed connect in between.
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(h.calls[i].pinned, kFp) << i;
  ASSERT_TRUE(h.calls[1].hint);
  EXPECT_EQ(h.calls[1].hint->transport, session::kLinkLanes);
  // The failed second attempt used up the lanes hint. A new hint appears only after the next link
  // was made, which is why the fourth call has one again.
  EXPECT_FALSE(h.calls[2].hint) << "the hint is used once";
  ASSERT_TRUE(h.calls[3].hint);
  EXPECT_TRUE(h.calls[3].hint->relayed);

  EXPECT_EQ(h.sas_asked, 1);
  auto c = h.connected();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_FALSE(c[0].reconnected);
  EXPECT_TRUE(c[1].reconnected);
  EXPECT_EQ(c[0].sas, "12345678");
  EXPECT_EQ(c[0].key_exchange, 29);
  EXPECT_EQ(c[0].transport, session::kLinkLanes);
  // Counts links made again and not attempts: three connections minus the first. The failed
  // connect is not included.
  EXPECT_EQ(h.progress->reconnects.load(), 2u);
  EXPECT_EQ(h.labels, (std::vector<std::string>{"https-direct", "ws-relay", "quic-direct"}));

  auto w = h.waits();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].reason, "connection lost: the sender went away with 2 download(s) unfinished");
  EXPECT_EQ(w[1].reason, "connection lost: no route");
  EXPECT_EQ(w[2].reason, "control closed");
  // Broken connections are closed with "transfer failed" and their unfinished downloads shown.
  EXPECT_EQ(h.wires[0]->close_reason, "transfer failed");
  EXPECT_EQ(h.wires[1]->close_reason, "transfer failed");
  // The driver leaves the connection of a completed transfer open.
  EXPECT_EQ(h.wires[2]->close_count.load(), 0);
  EXPECT_TRUE(h.progress->selection_indices().empty()) << "success empties the selection";
}

TEST(ReceiveDriver, MobileSenderAndTheRunnersPolicy) {
  // Whether the sender is mobile is known only from a link, so each case begins with one that
  // connects and then breaks. Later attempts run into repeat_error until the policy is spent.
  struct Case {
    const char* name;
    bool mobile;
    session::ReconnectPolicy policy;
    // Establishment calls until the policy is spent. Pauses (random 0) of 0.5, 1, 2, 4, 8 and
    // then 10 s put failure n >= 6 at 15.5 s + (n - 6) × 10 s: the 900 s limit ends at n = 95.
    size_t attempts;
    // Wait passed to the last establishment. The extended policy raises it from 30 s to 900 s; a
    // policy set by the caller keeps the 30 s even with a mobile sender.
    milliseconds later_wait;
  };
  // Five attempts and no time limit. It differs from the default, which is what keeps it from
  // being extended.
  const session::ReconnectPolicy custom{1000ms, 20000ms, 0ms, 5};
  for (const Case& c : {Case{"mobile, default policy: extended (900 s reached first)", true, session::kDefaultReconnectPolicy, 95, 900000ms},
                        Case{"mobile, own policy: kept", true, custom, 5, 30000ms},
                        Case{"not mobile: default kept", false, session::kDefaultReconnectPolicy, 12, 30000ms}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.in.policy = c.policy;
    h.random = 0;
    ScriptedLink l;
    l.mobile = c.mobile;
    h.connects.push_back(l);
    h.session->steps = {SessionStep{ConnectionOutcome::failed("connection reset"), 0, 0}};
    auto r = h.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(h.calls.size(), c.attempts);
    EXPECT_EQ(h.calls.back().wait, c.later_wait);
  }
}

TEST(ReceiveDriver, AConnectionThatMovedAMebibyteEarnsFreshAttempts) {
  // Exactly 1048576 bytes are enough, one byte less is not.
  for (int64_t moved : {int64_t{1} << 20, (int64_t{1} << 20) - 1}) {
    SCOPED_TRACE(moved);
    Harness h;
    h.random = 0;
    h.connects.push_back(std::string("connection reset"));
    h.connects.push_back(ScriptedLink{});
    h.connects.push_back(std::string("hash mismatch"));
    // The first connect fails as failure 1, then this session breaks. With enough bytes moved it
    // counts as failure 1 again and pauses 500 ms; otherwise it is failure 2 and pauses 1000 ms.
    h.session->steps = {SessionStep{ConnectionOutcome::failed("broken pipe"), moved, 0}};
    EXPECT_FALSE(h.run());
    auto w = h.waits();
    ASSERT_EQ(w.size(), 2u);
    const bool fresh = moved >= (1 << 20);
    EXPECT_EQ(w[1].attempt, fresh ? 1u : 2u);
    EXPECT_EQ(w[1].delay, fresh ? 500ms : 1000ms);
    // The third establishment follows failure 1 or failure 2, so its number is 2 or 3. Its hash
    // mismatch is final and adds no wait.
    EXPECT_EQ(h.reconnecting(), (std::vector<uint32_t>{1, 2, fresh ? 2u : 3u}));
  }
}

TEST(ReceiveDriver, AnUnconfirmedSecurityCodeClosesAndEnds) {
  Harness h;
  h.sas_answer = false;
  h.connects.push_back(ScriptedLink{});
  auto r = h.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, transfer::aborted_text(true, true));
  // A single call shows that the refusal is final: a retry would have met repeat_error, which is
  // itself retried.
  EXPECT_EQ(h.calls.size(), 1u);
  EXPECT_EQ(h.wires[0]->close_reason, "SAS not confirmed");
  EXPECT_EQ(h.session->lists.size(), 0u);
}

TEST(ReceiveDriver, RequestsWaitingInTheQueueReachTheNextConnection) {
  Harness h;
  auto [req_tx, req_rx] = rt::channel<RequestList>(64);
  auto [sig_tx, sig_rx] = rt::channel<ScreenSignal>(8);
  h.in.requests = req_rx;
  h.in.signals = sig_rx;
  // All 40 lists are queued before the driver starts. The channel holds 64, so none is turned
  // away.
  for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(req_tx.try_send(RequestList{i}), rt::TrySend::Sent);
  h.connects.push_back(ScriptedLink{});
  h.connects.push_back(ScriptedLink{});
  // The first session takes 5 lists and breaks; the second takes the rest, then the screens
  // send one more signal and close their channel.
  h.session->steps = {SessionStep{ConnectionOutcome::failed("connection reset"), 0, 0, 5},
                      SessionStep{ConnectionOutcome::finished(), 0, 0, 0, true}};
  auto ex = h.rt.executor();
  // Waits until the second session has taken list 39 and only then closes, so that the close
  // cannot cut off lists on their way. The session and both senders are passed as parameters
  // because the closure is gone while the task still runs.
  auto closer = rt::spawn(ex, [](std::shared_ptr<ScriptedSession> s, rt::Sender<RequestList> tx,
                                 rt::Sender<ScreenSignal> sig) -> rt::Task<void> {
    while (s->last.load() < 39) co_await rt::sleep_for(1ms);
    (void)sig.try_send(ScreenSignal{});
    // Comes after the signal, as the session stops waiting for lists and counts its signals once
    // the requests end.
    tx.close();
  }(h.session, req_tx, sig_tx));
  auto r = h.run();
  ASSERT_TRUE(r) << r.error().text;
  // Lists already in the first loop's own channel (at most 16) went with it; every other list
  // arrived once, in order.
  std::vector<uint64_t> got;
  for (auto& l : h.session->lists) got.push_back(l.at(0));
  // At least 24 of the 40 must arrive: the 5 taken by the first session count, and up to 16 may be
  // lost with its channel.
  EXPECT_GE(got.size(), 40u - 16u);
  // Looks for a neighbour that is not smaller than the next one, so it catches a repeated list as
  // well as a swapped pair. Gaps are allowed.
  EXPECT_TRUE(std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) == got.end()) << "strictly rising";
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 39u);
  // The first session took exactly these before it broke, so no gap can lie among them.
  EXPECT_EQ(std::vector<uint64_t>(got.begin(), got.begin() + 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(h.session->requests_closed);
  EXPECT_GE(h.session->signals, 1) << "closing the screens' channel hands the loop one signal";
  EXPECT_EQ(h.calls.size(), 2u) << "no reconnect after the screens closed their channel";
}

TEST(ReceiveDriver, RouteLabels) {
  // The -v6 ending appears only on direct routes with native_ipv6 at 1: the value 2 gives plain
  // https-direct, and a TURN route with 1 stays quic-turn. Among the relayed rows without TURN,
  // transport 2 gives https-relay and transport 1 gives ws-relay.
  struct Case {
    uint8_t transport;
    bool relayed, turn;
    uint8_t v6;
    const char* label;
  };
  for (const Case& c : {Case{1, false, false, 0, "quic-direct"}, Case{0, false, false, 1, "quic-direct-v6"},
                        Case{2, false, false, 1, "https-direct-v6"}, Case{2, false, false, 2, "https-direct"},
                        Case{2, true, false, 2, "https-relay"}, Case{1, true, true, 2, "quic-turn"},
                        Case{0, true, true, 1, "quic-turn"}, Case{1, true, false, 2, "ws-relay"}}) {
    session::SessionLink l;
    l.transport = c.transport;
    l.relayed = c.relayed;
    l.turn = c.turn;
    l.native_ipv6 = c.v6;
    EXPECT_EQ(route_label(l), c.label);
  }
}

}  // namespace
}  // namespace vorna::recv
