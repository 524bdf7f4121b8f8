/*
 * Turns control frames and chunk headers into bytes and back, on memory buffers and on
 * asynchronous streams. A frame is a type byte, a 32-bit big-endian length and a payload; a Packed
 * frame carries one other frame, compressed with zstd, which reading unwraps. The stream readers
 * fetch bytes and leave the checks on their layout to the pure parsers. Timed reads run as a task
 * on a strand, where the read, its timer and cancellation share one state.
 */
#include "vorna/wire/frame.hpp"

#include <cstring>
#include <memory>

#include <zstd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vorna/base/bytes.hpp"

namespace vorna::wire {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// ---- FrameError ----

std::string FrameError::text() const {
  switch (kind_) {
    case Kind::BodyTooLarge: return "BodyTooLarge(" + std::to_string(value_) + ")";
    case Kind::UnknownType: return "UnknownType(" + std::to_string(value_) + ")";
    case Kind::BadPacked: return "BadPacked";
  }
  return "BadPacked";
}

// ---- zstd contexts, one pair per thread (the calls never suspend while using them) ----

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Created on a thread's first call and freed when the thread ends. The pointer belongs to that
// thread, so a coroutine must not hold it across a co_await. Null if zstd could not allocate.
ZSTD_CCtx* thread_cctx() {
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
  return ctx.get();
}
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  return ctx.get();
}

}  // namespace

// ---- Pure decoding ----

tl::expected<FrameHeader, FrameError> parse_frame_header(std::span<const uint8_t, kFrameHeaderSize> bytes) {
  FrameHeader h{bytes[0], load_be32(bytes.data() + 1)};
  // The type is judged first, so a header wrong in both fields reports the unknown type.
  if (!is_frame_type(h.type)) return tl::unexpected(FrameError::unknown_type(h.type));
  // Callers size buffers from this length, so it is bounded here first; exactly the limit passes.
  if (h.length > kMaxFramePayload) return tl::unexpected(FrameError::body_too_large(h.length));
  return h;
}

// Body layout: inner type, 32-bit plain length, zstd frame. Memory for the plain payload is taken
// only after the announced length and the frame's extent have passed.
tl::expected<ControlFrame, FrameError> unpack_packed_body(std::span<const uint8_t> body) {
  if (body.size() < kPackedHeaderSize) return tl::unexpected(FrameError::bad_packed());
  const uint8_t inner = body[0];
  // Packed is itself a known type, so without this line a packed frame could be nested in another.
  if (inner == uint8_t(FrameType::Packed)) return tl::unexpected(FrameError::bad_packed());
  if (!is_frame_type(inner)) return tl::unexpected(FrameError::unknown_type(inner));
  const uint32_t plain_len = load_be32(body.data() + 1);
  if (plain_len > kMaxFramePayload) return tl::unexpected(FrameError::body_too_large(plain_len));

  auto z = body.subspan(kPackedHeaderSize);
  // Exactly one zstd frame, nothing before or after it.
  const size_t frame_size = ZSTD_findFrameCompressedSize(z.data(), z.size());
  if (ZSTD_isError(frame_size) || frame_size != z.size()) return tl::unexpected(FrameError::bad_packed());

  ControlFrame out{FrameType(inner), std::vector<uint8_t>(plain_len)};
  ZSTD_DCtx* dctx = thread_dctx();
  if (!dctx) return tl::unexpected(FrameError::bad_packed());
  // The output holds exactly plain_len bytes: longer content fails inside zstd, shorter content
  // fails the comparison. With 2000 bytes packed and 1999 announced, zstd runs out of room.
  const size_t got = ZSTD_decompressDCtx(dctx, out.payload.data(), out.payload.size(), z.data(), z.size());
  if (ZSTD_isError(got) || got != plain_len) return tl::unexpected(FrameError::bad_packed());
  return out;
}

