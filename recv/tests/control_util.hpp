#pragma once
// A control stream between a receiving side and a scripted sending side over the in-memory
// connection, and short texts of the frames the receiver wrote.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorna/base/bytes.hpp"
#include "vorna/core/control.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/memory_conn.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv::test {

// Every frame until the stream ends.
inline rt::Task<std::vector<wire::ControlFrame>> drain(rt::AsyncRead& r) {
  std::vector<wire::ControlFrame> out;
  for (;;) {
    auto f = co_await wire::read_frame(r);
    if (!f) break;
    out.push_back(std::move(*f));
  }
  co_return out;
}

// The receiving side runs `recv` on the control stream the sending side opened; `send` runs
// on the sender's end. The receiver's send half is finished when `recv` returns.
using Side = std::function<rt::Task<void>(transport::BiStream&)>;
inline void run_pair(Side recv, Side send) {
  rt::Runtime rt{2, 2};
  auto [s, r] = testsupport::memory_conn_pair();
  rt.block_on([](Side& recv, Side& send, std::shared_ptr<testsupport::MemoryConn> s,
                 std::shared_ptr<testsupport::MemoryConn> r) -> rt::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto sender = rt::spawn(ex, [](std::shared_ptr<testsupport::MemoryConn> c, Side& send) -> rt::Task<void> {
      auto bi = co_await c->open_bi();
      if (!bi) co_return;
      co_await send(*bi);
    }(s, send));
    auto bi = co_await r->accept_bi();
    if (bi) {
      co_await recv(*bi);
      (void)co_await bi->send->finish();
    }
    (void)co_await sender.join();
  }(recv, send, s, r));
}

// The sending side that only collects what the receiver writes.
inline Side collect(std::vector<wire::ControlFrame>& into) {
  return [&into](transport::BiStream& b) -> rt::Task<void> {
    (void)co_await b.send->finish();
    into = co_await drain(*b.recv);
  };
}

// "code/message" of a ProtoError, "done ok|fail <message>" of a Done, "type N" otherwise.
inline std::vector<std::string> frame_texts(const std::vector<wire::ControlFrame>& frames) {
  std::vector<std::string> out;
  for (auto& f : frames) {
    auto text = core::as_text(f.payload);
    if (f.type == wire::FrameType::ProtoError) {
      auto e = core::parse_proto_error(text);
      out.push_back(e ? e->code + "/" + e->message : "unreadable");
    } else if (f.type == wire::FrameType::Done) {
      auto d = core::parse_done(text);
      out.push_back(d ? std::string(d->ok ? "done ok" : "done fail") + (d->message.empty() ? "" : " " + d->message)
                      : "unreadable");
    } else if (f.type == wire::FrameType::Skip) {
      auto s = core::parse_skip(text);
      out.push_back(s ? "skip " + std::to_string(s->index) + " " + s->code + "/" + s->message : "unreadable");
    } else {
      out.push_back("type " + std::to_string(static_cast<int>(f.type)));
    }
  }
  return out;
}

}  // namespace vorna::recv::test
