// vorna-transfer: its command line, and whole transfers between two processes through the
// test signaling server over QUIC and over TLS-over-TCP lanes, checked with diff -r and b3sum.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "e2e_support.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/transfer_fixture.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/transfertool/tool.hpp"

namespace vorna::transfertool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TransferFixture;
using testsupport::TransferSide;
using e2e::expect_clean_run;
using e2e::journal_chunks;
using e2e::kMiB;
using e2e::make_fixture;
using e2e::unique_code;

// Accepted command lines are checked field by field and refused ones by their exact error text, so
// rewording a message in parse_command_line means changing the table here as well.
TEST(TransferToolCommandLine, ModesOptionsAndRefusals) {
  auto parse = [](std::vector<std::string_view> a) { return parse_command_line(a); };
  // The two words left after the options become the paths, in the order given. A send takes its
  // code from --code, while a receive takes it as its first bare word.
  auto s = parse({"send", "--signal", "ws://x/ws", "--code", "C1", "--transport", "https", "--sessions", "2", "--rate",
                  "1000", "--compress", "lz4", "--compress-level", "max", "a", "b"});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->mode, Mode::Send);
  EXPECT_EQ(s->code, "C1");
  EXPECT_EQ(s->paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->session.transport, session::kTransportHttps);
  EXPECT_EQ(s->sessions, 2u);
  EXPECT_EQ(s->rate, 1000u);
  // The words are stored as small numbers in two separate fields: lz4 reads back as compression 2,
  // and max as level 2.
  EXPECT_EQ(s->compression, 2);
  EXPECT_EQ(s->compress_level, 2);
  // Each --select adds to a list instead of replacing the last value, and the two bare words are
  // taken in order as CODE and then DEST.
  auto r = parse({"receive", "--signal", "ws://x/ws", "--select", "d/e", "--select", "f", "--sas", "12345678", "CODE",
                  "/dest"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->mode, Mode::Receive);
  EXPECT_EQ(r->code, "CODE");
  EXPECT_EQ(r->dest, "/dest");
  EXPECT_EQ(r->select, (std::vector<std::string>{"d/e", "f"}));
  EXPECT_EQ(r->sas, "12345678");
  EXPECT_EQ(r->pq, 255) << "no choice: the process's own";
  // The leading space, the capital letter and the longer form are all accepted: " Required" gives
  // the same choice as a plain require, stored as 1, unlike the 255 of a command line without
  // --pq.
  EXPECT_EQ(parse({"receive", "--signal", "u", "--pq", " Required", "C", "D"})->pq, 1);

  struct Bad {
    std::vector<std::string_view> args;
    const char* error;
  };
  // Most rows have a single flaw, so the text shows which check refused them. The --rate row pins
  // that an option valid for send is unknown to receive, 0 is the first refused session count, and
  // a numeric level such as 19 is refused because only the three words count.
  for (const Bad& b : {Bad{{}, "send or receive first"},
                       Bad{{"copy"}, "send or receive first, not copy"},
                       Bad{{"send", "--signal", "u"}, "send needs at least one PATH"},
                       Bad{{"receive", "--signal", "u", "CODE"}, "receive needs CODE and DEST"},
                       Bad{{"receive", "CODE", "D"}, "--signal is required"},
                       Bad{{"receive", "--signal", "u", "--rate", "5", "C", "D"}, "unknown option --rate"},
                       Bad{{"send", "--signal", "u", "--transport", "tcp", "a"}, "--transport is auto, quic or https"},
                       Bad{{"send", "--signal", "u", "--sessions", "0", "a"}, "--sessions takes a number above 0"},
                       Bad{{"send", "--signal", "u", "--compress-level", "19", "a"},
                           "--compress-level is fast, default or max"},
                       Bad{{"send", "--signal", "u", "--pq", "always", "a"}, "--pq is prefer, require or off"},
                       Bad{{"send", "--signal"}, "--signal needs a value"}}) {
    auto got = parse(b.args);
    // The parse must have failed before error() may be read, so this check ends the test instead
    // of going on to the text.
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().text, b.error);
  }
}

