#pragma once
// Wire formats of the peer streams: control frames (type byte, 32-bit big-endian length,
// payload; type 19 wraps one zstd-packed frame) and the chunk frames of the data lanes
// (LEB128 payload length, 64-bit big-endian index, optional flag byte, 32-byte hash).
//
// The readers come in two layers: pure decoding steps that work on bytes already in memory
// (used by the fuzz harnesses and by tests), and coroutines over rt::AsyncRead / AsyncWrite.
// None of them keeps state between calls. A failed read leaves the stream at an undefined
// position; callers treat any error as the end of that stream.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::wire {

enum class FrameType : uint8_t {
  Hello = 1,
  ResumeState = 2,
  Ack = 3,
  Done = 4,
  ProtoError = 5,
  Catalog = 6,
  Select = 7,
  SpeedTest = 8,
  FecNack = 9,
  CvLayer = 10,
  SpeedTestInvite = 11,
  PeerInfo = 12,
  Skip = 13,
  CatalogMore = 14,
  SelectEnd = 15,
  CatalogDelta = 16,
  LaneFiles = 17,
  LaneDone = 18,
  Packed = 19,
};

// Largest control payload, and largest plain payload inside a packed frame (16 MiB).
inline constexpr uint64_t kMaxFramePayload = 16u * 1024 * 1024;
inline constexpr size_t kFrameHeaderSize = 5;
inline constexpr size_t kPackedHeaderSize = 5;
// Payloads shorter than this are never packed.
inline constexpr size_t kPackMinPayload = 512;
inline constexpr int kPackZstdLevel = 3;

inline constexpr size_t kChunkHashSize = 32;
inline constexpr size_t kMaxUvarintBytes = 10;
// Fixed part of a chunk header after the length: index and hash, plus the flag byte when a
// codec was negotiated.
inline constexpr size_t kChunkFixedSize = 8 + kChunkHashSize;
inline constexpr size_t kChunkFixedSizeWithFlag = kChunkFixedSize + 1;
inline constexpr size_t kMaxChunkHeaderSize = kMaxUvarintBytes + kChunkFixedSizeWithFlag;  // 51

// A type byte a control frame may carry on the wire (1 to 19).
constexpr bool is_frame_type(uint8_t t) { return t >= 1 && t <= 19; }

struct ControlFrame {
  FrameType type = FrameType::Hello;
  std::vector<uint8_t> payload;
  bool operator==(const ControlFrame&) const = default;
};

// Why a control frame was refused. Its text form is "BodyTooLarge(16777217)",
// "UnknownType(0)" or "BadPacked".
class FrameError {
 public:
  enum class Kind : uint8_t { BodyTooLarge, UnknownType, BadPacked };

  static FrameError body_too_large(uint64_t length) { return FrameError(Kind::BodyTooLarge, length); }
  static FrameError unknown_type(uint8_t type) { return FrameError(Kind::UnknownType, type); }
  static FrameError bad_packed() { return FrameError(Kind::BadPacked, 0); }

  Kind kind() const { return kind_; }
  // The length (BodyTooLarge) or the type byte (UnknownType); 0 for BadPacked.
  uint64_t value() const { return value_; }
  std::string text() const;
  // The I/O error a reader or writer reports: kind Other, the text form as text.
  Error to_error() const { return Error(ErrorKind::Other, text()); }

  bool operator==(const FrameError&) const = default;

 private:
  FrameError(Kind k, uint64_t v) : kind_(k), value_(v) {}
  Kind kind_;
  uint64_t value_;
};

// ---- Pure decoding steps ----

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

// Checks the 5 header bytes: the type first (1 to 19), then the length (at most 16 MiB).
tl::expected<FrameHeader, FrameError> parse_frame_header(std::span<const uint8_t, kFrameHeaderSize> bytes);

// Unpacks a type-19 body into its inner type and plain payload.
tl::expected<ControlFrame, FrameError> unpack_packed_body(std::span<const uint8_t> body);

// Steps an unsigned LEB128 value one byte at a time. push() gives the value once a byte
// without the high bit arrives, nullopt while more bytes are needed, or an error
// ("uvarint too long" after ten continuation bytes, "uvarint overflows u64" when the tenth
// byte is 2 or more). Non-minimal encodings are accepted.
class UvarintDecoder {
 public:
  Result<std::optional<uint64_t>> push(uint8_t byte);
  // Bytes taken so far.
  size_t size() const { return count_; }

 private:
  uint64_t value_ = 0;
  size_t count_ = 0;
};

