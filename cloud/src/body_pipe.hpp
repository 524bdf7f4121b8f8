#pragma once
// Piped cloud requests (their bodies reach the download task through an http::BodyPipe) and
// the hashing of a file range.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "vorna/cloud/client.hpp"
#include "vorna/http/body_pipe.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::cloud {

// Feeds `len` bytes of `file` from `offset` to the hasher `h`, read through `buf`.
template <class File, class Hasher>
Result<void> hash_file_range(File& file, uint64_t offset, uint64_t len, std::span<uint8_t> buf, Hasher& h) {
  uint64_t done = 0;
  while (done < len) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, buf.size()));
    auto n = file.read_at(offset + done, buf.first(want));
    if (!n) return fail(n.error());
    if (*n == 0) return fail(ErrorKind::UnexpectedEof, "the file is shorter than it was a moment ago");
    h.update(buf.first(*n));
    done += *n;
  }
  return {};
}

using http::BodyPiece;
using http::BodyPipe;
using http::PipedRequest;

// Starts `req` on the client (a copy is kept, so the client need not outlive the request).
rt::Task<PipedRequest> send_piped(CloudClient client, http::Request req);

}  // namespace vorna::cloud
