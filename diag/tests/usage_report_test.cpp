// The usage report against the signaling test server (Node), which records each "live-" room's
// messages and checks them against the report's contract.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "vorna/diag/usage_report.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/plain_http.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::diag {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Cutting "é" in half would leave a lone lead byte, which is invalid UTF-8, so the result may be
// 23 bytes long. After 22 letters the character ends exactly at byte 24 and stays.
TEST(UsageText, ClipsAtTwentyFourBytesOnACharacterBoundary) {
  EXPECT_EQ(clip_usage_text(std::string(30, 'a')), std::string(24, 'a'));
  EXPECT_EQ(clip_usage_text(std::string(24, 'a')), std::string(24, 'a'));
  EXPECT_EQ(clip_usage_text("short"), "short");
  // "é" is two bytes; placed at bytes 24 and 25 (1-based) it is cut away whole.
  EXPECT_EQ(clip_usage_text(std::string(23, 'a') + "é" + "zz"), std::string(23, 'a'));
  EXPECT_EQ(clip_usage_text(std::string(22, 'a') + "é" + "zz"), std::string(22, 'a') + "é");
  // The number is written as 16 hex digits, padded with zeros on the left.
  EXPECT_EQ(usage_room_code(0xab), "live-00000000000000ab");
}

TEST(UsageText, RungListKeepsEightClipsTextsAndCapsTime) {
  std::vector<UsageRung> in;
  for (int i = 0; i < 11; ++i) in.push_back({"r" + std::to_string(i), "", uint64_t(i)});
  in[1].rung = std::string(30, 'x');
  in[2].err = std::string(23, 'e') + "é";
  // Beyond 32 bits: the value must stop at 4294967295, where a plain narrowing would wrap it to
  // 705032704.
  in[3].ms = 5'000'000'000;
  auto out = usage_rungs(in);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1].rung, std::string(24, 'x'));
  EXPECT_EQ(out[2].err, std::string(23, 'e'));
  EXPECT_EQ(out[3].ms, 4294967295u);
  // The first eight of the eleven are kept in their order, so r7 is the last.
  EXPECT_EQ(out[7].rung, "r7");
}

// The fields are atomic because the test changes them while the report reads them from the
// runtime.
class Counters final : public UsageSource {
 public:
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> speedtest{false};
  uint64_t transferred_bytes() const override { return bytes.load(); }
  bool speedtest_running() const override { return speedtest.load(); }
};

class UsageReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument is port 0, so the system picks a free port and the server prints it. The
    // ASSERTs stop a test whose server did not start.
    server_.emplace(std::vector<std::string>{"node", std::string(VORNA_REPO_ROOT) + "/tools/testservers/signal-server.mjs",
                                             "0"},
                    testsupport::output_files(dir_.path(), "signal"));
    ASSERT_TRUE(server_->wait_out("\n")) << server_->transcript();
    const std::string out = server_->out();
    // rfind with position 0 matches only at the very start. "listening " is ten characters long,
    // so the port begins at offset 10, and stoul stops at the newline after it.
    ASSERT_EQ(out.rfind("listening ", 0), 0u) << out;
    port_ = uint16_t(std::stoul(out.substr(10)));
    url_ = "ws://127.0.0.1:" + std::to_string(port_) + "/ws";
  }

  // Without a response this records a failure and returns an empty array, so a polling caller
  // still gets a value it can inspect.
  json reports() {
    auto r = testsupport::http_get("127.0.0.1", port_, "/_test/usage-reports");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body)["reports"] : json::array();
  }
  // The one report, once pred holds for it (bounded by a hang limit).
  json report_when(const std::function<bool(const json&)>& pred) {
    // Kept outside the lambda so that a timeout prints the last state seen. The size is checked
    // before pred runs, which makes last[0] valid; a second report would also keep the condition
    // false.
    json last;
    const bool ok = testsupport::eventually([&] {
      last = reports();
      return last.size() == 1 && pred(last[0]);
    });
    EXPECT_TRUE(ok) << last.dump();
    return last.size() == 1 ? last[0] : json::object();
  }
  static size_t stats_count(const json& r) {
    size_t n = 0;
    for (const auto& m : r["messages"]) n += m["type"] == "stats";
    return n;
  }
  static bool closed(const json& r) { return !r["closedAt"].is_null(); }

  // Members are destroyed in reverse order: the runtime goes first, then the server, and last the
  // directory that holds the server's output files.
  testsupport::TempDir dir_{"usage-report"};
  std::optional<testsupport::ChildProcess> server_;
  uint16_t port_ = 0;
  std::string url_;
  rt::Runtime runtime_{2};
  // The first value spaces the progress messages; the test that drops its handle sets it to an
  // hour and sees none.
  UsageTiming fast_{100ms, 80ms};
};

