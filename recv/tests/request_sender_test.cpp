// The receiver's requests against the real sender's session and selection handling over the
// in-memory connection. The sender's per-file send is replaced by its control-stream part
// (Hello, then the receiver's verdict), as the receiver's data path is not part of this test.
#include <gtest/gtest.h>

#include "vorna/base/bytes.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/core/control.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/request_end.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
using wire::FrameType;

rt::Task<Result<void>> sas_confirmed() { co_return Result<void>{}; }

// The sender's Hello for a file and its wait for the receiver's verdict.
rt::Task<send::FileOutcome> hello_and_verdict(send::ControlChannel& ch, uint64_t, const catalog::ServedFile& f,
                                              const send::Negotiated&) {
  core::Hello h;
  h.transfer_id = ch.transfer_id();
  h.manifest = f.manifest;
  h.streams = 1;
  const std::string json = core::hello_to_json(h);
  send::FileOutcome out;
  if (!co_await wire::write_frame(ch.send(), FrameType::Hello, bytes_of(json))) {
    out.failure = "send hello";
    co_return out;
  }
  // Anything but a Done frame, a failed read included, leaves the outcome a failure.
  auto fr = co_await ch.next_frame();
  if (fr && fr->type == FrameType::Done) out.kind = send::FileOutcome::Kind::Delivered;
  else out.failure = "no Done";
  co_return out;
}

