// vorna-transfer end to end: files passed over while the rest of the queue goes on, on QUIC
// and on TLS-over-TCP lanes: the sender skips a file changed or deleted after it was
// catalogued, and the receiver refuses a file it cannot write or one that fails its checks,
// each with its notice; a destination that cannot be written to at all ends the transfer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

#include "e2e_support.hpp"

namespace vorna::transfertool::e2e {
namespace {

class EndToEndSkip : public ::testing::TestWithParam<std::string> {};

bool has_notice_for(const std::vector<std::string>& notices, const std::string& name) {
  return std::any_of(notices.begin(), notices.end(),
                     [&](const std::string& n) { return n.find(name) != std::string::npos; });
}

enum class Change { Rewritten, Deleted };

struct SenderCase {
  const char* name;
  Change change;
};

class EndToEndSenderSkip : public ::testing::TestWithParam<std::tuple<std::string, SenderCase>> {};

// A file rewritten or deleted between the catalog and the request: both sides note it, the
// files before and after it arrive and the session ends cleanly.
TEST_P(EndToEndSenderSkip, FileChangedAfterCataloguingIsSkippedTheRestArrives) {
  const auto& [road, c] = GetParam();
  auto f = make_fixture(road);
  const fs::path src = f->dir() / "src" / "set";
  const std::vector<TreeFile> files = {{"a-keep.bin", 5 * kMiB + 1}, {"m-moved.bin", 5 * kMiB + 2},
                                       {"z-keep.bin", 6 * kMiB}};
  write_tree(src, files);
  const std::string code = unique_code(std::string("skip-sender-") + c.name + "-" + road);
  ChildProcess& send = f->start_sender({src}, code);
  ASSERT_TRUE(send.wait_out("catalog 3 files")) << send.transcript();
  if (c.change == Change::Rewritten)
    testsupport::write_bytes(src / "m-moved.bin", testsupport::pattern_bytes(5 * kMiB + 2, 999));
  else
    fs::remove(src / "m-moved.bin");
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest);
  expect_clean_run(send, recv, road);

  for (const char* kept : {"a-keep.bin", "z-keep.bin"})
    EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / kept), testsupport::b3sum_hex(src / kept)) << kept;
  EXPECT_FALSE(fs::exists(dest / "set" / "m-moved.bin"));
  for (ChildProcess* c : {&recv, &send}) {
    const auto notices = notice_lines(c->out());
    EXPECT_TRUE(has_notice_for(notices, "m-moved.bin")) << c->out();
    EXPECT_FALSE(has_notice_for(notices, "-keep")) << c->out();
  }
  EXPECT_EQ(stat(only_stats(recv), "files"), 2) << recv.out();
  EXPECT_EQ(stat(only_stats(send), "bytes_sent"), int64_t(11 * kMiB + 1)) << send.out();
}

const SenderCase kSenderCases[] = {{"rewritten", Change::Rewritten}, {"deleted", Change::Deleted}};

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndSenderSkip,
                         ::testing::Combine(::testing::Values("quic", "https"), ::testing::ValuesIn(kSenderCases)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, SenderCase>>& i) {
                           return std::get<0>(i.param) + "_" + std::get<1>(i.param).name;
                         });

