// A one-to-many send started by the window's Runners against the test signaling server and
// real receiving Runners: a row per connected receiver, the lobby's ends (an error event, a
// lost connection) and the stop, which ends every receiver session any lobby started before it
// shows the send as over.
#include "vorna/app/runners/fanout_lobby.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/runners/runners.hpp"
#include "vorna/app/screens/transfer.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/scoped_env.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::app {
namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

// ---------------------------------------------------------------- rows and their view

TEST(ReceiverRates, TheRateSpansTheLastWindowOfSamples) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::now();
  auto row = [&] {
    ReceiverRow r;
    r.progress = transfer::TransferProgress::create();
    r.samples.emplace_back(t0, 0);
    return r;
  };
  // Sampled every 400 ms: a steady counter, one that moves 1 MB once a second (a chunk at a
  // time), one that stands still.
  std::vector<ReceiverRow> rows = {row(), row(), row()};
  for (int tick = 1; tick <= 20; ++tick) {
    const int ms = tick * 400;
    rows[0].progress->bytes_moved = int64_t{ms} * 1000;
    rows[1].progress->bytes_moved = int64_t{ms / 1000} * 1'000'000;
    sample_receiver_rates(rows, t0 + milliseconds(ms));
    if (ms >= 1200) {
      EXPECT_NEAR(rows[0].rate, 1'000'000.0, 1.0) << ms;
      EXPECT_GT(rows[1].rate, 400'000.0) << "a chunky counter never reads as stalled, at " << ms;
      EXPECT_LT(rows[1].rate, 1'700'000.0) << ms;
    }
    EXPECT_DOUBLE_EQ(rows[2].rate, 0.0);
    EXPECT_LE(rows[0].samples.size(), 7u) << "only the window's samples are kept";
  }
  // A sample at the time of the last one keeps the rate.
  const double before = rows[0].rate;
  sample_receiver_rates(rows, t0 + milliseconds(8000));
  EXPECT_DOUBLE_EQ(rows[0].rate, before);
  // Standing still for a whole window reads 0.
  for (int ms = 8400; ms <= 10400; ms += 400) sample_receiver_rates(rows, t0 + milliseconds(ms));
  EXPECT_DOUBLE_EQ(rows[0].rate, 0.0);
  // A counter that went down starts again.
  rows[1].progress->bytes_moved = 100;
  sample_receiver_rates(rows, t0 + milliseconds(10800));
  EXPECT_DOUBLE_EQ(rows[1].rate, 0.0);
  rows[1].progress->bytes_moved = 400'100;
  sample_receiver_rates(rows, t0 + milliseconds(11200));
  EXPECT_NEAR(rows[1].rate, 1'000'000.0, 1.0);
}

TEST(ReceiverLines, TheProgressPanelListsEveryReceiver) {
  set_language("en");
  ProgressPanelInputs in;
  in.sending = true;
  in.fanout = true;
  in.session.phase = 2;
  auto none = progress_panel_view(in);
  ASSERT_TRUE(none.receivers_heading);
  EXPECT_EQ(*none.receivers_heading, "Receivers (0)");
  EXPECT_EQ(none.receivers_waiting, "Waiting for receivers to join with this code…");
  EXPECT_FALSE(none.pq_warning) << "each receiver carries its own marker";

  struct Case {
    const char* name;
    std::optional<uint16_t> kx;
    bool relayed;
    ReceiverFigures figures;
    double rate;
    const char* label;
    bool post_quantum;
    std::optional<float> fraction;  // none: idle
  } cases[] = {
      {"abc#3", 4588, false, {1000, 250}, 2.5e6, "#3", true, 0.25f},
      {"abc", 29, true, {0, 0}, 0, "#abc", false, std::nullopt},
      {"CODE~12", std::nullopt, false, {10, 40}, 0, "#CODE~12", false, 1.0f},
  };
  for (const auto& c : cases) {
    ReceiverRow r;
    r.name = c.name;
    r.sas = "00421337";
    r.kx_group = c.kx;
    r.relayed = c.relayed;
    r.rate = c.rate;
    in.session.receivers.push_back(r);
    in.receiver_figures.push_back(c.figures);
  }
  const auto v = progress_panel_view(in);
  EXPECT_EQ(*v.receivers_heading, "Receivers (3)");
  EXPECT_TRUE(v.receivers_waiting.empty());
  ASSERT_EQ(v.receivers.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& line = v.receivers[i];
    EXPECT_EQ(line.label, cases[i].label);
    EXPECT_EQ(line.sas, "00421337");
    EXPECT_EQ(line.relayed, cases[i].relayed);
    EXPECT_EQ(line.post_quantum, cases[i].post_quantum);
    EXPECT_FALSE(line.pq_tip.empty());
    EXPECT_EQ(line.fraction, cases[i].fraction);
    EXPECT_EQ(line.rate, line.fraction ? format_rate(cases[i].rate) : "");
  }
  // A single-receiver send, or a receive, lists nobody.
  in.fanout = false;
  EXPECT_FALSE(progress_panel_view(in).receivers_heading);
  in.fanout = true;
  in.sending = false;
  EXPECT_FALSE(progress_panel_view(in).receivers_heading);
}

