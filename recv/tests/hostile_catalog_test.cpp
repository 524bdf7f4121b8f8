// A sender offering a catalog of long paths within the entry and payload limits: the receiving
// session runs in a child process, which reports how the session ended, how many files it
// listed and asked for, and how much its peak resident memory grew.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "long_paths.hpp"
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
  size_t asked = 0;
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
        page.files.push_back(long_path_entry(done, shape.path_bytes));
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
        std::function<bool()> all_pending = [&] { return screens.pending->size() == shape.files || loop.is_finished(); };
        (void)co_await poll_until(all_pending);
      }
      asked = screens.pending->size();
    }
    // The sender's end of the control stream ends the session.
    (void)co_await bi->send->finish();
    dialler->close(0, "done");
    auto ended = co_await rt::with_timeout(testsupport::kHangBound, loop.join());
    outcome = !ended ? "the session did not end" : ended->text.empty() ? "ended" : ended->text;
  }());
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  std::cout << "outcome: " << outcome << "\noffered: " << screens.offered() << "\nasked: " << asked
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

// The catalog the budget was missing: 60,000 paths of 3,700 bytes (220 MB of pages), within
// the entry and payload limits, every file selected. It is taken, and what the receiver then
// holds (the catalog once, with the screens' rows, the requests and the selection pointing at
// it) stays within the memory budget.
TEST(HostileCatalog, LongPathsAllSelectedStayWithinTheMemoryBudget) {
  child_part();
  const Shape shape{60'000, 3'700};
  auto r = run_child("HostileCatalog.LongPathsAllSelectedStayWithinTheMemoryBudget", shape);
  EXPECT_NE(r.out.find("outcome: ended\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("offered: 60000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("asked: 60000\n"), std::string::npos) << r.out;
  ASSERT_GE(r.growth_mib, 0) << r.out;
  EXPECT_LT(uint64_t(r.growth_mib), CatalogMemoryBudget{}.in_all >> 20) << r.out;
}

}  // namespace
}  // namespace vorna::recv
