// vorna-transfer sync: folder sync between two processes of the tool through the test
// signaling server, driven by the real sync driver on the receiving side. What crossed is
// read from the sender's "select" and "stats" lines; what arrived is checked with b3sum.
#include <gtest/gtest.h>

#include <regex>

#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/command.hpp"
#include "vorna/testsupport/transfer_fixture.hpp"
#include "vorna/transfertool/tool.hpp"

namespace vorna::transfertool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TransferFixture;
using testsupport::TransferSide;

constexpr int64_t kMiB = 1 << 20;

std::string unique_code(const std::string& what) {
  static int n = 0;
  return "SYNC-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The Selects a sender served, in order: (all, number of indices).
std::vector<std::pair<bool, int64_t>> selects(const std::string& out) {
  std::vector<std::pair<bool, int64_t>> got;
  const std::regex re("(^|\n)select all=([01]) files=([0-9]+)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    got.emplace_back((*it)[2] == "1", std::stoll((*it)[3]));
  return got;
}

// The number in the first "PREFIX N" line of an output, or -1.
int64_t number_after(const std::string& out, const std::string& prefix) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)" + prefix + " ([0-9]+)"))) return -1;
  return std::stoll(m[2]);
}

// Two tool processes on one signaling server: senders through the fixture (or by hand when
// their stdin is needed), sync receivers started here.
class SyncRig {
 public:
  SyncRig() : f_(std::make_unique<TransferFixture>(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT)) {
    f_->common_args = {"--transport", "https", "--timeout", "240"};
  }
  const fs::path& dir() const { return f_->dir(); }