// ---------------------------------------------------------------- against the signaling server

catalog::CatalogHandle one_file_catalog(const fs::path& path) {
  auto cat = catalog::catalog_new();
  const uint64_t index = catalog::catalog_add_pending(*cat, path, "", fs::file_size(path));
  EXPECT_TRUE(catalog::hash_catalog_file(cat, index, path));
  return cat;
}

// Keeps what the record showed at each repaint, so that short states are not missed.
class RecordingRepaint final : public Repaint {
 public:
  struct Seen {
    uint8_t phase;
    std::string status;
    size_t receivers;
  };
  Shared<SessionShared> record;
  void request() override {
    if (!record) return;
    const SessionShared s = record->copy();
    std::lock_guard lk(mu_);
    seen_.push_back({s.phase, s.status_text, s.receivers.size()});
  }
  void request_after(std::chrono::milliseconds) override { request(); }
  bool showed(uint8_t phase, const std::string& status, std::optional<size_t> receivers = std::nullopt) const {
    std::lock_guard lk(mu_);
    for (const auto& s : seen_)
      if (s.phase == phase && s.status == status && (!receivers || s.receivers == *receivers)) return true;
    return false;
  }
  // A repaint showed phase `later` after one that showed `first`.
  bool showed_after(uint8_t first, uint8_t later) const {
    std::lock_guard lk(mu_);
    bool seen_first = false;
    for (const auto& s : seen_) {
      if (seen_first && s.phase == later) return true;
      seen_first = seen_first || s.phase == first;
    }
    return false;
  }
  size_t count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

void confirm_all(const Shared<std::vector<SasRequest>>& prompts) {
  auto waiting = prompts->with([](std::vector<SasRequest>& q) { return std::exchange(q, {}); });
  for (auto& p : waiting)
    if (p.responder) p.responder(true);
}

class FanoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    const std::string script = std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs";
    signal_.emplace(std::vector<std::string>{"node", script, "0"}, testsupport::output_files(files_.path(), "signal"));
    ASSERT_TRUE(signal_->wait_out("\n")) << signal_->transcript();
    const std::string line = signal_->out();
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    port_ = std::to_string(std::stoul(line.substr(10)));
    url_ = "ws://127.0.0.1:" + port_ + "/ws";
  }

  RunnersDeps deps(bool fanout, double mbps = 0, std::string web_seed = "") {
    RunnersDeps d;
    d.executor = rt_.executor();
    d.settings = [url = url_, fanout, mbps, web_seed] {
      settings::SettingsState st;
      st.signal = url;
      st.transport = settings::TransportChoice::Quic;
      st.allow_fanout = fanout;
      st.bandwidth_mbps = mbps;
      st.web_seed_s3 = web_seed;
      return st;
    };
    return d;
  }

  // A control route of the server: its answer.
  nlohmann::json control(const std::string& route, const std::optional<nlohmann::json>& body = std::nullopt) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "20"};
    if (body) argv.insert(argv.end(), {"-X", "POST", "-H", "content-type: application/json", "-d", body->dump()});
    argv.push_back("http://127.0.0.1:" + port_ + "/_test/" + route);
    testsupport::ChildProcess c(argv, testsupport::output_files(files_.path(), "curl"));
    EXPECT_EQ(c.wait_exit_code(), 0) << c.transcript();
    return nlohmann::json::parse(c.out(), nullptr, false);
  }
  // The server's id of the connection that holds the room as its sender (the lobby).
  std::optional<int> lobby_connection(const std::string& code) {
    const auto state = control("state");
    for (const auto& c : state["connections"])
      if (c["room"] == code && c["role"] == "sender") return c["id"].get<int>();
    return std::nullopt;
  }

  // One receiving window: its Runners, its activity and its prompts.
  struct Receiver {
    std::shared_ptr<RecordingRepaint> repaint = std::make_shared<RecordingRepaint>();
    std::unique_ptr<Runners> runners;
    Shared<std::vector<SasRequest>> prompts;
    std::shared_ptr<const ReceiveActivity> activity;
    fs::path dest;
    bool asked = false;
    // Answers prompts and asks for every file once the catalog shows.
    void drive() {
      confirm_all(prompts);
      if (!asked && activity->request_all()) asked = true;
    }
    int64_t done() const { return activity->progress->bytes_done.load(); }
    uint8_t phase() const { return activity->session->copy().phase; }
    // It lost its sender after having been connected.
    bool lost() const { return repaint->showed_after(2, 1); }
  };
  Receiver receiver(const std::string& code, const std::string& name) {
    Receiver r;
    auto d = deps(false);
    r.prompts = d.prompts;
    r.repaint->record = d.receive_session;
    d.repaint = r.repaint;
    r.runners = std::make_unique<Runners>(std::move(d));
    r.dest = files_.path() / name;
    auto started = r.runners->start_receive(code, r.dest);
    EXPECT_TRUE(started) << started.error().message();
    if (started) r.activity = *started;
    return r;
  }

  testsupport::TempDir config_dir_{"vorna-fanout-config"};
  testsupport::ScopedEnv config_{"VORNA_CONFIG_ROOT", config_dir_.path().string()};
  testsupport::ScopedEnv stun_{"VORNA_STUN_URL", "stun:127.0.0.1:9"};
  testsupport::ScopedEnv turn_{"VORNA_TURN_URL", nullptr};
  testsupport::TempDir files_{"vorna-fanout"};
  std::optional<testsupport::ChildProcess> signal_;
  std::string port_, url_;
  rt::Runtime rt_{3, 2};
};

