// A sender offering a catalog within the entry and payload limits that would still take the
// receiver's memory: the receiving session runs in a child process, which reports how the
// session ended and how much its peak resident memory grew.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "session_fixture.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {
namespace {

using namespace session_test;
using wire::FrameType;

struct Shape {
  uint64_t files;
  size_t path_bytes;  // of each relative path
};

// File `i` of a catalog whose paths have `path_bytes` bytes: folders of 200-byte names, then
// the file's own name.
core::FileManifest hostile_entry(uint64_t i, size_t path_bytes) {
  core::FileManifest m;
  m.name = "n" + std::to_string(i) + ".txt";
  std::string rel;
  while (rel.size() + m.name.size() + 201 <= path_bytes) rel += std::string(200, char('a' + rel.size() % 26)) + "/";
  rel += std::string(path_bytes - std::min(path_bytes, rel.size() + m.name.size() + 1), 'p');
  m.rel_path = (rel.empty() || rel.back() == '/' ? rel : rel + "/") + m.name;
  m.size = 1;
  m.chunk_size = 65536;
  m.chunk_count = 1;
  m.root_hash[0] = 1;
  return m;
}

// The receiving child: a real receive session over the in-memory connection, the sender's
// part played here with full pages of `shape`; once the catalog is listed the screens ask
// for every file, as the tool does.
int catalog_child(Shape shape) {
  rt::Runtime rt(2, 2);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  testsupport::TempDir dst;
  Screens screens;
  std::string outcome;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
    auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
    auto loop = rt::spawn(ex, receive_session_loop(inputs_for(listener, std::make_shared<FolderSink>(dst.path()),
                                                              screens, std::move(req_rx), sig_rx)));
    auto bi = co_await dialler->open_bi();
    if (!bi) co_return;
    bool refused = false;
    for (uint64_t done = 0; done < shape.files && !refused;) {
      core::Catalog page;
      page.transfer_id = std::string(32, 'h');
      page.total_files = shape.files;
      for (; done < shape.files && page.files.size() < 4096; ++done) {
        page.files.push_back(hostile_entry(done, shape.path_bytes));
        page.mtimes.push_back(1700000000000 + int64_t(done));
      }
      page.more = done < shape.files;
      const std::string text = core::catalog_to_json(page);
      page = {};
      if (!co_await wire::write_frame(*bi->send, FrameType::Catalog, bytes_of(text))) break;
      if (done == shape.files) break;
      auto next = co_await wire::read_frame(*bi->recv);
      refused = !next || next->type != FrameType::CatalogMore;
    }
    if (!refused) {
      std::function<bool()> listed = [&] { return screens.offered() == shape.files || loop.is_finished(); };
      (void)co_await poll_until(listed);
      std::vector<uint64_t> all(screens.offered());
      for (uint64_t i = 0; i < all.size(); ++i) all[i] = i;
      if (!all.empty() && co_await req_tx.send(std::move(all))) {
        std::function<bool()> asked = [&] { return screens.pending->size() == shape.files || loop.is_finished(); };
        (void)co_await poll_until(asked);
      }
    }
    // The sender's end of the control stream ends the session.
    (void)co_await bi->send->finish();
    dialler->close(0, "done");
    auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
    outcome = !ended ? "the session did not end" : ended->text.empty() ? "ended" : ended->text;
  }());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::cout << "outcome: " << outcome << "\noffered: " << screens.offered()
            << "\ngrowth_kib: " << after.ru_maxrss - before.ru_maxrss << std::endl;
  return 0;
}

struct ChildReport {
  std::string out;
  long growth_mib = -1;
};

ChildReport run_child(const std::string& test, Shape shape) {
  testsupport::TempDir dir;
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  // Under AddressSanitizer freed blocks would stay resident in its quarantine.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":quarantine_size_mb=1";
  testsupport::ChildProcess child(
      {"env", "VORNA_TEST_CATALOG_CHILD=" + std::to_string(shape.files) + ":" + std::to_string(shape.path_bytes),
       asan_options, self.string(), "--gtest_filter=" + test},
      testsupport::output_files(dir.path(), "catalog"));
  // The child parses hundreds of megabytes under the sanitizers: on a busy machine that takes
  // minutes, so only the test's own limit stands for a hang.
  EXPECT_EQ(child.wait_exit_code(std::chrono::minutes(8)), 0) << child.transcript();
  ChildReport r{child.out()};
  const auto at = r.out.find("growth_kib: ");
  if (at != std::string::npos) r.growth_mib = std::stol(r.out.substr(at + 12)) / 1024;
  return r;
}

// Runs the child's part when this process is the child.
void child_part() {
  const char* spec = std::getenv("VORNA_TEST_CATALOG_CHILD");
  if (!spec) return;
  const std::string s(spec);
  const auto colon = s.find(':');
  std::exit(catalog_child(Shape{std::stoull(s.substr(0, colon)), std::stoul(s.substr(colon + 1))}));
}

// Long paths are held four times (the catalog, the screens' copy and row, the requests): a
// catalog within the entry and payload limits whose paths would take far more than the
// budget is refused while it arrives, before the session holds its copies.
TEST(HostileCatalog, LongPathsBeyondTheMemoryBudgetAreRefused) {
  child_part();
  // 72,000 paths of 3,800 bytes: 280 MB of pages, 1.1 GB held.
  const Shape shape{72'000, 3'800};
  ASSERT_GT(shape.files * file_entry_memory(hostile_entry(0, shape.path_bytes), ""), CatalogMemoryBudget{}.in_all);
  auto r = run_child("HostileCatalog.LongPathsBeyondTheMemoryBudgetAreRefused", shape);
  EXPECT_NE(r.out.find("outcome: bad catalog: its entries would take more than 1024 MiB of the receiver's memory "
                       "(refused at "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("offered: 0\n"), std::string::npos) << r.out;
  ASSERT_GE(r.growth_mib, 0) << r.out;
  // What the reader held when it refused: one copy of the entries within the budget.
  EXPECT_LT(r.growth_mib, 512) << r.out;
}

}  // namespace
}  // namespace vorna::recv
