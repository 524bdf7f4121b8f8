// What a catalog costs the receiver against what its budget counts. Every operator new and
// delete of this program goes through a counter of live heap bytes with its high-water mark,
// so a session's peak is a figure, not a sample of resident memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "long_paths.hpp"
#include "session_fixture.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/wire/frame.hpp"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void* counted_new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
  for (int64_t peak = g_peak.load(); live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(int64_t(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted_new(n); }
void* operator new[](size_t n) { return counted_new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace vorna::recv {
namespace {

using namespace session_test;
using wire::FrameType;

// A receiving session is offered `files` files of `path_bytes`-byte paths in pages of 256; the
// screens ask for all of them once they are listed. The peak of live heap bytes from then until
// every file is a pending request, above what was live before the session started: the copies
// the session, the screens' view and rows, the requests and the selection hold.
struct Peak {
  int64_t growth = 0;
  bool listed = false, asked = false;
};
Peak selection_peak(uint64_t files, size_t path_bytes) {
  rt::Runtime rt(2, 2);
  testsupport::TempDir dst;
  Screens screens;
  Peak out;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
    auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
    const int64_t before = g_live.load();
    auto loop = rt::spawn(ex, receive_session_loop(inputs_for(listener, std::make_shared<FolderSink>(dst.path()),
                                                              screens, std::move(req_rx), sig_rx)));
    auto bi = co_await dialler->open_bi();
    if (!bi) co_return;
    for (uint64_t done = 0; done < files;) {
      std::string text;
      {
        core::Catalog page;
        page.transfer_id = std::string(32, 'm');
        page.total_files = files;
        for (; done < files && page.files.size() < 256; ++done)
          page.files.push_back(long_path_entry(done, path_bytes));
        page.more = done < files;
        text = core::catalog_to_json(page);
      }
      if (!co_await wire::write_frame(*bi->send, FrameType::Catalog, bytes_of(text))) co_return;
      if (done == files) break;
      auto next = co_await wire::read_frame(*bi->recv);
      if (!next || next->type != FrameType::CatalogMore) co_return;
    }
    std::function<bool()> listed = [&] { return screens.offered() == files || loop.is_finished(); };
    out.listed = co_await poll_until(listed) && screens.offered() == files;
    g_peak.store(g_live.load());
    std::vector<uint64_t> all(files);
    for (uint64_t i = 0; i < files; ++i) all[i] = i;
    if (out.listed && co_await req_tx.send(std::move(all))) {
      std::function<bool()> asked = [&] { return screens.pending->size() == files || loop.is_finished(); };
      out.asked = co_await poll_until(asked) && screens.pending->size() == files;
    }
    out.growth = g_peak.load() - before;
    (void)co_await bi->send->finish();
    dialler->close(0, "done");
    (void)co_await rt::with_timeout(testsupport::kHangBound, loop.join());
  }());
  return out;
}

// Long paths, all selected: what the receiver holds stays within what its budget counts for
// the entries (and a fixed allowance for the session itself), so a catalog the budget lets in
// cannot take more than the budget.
TEST(CatalogMemory, SelectingEveryFileOfLongPathsStaysWithinWhatTheBudgetCounts) {
  struct Case {
    uint64_t files;
    size_t path_bytes;
  } cases[] = {{2000, 3700}, {6000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.path_bytes) + "-byte paths");
    const auto peak = selection_peak(c.files, c.path_bytes);
    ASSERT_TRUE(peak.listed);
    ASSERT_TRUE(peak.asked);
    uint64_t counted = 0;
    for (uint64_t i = 0; i < c.files; ++i) counted += file_entry_memory(long_path_entry(i, c.path_bytes), "");
    RecordProperty("held_" + std::to_string(c.path_bytes), std::to_string(peak.growth));
    RecordProperty("counted_" + std::to_string(c.path_bytes), std::to_string(counted));
    const int64_t session_allowance = 2 << 20;
    EXPECT_LE(peak.growth, int64_t(counted) + session_allowance)
        << "held " << peak.growth << " bytes, counted " << counted;
  }
}

}  // namespace
}  // namespace vorna::recv