// Two receivers on one code: each is a row with its own security code while it is connected,
// both get the file, and a receiver that is done leaves its row.
TEST_F(FanoutTest, EveryReceiverGetsARowAndTheFiles) {
  const std::vector<uint8_t> bytes = testsupport::pattern_bytes(6 * 1024 * 1024 + 5, 8);
  const fs::path source = testsupport::write_bytes(files_.path() / "out" / "shared.bin", bytes);
  auto sending = deps(true);
  auto repaint = std::make_shared<RecordingRepaint>();
  repaint->record = sending.send_session;
  sending.repaint = repaint;
  const auto sender_prompts = sending.prompts;
  Runners sender(std::move(sending));
  const std::string code = "FANOUT-ROWS-" + std::to_string(::getpid());
  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  ASSERT_TRUE((*send)->fanout);
  const Shared<SessionShared> record = (*send)->session;
  ASSERT_TRUE(eventually([&] { return repaint->showed(2, "waiting for receivers…", 0); }));
  ASSERT_TRUE(eventually([&] { return lobby_connection(code).has_value(); })) << "the lobby holds the room";

  Receiver r1 = receiver(code, "in-1"), r2 = receiver(code, "in-2");
  auto saved = [](const Receiver& r) {
    std::lock_guard lk(r.activity->records.received_files->mu);
    return r.activity->records.received_files->paths.size();
  };
  // Both connected at once: two rows, each with its receiver's code, and no waiting text.
  std::optional<SessionShared> both;
  ASSERT_TRUE(eventually([&] {
    confirm_all(sender_prompts);
    r1.drive();
    r2.drive();
    const SessionShared s = record->copy();
    if (s.receivers.size() == 2 && !both) both = s;
    return saved(r1) == 1 && saved(r2) == 1;
  })) << record->copy().status_text;
  ASSERT_TRUE(both) << "the two receivers were never rows at the same time";
  EXPECT_EQ(both->phase, 2);
  EXPECT_TRUE(both->status_text.empty()) << both->status_text;
  EXPECT_NE(both->receivers[0].name, both->receivers[1].name);
  for (const auto& row : both->receivers) {
    EXPECT_EQ(row.name.rfind(code, 0), 0u) << row.name << " is a sub-room of the code";
    EXPECT_NE(row.name, code);
    EXPECT_EQ(row.sas.size(), 8u);
    EXPECT_TRUE(row.progress);
  }
  ASSERT_EQ(both->link_kx.size(), 2u) << "the status bar's summary has both receivers";
  for (size_t i = 0; i < 2; ++i) {
    const auto& g = both->receivers[i].kx_group;
    const KxPair want = g ? KxPair{1, *g} : KxPair{};
    EXPECT_EQ(both->link_kx[i], want);
  }
  std::vector<std::string> receiver_codes = {r1.activity->session->copy().sas_code, r2.activity->session->copy().sas_code};
  std::vector<std::string> row_codes = {both->receivers[0].sas, both->receivers[1].sas};
  std::sort(receiver_codes.begin(), receiver_codes.end());
  std::sort(row_codes.begin(), row_codes.end());
  EXPECT_EQ(row_codes, receiver_codes) << "each row shows its own receiver's security code";
  for (const Receiver* r : {&r1, &r2})
    EXPECT_EQ(testsupport::read_text(r->dest / "shared.bin"), std::string(bytes.begin(), bytes.end()));
  // Each receiver's connection is reported by the sender as well as by the receiver.
  nlohmann::json reports;
  EXPECT_TRUE(eventually([&] {
    reports = control("usage-reports")["reports"];
    size_t senders = 0, receivers = 0;
    for (const auto& r : reports) (r.value("role", "") == "sender" ? senders : receivers) += 1;
    return senders >= 2 && receivers >= 2;
  })) << reports.dump(1);

  // Done receivers leave; their rows go and the lobby still waits for more.
  r1.activity->finish();
  r2.activity->finish();
  ASSERT_TRUE(eventually([&] { return record->copy().receivers.empty(); }));
  EXPECT_EQ(record->copy().phase, 2);
  EXPECT_TRUE(record->copy().link_kx.empty());
  // A receiver's row goes before its session task has quite ended.
  EXPECT_TRUE(eventually([&] { return (*send)->receivers->running() == 0u; })) << (*send)->receivers->running();
}