TEST(TransferToolCommandLine, SelectionByNamePathOrFolder) {
  struct Case {
    const char* value;
    const char* name;
    const char* rel;
    bool taken;
  };
  // An empty rel stands for a file offered on its own, which is matched by name. A file inside a
  // folder is matched by its whole path or by a leading folder, cut at a slash: top takes
  // top/sub/a.txt, but to does not. A bare a.txt does not reach into top/, and an empty value
  // takes nothing.
  for (const Case& c : {Case{"a.txt", "a.txt", "", true}, Case{"a.txt", "b.txt", "", false},
                        Case{"top/sub/a.txt", "a.txt", "top/sub/a.txt", true}, Case{"top", "a.txt", "top/sub/a.txt", true},
                        Case{"top/", "a.txt", "top/sub/a.txt", true}, Case{"to", "a.txt", "top/sub/a.txt", false},
                        Case{"a.txt", "a.txt", "top/a.txt", false}, Case{"", "a.txt", "", false}}) {
    EXPECT_EQ(selected_by(c.value, c.name, c.rel), c.taken) << c.value << " / " << c.rel;
  }
  // Fields left unset must still be printed, as 0. The rate comes from the bytes done and not from
  // the bytes sent: 3 MiB in 1.5 s gives mib_s=2.00, whereas the single byte sent would round to
  // 0.00.
  Stats st;
  st.role = "receive";
  st.bytes_sent = 1;
  st.bytes_done = 3 * kMiB;
  st.bytes_resumed = 4;
  st.files = 5;
  st.seconds = 1.5;
  const std::string line = stats_line(st);
  EXPECT_EQ(line,
            "stats role=receive bytes_sent=1 bytes_moved=0 bytes_done=3145728 bytes_resumed=4 files=5 seconds=1.500 "
            "mib_s=2.00 wire_bytes=0 offered_bytes=0 run_files=0 reconnects=0 speedtest_bps=0");
  // The line is read back by the parser the end-to-end tests rely on, with other output around it:
  // the x and the progress line must not be taken for stats.
  auto parsed = testsupport::stats_lines("x\n" + line + "\nprogress 1/2 bytes 0 files\n");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(testsupport::stats_number(parsed[0], "bytes_done"), 3 * int64_t(kMiB));
  EXPECT_EQ(progress_line(5, 10, 1), "progress 5/10 bytes 1 files");
}

// The stage rates of one side and the stage its transfer was held by.
TEST(TransferToolStages, RatesAndBottleneckOfEachSide) {
  // Rates are bytes per second from times in nanoseconds, so 1 GiB in a tenth of kSec must print
  // as 10737418240.
  constexpr uint64_t kGiB = 1ull << 30;
  constexpr uint64_t kSec = 1'000'000'000;
  struct Case {
    const char* what;
    transfer::StageValues s;
    double rate;
    bool sending;
    const char* line;
  };
  // Hashing time is given apart from the whole CPU time because they serve different ends: the
  // hash rate uses hash_ns, while the CPU total is what can make the sender's processor the
  // bottleneck. The codec gets no figures here, so its rate prints as a dash.
  auto sender = [](uint64_t read_ns, uint64_t cpu_ns, uint64_t hash_ns, uint64_t net_ns) {
    transfer::StageValues v;
    v.read_bytes = v.net_bytes = kGiB;
    v.read_ns = read_ns, v.cpu_ns = cpu_ns, v.hash_ns = hash_ns, v.net_ns = net_ns;
    return v;
  };
  // Only write_bytes is set, and the verify rate is expected from it too: 1 GiB over a verify time
  // of 0.1 s gives verify_bps=10737418240.
  auto receiver = [](uint64_t verify_ns, uint64_t write_ns) {
    transfer::StageValues v;
    v.write_bytes = kGiB;
    v.verify_ns = verify_ns, v.write_ns = write_ns;
    return v;
  };
  // In the first row 1 GiB hashed in 0.9 s gives 1193046471, and the CPU's full second outweighs
  // reading and sending. In the fourth, 1 GiB at 1e8 bytes/s lasts about 10.7 s while each stage
  // worked 0.1 s, so the receiver was waiting for the other side. In the last, 0.01 s per stage is
  // too short to give a rate or a bottleneck.
  const Case cases[] = {
      {"hashing holds the sender", sender(kSec / 10, kSec, kSec * 9 / 10, kSec / 5), 1e9, true,
       "stages read_bps=10737418240 hash_bps=1193046471 codec_bps=- net_bps=5368709120 verify_bps=- write_bps=- "
       "bottleneck=sender-cpu"},
      {"the network holds the sender", sender(kSec / 10, kSec / 5, kSec / 10, kSec), 1e9, true,
       "stages read_bps=10737418240 hash_bps=10737418240 codec_bps=- net_bps=1073741824 verify_bps=- write_bps=- "
       "bottleneck=network"},
      {"the disk holds the receiver", receiver(kSec / 10, kSec), 1e9, false,
       "stages read_bps=- hash_bps=- codec_bps=- net_bps=- verify_bps=10737418240 write_bps=1073741824 "
       "bottleneck=dest-disk"},
      {"both receiver stages idle: the sender or the network", receiver(kSec / 10, kSec / 10), 1e8, false,
       "stages read_bps=- hash_bps=- codec_bps=- net_bps=- verify_bps=10737418240 write_bps=10737418240 "
       "bottleneck=sender-or-network"},
      {"too little measured", receiver(kSec / 100, kSec / 100), 1e9, false,
       "stages read_bps=- hash_bps=- codec_bps=- net_bps=- verify_bps=- write_bps=- bottleneck=-"},
  };
  for (const auto& c : cases) EXPECT_EQ(stages_line(c.s, c.rate, c.sending), c.line) << c.what;
}

