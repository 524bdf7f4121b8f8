#pragma once
// Control frames read through a buffer kept between calls: a burst of small frames costs one
// read of the stream, and a frame that arrives in pieces is put together without losing what
// follows it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::wire {

class BufferedFrameReader {
 public:
  // Spare room offered to each read, at least.
  static constexpr size_t kMinRead = 4096;

  explicit BufferedFrameReader(rt::AsyncRead& stream) : stream_(stream) {}

  // The next frame (a packed frame comes back unpacked). Errors: "early eof" (UnexpectedEof),
  // a FrameError text (Other), or the stream's own error. May be abandoned while it waits for
  // the stream: bytes already buffered stay for the next call. After an error the reader is
  // not used again.
  rt::Task<Result<ControlFrame>> read_frame_buffered();

  // Whether the next call gives its frame (or its error) without reading the stream.
  bool frame_ready() const;
  // Bytes read and not yet taken by a frame.
  size_t buffered() const { return len_ - start_; }
  // The buffer's size; it grows with the bytes that arrive, never from an announced length.
  size_t capacity() const { return buf_.size(); }

 private:
  rt::AsyncRead& stream_;
  std::vector<uint8_t> buf_;
  size_t len_ = 0;    // bytes of buf_ holding data
  size_t start_ = 0;  // first byte not yet taken
};

}  // namespace vorna::wire