// A web-seed mirror that fails is said while the lobby waits, instead of the waiting text;
// the first receiver's connection takes the text away.
TEST_F(FanoutTest, AFailedWebSeedMirrorIsSaidUntilAReceiverConnects) {
  const fs::path source = testsupport::write_bytes(files_.path() / "out" / "a.bin", testsupport::pattern_bytes(4096, 4));
  auto sending = deps(true, 0, "no-such-storage");
  auto repaint = std::make_shared<RecordingRepaint>();
  repaint->record = sending.send_session;
  sending.repaint = repaint;
  const auto sender_prompts = sending.prompts;
  Runners sender(std::move(sending));
  const std::string code = "FANOUT-SEED-" + std::to_string(::getpid());
  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  const std::string failed = "web-seed mirror failed: no S3 integration named 'no-such-storage'";
  ASSERT_TRUE(eventually([&] { return repaint->showed(2, failed, 0); })) << (*send)->session->copy().status_text;
  EXPECT_FALSE(repaint->showed(2, "waiting for receivers…"));
  Receiver r1 = receiver(code, "in-1");
  ASSERT_TRUE(eventually([&] {
    confirm_all(sender_prompts);
    r1.drive();
    return (*send)->session->copy().receivers.size() == 1;
  }));
  EXPECT_TRUE((*send)->session->copy().status_text.empty());
}