// ---------------------------------------------------------------- end to end

class EndToEnd : public ::testing::TestWithParam<std::string> {};

// Sizes around the 4 MiB chunk, an empty file, three chunks, empty folders, names in several
// scripts and a deep path, in one folder sent whole.
TEST_P(EndToEnd, SizesNamesAndFoldersArriveWhole) {
  // The parameter is the road, quic or https. It picks the fixture, goes into the code, and is
  // handed to expect_clean_run along with both processes.
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "tree";
  struct File {
    std::string rel;
    uint64_t size;
  };
  // One byte over 4 MiB needs a second chunk that holds that single byte, and 12 MiB less 5 gives
  // two full chunks and a third that is 5 bytes short.
  const std::vector<File> files = {
      {"empty.bin", 0},
      {"one.bin", 1},
      {"chunk-minus-one.bin", 4 * kMiB - 1},
      {"chunk.bin", 4 * kMiB},
      {"chunk-plus-one.bin", 4 * kMiB + 1},
      {"three-chunks.bin", 12 * kMiB - 5},
      {"Ελληνικά/αρχείο.txt", 1000},
      {"日本語/ファイル.dat", 70000},
      {"русский/файл.txt", 333},
      {"עברית/קובץ", 77},
      {"emoji 🎉/x y.txt", 12},
      {"a/b/c/d/e/f/g/h/i/j/k/l/deep.bin", 5000},
  };
  uint64_t seed = 1;
  for (const File& file : files) testsupport::write_bytes(src / file.rel, testsupport::pattern_bytes(file.size, seed++));
  // These folders hold no files, so they can reach the destination only if folders are sent as
  // entries of their own. The last one lies beside a file, the others in a branch with no files at
  // all.
  for (const char* d : {"holes/one", "holes/two/three", "日本語/空"}) fs::create_directories(src / d);

  const std::string code = unique_code("sizes-" + GetParam());
  // Both processes get the same code, which is how the receiver finds this sender. The fixture
  // keeps the child processes and hands out references, so it has to outlive their use.
  ChildProcess& send = f->start_sender({src}, code);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest);
  expect_clean_run(send, recv, GetParam());
  // An empty result means no difference. The folder's own name is kept, so its contents are
  // expected under dest/tree and not directly in dest.
  EXPECT_EQ(testsupport::diff_trees(src, dest / "tree"), "");
  for (const File& file : files)
    EXPECT_EQ(testsupport::b3sum_hex(dest / "tree" / file.rel), testsupport::b3sum_hex(src / file.rel)) << file.rel;
  EXPECT_TRUE(fs::is_directory(dest / "tree" / "holes" / "two" / "three"));
}

