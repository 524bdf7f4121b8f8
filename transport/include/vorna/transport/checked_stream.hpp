#pragma once
// A stream whose receiver checks what arrived, for the developer tools: the length (8 bytes,
// big-endian), that many random bytes, their BLAKE3; the receiver answers with one verdict byte
// (1: intact) and ends its side.
#include <cstdint>

#include "vorna/base/result.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::transport {

// Sends `size` bytes and waits for the verdict and for the end of the receiver's side, so that
// a close of the connection after it never overtakes the receiver's finish.
rt::Task<Result<void>> send_checked_stream(BiStream s, uint64_t size);
// Reads and checks the stream, answers with the verdict; the size when intact.
rt::Task<Result<uint64_t>> receive_checked_stream(BiStream s);

}  // namespace vorna::transport
