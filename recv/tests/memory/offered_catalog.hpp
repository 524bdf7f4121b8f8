#pragma once
// A receiving session offered `files` files of `path_bytes`-byte paths in pages of 256 over the
// in-memory connection; the screens then ask for all of them. `at(stage)` runs on the session's
// thread before the session starts, once every file is listed and once every file is a pending
// request, so a caller can read what memory holds at each point.
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "long_paths.hpp"
#include "session_fixture.hpp"
#include "vorna/base/bytes.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv::session_test {

enum class OfferStage { Before, Listed, Asked };

struct OfferOutcome {
  bool listed = false, asked = false;
};

inline OfferOutcome offer_catalog(uint64_t files, size_t path_bytes, const std::function<void(OfferStage)>& at) {
  rt::Runtime rt(2, 2);
  testsupport::TempDir dst;
  Screens screens;
  OfferOutcome out;
  rt.block_on([&]() -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [dialler, listener] = testsupport::memory_conn_pair();
    auto [req_tx, req_rx] = rt::channel<std::vector<uint64_t>>(16);
    auto [sig_tx, sig_rx] = rt::channel<std::monostate>(4);
    at(OfferStage::Before);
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
        for (; done < files && page.files.size() < 256; ++done) page.files.push_back(long_path_entry(done, path_bytes));
        page.more = done < files;
        text = core::catalog_to_json(page);
      }
      if (!co_await wire::write_frame(*bi->send, wire::FrameType::Catalog, bytes_of(text))) co_return;
      if (done == files) break;
      auto next = co_await wire::read_frame(*bi->recv);
      if (!next || next->type != wire::FrameType::CatalogMore) co_return;
    }
    std::function<bool()> listed = [&] { return screens.offered() == files || loop.is_finished(); };
    out.listed = co_await poll_until(listed) && screens.offered() == files;
    at(OfferStage::Listed);
    std::vector<uint64_t> all(files);
    for (uint64_t i = 0; i < files; ++i) all[i] = i;
    if (out.listed && co_await req_tx.send(std::move(all))) {
      std::function<bool()> asked = [&] { return screens.pending->size() == files || loop.is_finished(); };
      out.asked = co_await poll_until(asked) && screens.pending->size() == files;
    }
    at(OfferStage::Asked);
    (void)co_await bi->send->finish();
    dialler->close(0, "done");
    (void)co_await rt::with_timeout(testsupport::kHangBound, loop.join());
  }());
  return out;
}

}  // namespace vorna::recv::session_test