// The bytes of every file under root, hidden ones and partials included.
std::string all_bytes_under(const fs::path& root) {
  std::string all;
  if (!fs::exists(root)) return all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

// A file swapped for a link out of the shared folder, and a folder swapped for a link to one
// outside, between the catalog and the requests of two sessions: both receivers get the other
// files and notices, the outside bytes never leave the sender and only the kept files count
// as sent.
TEST_P(EndToEndSkip, FilesSwappedForLinksAfterCataloguingAreNeverSent) {
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "set";
  const fs::path outside = f->dir() / "outside";
  const std::vector<TreeFile> kept = {{"a-keep.bin", 5 * kMiB + 1}, {"z-keep.txt", 30000}};
  write_tree(src, kept);
  const std::string secret_text = "TOP SECRET outside the shared folder ";
  auto secret_of = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += secret_text;
    t.resize(n);
    return std::vector<uint8_t>(t.begin(), t.end());
  };
  // The victims of the run road (small) and of the chunk road, and outside files of their sizes.
  testsupport::write_bytes(src / "victim.txt", testsupport::pattern_bytes(40000, 7));
  testsupport::write_bytes(src / "sub" / "inner.bin", testsupport::pattern_bytes(5 * kMiB + 3, 8));
  testsupport::write_bytes(outside / "secret.txt", secret_of(40000));
  testsupport::write_bytes(outside / "sub" / "inner.bin", secret_of(5 * kMiB + 3));

  const std::string code = unique_code("swapped-links-" + GetParam());
  ChildProcess& send = f->start_sender({src}, code, side({"--sessions", "2"}));
  ASSERT_TRUE(send.wait_out("catalog 4 files")) << send.transcript();
  fs::remove(src / "victim.txt");
  fs::create_symlink(outside / "secret.txt", src / "victim.txt");
  fs::rename(src / "sub", f->dir() / "moved-away");
  fs::create_directory_symlink(outside / "sub", src / "sub");

  std::vector<fs::path> dests;
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    const fs::path dest = f->dir() / ("dest-" + std::to_string(session));
    dests.push_back(dest);
    ChildProcess& recv = f->start_receiver(code, dest, {}, "recv-" + std::to_string(session));
    ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
    ASSERT_TRUE(send.wait_out(session == 1 ? "session-end " : "session-end ok\n")) << send.transcript();
    for (const auto& k : kept)
      EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / k.rel), testsupport::b3sum_hex(src / k.rel)) << k.rel;
    EXPECT_FALSE(fs::exists(dest / "set" / "victim.txt"));
    EXPECT_FALSE(fs::exists(dest / "set" / "sub" / "inner.bin"));
    EXPECT_EQ(all_bytes_under(dest).find("TOP SECRET"), std::string::npos) << recv.transcript();
    if (session == 1) {
      // Asked for while still catalogued: each is noted as changed on the sending side.
      const auto notices = notice_lines(recv.out());
      EXPECT_TRUE(has_notice_for(notices, "victim.txt")) << recv.out();
      EXPECT_TRUE(has_notice_for(notices, "inner.bin")) << recv.out();
    }
  }
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  const auto st = testsupport::stats_lines(send.out());
  ASSERT_EQ(st.size(), 2u) << send.out();
  for (const auto& line : st)
    EXPECT_EQ(testsupport::stats_number(line, "bytes_sent"), int64_t(5 * kMiB + 1 + 30000)) << send.out();
}

// A regular file stands where the receiver must make a folder: it refuses that folder's file,
// the sender notes the refusal, and the files before and after it arrive.
TEST_P(EndToEndSkip, ReceiverRefusalIsNotedAndTheQueueGoesOn) {
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "set";
  const std::vector<TreeFile> files = {
      {"a-first.bin", 5 * kMiB + 5}, {"blocked/inside.bin", 5 * kMiB + 6}, {"z-last.bin", 5 * kMiB + 7}};
  write_tree(src, files);
  const fs::path dest = f->dir() / "dest";
  testsupport::write_bytes(dest / "set" / "blocked", testsupport::pattern_bytes(10, 1));
  const std::string code = unique_code("skip-receiver-" + GetParam());
  ChildProcess& send = f->start_sender({src}, code);
  ChildProcess& recv = f->start_receiver(code, dest);
  ASSERT_EQ(recv.wait_exit_code(), 0) << recv.transcript() << send.transcript();
  ASSERT_EQ(send.wait_exit_code(), 0) << send.transcript();
  EXPECT_NE(send.out().find("session-end ok\n"), std::string::npos) << send.out();

  for (const char* kept : {"a-first.bin", "z-last.bin"})
    EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / kept), testsupport::b3sum_hex(src / kept)) << kept;
  EXPECT_TRUE(fs::is_regular_file(dest / "set" / "blocked")) << "the file in the way is left alone";
  EXPECT_TRUE(has_notice_for(notice_lines(send.out()), "inside.bin")) << send.out();
  EXPECT_TRUE(has_notice_for(notice_lines(recv.out()), "inside.bin")) << recv.out();
  EXPECT_EQ(stat(only_stats(recv), "files"), 2) << recv.out();
}