// Each stats message carries the bytes moved since the one before, not a running total. The test
// changes a counter only after the server has shown the previous stage, so the stages cannot merge
// into one message.
TEST_F(UsageReport, SendsAtOnceThenProgressThenFinalAndBye) {
  auto counters = std::make_shared<Counters>();
  counters->bytes = 1000;  // the baseline: bytes moved before the report started do not count
  UsageSharing share{true, true};
  std::vector<UsageRung> rungs;
  for (int i = 0; i < 11; ++i) rungs.push_back({"rung" + std::to_string(i), i == 2 ? "timeout" : "", uint64_t(i) * 10});
  rungs[0].rung = std::string(30, 'n');
  rungs[1].ms = 5'000'000'000;
  auto handle = spawn_usage_report(runtime_.executor(), url_, signal::SignalRole::Receiver, "quic-direct-v6", counters,
                                   rungs, fast_, share);
  ASSERT_TRUE(handle);

  // Waiting for the first message before adding bytes is what makes its count 0 below.
  report_when([](const json& r) { return stats_count(r) >= 1; });
  counters->bytes += 500;
  report_when([](const json& r) { return stats_count(r) >= 3; });
  counters->speedtest = true;
  // The flag must stay set until a message shows it; cleared sooner, it could fall between two
  // progress messages and never be reported.
  report_when([](const json& r) { return r["messages"].back()["payload"]["transport"] == "speedtest"; });
  counters->speedtest = false;
  counters->bytes += 250;
  // Waits for the sending side only. The server notes the close in its own time, so the next line
  // still polls.
  runtime_.block_on(handle->finish());
  const json r = report_when(closed);

  EXPECT_EQ(r["problems"], json::array()) << r.dump(1);
  EXPECT_EQ(r["role"], "receiver");
  const json& m = r["messages"];
  ASSERT_GE(m.size(), 5u) << r.dump(1);
  const json& first = m[0]["payload"];
  EXPECT_EQ(first["transport"], "quic-direct-v6");
  EXPECT_EQ(first["bytes"], 0);
  ASSERT_EQ(first["rungs"].size(), 8u) << first.dump();
  // A time of 0 and an empty error are left out of the JSON, so this rung has only its clipped
  // name.
  EXPECT_EQ(first["rungs"][0], (json{{"rung", std::string(24, 'n')}}));
  EXPECT_EQ(first["rungs"][1], (json{{"rung", "rung1"}, {"ms", 4294967295u}}));
  EXPECT_EQ(first["rungs"][2], (json{{"rung", "rung2"}, {"ms", 20}, {"err", "timeout"}}));
  // The sum is 500 + 250; the 1000 bytes already counted at the start are not in it.
  uint64_t total = 0;
  for (const auto& x : m)
    if (x["type"] == "stats") total += x["payload"]["bytes"].get<uint64_t>();
  EXPECT_EQ(total, 750u) << "every byte moved since the start, each counted once";
  EXPECT_EQ(m.back()["type"], "bye");
  EXPECT_EQ(m[m.size() - 2]["payload"]["transport"], "quic-direct-v6") << "the final message after the speed test";
  EXPECT_TRUE(handle->task_finished());
}

// The first switch decides whether a report exists at all: when off, spawn returns an empty
// handle. The second only removes the rungs and leaves the other fields.
TEST_F(UsageReport, SharingSwitchesDecideWhetherAndWhatIsSent) {
  auto counters = std::make_shared<Counters>();
  UsageSharing share{false, true};
  EXPECT_FALSE(spawn_usage_report(runtime_.executor(), url_, signal::SignalRole::Sender, "ws-relay", counters,
                                  {{"ice", "", 1}}, fast_, share));
  EXPECT_EQ(reports(), json::array()) << "no report, no connection";

  share = {true, false};
  auto handle = spawn_usage_report(runtime_.executor(), url_, signal::SignalRole::Sender, "ws-relay", counters,
                                   {{"ice", "", 1}}, fast_, share);
  ASSERT_TRUE(handle);
  runtime_.block_on(handle->finish());
  const json r = report_when(closed);
  EXPECT_EQ(r["problems"], json::array()) << r.dump(1);
  EXPECT_EQ(r["role"], "sender");
  EXPECT_FALSE(r["messages"][0]["payload"].contains("rungs")) << "no diagnostics shared: no rungs";
  EXPECT_EQ(r["messages"][0]["payload"]["transport"], "ws-relay");
}

// The inner block ends the handle's life straight after the start, and the hour-long interval
// rules out progress messages. That leaves exactly the opening stats, the final stats and the bye.
// Nothing here waits on the task, so report_when polls until the server sees the close.
TEST_F(UsageReport, DroppingTheHandleAtOnceStillEndsWithTheFinalMessageAndBye) {
  auto counters = std::make_shared<Counters>();
  UsageSharing share{true, true};
  {
    auto handle = spawn_usage_report(runtime_.executor(), url_, signal::SignalRole::Receiver, "https-direct", counters,
                                     {}, UsageTiming{std::chrono::hours(1), 80ms}, share);
    ASSERT_TRUE(handle);
  }
  const json r = report_when(closed);
  EXPECT_EQ(r["problems"], json::array()) << r.dump(1);
  std::vector<std::string> types;
  for (const auto& m : r["messages"]) types.push_back(m["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"stats", "stats", "bye"}));
  EXPECT_FALSE(r["messages"][0]["payload"].contains("rungs")) << "an empty rung list is left out";
}

// Port 1 on loopback normally has no listener. Spawning still gives a handle, because the
// connection is tried later, and finish() has to return instead of waiting for a server.
TEST_F(UsageReport, ARefusedConnectionEndsTheReportQuietly) {
  auto counters = std::make_shared<Counters>();
  UsageSharing share{true, true};
  auto handle = spawn_usage_report(runtime_.executor(), "ws://127.0.0.1:1/ws", signal::SignalRole::Receiver, "x",
                                   counters, {}, fast_, share);
  ASSERT_TRUE(handle);
  runtime_.block_on(handle->finish());
  EXPECT_TRUE(handle->task_finished());
}

}  // namespace
}  // namespace vorna::diag