// The error a bounded length read gives for a payload length above the chunk size.
Error chunk_too_long_error(uint64_t length, uint64_t chunk_size);

// A decoded chunk-frame header.
struct ChunkHeader {
  uint64_t length = 0;  // payload bytes that follow
  uint64_t index = 0;
  std::optional<uint8_t> flag;  // present when a codec was negotiated; the value is not judged here
  std::array<uint8_t, kChunkHashSize> hash{};
  bool operator==(const ChunkHeader&) const = default;
};

// Decodes the fixed part after the length (40 bytes, or 41 with the flag byte) into h.
// The span must be exactly that long.
Result<void> parse_chunk_fixed(std::span<const uint8_t> bytes, bool with_flag, ChunkHeader& h);

// Decodes a whole chunk header from the start of bytes. Gives the header and its size, or
// nullopt when bytes end before the header does. A length above max_length (when given) is
// refused with chunk_too_long_error.
Result<std::optional<std::pair<ChunkHeader, size_t>>> decode_chunk_header(
    std::span<const uint8_t> bytes, bool with_flag, std::optional<uint64_t> max_length = std::nullopt);

// ---- Encoders ----

// A chunk-frame header, built in place at its maximum size (never allocates).
class EncodedChunkHeader {
 public:
  std::span<const uint8_t> bytes() const { return {buf_.data(), size_}; }
  size_t size() const { return size_; }

 private:
  friend EncodedChunkHeader encode_stream_header(uint64_t, uint8_t, const std::array<uint8_t, kChunkHashSize>&,
                                                 uint64_t);
  friend EncodedChunkHeader encode_plain_stream_header(uint64_t, const std::array<uint8_t, kChunkHashSize>&,
                                                       uint64_t);
  std::array<uint8_t, kMaxChunkHeaderSize> buf_{};
  uint8_t size_ = 0;
};

// Header with the compressed-flag byte: LEB128 length, index, flag, hash.
EncodedChunkHeader encode_stream_header(uint64_t index, uint8_t flag, const std::array<uint8_t, kChunkHashSize>& hash,
                                        uint64_t payload_len);
// Header without the flag byte: LEB128 length, index, hash.
EncodedChunkHeader encode_plain_stream_header(uint64_t index, const std::array<uint8_t, kChunkHashSize>& hash,
                                              uint64_t payload_len);

// The body of a type-19 frame (inner type, big-endian plain length, zstd level 3), or
// nullopt when packing does not apply (type outside 1..18, payload under 512 bytes or above
// 16 MiB) or does not save bytes.
std::optional<std::vector<uint8_t>> compress_control_frame(FrameType type, std::span<const uint8_t> payload);

// ---- Stream operations ----

using StallTimeout = std::optional<std::chrono::steady_clock::duration>;

// Reads one control frame. A packed frame comes back unpacked (never type 19).
// Errors: "early eof" (UnexpectedEof), a FrameError text (Other), or the stream's own.
rt::Task<Result<ControlFrame>> read_frame(rt::AsyncRead& r);

// Writes one control frame as a single buffer and flushes. A payload above 16 MiB or a type
// byte outside 1..19 is refused with its FrameError text and nothing is written.
rt::Task<Result<void>> write_frame(rt::AsyncWrite& w, FrameType type, std::span<const uint8_t> payload);

// Fills buf completely. With a stall timeout, each pause without progress longer than the
// timeout fails with frame_stall_error; the pending read is cancelled (the stream's read_some
// must honour asio cancellation) and has finished before this returns.
// A read of 0 bytes fails with UnexpectedEof "stream ended inside a frame".
rt::Task<Result<void>> read_exact_deadline(rt::AsyncRead& r, std::span<uint8_t> buf, StallTimeout stall);

// Reads the LEB128 length that opens a chunk frame. The first byte waits without a timeout
// (a lane may rest between frames); later bytes use the stall timeout. With max_length, a
// value above it is refused with chunk_too_long_error.
rt::Task<Result<uint64_t>> read_uvarint(rt::AsyncRead& r, StallTimeout stall,
                                        std::optional<uint64_t> max_length = std::nullopt);

// Reads a chunk-frame header: the length (refused above chunk_size before anything is
// allocated for the payload), then 40 or 41 bytes, all with the same stall timeout.
rt::Task<Result<ChunkHeader>> read_chunk_header(rt::AsyncRead& r, bool with_flag, uint64_t chunk_size,
                                                StallTimeout stall);

// The timed-out error of a stalled frame: "no data for {secs}s inside a frame".
Error frame_stall_error(uint64_t secs);

}  // namespace vorna::wire