// One random file over one data stream and over eight.
TEST_P(EndToEnd, OneRandomFileOverOneAndEightStreams) {
  for (const char* streams : {"1", "8"}) {
    SCOPED_TRACE(std::string("VORNA_STREAMS=") + streams);
    // The fixture is built anew inside the loop. With a destination shared between the rounds,
    // random.bin would already be there the second time, would not be fetched again, and the
    // bytes_sent check would fail.
    auto f = make_fixture(GetParam());
    const fs::path file = testsupport::write_bytes(f->dir() / "src" / "random.bin",
                                                   testsupport::pattern_bytes(9 * kMiB + 12345, 77));
    const std::string code = unique_code(std::string("one-") + streams + "-" + GetParam());
    // The first braces hold extra command line options, the second environment variables. Both
    // sides get the same stream count. The file makes three chunks, so eight streams are more than
    // it can fill.
    const TransferSide side{{}, {std::string("VORNA_STREAMS=") + streams}, ""};
    ChildProcess& send = f->start_sender({file}, code, side);
    ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", side);
    expect_clean_run(send, recv, GetParam());
    EXPECT_EQ(testsupport::b3sum_hex(f->dir() / "dest" / "random.bin"), testsupport::b3sum_hex(file));
    // A sender prints one stats line per session, so a single line means a single session.
    // bytes_sent counts file content: any chunk sent twice would push it above 9449529.
    const auto st = testsupport::stats_lines(send.out());
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(testsupport::stats_number(st[0], "bytes_sent"), int64_t(9 * kMiB + 12345)) << "nothing sent twice";
  }
}

// The post-quantum choice each side is given rules its key exchange: both requiring it meet
// over a post-quantum group; one requiring it against one that has it off cannot meet, and the
// receiver ends with the mismatch and the advice of where to change it.
TEST_P(EndToEnd, ThePostQuantumChoiceRulesTheKeyExchange) {
  auto f = make_fixture(GetParam());
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "a.bin", testsupport::pattern_bytes(5000, 9));
  {
    // Each half uses its own code and destination folder, so the two pairs cannot meet and a.bin
    // from the first half cannot satisfy or spoil the check in the second.
    const std::string code = unique_code("pq-both-" + GetParam());
    ChildProcess& send = f->start_sender({file}, code, e2e::side({"--pq", "require"}));
    ChildProcess& recv = f->start_receiver(code, f->dir() / "both", e2e::side({"--pq", "require"}));
    expect_clean_run(send, recv, GetParam());
    for (ChildProcess* c : {&send, &recv}) {
      std::smatch m;
      // The match keeps iterators into the searched text, so the output needs a named copy that
      // lives as long as m is read.
      const std::string out = c->out();
      // The alternation at the front ties kx to the start of a line, and the second group holds
      // the rest of that line, the name of the group agreed on. Both sides must print it.
      ASSERT_TRUE(std::regex_search(out, m, std::regex("(^|\n)kx ([^\n]+)\n"))) << c->transcript();
      // MLKEM may stand anywhere in the name, so a hybrid group that joins it to a classical curve
      // passes as well.
      EXPECT_TRUE(std::regex_match(m[2].str(), std::regex(".*MLKEM.*"))) << m[2];
    }
  }
  {
    const std::string code = unique_code("pq-mismatch-" + GetParam());
    // The sender's result is not looked at; this half judges the receiver alone, by its exit code,
    // its message and the absence of the file.
    f->start_sender({file}, code, e2e::side({"--pq", "off"}));
    ChildProcess& recv = f->start_receiver(code, f->dir() / "mismatch", e2e::side({"--pq", "require"}), "recv-off");
    EXPECT_EQ(recv.wait_exit_code(), std::optional<int>(1)) << recv.transcript();
    EXPECT_NE(recv.err().find("post-quantum mismatch"), std::string::npos) << recv.transcript();
    EXPECT_FALSE(fs::exists(f->dir() / "mismatch" / "a.bin"));
  }
}

// The catalog is built while the first session connects: one that cannot be built ends the
// send, with no peer ever coming.
TEST(EndToEndSend, ACatalogThatCannotBeBuiltEndsTheWaitForAPeer) {
  // The path handed to the sender is never created, and no receiver is started, so only the failed
  // catalog can end the process.
  auto f = make_fixture("https");
  const std::string code = unique_code("no-catalog");
  ChildProcess& send = f->start_sender({f->dir() / "missing"}, code);
  // Seeing the code printed first shows that the send had got as far as waiting for a peer; the
  // exit that follows is then the end of that wait and not a refused command line.
  ASSERT_TRUE(send.wait_out("code " + code)) << send.transcript();
  EXPECT_EQ(send.wait_exit_code(), std::optional<int>(1)) << send.transcript();
  EXPECT_NE(send.err().find("No such file or directory"), std::string::npos) << send.transcript();
}

