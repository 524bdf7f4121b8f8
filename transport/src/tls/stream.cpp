#include "vorna/transport/tls/stream.hpp"

#include <algorithm>
#include <chrono>

#include "vorna/rt/time.hpp"

namespace vorna::transport::tls {
namespace {

// Handshake reads: one record at a time is plenty.
constexpr size_t kHandshakeRead = 16384 + 5 + 256;
// Application data moves in large socket reads and writes: each I/O completion costs a hand-off
// between runtime threads, far more than the records it carries.
constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kMaxWrite = 512 * 1024;
// A transport the peer has left gives up what it still holds at once; this bounds only a hang.
constexpr std::chrono::seconds kLastWordsWait{2};

// Write errors after which the transport has no more bytes coming, only those it holds.
bool peer_left(const Error& e) {
  return e.kind == ErrorKind::BrokenPipe || e.kind == ErrorKind::ConnectionReset ||
         e.kind == ErrorKind::ConnectionAborted;
}

struct ClearOnExit {
  std::atomic<bool>& flag;
  ~ClearOnExit() { flag.store(false); }
};

}  // namespace

TlsStream::TlsStream(std::unique_ptr<rt::AsyncStream> io, std::unique_ptr<Connection> conn)
    : io_(std::move(io)), conn_(std::move(conn)) {
  write_gen_ = conn_->writer().key_generation();
  read_gen_ = conn_->reader().key_generation();
}

TlsStream::~TlsStream() = default;

rt::Task<Result<std::unique_ptr<TlsStream>>> TlsStream::handshake(std::unique_ptr<rt::AsyncStream> io, Config cfg) {
  auto created = Connection::create(std::move(cfg));
  if (!created) co_return tl::unexpected<Error>(created.error());
  std::unique_ptr<Connection> conn = std::move(*created);
  std::optional<Error> err;
  if (auto s = conn->start(); !s) err = s.error();
  std::vector<uint8_t> buf(kHandshakeRead);
  for (;;) {
    if (conn->has_output()) {
      const auto out = conn->take_output();
      auto w = co_await rt::write_all(*io, out);
      if (!w && !err) err = w.error();
    }
    if (err) break;
    if (conn->handshake_complete()) {
      if (auto f = co_await io->flush(); !f) co_return tl::unexpected<Error>(f.error());
      co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(io), std::move(conn)));
    }
    auto n = co_await io->read_some(buf);
    if (!n) co_return tl::unexpected<Error>(n.error());
    if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, "peer closed the connection during the handshake");
    if (auto r = conn->receive(std::span<const uint8_t>(buf.data(), *n)); !r) err = r.error();
  }
  // The alert (if any) went out above; make sure it leaves before the transport is dropped.
  (void)co_await io->flush();
  co_return tl::unexpected<Error>(*err);
}

Result<void> TlsStream::check_fatal() const {
  std::lock_guard lk(m_);
  if (fatal_) return tl::unexpected<Error>(*fatal_);
  return {};
}

void TlsStream::set_fatal(const Error& e, std::optional<uint8_t> alert) {
  std::lock_guard lk(m_);
  if (fatal_) return;
  fatal_ = e;
  owed_alert_ = alert;
}

rt::Task<Result<void>> TlsStream::send_locked(std::vector<uint8_t>& out) {
  if (out.empty()) co_return Result<void>{};
  if (write_broken_) co_return fail(ErrorKind::BrokenPipe, "an earlier write was interrupted mid-record");
  // Stays set if the write below is abandoned half way: the record stream is then broken.
  write_broken_ = true;
  auto r = co_await rt::write_all(*io_, out);
  out.clear();
  if (!r) co_return tl::unexpected<Error>(co_await write_failure(r.error()));
  write_broken_ = false;
  write_gen_ = conn_->writer().key_generation();
  co_return Result<void>{};
}

rt::Task<Result<void>> TlsStream::settle_owed() {
  std::optional<uint8_t> alert;
  std::optional<Error> fatal;
  bool update = false;
  {
    std::lock_guard lk(m_);
    alert = std::exchange(owed_alert_, std::nullopt);
    update = std::exchange(owed_update_, false);
    fatal = fatal_;
  }
  WriteHalf& wr = conn_->writer();
  if (fatal) {
    if (alert && !wr.closed()) {
      wbuf_.clear();
      (void)wr.send_alert(*alert, wbuf_);
      (void)co_await send_locked(wbuf_);
      (void)co_await io_->flush();
    }
    co_return tl::unexpected<Error>(*fatal);
  }
  if (update && !wr.closed()) {
    wbuf_.clear();
    if (auto u = wr.update_keys(false, wbuf_); !u) co_return tl::unexpected<Error>(u.error());
    if (auto s = co_await send_locked(wbuf_); !s) co_return s;
  }
  co_return Result<void>{};
}

rt::Task<std::optional<Error>> TlsStream::read_side_failure() {
  std::optional<rt::Permit> permit = rlock_.try_lock();
  if (!permit) permit = co_await rlock_.lock();  // a read under way ends at once on a dead transport
  ReadHalf& rd = conn_->reader();
  for (;;) {
    if (auto f = check_fatal(); !f) co_return f.error();
    if (read_error_ || rd.closed()) co_return std::nullopt;
    if (auto st = rd.poll(true); !st) {
      set_fatal(st.error(), rd.failure_alert());
      continue;
    }
    auto n = co_await io_->read_some(rd.input_space(kReadChunk));
    if (!n || *n == 0) co_return std::nullopt;  // left for the reader to find again
    rd.commit_input(*n);
  }
}