  ChildProcess& sender(const std::vector<fs::path>& paths, const std::string& code, TransferSide side = {}) {
    return f_->start_sender(paths, code, side);
  }
  // A sender whose stdin the test holds (for --rescan).
  ChildProcess& piped_sender(const std::vector<fs::path>& paths, const std::string& code,
                             std::vector<std::string> args, std::vector<std::string> env) {
    std::vector<std::string> argv = {"send", "--signal", f_->signal_url(), "--code", code};
    argv.insert(argv.end(), args.begin(), args.end());
    for (const auto& p : paths) argv.push_back(p.string());
    ChildProcess& c = start(std::move(argv), std::move(env), "send-piped", true);
    if (!c.wait_out("code " + code + "\n")) throw std::runtime_error("the sender printed no code:\n" + c.transcript());
    return c;
  }
  ChildProcess& sync(const std::string& code, const fs::path& dest, std::vector<std::string> args = {},
                     std::vector<std::string> env = {}, const std::string& name = "sync") {
    std::vector<std::string> argv = {"sync", "--signal", f_->signal_url()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(code);
    argv.push_back(dest.string());
    return start(std::move(argv), std::move(env), name, false);
  }

 private:
  ChildProcess& start(std::vector<std::string> argv, std::vector<std::string> env, const std::string& name,
                      bool piped) {
    auto o = testsupport::output_files(dir(), name + "-" + std::to_string(children_.size()));
    o.text_wait = 120s;
    o.exit_wait = 300s;
    if (piped) o.piped_stdin();
    std::vector<std::string> full = {"env", "VORNA_STUN_URL=stun:127.0.0.1:9", "VORNA_TURN_URL="};
    full.insert(full.end(), env.begin(), env.end());
    full.push_back(VORNA_TRANSFER_TOOL);
    full.insert(full.end(), argv.begin(), argv.end());
    full.insert(full.end(), {"--transport", "https", "--timeout", "240"});
    children_.push_back(std::make_unique<ChildProcess>(std::move(full), o));
    return *children_.back();
  }

  std::unique_ptr<TransferFixture> f_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

void expect_ok(ChildProcess& sync, ChildProcess& send) {
  ASSERT_EQ(sync.wait_exit_code(), 0) << sync.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_NE(sync.out().find("\ndone\n"), std::string::npos) << sync.out();
}

std::string diff_without_old(const fs::path& a, const fs::path& b) {
  auto r = testsupport::run_command("diff -r -x .vorna-old " + testsupport::shell_quote(a.string()) + " " +
                                    testsupport::shell_quote(b.string()) + " 2>&1");
  return r.ok() ? std::string() : r.out;
}

TEST(SyncToolCommandLine, SyncTakesTheReceiveOptionsAndItsOwn) {
  auto parse = [](std::vector<std::string_view> a) { return parse_command_line(a); };
  auto s = parse({"sync", "--signal", "ws://x/ws", "--transport", "quic", "--sas", "any", "--review", "decline",
                  "--quick", "--drop-after", "3", "--keep-hash-cache", "CODE", "/dest"});
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->mode, Mode::Sync);
  EXPECT_EQ(s->code, "CODE");
  EXPECT_EQ(s->dest, "/dest");
  EXPECT_EQ(s->session.transport, session::kTransportQuic);
  EXPECT_EQ(s->sas, "any");
  EXPECT_FALSE(s->review_accept);
  EXPECT_TRUE(s->quick);
  EXPECT_EQ(s->drop_after, std::optional<uint32_t>(3));
  EXPECT_TRUE(s->keep_hash_cache);
  auto d = parse({"sync", "--signal", "u", "C", "D"});
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_TRUE(d->review_accept);
  EXPECT_FALSE(d->quick);
  EXPECT_FALSE(d->drop_after);
  EXPECT_FALSE(d->keep_hash_cache);
  auto r = parse({"send", "--signal", "u", "--rescan", "--keep-hash-cache", "a"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->rescan);
  EXPECT_TRUE(r->keep_hash_cache);

  struct Bad {
    std::vector<std::string_view> args;
    const char* error;
  };
  for (const Bad& b : {Bad{{"sync", "--signal", "u", "CODE"}, "sync needs CODE and DEST"},
                       Bad{{"sync", "--signal", "u", "--review", "maybe", "C", "D"}, "--review is accept or decline"},
                       Bad{{"sync", "--signal", "u", "--select", "x", "C", "D"}, "unknown option --select"},
                       Bad{{"sync", "--signal", "u", "--rescan", "C", "D"}, "unknown option --rescan"},
                       Bad{{"receive", "--signal", "u", "--review", "accept", "C", "D"}, "unknown option --review"},
                       Bad{{"send", "--signal", "u", "--quick", "a"}, "unknown option --quick"},
                       Bad{{"sync", "--signal", "u", "--drop-after", "x", "C", "D"}, "--drop-after takes a number of files"}}) {
    auto got = parse(b.args);
    ASSERT_FALSE(got) << b.error;
    EXPECT_EQ(got.error().text, b.error);
  }
}

// A first sync fetches everything; after a 100 KiB patch in the middle of a 64 MiB file and an
// edited small file, the second moves the patched chunk and the small file only, and keeps the
// versions it replaced under .vorna-old.
TEST(SyncTool, SecondSyncMovesOnlyChangedChunksAndKeepsOldVersions) {
  SyncRig rig;
  const fs::path src = rig.dir() / "src" / "tree";
  const int64_t big = 64 * kMiB;
  testsupport::write_bytes(src / "big.bin", testsupport::pattern_bytes(big, 1));
  testsupport::write_bytes(src / "docs" / "a.txt", testsupport::pattern_bytes(3000, 2));
  testsupport::write_bytes(src / "docs" / "b.txt", testsupport::pattern_bytes(500, 3));
  fs::create_directories(src / "empty");
  const fs::path dest = rig.dir() / "dest";

  {
    const std::string code = unique_code("first");
    ChildProcess& send = rig.sender({src}, code);
    ChildProcess& sync = rig.sync(code, dest);
    expect_ok(sync, send);
    EXPECT_NE(sync.out().find("review new=3 changed=0 unchanged=0 blocked=0\n"), std::string::npos) << sync.out();
    EXPECT_EQ(testsupport::diff_trees(src, dest / "tree"), "");
    EXPECT_FALSE(fs::exists(dest / ".vorna-old"));
  }

  const std::string old_big = testsupport::b3sum_hex(src / "big.bin");
  const std::string old_a = testsupport::b3sum_hex(src / "docs" / "a.txt");
  {
    // 100 KiB inside one 4 MiB chunk in the middle.
    std::fstream io(src / "big.bin", std::ios::in | std::ios::out | std::ios::binary);
    const auto patch = testsupport::pattern_bytes(100 * 1024, 99);
    io.seekp(32 * kMiB + 4096);
    io.write(reinterpret_cast<const char*>(patch.data()), std::streamsize(patch.size()));
  }
  testsupport::write_bytes(src / "docs" / "a.txt", testsupport::pattern_bytes(3100, 4));

  const std::string code = unique_code("second");
  ChildProcess& send = rig.sender({src}, code);
  ChildProcess& sync = rig.sync(code, dest);
  expect_ok(sync, send);
  EXPECT_NE(sync.out().find("review new=0 changed=2 unchanged=1 blocked=0\n"), std::string::npos) << sync.out();
  EXPECT_EQ(diff_without_old(src, dest / "tree"), "");
  ASSERT_EQ(selects(send.out()), (std::vector<std::pair<bool, int64_t>>{{false, 2}})) << send.out();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 1u) << send.out();
  const int64_t sent = testsupport::stats_number(st[0], "bytes_sent");
  EXPECT_GE(sent, 100 * 1024 + 3100) << send.out();
  EXPECT_LE(sent, 4 * kMiB + 3100) << "more than the changed chunk crossed\n" << send.out();
  const auto rst = testsupport::stats_lines(sync.out());
  ASSERT_EQ(rst.size(), 1u) << sync.out();
  EXPECT_LE(testsupport::stats_number(rst[0], "bytes_moved"), 4 * kMiB + 3100) << sync.out();

  // The replaced versions, byte for byte, under .vorna-old/<stamp>/.
  std::vector<fs::path> stamps;
  for (const auto& e : fs::directory_iterator(dest / ".vorna-old")) stamps.push_back(e.path());
  ASSERT_EQ(stamps.size(), 1u);
  EXPECT_TRUE(std::regex_match(stamps[0].filename().string(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{6}_[0-9a-f]{4}")))
      << stamps[0];
  EXPECT_EQ(testsupport::b3sum_hex(stamps[0] / "tree" / "big.bin"), old_big);
  EXPECT_EQ(testsupport::b3sum_hex(stamps[0] / "tree" / "docs" / "a.txt"), old_a);
  EXPECT_FALSE(fs::exists(stamps[0] / "tree" / "docs" / "b.txt"));
  EXPECT_NE(sync.out().find("old-version tree/big.bin "), std::string::npos) << sync.out();
}

// A declined review fetches nothing and makes no folders, and the job stays frozen across a
// reconnect: the second connection's Select asks for nothing.
TEST(SyncTool, DeclinedReviewRequestsNothingOnReconnect) {
  SyncRig rig;
  const fs::path src = rig.dir() / "src" / "tree";
  testsupport::write_bytes(src / "a.bin", testsupport::pattern_bytes(70000, 1));
  testsupport::write_bytes(src / "sub" / "b.bin", testsupport::pattern_bytes(10, 2));
  fs::create_directories(src / "hole");
  const std::string code = unique_code("decline");
  ChildProcess& send = rig.sender({src}, code, TransferSide{{"--sessions", "2"}});
  const fs::path dest = rig.dir() / "dest";
  ChildProcess& sync = rig.sync(code, dest, {"--review", "decline", "--drop-after", "0"});
  expect_ok(sync, send);
  EXPECT_NE(sync.out().find("dropping the connection after the review\n"), std::string::npos) << sync.out();
  EXPECT_NE(sync.out().find("reconnected after 0 files\n"), std::string::npos) << sync.out();
  EXPECT_NE(sync.out().find("synced 0 files\n"), std::string::npos) << sync.out();
  // The first connection closed before its Select; the second asked for nothing.
  EXPECT_EQ(selects(send.out()), (std::vector<std::pair<bool, int64_t>>{{false, 0}})) << send.out();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  EXPECT_EQ(testsupport::stats_number(st[1], "bytes_sent"), 0);
  EXPECT_TRUE(fs::is_empty(dest)) << "the frozen sink made something";
}

// Ten files planned, the connection lost once some have settled: the second connection asks for
// exactly the others, and their bytes alone cross.
TEST(SyncTool, PlanOfTenAsksOnlyForTheUnsettledAfterAReconnect) {
  SyncRig rig;
  const fs::path src = rig.dir() / "src" / "ten";
  const int64_t size = kMiB / 2;
  for (int i = 0; i < 10; ++i)
    testsupport::write_bytes(src / ("f" + std::to_string(i) + ".bin"), testsupport::pattern_bytes(size, 10 + i));
  const std::string code = unique_code("ten");
  // One stream, a rate cap and the per-file road, so the drop comes while later files are still
  // to be sent (on the small-file lane the whole run can be in flight before the drop is seen).
  ChildProcess& send = rig.sender({src}, code, TransferSide{{"--sessions", "2", "--rate", "2000000"}, {"VORNA_STREAMS=1"}});
  const fs::path dest = rig.dir() / "dest";
  ChildProcess& sync = rig.sync(code, dest, {"--drop-after", "3"}, {"VORNA_STREAMS=1", "VORNA_PIPELINE=0"});
  expect_ok(sync, send);
  const int64_t settled = number_after(sync.out(), "reconnected after");
  ASSERT_GE(settled, 3) << sync.out();
  ASSERT_LT(settled, 10) << sync.out();
  EXPECT_EQ(selects(send.out()), (std::vector<std::pair<bool, int64_t>>{{false, 10}, {false, 10 - settled}}))
      << send.out();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  EXPECT_EQ(testsupport::stats_number(st[1], "bytes_sent"), (10 - settled) * size) << send.out();
  EXPECT_EQ(testsupport::diff_trees(src, dest / "ten"), "");
  EXPECT_NE(sync.out().find("synced 10 files\n"), std::string::npos) << sync.out();
}

// Between two connections of one job the sender's folder changes: a planned file is removed,
// another rewritten and a new one added. The second connection asks for the planned files still
// offered, the rewritten one as it is now; the removed one gets a notice, the new one is not
// fetched.
TEST(SyncTool, SenderCatalogChangingBetweenConnectionsKeepsThePlan) {
  SyncRig rig;
  const fs::path src = rig.dir() / "src" / "six";
  const int64_t size = kMiB / 2;
  for (int i = 0; i < 6; ++i)
    testsupport::write_bytes(src / ("f" + std::to_string(i) + ".bin"), testsupport::pattern_bytes(size, 20 + i));
  const std::string code = unique_code("rescan");
  ChildProcess& send = rig.piped_sender({src}, code, {"--sessions", "2", "--rate", "2000000", "--rescan"},
                                        {"VORNA_STREAMS=1"});
  const fs::path dest = rig.dir() / "dest";
  // The per-file road, paced by the rate: on the small-file lane the saver could settle the
  // last files before the drop is seen.
  ChildProcess& sync = rig.sync(code, dest, {"--drop-after", "2"}, {"VORNA_STREAMS=1", "VORNA_PIPELINE=0"});
  ASSERT_TRUE(send.wait_out("session-end ")) << send.transcript() << sync.transcript();
  // The files are served in catalog order, so the last two are not settled yet.
  ASSERT_TRUE(sync.wait_out("dropping the connection after 2 files\n")) << sync.transcript();
  fs::remove(src / "f5.bin");
  testsupport::write_bytes(src / "f4.bin", testsupport::pattern_bytes(size, 99));
  testsupport::write_bytes(src / "new.bin", testsupport::pattern_bytes(1000, 98));
  send.send("go\n");
  expect_ok(sync, send);
  const int64_t settled = number_after(sync.out(), "reconnected after");
  ASSERT_GE(settled, 2) << sync.out();
  ASSERT_LE(settled, 4) << "the test needs f4 and f5 unsettled\n" << sync.out();
  EXPECT_NE(send.out().find("\ncatalog 6 files\n"), std::string::npos) << send.out();
  // The reconnect asks for the planned files not settled that are still offered: the edited
  // f4 as it is now, not f5, which is gone, nor new.bin, which the review never saw.
  const auto sel = selects(send.out());
  ASSERT_EQ(sel.size(), 2u) << send.out();
  EXPECT_EQ(sel[0], (std::pair<bool, int64_t>{false, 6}));
  EXPECT_EQ(sel[1], (std::pair<bool, int64_t>{false, 5 - settled})) << send.out();
  for (int i = 0; i < 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    EXPECT_EQ(testsupport::b3sum_hex(dest / "six" / name), testsupport::b3sum_hex(src / name)) << name;
  }
  EXPECT_FALSE(fs::exists(dest / "six" / "new.bin"));
  EXPECT_FALSE(fs::exists(dest / "six" / "f5.bin"));
  EXPECT_NE(sync.out().find("notice six/f5.bin: no longer offered by the sender\n"), std::string::npos) << sync.out();
  EXPECT_EQ(sync.out().find("notice six/f4.bin"), std::string::npos) << sync.out();
}

// Above 4,096 files, a Select of every file says `all` instead of listing them.
TEST(SyncTool, AboveFourThousandNinetySixFilesTheSelectSaysAll) {
  SyncRig rig;
  const fs::path src = rig.dir() / "src" / "many";
  for (int i = 0; i < 4097; ++i)
    testsupport::write_bytes(src / ("d" + std::to_string(i % 16)) / ("f" + std::to_string(i)),
                             testsupport::pattern_bytes(1 + i % 7, uint64_t(i)));
  const std::string code = unique_code("all");
  ChildProcess& send = rig.sender({src}, code);
  const fs::path dest = rig.dir() / "dest";
  ChildProcess& sync = rig.sync(code, dest);
  expect_ok(sync, send);
  EXPECT_EQ(selects(send.out()), (std::vector<std::pair<bool, int64_t>>{{true, 0}})) << send.out();
  EXPECT_EQ(testsupport::diff_trees(src, dest / "many"), "");
  EXPECT_NE(sync.out().find("synced 4097 files\n"), std::string::npos) << sync.out();
}

}  // namespace
}  // namespace vorna::transfertool