// Takes one byte of a base-128 number, lowest seven bits first, top bit set while more follow;
// nullopt until the last byte. AC 02 gives 44, then 44 + (2 << 7) = 300. Nothing here resets the
// state, so each number needs a fresh decoder.
Result<std::optional<uint64_t>> UvarintDecoder::push(uint8_t byte) {
  if (count_ >= kMaxUvarintBytes) return fail("uvarint too long");
  const unsigned shift = unsigned(count_) * 7;  // at most 63
  ++count_;
  if (byte & 0x80) {
    value_ |= uint64_t(byte & 0x7f) << shift;
    if (count_ == kMaxUvarintBytes) return fail("uvarint too long");
    return std::optional<uint64_t>{};
  }
  // The last allowed byte is shifted by 63, which leaves one bit: 0 and 1 fit, 2 would be lost.
  if (count_ == kMaxUvarintBytes && byte >= 2) return fail("uvarint overflows u64");
  value_ |= uint64_t(byte) << shift;
  return std::optional<uint64_t>{value_};
}

Error chunk_too_long_error(uint64_t length, uint64_t chunk_size) {
  return Error(ErrorKind::Other,
               "chunk payload length " + std::to_string(length) + " above chunk size " + std::to_string(chunk_size));
}

Result<void> parse_chunk_fixed(std::span<const uint8_t> bytes, bool with_flag, ChunkHeader& h) {
  const size_t want = with_flag ? kChunkFixedSizeWithFlag : kChunkFixedSize;
  if (bytes.size() != want) return fail(ErrorKind::InvalidInput, "chunk header needs " + std::to_string(want) + " bytes");
  h.index = load_be64(bytes.data());
  size_t at = 8;
  // The flag sits at offset 8 and moves the hash to 9; without one it is cleared, so a reused h
  // keeps no old flag.
  if (with_flag)
    h.flag = bytes[at++];
  else
    h.flag.reset();
  std::memcpy(h.hash.data(), bytes.data() + at, kChunkHashSize);
  return {};
}

// Keeps no state between calls: nullopt means the header is incomplete, and the caller tries again
// from its first byte with more data. On success the size_t is where the payload begins.
Result<std::optional<std::pair<ChunkHeader, size_t>>> decode_chunk_header(std::span<const uint8_t> bytes,
                                                                          bool with_flag,
                                                                          std::optional<uint64_t> max_length) {
  using Out = std::optional<std::pair<ChunkHeader, size_t>>;
  UvarintDecoder dec;
  ChunkHeader h;
  size_t at = 0;
  for (;;) {
    if (at == bytes.size()) return Out{};
    auto v = VORNA_TRY(dec.push(bytes[at++]));
    if (v) {
      h.length = *v;
      break;
    }
  }
  // Checked before the fixed part, so an excessive length is refused even when the rest has not
  // arrived.
  if (max_length && h.length > *max_length) return fail(chunk_too_long_error(h.length, *max_length));
  const size_t fixed = with_flag ? kChunkFixedSizeWithFlag : kChunkFixedSize;
  if (bytes.size() - at < fixed) return Out{};
  if (auto ok = parse_chunk_fixed(bytes.subspan(at, fixed), with_flag, h); !ok) return tl::unexpected(ok.error());
  return Out{std::pair{h, at + fixed}};
}

// ---- Encoders ----

namespace {

// The reverse of UvarintDecoder::push; p needs room for up to 10 bytes. 300 becomes AC 02: the low
// seven bits (44) with the top bit set, then 300 >> 7 = 2.
size_t put_uvarint(uint8_t* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = uint8_t(v) | 0x80;
    v >>= 7;
  }
  p[n++] = uint8_t(v);
  return n;
}

}  // namespace