// --select takes one folder and one lone name; nothing else arrives.
TEST(EndToEndSelect, OnlyTheSelectedFolderAndFile) {
  auto f = make_fixture("https");
  const fs::path src = f->dir() / "src";
  testsupport::write_bytes(src / "tree" / "keep" / "a.bin", testsupport::pattern_bytes(70000, 1));
  testsupport::write_bytes(src / "tree" / "keep" / "deeper" / "b.bin", testsupport::pattern_bytes(5, 2));
  testsupport::write_bytes(src / "tree" / "skip" / "c.bin", testsupport::pattern_bytes(600, 3));
  testsupport::write_bytes(src / "lone.txt", testsupport::pattern_bytes(10, 4));
  testsupport::write_bytes(src / "other.txt", testsupport::pattern_bytes(11, 5));
  const std::string code = unique_code("select");
  // All three paths are offered; the choice is made on the receiving side alone.
  ChildProcess& send = f->start_sender({src / "tree", src / "lone.txt", src / "other.txt"}, code);
  const fs::path dest = f->dir() / "dest";
  // tree/keep must bring its subfolder deeper along, while lone.txt is a file offered on its own
  // and so is matched by name.
  ChildProcess& recv = f->start_receiver(code, dest, TransferSide{{"--select", "tree/keep", "--select", "lone.txt"}});
  expect_clean_run(send, recv, "https");
  // Only the chosen branch is compared, as the whole tree would differ by the skipped folder.
  EXPECT_EQ(testsupport::diff_trees(src / "tree" / "keep", dest / "tree" / "keep"), "");
  EXPECT_EQ(testsupport::b3sum_hex(dest / "lone.txt"), testsupport::b3sum_hex(src / "lone.txt"));
  EXPECT_FALSE(fs::exists(dest / "tree" / "skip" / "c.bin"));
  EXPECT_FALSE(fs::exists(dest / "other.txt"));
}

