#include "vorna/wire/frame_reader.hpp"

#include <algorithm>
#include <cstring>

namespace vorna::wire {

namespace {

// Room for the next read: enough for what is missing, but a frame's buffer never grows faster
// than its bytes arrive (at most doubling what is already there), so a peer announcing a large
// frame and sending nothing costs no more than a small read.
size_t wanted_spare(size_t missing, size_t unread) {
  const size_t grow_cap = std::max(BufferedFrameReader::kMinRead, unread);
  return std::clamp(missing, BufferedFrameReader::kMinRead, std::max(BufferedFrameReader::kMinRead, grow_cap));
}

}  // namespace

bool BufferedFrameReader::frame_ready() const {
  const size_t unread = len_ - start_;
  if (unread < kFrameHeaderSize) return false;
  auto h = parse_frame_header(std::span<const uint8_t, kFrameHeaderSize>(buf_.data() + start_, kFrameHeaderSize));
  return !h || unread >= kFrameHeaderSize + h->length;
}

rt::Task<Result<ControlFrame>> BufferedFrameReader::read_frame_buffered() {
  for (;;) {
    const size_t unread = len_ - start_;
    size_t missing = kFrameHeaderSize - std::min(unread, kFrameHeaderSize);
    if (unread >= kFrameHeaderSize) {
      auto h = parse_frame_header(std::span<const uint8_t, kFrameHeaderSize>(buf_.data() + start_,
                                                                                         kFrameHeaderSize));
      if (!h) co_return tl::unexpected(h.error().to_error());
      const size_t whole = kFrameHeaderSize + h->length;
      if (unread >= whole) {
        const uint8_t* p = buf_.data() + start_ + kFrameHeaderSize;
        std::vector<uint8_t> payload(p, p + h->length);
        start_ += whole;
        if (start_ == len_) start_ = len_ = 0;
        if (h->type == uint8_t(FrameType::Packed)) {
          auto f = unpack_packed_body(payload);
          if (!f) co_return tl::unexpected(f.error().to_error());
          co_return std::move(*f);
        }
        co_return ControlFrame{FrameType(h->type), std::move(payload)};
      }
      missing = whole - unread;
    }
    if (start_ != 0) {
      std::memmove(buf_.data(), buf_.data() + start_, unread);
      len_ = unread;
      start_ = 0;
    }
    const size_t spare = wanted_spare(missing, unread);
    if (buf_.size() - len_ < spare) buf_.resize(len_ + spare);
    auto n = co_await stream_.read_some(std::span<uint8_t>(buf_.data() + len_, buf_.size() - len_));
    if (!n) co_return tl::unexpected(n.error());
    if (*n == 0) co_return fail(ErrorKind::UnexpectedEof, "early eof");
    len_ += *n;
  }
}

}  // namespace vorna::wire
