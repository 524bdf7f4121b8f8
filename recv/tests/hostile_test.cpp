#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "sink_util.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/tagged.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/wait.hpp"
#include "vorna/wire/frame.hpp"
#include "stream_feed.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A file's receiving end: partial file, journal and intake objects, the control stream recorded.
struct Receiving {
  testsupport::TempDir dir;
  core::FileManifest manifest;
  catalog::ResumeJournalPtr journal;
  FileIntakePtr intake;
  test::LockedWriter control_out;
  std::shared_ptr<ControlSend> control = std::make_shared<ControlSend>(control_out);
  transfer::ProgressHandle progress = transfer::TransferProgress::create();

  Receiving(int64_t size, int64_t chunk, const core::Hash32& root) {
    manifest.name = "big.bin";
    manifest.size = size;
    manifest.chunk_size = chunk;
    manifest.chunk_count = (size + chunk - 1) / chunk;
    manifest.root_hash = root;
    auto f = platform::FdFile::open_rw(dir.path() / "big.bin.vorna");
    EXPECT_TRUE(f);
    auto j = catalog::open_resume_journal_at(dir.path() / "big.bin", manifest);
    EXPECT_TRUE(j);
    journal = *j;
    intake = make_file_intake(std::make_shared<platform::FdFile>(std::move(*f)), manifest, false);
  }
  TaggedReaderInputs inputs() {
    TaggedReaderInputs in;
    in.intake = intake;
    in.journal = journal;
    in.progress = progress;
    in.control = control;
    return in;
  }
};

TEST(TaggedReaders, StreamsBeyondTheCapWaitForASlot) {
  rt::Runtime rt(2, 2);
  const Bytes content(5 * 1024, 'k');
  Receiving r(int64_t(content.size()), 1024, crypto::blake3(content));
  auto [tx, rx] = rt::unbounded_channel<DataStream>();
  std::vector<test::Feed> feeds(5);
  for (size_t i = 0; i < feeds.size(); ++i) {
    std::span<const uint8_t> c(content.data() + i * 1024, 1024);
    auto h = wire::encode_plain_stream_header(i, crypto::chunk_hash(c), c.size());
    Bytes f(h.bytes().begin(), h.bytes().end());
    f.insert(f.end(), c.begin(), c.end());
    feeds[i].push(f);
    (void)tx.try_send(std::move(feeds[i].stream));
  }
  tx.reset();
  TaggedReaders readers(rt.executor(), r.inputs(), 3);
  auto run = rt.spawn(readers.run(std::move(rx)));
  // Three readers at once, two streams waiting; each reader ends when its stream does, and a
  // waiting one starts.
  EXPECT_TRUE(testsupport::eventually([&] { return readers.running() == 3; }));
  for (auto& f : feeds) f.end();
  EXPECT_TRUE(rt.block_on(run.join()));
  EXPECT_EQ(readers.peak_running(), 3u);
  EXPECT_TRUE(catalog::journal_is_complete(*r.journal));
  EXPECT_EQ(rt.block_on(r.intake->failure.peek()), std::nullopt);
}

TEST(TaggedReaders, CapFollowsTheSendersLanes) {
  struct Case {
    int64_t chunk;
    size_t cap;
  } cases[] = {{1 << 20, 64}, {4 << 20, 64}, {16 << 20, 32}, {64 << 20, 8}, {256 << 20, 2}, {1ll << 30, 2}, {0, 64}};
  for (auto c : cases) EXPECT_EQ(reader_cap_for(c.chunk), c.cap) << c.chunk;
}

// The receiving process of the hostile-sender test: hundreds of data streams, each announcing
// a 64 MiB frame and sending a little of it. Prints the outcome and the peak RSS.
constexpr int kHostileStreams = 300;
constexpr int64_t kHostileChunk = 64ll << 20;

int hostile_child() {
  rt::Runtime rt(2, 2);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto link = std::make_shared<testsupport::MemoryLink>();
  link->capacity = 32 * 1024;
  auto sender = std::make_shared<testsupport::MemoryConn>(link, 0);
  auto receiver = std::make_shared<testsupport::MemoryConn>(link, 1);
  core::Hash32 root{};
  Receiving r(4 * kHostileChunk, kHostileChunk, root);
  const StreamTag tag = *core::parse_file_nonce("0123456789abcdef0123456789abcdef");

  auto outcome = rt.block_on([&]() -> rt::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto handle = co_await spawn_stream_router(receiver);
    auto streams = handle.router->claim(tag);
    TaggedReaders readers(ex, r.inputs(), reader_cap_for(kHostileChunk));
    auto run = rt::spawn(ex, readers.run(std::move(streams)));
    std::vector<transport::BiStream> open;
    core::Hash32 value{};
    for (int i = 0; i < kHostileStreams; ++i) {
      auto s = co_await sender->open_bi();
      if (!s) co_return "open: " + s.error().text;
      Bytes b(tag.begin(), tag.end());
      auto h = wire::encode_plain_stream_header(uint64_t(i % 4), value, uint64_t(kHostileChunk));
      b.insert(b.end(), h.bytes().begin(), h.bytes().end());
      b.resize(b.size() + 24 * 1024, 0xAB);
      if (!co_await rt::write_all(*s->send, b)) co_return "write failed";
      open.push_back(std::move(*s));
    }
    auto ended = co_await rt::with_timeout(testsupport::kHangBound, run.join());
    if (!ended) co_return "readers did not end: " + ended.error().text;
    auto failure = co_await r.intake->failure.peek();
    co_return failure ? failure->code + ": " + failure->message : std::string("no failure");
  }());
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // What the run added to the process's peak (the runtime and, under AddressSanitizer, its own
  // allocator already stand at the start).
  std::cout << "outcome: " << outcome << "\ngrowth_kib: " << u.ru_maxrss - before.ru_maxrss << std::endl;
  return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST(HostileSender, ManyStreamsAnnouncingLargeFramesStayBounded) {
  if (std::getenv("VORNA_TEST_HOSTILE_CHILD")) {
    // Inside the child: a ceiling on address space, so a receiver that allocated what the
    // frames announce fails fast instead of taking the machine's memory.
    // (AddressSanitizer reserves far more address space than that for itself.)
    if (!kAddressSanitizer) {
      rlimit lim{3ull << 30, 3ull << 30};
      setrlimit(RLIMIT_AS, &lim);
    }
    std::exit(hostile_child());
  }
  testsupport::TempDir dir;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Under AddressSanitizer freed blocks would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=1";
  testsupport::ChildProcess child({"env", "VORNA_TEST_HOSTILE_CHILD=1", asan_options, self.string(),
                                   "--gtest_filter=HostileSender.ManyStreamsAnnouncingLargeFramesStayBounded"},
                                  testsupport::output_files(dir.path(), "hostile"));
  ASSERT_EQ(child.wait_exit_code(), 0) << child.transcript();
  const std::string out = child.out();
  EXPECT_NE(out.find("outcome: bad_frame: too many data streams for one file (more than 16)"), std::string::npos) << out;
  const auto at = out.find("growth_kib: ");
  ASSERT_NE(at, std::string::npos) << out;
  const long rss_kib = std::stol(out.substr(at + 12));
  // 300 streams of 64 MiB frames would be 19 GiB; the readers of one file may hold a few MiB.
  EXPECT_LT(rss_kib, 160 * 1024) << out;
}

}  // namespace
}  // namespace vorna::recv