// On a machine whose DNS does not know the STUN host (the built-in one, or one given with a
// TURN server that does not resolve either), ICE goes on with its host candidates: the auto road
// takes QUIC directly, and each server left out is named once.
TEST(EndToEndIce, StunAndTurnHostsThatDoNotResolveLeaveTheQuicRoadOpen) {
  std::string why;
  // Without a way to cut off name resolution the hosts might resolve and the expected lines would
  // never appear, so the test is skipped with the reason instead of failing.
  if (!testsupport::offline_dns_available(&why)) GTEST_SKIP() << why;
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> lines;  // on both sides' stderr
  };
  // Each expected text stops after the word resolve, which leaves the resolver's own error
  // message, different between systems, out of the comparison. The second row expects one line
  // from each of the two servers, under different tags.
  const std::vector<Row> rows = {
      {"built-in", {"VORNA_STUN_URL="}, {"[ice] leaving out STUN server stun:stun.l.google.com:19302: resolve "}},
      {"given",
       {"VORNA_STUN_URL=stun:stun.vorna-test.invalid", "VORNA_TURN_URL=turn:turn.vorna-test.invalid:3478",
        "VORNA_TURN_USER=u", "VORNA_TURN_PASS=p"},
       {"[ice] leaving out STUN server stun:stun.vorna-test.invalid: resolve ",
        "[turn] leaving out TURN server turn:turn.vorna-test.invalid:3478: resolve "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is made directly, with no --transport among its arguments, so the tool chooses
    // the road itself. A fallback to https would still deliver the file, which is why the run is
    // checked against quic below.
    TransferFixture f(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT);
    f.common_args = {"--timeout", "240"};  // the auto road
    const fs::path file =
        testsupport::write_bytes(f.dir() / "src" / "ice.bin", testsupport::pattern_bytes(5 * kMiB + 3, 9));
    TransferSide side = e2e::side({}, row.env);
    // Names under .invalid are reserved and resolve nowhere, but the built-in host does resolve on
    // an ordinary machine, so that row depends on this switch.
    side.offline_dns = true;
    const std::string code = unique_code(std::string("nodns-") + row.name);
    ChildProcess& send = f.start_sender({file}, code, side);
    ChildProcess& recv = f.start_receiver(code, f.dir() / "dest", side);
    expect_clean_run(send, recv, "quic");
    EXPECT_EQ(testsupport::b3sum_hex(f.dir() / "dest" / "ice.bin"), testsupport::b3sum_hex(file));
    for (ChildProcess* c : {&send, &recv}) {
      for (const std::string& line : row.lines) {
        const std::string err = c->err();
        // If the line is missing, at is npos and at + 1 wraps round to 0. The second search then
        // covers the whole text and finds nothing, so only the first check reports the failure.
        const size_t at = err.find(line);
        EXPECT_NE(at, std::string::npos) << c->transcript();
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "one line per server\n" << c->transcript();
      }
      // A clean run over QUIC could still follow a failed attempt, so the log must show none.
      EXPECT_EQ(c->err().find("did not connect"), std::string::npos) << "no rung failed\n" << c->transcript();
    }
  }
}

// Every TEST_P of EndToEnd runs once per road, with the road as the end of the test's name. gtest
// allows only letters, digits and underscores there, so a new road with a hyphen would need
// another name function.
INSTANTIATE_TEST_SUITE_P(Roads, EndToEnd, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// A receiver killed with SIGKILL mid-file and started again on the same destination: the
// chunks its journal kept are not sent again. One stream, so chunks complete in order, and a
// rate cap, so the kill lands inside the file once the journal has been written.
TEST(EndToEndResume, ReceiverKilledAndRestartedFetchesOnlyMissingChunks) {
  auto f = make_fixture("https");
  // Six full chunks and a seventh of 999 bytes. At 2000000 bytes/s a full chunk takes about 2.1 s
  // and the file about 12.6 s, which leaves room for the kill.
  const uint64_t size = 24 * kMiB + 999;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "big.bin", testsupport::pattern_bytes(size, 9));
  const std::string code = unique_code("resume");
  // Two sessions keep the sender running after the first receiver dies, so that the second can
  // come to the same process with the same code.
  const TransferSide sender{{"--sessions", "2", "--rate", "2000000"}, {"VORNA_STREAMS=1"}, ""};
  const TransferSide receiver{{}, {"VORNA_STREAMS=1"}, ""};
  ChildProcess& send = f->start_sender({file}, code, sender);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& first = f->start_receiver(code, dest, receiver, "recv-1");
  const fs::path journal = dest / "big.bin.vorna-resume";
  ASSERT_TRUE(testsupport::eventually([&] { return journal_chunks(journal) >= 1; }, 120s)) << first.transcript();
  ASSERT_EQ(first.out().find("\ndone\n"), std::string::npos) << "the kill must land inside the file";
  // SIGKILL cannot be caught, so the receiver gets no chance to flush or tidy up: the restart has
  // only what was already in the files.
  first.signal(SIGKILL);
  // The exit is awaited before the journal is read, so the count cannot change any more. Death by
  // a signal is reported as 128 plus its number, here 137.
  EXPECT_EQ(first.wait_exit_code(), 128 + SIGKILL);
  // Counted again, since more chunks may have been marked between the wait above and the kill. It
  // must stay below 7, the whole file, or nothing would be left to resume.
  const int64_t kept = journal_chunks(journal);
  ASSERT_GE(kept, 1);
  ASSERT_LT(kept, 7);
  // The sender has to finish with the dead receiver before the next one is started on the same
  // code. The text matches any outcome, as this session is not expected to end well.
  ASSERT_TRUE(send.wait_out("session-end ")) << send.transcript();

  ChildProcess& second = f->start_receiver(code, dest, receiver, "recv-2");
  ASSERT_EQ(second.wait_exit_code(), 0) << second.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::b3sum_hex(dest / "big.bin"), testsupport::b3sum_hex(file));
  // The journal exists only while the file is incomplete; a finished receive removes it.
  EXPECT_FALSE(fs::exists(journal));
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  // The second line belongs to the second session. With 2 chunks kept it must show 25166823 -
  // 8388608 = 16778215. Counting every kept chunk as a full 4 MiB holds because one stream
  // delivers in order, so the short last chunk is not among them.
  const int64_t resent = testsupport::stats_number(st[1], "bytes_sent");
  // The second session sends the chunks the journal did not have, and nothing more.
  EXPECT_EQ(resent, int64_t(size) - kept * int64_t(4 * kMiB)) << send.out();
  EXPECT_NE(send.out().rfind("session-end ok\n"), std::string::npos) << send.out();
}