// Small files on the run road that fail the receiver's checks (the sender's test hook sends
// them with a byte changed, under the changed bytes' hash): each is skipped with its notice,
// the rest arrive, and the statistics count only what was saved.
TEST_P(EndToEndSkip, SmallFilesFailingTheirChecksEachGetANotice) {
  auto f = make_fixture(GetParam());
  const fs::path src = f->dir() / "src" / "set";
  std::vector<TreeFile> files;
  for (int i = 0; i < 8; ++i) files.push_back({(i == 2 || i == 5 ? "bad-" : "ok-") + std::to_string(i) + ".bin", 40000});
  write_tree(src, files, 60);
  const std::string code = unique_code("skip-checks-" + GetParam());
  ChildProcess& send = f->start_sender({src}, code, side({"--compress", "none"}, {"VORNA_TEST_CORRUPT_NAME=bad-"}));
  const fs::path dest = f->dir() / "dest";
  ChildProcess& recv = f->start_receiver(code, dest);
  expect_clean_run(send, recv, GetParam());

  const auto notices = notice_lines(recv.out());
  EXPECT_EQ(notices.size(), 2u) << recv.out();
  for (const char* bad : {"bad-2.bin", "bad-5.bin"}) {
    EXPECT_TRUE(has_notice_for(notices, bad)) << recv.out();
    EXPECT_FALSE(fs::exists(dest / "set" / bad));
  }
  for (const auto& file : files)
    if (file.rel.starts_with("ok-"))
      EXPECT_EQ(testsupport::b3sum_hex(dest / "set" / file.rel), testsupport::b3sum_hex(src / file.rel)) << file.rel;
  const auto st = only_stats(recv);
  EXPECT_EQ(stat(st, "files"), 6) << recv.out();
  EXPECT_EQ(stat(st, "bytes_done"), 6 * 40000) << recv.out();
}

// A folder this process may not write to: immutable when running as root (whom permission
// bits do not stop), without write permission otherwise; made writable again when it goes.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    if (root_) {
      ok_ = testsupport::run_command("chattr +i " + testsupport::shell_quote(dir_.string()) + " 2>&1").ok();
    } else {
      fs::permissions(dir_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
      ok_ = true;
    }
  }
  ~ReadOnlyFolder() {
    if (root_) (void)testsupport::run_command("chattr -i " + testsupport::shell_quote(dir_.string()) + " 2>&1");
    else fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::add);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool root_ = ::geteuid() == 0;
  bool ok_ = false;
};

// A destination that cannot be written to ends the transfer with a clear error, as a full disk
// does, whether the first file meets it on the run road or on its own streams: no file is
// passed over quietly and the run does not end as done.
TEST_P(EndToEndSkip, ADestinationThatCannotBeWrittenToEndsTheTransfer) {
  struct Case {
    const char* name;
    std::vector<TreeFile> files;
  };
  std::vector<TreeFile> small;
  for (int i = 0; i < 10; ++i) small.push_back({"s" + std::to_string(i) + ".bin", 50000});
  const Case cases[] = {{"small files on the run road", small}, {"a file of several chunks", {{"big.bin", 6 * kMiB + 7}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = make_fixture(GetParam());
    const fs::path src = f->dir() / "src" / "set";
    write_tree(src, c.files, 70);
    const fs::path dest = f->dir() / "dest";
    ReadOnlyFolder locked(dest / "set");
    ASSERT_TRUE(locked.ok());
    const std::string code = unique_code("skip-readonly-" + GetParam());
    ChildProcess& send = f->start_sender({src}, code);
    ChildProcess& recv = f->start_receiver(code, dest);
    EXPECT_EQ(recv.wait_exit_code(), 1) << recv.transcript() << send.transcript();
    ASSERT_TRUE(send.wait_exit_code().has_value()) << send.transcript();
    EXPECT_NE(recv.err().find("vorna-transfer: io_error: the destination cannot be written to ("), std::string::npos)
        << recv.transcript();
    EXPECT_EQ(recv.out().find("\ndone\n"), std::string::npos) << recv.out();
    const auto st = only_stats(recv);
    EXPECT_EQ(stat(st, "files"), 0) << recv.out();
    EXPECT_EQ(stat(st, "bytes_done"), 0) << recv.out();
    EXPECT_TRUE(fs::is_empty(dest / "set"));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, EndToEndSkip, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
}  // namespace vorna::transfertool::e2e
