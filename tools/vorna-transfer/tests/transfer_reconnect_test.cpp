// vorna-transfer end to end: the receiver reconnects to the same sender after the path broke
// (nftables in the NAT lab), and refuses a sender that comes back with another certificate.
// Both over TLS-over-TCP lanes, where a dead peer is noticed at once; a QUIC peer is noticed
// only after the idle timeout.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "e2e_support.hpp"
#include "vorna/testsupport/natlab.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::transfertool::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Nat;
using testsupport::NatLab;
using testsupport::NatLabSpec;

constexpr int64_t kChunk = 4 * kMiB;

// The sender is killed mid-file and a new sender process (a new certificate) offers the same
// file under the same code: the receiver's reconnect refuses it with the fingerprint text.
TEST(EndToEndReconnect, SenderBackWithANewCertificateIsRefused) {
  auto f = make_fixture("https");
  const int64_t size = 6 * kChunk + 5;
  const fs::path file = testsupport::write_bytes(f->dir() / "src" / "pinned.bin", testsupport::pattern_bytes(size, 3));
  const std::string code = unique_code("newcert");
  const TransferSide sender = side({"--rate", "2000000"}, {"VORNA_STREAMS=1"});
  ChildProcess& first = f->start_sender({file}, code, sender);
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest, side({}, {"VORNA_STREAMS=1"}));
  ASSERT_TRUE(testsupport::eventually([&] { return journal_chunks(dest / "pinned.bin.vorna-resume") >= 1; }, 120s))
      << recv.transcript() << first.transcript();
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait_exit_code(), 128 + SIGKILL);
  ChildProcess& second = f->start_sender({file}, code, sender);
  EXPECT_EQ(recv.wait_exit_code(), 1) << recv.transcript() << second.transcript();
  EXPECT_TRUE(std::regex_search(recv.err(), std::regex("peer fingerprint changed on reconnect \\(expected [0-9a-f]{64}, "
                                                       "got [0-9a-f]{64}\\) \u2014 aborting for safety")))
      << recv.transcript();
  EXPECT_FALSE(fs::exists(dest / "pinned.bin")) << "nothing taken from the new sender";
  second.terminate();
}

// Packets between the two hosts dropped mid-file until the receiver has noticed, then let
// through again: the receiver reconnects to the same sender (its second session) and the
// file is finished from the journal.
TEST(EndToEndReconnect, PathBrokenByNftablesAndRestoredReconnectsAndFinishes) {
  NatLabSpec spec{.sites = {{"lan", Nat::PortRestricted, 2}}, .signal = true};
  std::string why;
  if (!NatLab::available(spec, &why)) GTEST_SKIP() << why;
  auto made = NatLab::create(spec);
  ASSERT_TRUE(made) << made.error().text;
  NatLab& lab = **made;
  TransferFixture f(VORNA_TRANSFER_TOOL, VORNA_SIGNAL_SERVER_SCRIPT, &lab);
  f.common_args = {"--transport", "https", "--timeout", "240"};
  const int64_t size = 8 * kChunk + 9;
  const fs::path file = testsupport::write_bytes(f.dir() / "src" / "far.bin", testsupport::pattern_bytes(size, 4));
  const std::string code = "E2E-PATHBREAK-K7QJ2MXW4RBZ9TNE5HVA3PDC6LYU";
  const std::vector<std::string> env = {"VORNA_STREAMS=1", "VORNA_STALL_TIMEOUT_SECS=10"};
  ChildProcess& send = f.start_sender({file}, code, side({"--sessions", "2", "--rate", "4000000"}, env, "lan-1"));
  const fs::path dest = f.dir() / "dest";
  ChildProcess& recv = f.start_receiver(code, dest, side({}, env, "lan-2"));
  ASSERT_TRUE(testsupport::eventually([&] { return journal_chunks(dest / "far.bin.vorna-resume") >= 1; }, 120s))
      << recv.transcript() << send.transcript();

  const std::string peer = lab.address("lan-1");
  const std::string block = "nft add table inet e2ecut && "
                            "nft 'add chain inet e2ecut in { type filter hook input priority -5 ; }' && "
                            "nft 'add chain inet e2ecut out { type filter hook output priority -5 ; }' && "
                            "nft add rule inet e2ecut in ip saddr " + peer + " drop && "
                            "nft add rule inet e2ecut out ip daddr " + peer + " drop";
  auto cut = lab.sh("lan-2", block);
  ASSERT_TRUE(cut.ok()) << cut.out;
  ASSERT_TRUE(recv.wait_out("reconnect-wait ", 120s)) << recv.transcript() << send.transcript();
  auto mend = lab.sh("lan-2", "nft delete table inet e2ecut");
  ASSERT_TRUE(mend.ok()) << mend.out;

  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_EQ(testsupport::b3sum_hex(dest / "far.bin"), testsupport::b3sum_hex(file));
  const auto r = only_stats(recv);
  EXPECT_EQ(stat(r, "reconnects"), 1) << recv.out();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  // The second session passes over what the journal kept.
  EXPECT_GE(stat(st[1], "bytes_resumed"), kChunk) << send.out();
  EXPECT_EQ(stat(st[1], "bytes_sent") + stat(st[1], "bytes_resumed"), size) << send.out();
  EXPECT_NE(send.out().rfind("session-end ok\n"), std::string::npos) << send.out();
}

}  // namespace
}  // namespace vorna::transfertool::e2e
