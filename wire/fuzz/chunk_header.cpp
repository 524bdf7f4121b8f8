// Chunk-frame header reading: the pure decoder against the stream reader fed in small
// pieces, and decoded headers re-encoded.
#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vorna/wire/frame.hpp"

using namespace vorna;
using namespace vorna::wire;

namespace {

// Hands out the bytes in pieces of 1 to 16 bytes, sized by a seed.
class PieceReader : public rt::AsyncRead {
 public:
  PieceReader(std::span<const uint8_t> bytes, uint8_t seed) : bytes_(bytes), seed_(seed) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    size_t left = bytes_.size() - at_;
    seed_ = uint8_t(seed_ * 73 + 41);
    size_t n = std::min({buf.size(), left, size_t(1 + seed_ % 16)});
    if (n) std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool with_flag = data[0] & 1;
  const bool bounded = data[0] & 2;
  const bool timed = data[0] & 4;
  const uint64_t chunk_size = uint64_t(data[1]) << (data[0] >> 3);  // shifts up to 31
  std::span<const uint8_t> in(data + 2, size - 2);

  auto pure = decode_chunk_header(in, with_flag, bounded ? std::optional<uint64_t>(chunk_size) : std::nullopt);

  boost::asio::io_context io;
  PieceReader reader(in, data[1]);
  Result<ChunkHeader> streamed = fail("not run");
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        streamed = co_await read_chunk_header(reader, with_flag, bounded ? chunk_size : UINT64_MAX,
                                              timed ? StallTimeout(std::chrono::seconds(5)) : StallTimeout{});
      },
      boost::asio::detached);
  io.run();

  if (!pure) {
    if (streamed || streamed.error() != pure.error()) std::abort();
  } else if (!*pure) {
    if (streamed || streamed.error().kind != ErrorKind::UnexpectedEof) std::abort();
  } else {
    const ChunkHeader& h = (*pure)->first;
    if (!streamed || *streamed != h) std::abort();
    if (bounded && h.length > chunk_size) std::abort();
    if (with_flag != h.flag.has_value()) std::abort();
    auto enc = with_flag ? encode_stream_header(h.index, *h.flag, h.hash, h.length)
                         : encode_plain_stream_header(h.index, h.hash, h.length);
    if (enc.size() > (*pure)->second) std::abort();  // the minimal form is never longer
    auto again = decode_chunk_header(enc.bytes(), with_flag);
    if (!again || !*again || (*again)->first != h || (*again)->second != enc.size()) std::abort();
  }

  // The LEB128 stepper alone: never more than ten bytes, and the value is what a bound sees.
  UvarintDecoder d;
  for (uint8_t b : in) {
    auto v = d.push(b);
    if (d.size() > kMaxUvarintBytes) std::abort();
    if (!v || *v) break;
  }
  return 0;
}