// The server ends the lobby with an error: the lobby says so, joins again a second later and
// waits with no rows while the receivers it had go on. Stop then ends those receivers too, and
// shows the send as over only once none of them runs.
TEST_F(FanoutTest, StopEndsTheReceiversOfAnEarlierLobby) {
  const fs::path source =
      testsupport::write_bytes(files_.path() / "out" / "slow.bin", testsupport::pattern_bytes(40u << 20, 9));
  auto sending = deps(true, 16);  // 2 MB/s for each receiver
  auto repaint = std::make_shared<RecordingRepaint>();
  repaint->record = sending.send_session;
  sending.repaint = repaint;
  const auto sender_prompts = sending.prompts;
  Runners sender(std::move(sending));
  const std::string code = "FANOUT-STOP-" + std::to_string(::getpid());
  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  const Shared<SessionShared> record = (*send)->session;
  ASSERT_TRUE(eventually([&] { return lobby_connection(code).has_value(); }));

  Receiver r1 = receiver(code, "in-1"), r2 = receiver(code, "in-2");
  ASSERT_TRUE(eventually([&] {
    confirm_all(sender_prompts);
    r1.drive();
    r2.drive();
    return record->copy().receivers.size() == 2 && r1.done() > 0 && r2.done() > 0;
  })) << record->copy().status_text;

  const auto lobby = lobby_connection(code);
  ASSERT_TRUE(lobby);
  control("send", nlohmann::json{{"conn", *lobby},
                                 {"json", {{"type", "error"}, {"code", code}, {"payload", {{"message", "lobby closed by the test"}}}}}});
  ASSERT_TRUE(eventually([&] { return repaint->showed(1, "reconnecting… (signal: lobby closed by the test)", 0); }));
  ASSERT_TRUE(eventually([&] {
    const auto again = lobby_connection(code);
    return again && *again != *lobby && record->copy().phase == 2;
  })) << "a new lobby holds the room";
  EXPECT_EQ(record->copy().status_text, "waiting for receivers…");
  EXPECT_TRUE(record->copy().receivers.empty()) << "the earlier lobby's receivers have no rows";
  // They go on all the same.
  const int64_t d1 = r1.done(), d2 = r2.done();
  ASSERT_TRUE(eventually([&] { return r1.done() > d1 && r2.done() > d2; }));
  EXPECT_EQ((*send)->receivers->running(), 2u);
  EXPECT_FALSE(r1.lost() || r2.lost()) << "the lobby's end did not touch them";

  sender.stop(ActivityKind::Send, 3);
  if (sender.stopping()) EXPECT_EQ(record->copy().status_text, "stopping…");
  // The send shows as over only when no receiver session runs any more.
  ASSERT_TRUE(eventually([&] { return record->copy().phase == 3; })) << "the stopped sessions never ended";
  EXPECT_EQ((*send)->receivers->running(), 0u) << "every receiver session has ended";
  EXPECT_FALSE(sender.stopping());
  // Both receivers lose their sender and never get the whole file.
  ASSERT_TRUE(eventually([&] { return r1.lost() && r2.lost(); })) << int(r1.phase()) << " " << int(r2.phase());
  EXPECT_LT(r1.done(), int64_t{40} << 20);
  EXPECT_LT(r2.done(), int64_t{40} << 20);
}

// A lobby whose signaling connection closes takes its receivers with it and joins again.
TEST_F(FanoutTest, ALostLobbyConnectionEndsItsReceivers) {
  const fs::path source =
      testsupport::write_bytes(files_.path() / "out" / "slow.bin", testsupport::pattern_bytes(40u << 20, 10));
  auto sending = deps(true, 16);
  auto repaint = std::make_shared<RecordingRepaint>();
  repaint->record = sending.send_session;
  sending.repaint = repaint;
  const auto sender_prompts = sending.prompts;
  Runners sender(std::move(sending));
  const std::string code = "FANOUT-LOST-" + std::to_string(::getpid());
  auto send = sender.start_send(code, one_file_catalog(source));
  ASSERT_TRUE(send) << send.error().message();
  const Shared<SessionShared> record = (*send)->session;
  ASSERT_TRUE(eventually([&] { return lobby_connection(code).has_value(); }));
  Receiver r1 = receiver(code, "in-1");
  ASSERT_TRUE(eventually([&] {
    confirm_all(sender_prompts);
    r1.drive();
    return record->copy().receivers.size() == 1 && r1.done() > 0;
  }));

  control("drop", nlohmann::json{{"conn", *lobby_connection(code)}, {"mode", "terminate"}});
  ASSERT_TRUE(eventually([&] {
    return repaint->showed(1, "reconnecting… (signal closed: fanout lobby connection lost)", 0);
  }));
  ASSERT_TRUE(eventually([&] { return r1.lost(); }));
  ASSERT_TRUE(eventually([&] { return record->copy().phase == 2 && lobby_connection(code).has_value(); }));
  sender.stop(ActivityKind::Send);
  ASSERT_TRUE(eventually([&] { return !sender.stopping(); }));
  EXPECT_EQ(record->copy().phase, 0);
}

}  // namespace
}  // namespace vorna::app