TEST(RequestsAgainstTheSender, AFlightIsServedAndClosedWithItsNumber) {
  rt::Runtime rt(2, 2);
  testsupport::TempDir dir;
  auto [dialler, listener] = testsupport::memory_conn_pair();
  auto cat = catalog::catalog_new();
  // The files hold 200, 201 and 202 bytes, and the size given to the catalog matches what was
  // written. Each is hashed before the session starts, so its manifest is ready when the Hello is
  // built from it.
  for (int i = 0; i < 3; ++i) {
    auto p = testsupport::write_bytes(dir / ("f" + std::to_string(i)), testsupport::pattern_bytes(200 + i, i));
    auto idx = catalog::catalog_add_pending(*cat, p, "", 200 + i);
    ASSERT_TRUE(catalog::hash_catalog_file(cat, idx, p).has_value());
  }
  auto send_progress = transfer::TransferProgress::create();
  send::SendSessionOptions options;
  options.confirm_sas = [] { return sas_confirmed(); };
  options.watcher_timings.decide_wait = 20s;
  options.watcher_timings.debounce = 1ms;
  send::SelectionConfig config;
  config.catalog = cat;
  config.progress = send_progress;
  config.serve_wait = 50ms;
  config.send_file = hello_and_verdict;
  options.on_select = send::make_selection_handler(config);

  auto receive_progress = transfer::TransferProgress::create();
  RequestBook book;
  UnsentFiles unsent;
  std::vector<std::tuple<size_t, SettleKind, std::string>> settled;
  // Both results start as failures, so a receiver that returns early shows up as "not run" in the
  // checks at the end instead of passing unnoticed.
  Result<RequestEnd> walked = fail("not run");
  Result<void> closed = fail("not run");
  uint64_t req = 0;

  auto receiver = [&](transport::BiStream& ctl) -> rt::Task<void> {
    // The catalog frame is read straight from the stream, before the reader task exists; once that
    // task runs, it must be the only one reading there.
    auto page = co_await wire::read_frame(*ctl.recv);
    if (!page || page->type != FrameType::Catalog) co_return;
    auto c = core::parse_catalog(core::as_text(page->payload));
    if (!c) co_return;
    book.catalog = core::Catalog(*c);
    RequestSwitches sw;
    sw.skip_agreed = true;
    sw.sender_runs = core::has_feature(c->features, "runs");
    set_request_switches(book, sw, {"skip"});
    // The queue is out of order, yet the files are expected to settle as 0, 1, 2.
    book.queue = {2, 0, 1};
    ControlSend control(*ctl.send);
    if (co_await request_next(book, control, *receive_progress, unsent) != RequestStart::Started) co_return;
    if (!book.state.flight || !book.state.flight->req) co_return;
    req = *book.state.flight->req;

    // The session's control-frame reader.
    auto [tx, rx] = rt::channel<wire::ControlFrame>(64);
    // The stream is taken by reference and must outlive this task, while the sending end of the
    // channel belongs to it. When a read fails or the channel has no receiver left, the task ends
    // and its sender goes with it.
    auto pump = [](rt::AsyncRead& in, rt::Sender<wire::ControlFrame> out) -> rt::Task<void> {
      for (;;) {
        auto f = co_await wire::read_frame(in);
        if (!f || !co_await out.send(std::move(*f))) co_return;
      }
    };
    auto ex = co_await boost::asio::this_coro::executor;
    auto pump_task = pump(*ctl.recv, std::move(tx));
    auto reader = rt::spawn(ex, std::move(pump_task));

    FileRequestContext ctx;
    // This points into the flight held by book, so the flight must stay in place until
    // run_file_request is done.
    ctx.files = &book.state.flight->files;
    ctx.frames = &rx;
    ctx.control = &control;
    ctx.progress = receive_progress.get();
    ctx.settle = [&](size_t pos, SettleKind k, const std::string& path) { settled.emplace_back(pos, k, path); };
    // Stands in for the data path: no chunk is fetched, and the root hash from the Hello is sent
    // straight back in a Done. That frame is what hello_and_verdict waits for on the other side.
    // The returned path ends up in settled, so a manifest named f0 gives "/dest/f0".
    ctx.receive_file = [&control](FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
      core::Done d;
      d.ok = true;
      d.root_hash = a.hello.manifest.root_hash;
      const std::string json = core::done_to_json(d);
      // The lock is held until the coroutine returns, so the whole Done frame goes out before
      // another holder can write to the shared control stream.
      auto hold = co_await control.lock.lock();
      if (auto w = co_await wire::write_frame(control.stream, FrameType::Done, bytes_of(json)); !w) co_return fail(w.error());
      co_return std::optional<std::string>("/dest/" + a.hello.manifest.name);
    };
    walked = co_await run_file_request(ctx);
    // This reads the same channel after the walk over the files, so the SelectEnd for req must
    // still be waiting or yet to come when the walk returns.
    closed = co_await await_request_outcome(rx, req);
    (void)co_await ctl.send->finish();
    // The reader is done with the stream before the stream goes.
    reader.abort();
    (void)co_await reader.join();
  };

  // Everything is passed by reference. That holds because block_on returns only when the coroutine
  // has finished, while the locals of the test are still alive.
  auto r = rt.block_on([](auto& dialler, auto& listener, auto& cat, auto& progress, auto& options,
                          auto& receiver) -> rt::Task<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The session has to run as its own task: it and the receiver wait for each other's frames, so
    // running one to its end before the other would stall.
    auto session = rt::spawn(ex, send::run_send_session(dialler, cat, progress, options));
    auto ctl = co_await listener->accept_bi();
    if (ctl) co_await receiver(*ctl);
    auto done = co_await session.join();
    // Two layers can fail here: the join itself, and the session's own result inside it. Both end
    // up in r.
    if (!done) co_return fail(std::move(done.error()));
    co_return std::move(*done);
  }(dialler, listener, cat, send_progress, options, receiver));

  EXPECT_TRUE(r.has_value()) << r.error().text;
  // A fresh RequestBook gives its first request the number 1.
  EXPECT_EQ(req, 1u);
  ASSERT_TRUE(walked.has_value()) << walked.error().text;
  // One request covers all three queued files, hence a complete end with a count of 3.
  EXPECT_EQ(*walked, (RequestEnd{RequestEnd::Kind::Complete, 3}));
  EXPECT_EQ(settled, (std::vector<std::tuple<size_t, SettleKind, std::string>>{
                         {0, SettleKind::Saved, "/dest/f0"}, {1, SettleKind::Saved, "/dest/f1"},
                         {2, SettleKind::Saved, "/dest/f2"}}));
  EXPECT_TRUE(closed.has_value()) << closed.error().text;
}

}  // namespace
}  // namespace vorna::recv
