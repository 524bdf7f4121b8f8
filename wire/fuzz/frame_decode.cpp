// Control-frame decoding: header checks and the packed-body unpack, with their invariants,
// and the packer's output read back.
#include <cstdlib>
#include <cstring>

#include "vorna/base/bytes.hpp"
#include "vorna/wire/frame.hpp"

using namespace vorna::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  if (size >= kFrameHeaderSize) {
    auto h = parse_frame_header(in.first<kFrameHeaderSize>());
    if (h) {
      if (!is_frame_type(h->type) || h->length > kMaxFramePayload) std::abort();
      if (h->type == uint8_t(FrameType::Packed)) {
        auto body = in.subspan(kFrameHeaderSize);
        if (body.size() > h->length) body = body.first(h->length);
        (void)unpack_packed_body(body);
      }
    } else if (h.error().kind() == FrameError::Kind::UnknownType && is_frame_type(data[0])) {
      std::abort();  // the type is judged before the length
    }
  }

  // The whole input as a packed body.
  auto u = unpack_packed_body(in);
  if (u) {
    uint32_t plain = vorna::load_be32(data + 1);
    if (u->type == FrameType::Packed || !is_frame_type(uint8_t(u->type)) || u->payload.size() != plain) std::abort();
  } else if (size < kPackedHeaderSize && u.error() != FrameError::bad_packed()) {
    std::abort();
  }

  // The whole input as a payload: whatever the packer makes unpacks to the same bytes.
  if (size > 0) {
    FrameType t = FrameType(1 + data[0] % 18);
    if (auto packed = compress_control_frame(t, in)) {
      if (packed->size() >= size) std::abort();
      auto back = unpack_packed_body(*packed);
      if (!back || back->type != t || back->payload.size() != size ||
          std::memcmp(back->payload.data(), data, size) != 0)
        std::abort();
    }
  }
  return 0;
}