rt::Task<Error> TlsStream::write_failure(Error e) {
  if (!peer_left(e)) co_return e;
  auto found = co_await rt::select_timeout(kLastWordsWait, read_side_failure());
  if (found && *found) co_return std::move(**found);
  co_return e;
}

rt::Task<void> TlsStream::try_settle_from_reader() {
  auto permit = wlock_.try_lock();
  if (!permit) co_return;  // the writer is busy and settles before its next record
  (void)co_await settle_owed();
}

rt::Task<Result<size_t>> TlsStream::read_some(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  if (reading_.exchange(true)) co_return fail(ErrorKind::InvalidInput, "concurrent reads on one TLS stream");
  ClearOnExit clear{reading_};
  std::optional<rt::Permit> permit = rlock_.try_lock();
  if (!permit) permit = co_await rlock_.lock();  // a failed write is reading the peer's last words
  ReadHalf& rd = conn_->reader();
  // Fills buf from every whole record already received; waits for the socket only while
  // nothing is ready. A failure after some data is reported by the next call.
  size_t got = 0;
  for (;;) {
    got += rd.read(buf.subspan(got));
    if (got == buf.size() || rd.closed()) co_return got;
    // Whole records that fit are decrypted straight into the caller's buffer.
    if (auto d = rd.read_direct(buf.subspan(got)); d) {
      got += *d;
      if (got == buf.size() || rd.closed()) co_return got;
    }
    if (read_error_) {
      if (got) co_return got;
      co_return tl::unexpected<Error>(*read_error_);
    }
    if (auto f = check_fatal(); !f) {
      if (got) co_return got;
      co_return tl::unexpected<Error>(f.error());
    }
    auto st = rd.poll();
    read_gen_ = rd.key_generation();
    if (rd.take_update_request()) {
      {
        std::lock_guard lk(m_);
        owed_update_ = true;
      }
      co_await try_settle_from_reader();
    }
    if (!st) {
      set_fatal(st.error(), rd.failure_alert());
      co_await try_settle_from_reader();
      if (got) co_return got;
      co_return tl::unexpected<Error>(st.error());
    }
    if (*st != ReadHalf::Status::NeedMore) continue;
    if (got) co_return got;
    auto n = co_await io_->read_some(rd.input_space(kReadChunk));
    if (!n) {
      read_error_ = n.error();
      co_return tl::unexpected<Error>(n.error());
    }
    if (*n == 0) {
      read_error_ = Error(ErrorKind::UnexpectedEof, "peer closed the connection without close_notify");
      co_return tl::unexpected<Error>(*read_error_);
    }
    rd.commit_input(*n);
  }
}

rt::Task<Result<size_t>> TlsStream::write_some(std::span<const uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  auto permit = co_await wlock_.lock();
  if (auto s = co_await settle_owed(); !s) co_return tl::unexpected<Error>(s.error());
  if (shutdown_sent_) co_return fail(ErrorKind::BrokenPipe, "write after shutdown");
  if (refused_.load()) co_return fail(ErrorKind::BrokenPipe, "write after close");
  const size_t n = std::min(buf.size(), kMaxWrite);
  wbuf_.clear();
  if (auto w = conn_->writer().write(buf.first(n), wbuf_); !w) co_return tl::unexpected<Error>(w.error());
  if (auto s = co_await send_locked(wbuf_); !s) co_return tl::unexpected<Error>(s.error());
  co_return n;
}

rt::Task<Result<void>> TlsStream::flush() {
  auto permit = co_await wlock_.lock();
  if (refused_.load()) co_return fail(ErrorKind::BrokenPipe, "flush after close");
  auto f = co_await io_->flush();
  if (!f) co_return tl::unexpected<Error>(co_await write_failure(f.error()));
  co_return f;
}

rt::Task<Result<void>> TlsStream::shutdown() {
  auto permit = co_await wlock_.lock();
  auto settled = co_await settle_owed();
  if (settled && !shutdown_sent_) {
    wbuf_.clear();
    if (auto a = conn_->writer().send_alert(alert::kCloseNotify, wbuf_); !a) settled = a;
    if (settled) settled = co_await send_locked(wbuf_);
    shutdown_sent_ = true;
  }
  auto f = co_await io_->flush();
  auto s = co_await io_->shutdown();
  if (!settled) co_return settled;
  if (!f) co_return f;
  co_return s;
}

rt::Task<Result<void>> TlsStream::update_keys(bool request_peer) {
  auto permit = co_await wlock_.lock();
  if (auto s = co_await settle_owed(); !s) co_return s;
  if (shutdown_sent_ || refused_.load()) co_return fail(ErrorKind::BrokenPipe, "KeyUpdate after shutdown");
  wbuf_.clear();
  if (auto u = conn_->writer().update_keys(request_peer, wbuf_); !u) co_return u;
  if (auto s = co_await send_locked(wbuf_); !s) co_return s;
  co_return co_await io_->flush();
}

const SessionInfo& TlsStream::info() const { return conn_->info(); }

Result<std::vector<uint8_t>> TlsStream::export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                                               size_t length) const {
  return conn_->export_keying_material(label, context, length);
}

uint64_t TlsStream::write_key_generation() const { return write_gen_.load(); }
uint64_t TlsStream::read_key_generation() const { return read_gen_.load(); }

}  // namespace vorna::transport::tls
