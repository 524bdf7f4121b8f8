#pragma once
// A reply body on its way from the HTTP client's transfer thread to a task. The receive
// callback gathers the body into blocks and queues them; the task takes them in order. At
// most kPipeInFlight bytes wait at a time: beyond that the transfer thread waits for the task
// to catch up, so a request the task sends meanwhile should go on another client.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vorna/http/client.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"

namespace vorna::http {

inline constexpr std::size_t kPipeBlock = 1 << 20;
inline constexpr std::size_t kPipeInFlight = 8 << 20;

// The first piece of a successful reply is its head; then body blocks follow.
struct BodyPiece {
  bool head = false;
  int status = 0;
  std::vector<Header> headers;
  std::vector<uint8_t> bytes;
};

class BodyPipe : public std::enable_shared_from_this<BodyPipe> {
 public:
  explicit BodyPipe(rt::Sender<BodyPiece> tx) : tx_(std::move(tx)) {}

  // Routes the 2xx reply bodies of `req` (every attempt's) into this pipe.
  void attach(Request& req);
  // Transfer thread: the reply's head; true when its body comes through the pipe (a 2xx).
  bool head(int status, const std::vector<Header>& headers);
  // Transfer thread: more body; false once the task wants no more.
  bool take(std::span<const uint8_t> bytes);
  // After the request ended, whichever way: queues what is gathered, then the end.
  void finish();

  // Task: a block of n bytes is done with (its share of the bound is free again).
  void written(std::size_t n);
  // Task: nothing more is wanted; the transfer is refused at its next piece.
  void stop();
  // Body bytes that reached the pipe so far, gathered or queued (any thread).
  uint64_t arrived() const { return arrived_.load(); }
  // A successful head came: the body is under way, so the request may not be sent again.
  bool started() const { return started_.load(); }

 private:
  bool push(BodyPiece piece, std::size_t weight);

  std::mutex m_;
  std::condition_variable cv_;
  std::size_t queued_ = 0;
  bool stopped_ = false;
  std::atomic<uint64_t> arrived_{0};
  std::atomic<bool> started_{false};
  std::vector<uint8_t> block_;
  rt::Sender<BodyPiece> tx_;
};

// A request whose successful body comes through a pipe while it runs.
struct PipedRequest {
  std::shared_ptr<BodyPipe> pipe;
  rt::Receiver<BodyPiece> pieces;  // ends when the request has ended
  // The reply: status and headers, an error reply's body, a body error.
  rt::JoinHandle<Result<Response>> reply;
};

// Starts `send` as a task of its own with a fresh pipe, which it attaches to the requests it
// makes; the pipe is finished when `send` ends.
using PipedSend = std::function<rt::Task<Result<Response>>(std::shared_ptr<BodyPipe>)>;
rt::Task<PipedRequest> start_piped(PipedSend send);

// Lets a waiting transfer thread go when the reader ends, whichever way.
struct PipeStop {
  std::shared_ptr<BodyPipe> pipe;
  ~PipeStop() {
    if (pipe) pipe->stop();
  }
};

}  // namespace vorna::http
