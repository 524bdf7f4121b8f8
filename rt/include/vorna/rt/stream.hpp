#pragma once
// The byte-stream faces every transport offers (QUIC streams, TLS lanes, in-memory pipes).
// A read that returns 0 bytes means the peer finished the stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "vorna/base/result.hpp"

namespace vorna::rt {

template <class T>
using Task = boost::asio::awaitable<T>;

class AsyncRead {
 public:
  virtual ~AsyncRead() = default;
  // Reads at least one byte unless the stream ended (then 0). buf is never empty.
  virtual Task<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
};

class AsyncWrite {
 public:
  virtual ~AsyncWrite() = default;
  // Accepts some bytes; 0 means the stream accepts no more.
  virtual Task<Result<size_t>> write_some(std::span<const uint8_t> buf) = 0;
  virtual Task<Result<void>> flush() = 0;
  // Finishes the sending direction (FIN / close_notify).
  virtual Task<Result<void>> shutdown() = 0;
};

class AsyncStream : public AsyncRead, public AsyncWrite {};

// Writes the whole buffer, repeating partial writes; a write of 0 bytes fails with WriteZero.
Task<Result<void>> write_all(AsyncWrite& w, std::span<const uint8_t> buf);
// Reads until the buffer is full; an early end fails with UnexpectedEof "early eof".
Task<Result<void>> read_exact(AsyncRead& r, std::span<uint8_t> buf);

}  // namespace vorna::rt
