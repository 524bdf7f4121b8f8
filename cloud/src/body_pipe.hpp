#pragma once
// A reply body on its way from the HTTP client's transfer thread to a download task. The
// receive callback gathers the body into blocks and queues them; the task takes them in order
// and writes them on the blocking pool. At most kPipeInFlight bytes wait at a time: beyond that
// the transfer thread waits for the task to catch up, so a request the task sends meanwhile
// goes on another client.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "vorna/cloud/client.hpp"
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

inline constexpr std::size_t kPipeBlock = 1 << 20;
inline constexpr std::size_t kPipeInFlight = 8 << 20;

// The first piece of a successful reply is its head; then body blocks follow.
struct BodyPiece {
  bool head = false;
  int status = 0;
  std::vector<http::Header> headers;
  std::vector<uint8_t> bytes;
};

class BodyPipe {
 public:
  explicit BodyPipe(rt::Sender<BodyPiece> tx) : tx_(std::move(tx)) {}

  // Transfer thread: the reply's head; true when its body comes through the pipe (a 2xx).
  bool head(int status, const std::vector<http::Header>& headers);
  // Transfer thread: more body; false once the task wants no more.
  bool take(std::span<const uint8_t> bytes);
  // After the request ended, whichever way: queues what is gathered, then the end.
  void finish();

  // Task: a block of n bytes is written (its share of the bound is free again).
  void written(std::size_t n);
  // Task: nothing more is wanted; the transfer is refused at its next piece.
  void stop();

 private:
  bool push(BodyPiece piece, std::size_t weight);

  std::mutex m_;
  std::condition_variable cv_;
  std::size_t queued_ = 0;
  bool stopped_ = false;
  std::vector<uint8_t> block_;
  rt::Sender<BodyPiece> tx_;
};

// A request whose successful body comes through a pipe while it runs.
struct PipedRequest {
  std::shared_ptr<BodyPipe> pipe;
  rt::Receiver<BodyPiece> pieces;  // ends when the request has ended
  // The reply: status and headers, an error reply's body, a body error.
  rt::JoinHandle<Result<http::Response>> reply;
};

// Starts `req` on the client (a copy is kept, so the client need not outlive the request).
rt::Task<PipedRequest> send_piped(CloudClient client, http::Request req);

}  // namespace vorna::cloud