// The varint's size moves every later field, so n tracks the position. A payload_len of 300 takes
// two bytes and puts the index at 2, the flag at 10 and the hash at 11.
EncodedChunkHeader encode_stream_header(uint64_t index, uint8_t flag, const std::array<uint8_t, kChunkHashSize>& hash,
                                        uint64_t payload_len) {
  EncodedChunkHeader h;
  size_t n = put_uvarint(h.buf_.data(), payload_len);
  store_be64(h.buf_.data() + n, index);
  n += 8;
  h.buf_[n++] = flag;
  std::memcpy(h.buf_.data() + n, hash.data(), kChunkHashSize);
  h.size_ = uint8_t(n + kChunkHashSize);
  return h;
}

// Nothing in the bytes marks the missing flag, so the reading side must pass with_flag as false.
EncodedChunkHeader encode_plain_stream_header(uint64_t index, const std::array<uint8_t, kChunkHashSize>& hash,
                                              uint64_t payload_len) {
  EncodedChunkHeader h;
  size_t n = put_uvarint(h.buf_.data(), payload_len);
  store_be64(h.buf_.data() + n, index);
  n += 8;
  std::memcpy(h.buf_.data() + n, hash.data(), kChunkHashSize);
  h.size_ = uint8_t(n + kChunkHashSize);
  return h;
}

// Gives the body of a Packed frame, without the outer frame header, as unpack_packed_body reads
// it. nullopt means there is no packed form to send.
std::optional<std::vector<uint8_t>> compress_control_frame(FrameType type, std::span<const uint8_t> payload) {
  const auto t = uint8_t(type);
  if (!is_frame_type(t) || type == FrameType::Packed) return std::nullopt;
  if (payload.size() < kPackMinPayload || payload.size() > kMaxFramePayload) return std::nullopt;
  ZSTD_CCtx* cctx = thread_cctx();
  if (!cctx) return std::nullopt;
  // Room for a body one byte shorter than the plain payload: a result that does not fit
  // would not save anything, and zstd reports it as an error.
  std::vector<uint8_t> body(payload.size() - 1);
  // With a payload of 10,000 bytes the body has 9,999 and zstd gets 9,994 of them.
  const size_t room = body.size() - kPackedHeaderSize;
  const size_t c =
      ZSTD_compressCCtx(cctx, body.data() + kPackedHeaderSize, room, payload.data(), payload.size(), kPackZstdLevel);
  if (ZSTD_isError(c)) return std::nullopt;
  if (kPackedHeaderSize + c >= payload.size()) return std::nullopt;
  body[0] = t;
  store_be32(body.data() + 1, uint32_t(payload.size()));
  body.resize(kPackedHeaderSize + c);
  return body;
}

// ---- Stream operations ----

rt::Task<Result<ControlFrame>> read_frame(rt::AsyncRead& r) {
  // Header and body live in this coroutine, so abandoning a call halfway loses the bytes taken and
  // leaves the stream inside a frame.
  std::array<uint8_t, kFrameHeaderSize> hdr;
  if (auto ok = co_await rt::read_exact(r, hdr); !ok) co_return tl::unexpected(std::move(ok).error());
  auto h = parse_frame_header(hdr);
  if (!h) co_return tl::unexpected(h.error().to_error());
  std::vector<uint8_t> body(h->length);
  if (!body.empty())
    if (auto ok = co_await rt::read_exact(r, body); !ok) co_return tl::unexpected(std::move(ok).error());
  if (h->type != uint8_t(FrameType::Packed)) co_return ControlFrame{FrameType(h->type), std::move(body)};
  auto inner = unpack_packed_body(body);
  if (!inner) co_return tl::unexpected(inner.error().to_error());
  co_return std::move(*inner);
}

