// The per-file callback of the request walks: a checked Hello's fields reach receive_file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "receive_file_support.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/testsupport/diag_capture.hpp"
#include "vorna/testsupport/memory_conn.hpp"

namespace vorna::recv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The Hello's nonce and cv flag, the plan's codec and the Skip index and CV layer of the
// arguments decide how the file is taken; the sender's time is kept on the published file.
TEST(ReceiveFileCallback, HandsTheHelloAndPlanToTheFilesReceive) {
  struct Case {
    bool corrupt;
    std::string answer;
    // Only labels the trace; the checks branch on `corrupt`.
    std::string outcome;
  } cases[] = {{false, "done ok", "saved"},
               {true, "skip 6 hash_mismatch/a chunk did not match the file's checksum", "skipped"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    rt::Runtime rt{4, 4};
    testsupport::TempDir dir{"vorna-rfile-cb"};
    // 262154 bytes in chunks of 65536 make five: 0 to 3 are full and chunk 4 holds 10 bytes, so
    // the damaged chunk 2 has intact ones on both sides.
    test::SourceFile f(dir.path(), "cb/file.bin", 4 * 65536 + 10, 65536);
    auto [dialler, listener] = testsupport::memory_conn_pair();
    test::SenderCtx ctx;
    ctx.conn = dialler;
    ctx.file = &f;
    ctx.tag = *core::parse_file_nonce("0f0e0d0c0b0a09080706050403020100");
    ctx.cv_frames = true;
    const bool corrupt = c.corrupt;
    // The coroutine reads `corrupt` from the closure, so `script` has to outlive the sender's run;
    // it is declared outside block_on for that.
    test::Script script = [corrupt](test::SenderCtx& s) -> rt::Task<void> {
      (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::ResumeState));
      auto d = co_await s.open_data();
      for (int64_t i = 0; i < s.file->manifest.chunk_count; ++i) (void)co_await s.send_chunk(*d->send, i, corrupt && i == 2);
      (void)co_await d->send->finish();
      (void)co_await s.heard->wait_type(test::type_bit(wire::FrameType::Done) | test::type_bit(wire::FrameType::Skip) |
                                        test::type_bit(wire::FrameType::ProtoError));
    };
    // If the coroutine never stores a result, the first assertion fails with this text.
    Result<std::optional<std::string>> got = fail("not run");
    // A fixed time in 2020, so a file that merely kept its time of writing would fail the last
    // check.
    const int64_t mtime_ms = 1'600'000'000'000;
    testsupport::DiagCapture diag;
    rt.block_on([](test::SenderCtx& ctx, test::Script& script, transport::SharedPeerConn listener,
                   const test::SourceFile& f, const fs::path& dest, Result<std::optional<std::string>>& got,
                   int64_t mtime_ms) -> rt::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto sender = rt::spawn(ex, test::run_sender(ctx, script));
      // The control stream is accepted before the router starts on the same connection, so the two
      // do not compete for it.
      auto ctl = co_await listener->accept_bi();
      auto hello = co_await wire::read_frame(*ctl->recv);
      auto parsed = core::parse_hello(core::as_text(hello->payload));
      auto handle = co_await spawn_stream_router(listener);
      ReceiveFileSession s;
      s.conn = listener;
      s.control = std::make_shared<ControlSend>(*ctl->send);
      s.sink = std::make_shared<FolderSink>(dest);
      s.progress = transfer::TransferProgress::create();
      s.router = handle.router;
      s.tuning.stall_limit = std::optional<std::chrono::seconds>{};
      s.tuning.wind_down = 300ms;
      auto fn = receive_file_callback(std::move(s));
      FileReceiveArgs a;
      a.hello = *parsed;
      // run_sender leaves cv unset in the Hello it writes, while ctx.cv_frames makes the frames
      // carry chaining values; both sides must agree on what a frame's value means.
      a.hello.cv = true;
      a.plan.file_tag = ctx.tag;
      // Together with the CV layer this turns a bad chunk into "skip 6 ..." instead of a
      // ProtoError.
      a.skip_index = 6;
      a.mtime_ms = mtime_ms;
      a.cv_layer = f.cvs;
      // A hang becomes an error in `got`. Finishing the control stream afterwards ends the
      // sender's drain loop, which join depends on.
      got = co_await rt::with_timeout(testsupport::kHangBound, fn(std::move(a)));
      (void)co_await ctl->send->finish();
      (void)co_await sender.join();
    }(ctx, script, listener, f, dir.path() / "dest", got, mtime_ms));
    ASSERT_TRUE(got) << got.error().text;
    auto t = test::texts(ctx.heard->all());
    ASSERT_FALSE(t.empty());
    // Only the last frame is compared; the resume state and chunk Acks come before it.
    EXPECT_EQ(t.back(), c.answer);
    if (c.corrupt) {
      // A skipped file is a success without a path: the Result holds an empty optional.
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, (dir.path() / "dest" / "cb" / "file.bin").string());
    EXPECT_EQ(testsupport::b3sum(**got), core::hash_hex(f.manifest.root_hash));
    struct stat st {};
    ASSERT_EQ(::stat((**got).c_str(), &st), 0);
    // Compared in whole seconds: 1600000000000 ms gives 1600000000.
    EXPECT_EQ(int64_t(st.st_mtim.tv_sec), mtime_ms / 1000);
  }
}

}  // namespace
}  // namespace vorna::recv