// The largest "progress DONE/..." figure printed so far, -1 before the first line.
int64_t progress_done(const std::string& out) {
  // The slash is part of the pattern, so a number cut off at the end of output still being written
  // is not read as a smaller figure.
  static const std::regex line("(^|\n)progress ([0-9]+)/");
  int64_t most = -1;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
    most = std::max<int64_t>(most, std::stoll((*it)[2].str()));
  return most;
}

// Killed as soon as its progress shows more than the first 4 MiB chunk (one stream: that chunk
// was written and marked before the next one's bytes count), well inside the journal's 5 s:
// started again, the receiver resumes from the journal instead of from nothing.
TEST(EndToEndResume, KilledJustAfterTheFirstChunkResumesFromTheJournal) {
  auto f = make_fixture("https");
  const uint64_t size = 24 * kMiB + 999;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "big.bin", testsupport::pattern_bytes(size, 19));
  const std::string code = unique_code("resume-early");
  const TransferSide sender{{"--sessions", "2", "--rate", "2000000", "--compress", "none"}, {"VORNA_STREAMS=1"}, ""};
  const TransferSide receiver{{}, {"VORNA_STREAMS=1"}, ""};
  ChildProcess& send = f->start_sender({file}, code, sender);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& first = f->start_receiver(code, dest, receiver, "recv-1");
  // A figure of exactly 4 MiB does not pass. As the receiver's bar moves in whole chunks, the
  // first one that does is 8388608.
  ASSERT_TRUE(testsupport::eventually([&] { return progress_done(first.out()) > int64_t(4 * kMiB); }, 120s))
      << first.transcript();
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit_code(), 128 + SIGKILL);
  // Checked after the exit, when the output is complete; a receiver that finished just before the
  // signal would otherwise go unnoticed.
  ASSERT_EQ(first.out().find("\ndone\n"), std::string::npos) << "the kill must land inside the file";
  ASSERT_TRUE(send.wait_out("session-end ")) << send.transcript();

  ChildProcess& second = f->start_receiver(code, dest, receiver, "recv-2");
  ASSERT_EQ(second.wait_exit_code(), 0) << second.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::b3sum_hex(dest / "big.bin"), testsupport::b3sum_hex(file));
  // The message shows that the journal was really used, not merely that the file came out right.
  EXPECT_NE(second.err().find("[receiver] resuming big.bin: "), std::string::npos) << second.transcript();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  // The number of kept chunks is not read here, so this is an upper limit: at least the first
  // chunk must be spared, leaving 20972519 bytes or fewer.
  EXPECT_LE(testsupport::stats_number(st[1], "bytes_sent"), int64_t(size - 4 * kMiB)) << send.out();
}