// Sends the payload as given; a body from compress_control_frame goes with FrameType::Packed. A
// refused type or size leaves nothing on the stream.
rt::Task<Result<void>> write_frame(rt::AsyncWrite& w, FrameType type, std::span<const uint8_t> payload) {
  if (!is_frame_type(uint8_t(type))) co_return tl::unexpected(FrameError::unknown_type(uint8_t(type)).to_error());
  if (payload.size() > kMaxFramePayload)
    co_return tl::unexpected(FrameError::body_too_large(payload.size()).to_error());
  std::vector<uint8_t> buf(kFrameHeaderSize + payload.size());
  buf[0] = uint8_t(type);
  store_be32(buf.data() + 1, uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(buf.data() + kFrameHeaderSize, payload.data(), payload.size());
  if (auto ok = co_await rt::write_all(w, buf); !ok) co_return tl::unexpected(std::move(ok).error());
  co_return co_await w.flush();
}

Error frame_stall_error(uint64_t secs) {
  return Error(ErrorKind::TimedOut, "no data for " + std::to_string(secs) + "s inside a frame");
}

namespace {

Error stream_ended_error() { return Error(ErrorKind::UnexpectedEof, "stream ended inside a frame"); }

// One read_some that must deliver between 1 and buf.size() bytes.
rt::Task<Result<size_t>> read_step(rt::AsyncRead& r, std::span<uint8_t> buf) {
  auto n = co_await r.read_some(buf);
  if (!n) co_return tl::unexpected(std::move(n).error());
  if (*n == 0) co_return tl::unexpected(stream_ended_error());
  // Callers advance their span by this count, which must stay within it.
  if (*n > buf.size()) co_return fail(ErrorKind::InvalidData, "stream read more bytes than asked for");
  co_return *n;
}

// A timed read: the read runs as a task of its own on a strand, with a cancellation signal
// only this state emits; one timer on the same strand is the resettable deadline. Everything
// here but the shared_ptr count is touched on the strand only.
//
// The signal is emitted only once the read task has started: a task cancelled before its
// first step makes co_spawn (Boost 1.81) throw out of the executor.
struct TimedRead : std::enable_shared_from_this<TimedRead> {
  TimedRead(asio::any_io_executor s, Clock::duration d) : strand(std::move(s)), timer(strand), stall(d) {}

  asio::any_io_executor strand;
  asio::steady_timer timer;
  asio::cancellation_signal cancel_read;
  Clock::duration stall;
  Clock::time_point last_progress;
  bool started = false;
  bool finished = false;
  bool stalled = false;
  bool cancel_requested = false;  // by the caller, before the read task started

  // The handler's shared_ptr keeps this state alive until it has run, even after the read is over.
  void arm() {
    timer.expires_at(last_progress + stall);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
  }
  // Reads move last_progress but leave the timer alone. With a 10 s timeout and data at 7 s, the
  // timer fires at 10 s, finds the deadline now at 17 s and is set again.
  void on_timer(boost::system::error_code ec) {
    if (ec || finished) return;
    // Progress since the timer was set: wait for the rest of the fresh timeout.
    if (Clock::now() < last_progress + stall) return arm();
    stalled = true;
    cancel_read.emit(asio::cancellation_type::terminal);
  }
  void on_caller_cancel(asio::cancellation_type type) {
    if (finished) return;
    if (!started) {
      cancel_requested = true;
      return;
    }
    // Stops the timer so that the cancelled read is not reported as a stall.
    timer.cancel();
    cancel_read.emit(type);
  }
};

rt::Task<Result<void>> timed_read_loop(std::shared_ptr<TimedRead> st, rt::AsyncRead& r, std::span<uint8_t> buf) {
  st->started = true;
  if (st->cancel_requested) {
    st->finished = true;
    co_return fail(ErrorKind::Interrupted, "read cancelled");
  }
  st->last_progress = Clock::now();
  st->arm();
  Result<void> out;
  while (!buf.empty()) {
    auto n = co_await read_step(r, buf);
    if (!n) {
      out = tl::unexpected(std::move(n).error());
      break;
    }
    buf = buf.subspan(*n);
    st->last_progress = Clock::now();
  }
  // Set before the cancel: a timer handler already queued can still run without an error, and
  // finished makes it do nothing.
  st->finished = true;
  st->timer.cancel();
  co_return out;
}

// The strand the timed read runs on: the caller's executor when it already is one.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  // Any other executor gets a strand of its own, since on several threads the timer and the read
  // could run at once.
  if (ex.target<asio::strand<asio::io_context::executor_type>>() || ex.target<asio::strand<asio::any_io_executor>>())
    return ex;
  return asio::make_strand(ex);
}

}  // namespace

