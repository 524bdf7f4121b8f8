#pragma once
// An in-memory duplex byte pipe: two connected AsyncStream ends, each direction a bounded
// buffer. shutdown() ends the sending direction (the peer reads what is buffered, then 0);
// dropping an end without shutdown makes the peer's reads fail once the buffer is drained,
// and writes towards a dropped end fail at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::rt {

inline constexpr std::string_view kPipePeerDropped = "pipe peer dropped";
inline constexpr std::string_view kPipeWriteAfterShutdown = "write after shutdown";

namespace detail {
struct PipeShared;
}

class PipeStream final : public AsyncStream {
 public:
  PipeStream(PipeStream&& o) noexcept : sh_(std::move(o.sh_)), side_(o.side_) {}
  PipeStream& operator=(PipeStream&& o) noexcept;
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;
  ~PipeStream() override;

  Task<Result<size_t>> read_some(std::span<uint8_t> buf) override;
  Task<Result<size_t>> write_some(std::span<const uint8_t> buf) override;
  Task<Result<void>> flush() override;
  Task<Result<void>> shutdown() override;

 private:
  friend std::pair<PipeStream, PipeStream> duplex_pipe(std::size_t capacity);
  PipeStream(std::shared_ptr<detail::PipeShared> sh, int side) : sh_(std::move(sh)), side_(side) {}
  void drop();

  std::shared_ptr<detail::PipeShared> sh_;
  int side_ = 0;
};

// Two connected ends; each direction buffers at most capacity bytes (capacity >= 1).
std::pair<PipeStream, PipeStream> duplex_pipe(std::size_t capacity = 64 * 1024);

}  // namespace vorna::rt