// The receiver's bar counts a chunk once it is verified and written: every figure it shows is
// whole chunks of the file, or all of it, and never more than the sender has sent.
TEST(EndToEndProgress, TheReceiversBarShowsWhatIsOnDisk) {
  auto f = make_fixture("https");
  const uint64_t size = 24 * kMiB + 999;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "big.bin", testsupport::pattern_bytes(size, 23));
  const std::string code = unique_code("bar-on-disk");
  // The single stream matters for the figures: if the 999-byte last chunk could land before a full
  // one, a correct bar would show a number that is not a multiple of 4 MiB.
  const TransferSide sender{{"--rate", "4000000", "--compress", "none"}, {"VORNA_STREAMS=1"}, ""};
  const TransferSide receiver{{}, {"VORNA_STREAMS=1"}, ""};
  ChildProcess& send = f->start_sender({file}, code, sender);
  ChildProcess& recv = f->start_receiver(code, f->dir() / "dest", receiver);
  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::b3sum_hex(f->dir() / "dest" / "big.bin"), testsupport::b3sum_hex(file));
  static const std::regex line("(^|\n)progress ([0-9]+)/([0-9]+) bytes");
  const std::string out = recv.out();
  // Counts the figures strictly between nothing and everything. Without it a bar that jumped from
  // 0 to the full size would pass the check in the loop.
  size_t between = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    const int64_t done = std::stoll((*it)[2].str()), total = std::stoll((*it)[3].str());
    // Only lines measured against the full file size are judged.
    if (total != int64_t(size)) continue;
    // The figures allowed are 0, 4194304 and so on up to 25165824, and then 25166823 for the
    // complete file.
    EXPECT_TRUE(done % int64_t(4 * kMiB) == 0 || done == total) << (*it)[0].str();
    if (done > 0 && done < total) ++between;
  }
  // At 4 MB/s the file takes six seconds; a line comes every second.
  EXPECT_GE(between, 1u) << out;
  EXPECT_EQ(e2e::stat(e2e::only_stats(recv), "bytes_done"), int64_t(size)) << recv.out();
}

// A receive into a destination that already holds some of the files: those with the same size
// and root are not fetched again and get no " (1)" copy; one of the same size and another
// content keeps its place and the new one takes the conflict name, as before.
TEST(EndToEndResume, FilesAlreadyInTheDestinationAreNotFetchedAgain) {
  auto f = make_fixture("quic");
  const fs::path src = f->dir() / "src" / "set";
  // One file for each case: two that will already be there, one whose place is taken by other
  // content, and one that is missing. same-big.bin spans three chunks, so the comparison is also
  // tried on more than one chunk.
  const std::vector<e2e::TreeFile> files = {
      {"same-small.txt", 20000}, {"same-big.bin", 9 * kMiB + 3}, {"other.txt", 30000}, {"new.bin", 5 * kMiB + 1}};
  e2e::write_tree(src, files, 40);
  const fs::path dest = f->dir() / "dest";
  fs::create_directories(dest / "set");
  for (const char* same : {"same-small.txt", "same-big.bin"}) fs::copy_file(src / same, dest / "set" / same);
  // The same 30000 bytes in length but another pattern, so size alone cannot tell the two apart
  // and the content has to decide.
  testsupport::write_bytes(dest / "set" / "other.txt", testsupport::pattern_bytes(30000, 99));
  // Taken before the transfer, to show afterwards that the receiver did not write into the user's
  // file.
  const std::string mine = testsupport::b3sum_hex(dest / "set" / "other.txt");

  const std::string code = unique_code("already-there");
  ChildProcess& send = f->start_sender({src}, code, e2e::side({"--compress", "none"}));
  ChildProcess& recv = f->start_receiver(code, dest);
  expect_clean_run(send, recv, "quic");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest / "set")) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted. The space in "other (1).txt"
  // sorts before the dot in "other.txt". Comparing the full list also catches unwanted copies and
  // leftover journals.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.bin", "other (1).txt", "other.txt", "same-big.bin", "same-small.txt"}));
  EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / "other.txt"), mine) << "the file in the way is left alone";
  EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / "other (1).txt"), testsupport::b3sum_hex(src / "other.txt"));
  EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / "new.bin"), testsupport::b3sum_hex(src / "new.bin"));
  // Only other.txt and new.bin travel: 30000 + 5242881 = 5272881 bytes.
  EXPECT_EQ(e2e::stat(e2e::only_stats(send), "bytes_sent"), int64_t(30000 + 5 * kMiB + 1)) << send.out();
  const auto r = e2e::only_stats(recv);
  // The receiver's totals cover all four files, including the two it did not fetch: bytes_done is
  // 14730068 although only 5272881 bytes were sent.
  EXPECT_EQ(e2e::stat(r, "files"), 4) << recv.out();
  EXPECT_EQ(e2e::stat(r, "bytes_done"), int64_t(20000 + 9 * kMiB + 3 + 30000 + 5 * kMiB + 1)) << recv.out();
  for (const char* same : {"same-small.txt", "same-big.bin"})
    EXPECT_NE(recv.err().find(std::string("set/") + same + " is already in the destination"), std::string::npos)
        << recv.transcript();
}

}  // namespace
}  // namespace vorna::transfertool