// The timeout limits silence, not the whole transfer: each read that brings data renews it.
// Without one the read runs in this coroutine, with no extra task or timer.
rt::Task<Result<void>> read_exact_deadline(rt::AsyncRead& r, std::span<uint8_t> buf, StallTimeout stall) {
  if (buf.empty()) co_return Result<void>{};
  if (!stall) {
    while (!buf.empty()) {
      auto n = co_await read_step(r, buf);
      if (!n) co_return tl::unexpected(std::move(n).error());
      buf = buf.subspan(*n);
    }
    co_return Result<void>{};
  }

  auto st = std::make_shared<TimedRead>(serial_executor(co_await asio::this_coro::executor), *stall);
  // The caller's cancellation goes to the read through the strand.
  asio::cancellation_slot caller = (co_await asio::this_coro::cancellation_state).slot();
  if (caller.is_connected())
    caller.assign([st](asio::cancellation_type type) {
      asio::dispatch(st->strand, [st, type] { st->on_caller_cancel(type); });
    });
  // Completes only once the read task has ended, so the read never outlives buf.
  Result<void> res = co_await asio::co_spawn(st->strand, timed_read_loop(st, r, buf),
                                             asio::bind_cancellation_slot(st->cancel_read.slot(), asio::use_awaitable));
  // Drops the handler and its reference to st, so a later cancellation does not reach the finished
  // read.
  if (caller.is_connected()) caller.clear();
  if (res) co_return res;
  // The read task has finished, so its strand state is settled.
  if (st->stalled)
    co_return tl::unexpected(
        frame_stall_error(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(*stall).count())));
  co_return res;
}

rt::Task<Result<uint64_t>> read_uvarint(rt::AsyncRead& r, StallTimeout stall, std::optional<uint64_t> max_length) {
  UvarintDecoder dec;
  for (;;) {
    // Read one byte at a time so that nothing past the number is taken from the stream.
    uint8_t b = 0;
    // The first byte may wait indefinitely: the lane rests between frames.
    auto ok = co_await read_exact_deadline(r, std::span<uint8_t>(&b, 1), dec.size() == 0 ? StallTimeout{} : stall);
    if (!ok) co_return tl::unexpected(std::move(ok).error());
    auto v = dec.push(b);
    if (!v) co_return tl::unexpected(std::move(v).error());
    if (!*v) continue;
    if (max_length && **v > *max_length) co_return tl::unexpected(chunk_too_long_error(**v, *max_length));
    co_return **v;
  }
}

// A length above chunk_size fails inside read_uvarint, before the fixed part is read. That part is
// under the timeout from its first byte, as the header has already begun.
rt::Task<Result<ChunkHeader>> read_chunk_header(rt::AsyncRead& r, bool with_flag, uint64_t chunk_size,
                                                StallTimeout stall) {
  ChunkHeader h;
  auto len = co_await read_uvarint(r, stall, chunk_size);
  if (!len) co_return tl::unexpected(std::move(len).error());
  h.length = *len;
  std::array<uint8_t, kChunkFixedSizeWithFlag> fixed;
  auto part = std::span<uint8_t>(fixed).first(with_flag ? kChunkFixedSizeWithFlag : kChunkFixedSize);
  if (auto ok = co_await read_exact_deadline(r, part, stall); !ok) co_return tl::unexpected(std::move(ok).error());
  if (auto ok = parse_chunk_fixed(part, with_flag, h); !ok) co_return tl::unexpected(ok.error());
  co_return h;
}

}  // namespace vorna::wire
