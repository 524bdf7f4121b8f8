#pragma once
// The whole-object GET of the HTTP stores as a stream: the successful body reaches the caller
// block by block through a pipe; anything else is the store's own reply check.
#include <functional>
#include <string>

#include "vorna/http/body_pipe.hpp"
#include "vorna/storage/object_store.hpp"

namespace vorna::storage::detail {

// `send` sends the GET (with its retries) with the pipe attached to every attempt, and stops
// retrying once the pipe has started. `refused` gives the error of a reply whose body did not
// come through the pipe.
inline rt::Task<Result<void>> piped_get(http::PipedSend send, const TakeBlock& take,
                                        std::function<Error(const http::Response&)> refused, std::string label) {
  auto piped = co_await http::start_piped(std::move(send));
  const http::PipeStop stop{piped.pipe};
  auto head = co_await piped.pieces.recv();
  if (head) {
    while (auto block = co_await piped.pieces.recv()) {
      const size_t n = block->bytes.size();
      if (auto t = co_await take(std::move(block->bytes)); !t) co_return fail(t.error());
      piped.pipe->written(n);
    }
  }
  auto r = co_await piped.reply.join();
  if (!r) co_return fail(label + ": " + r.error().text);
  if (!*r) co_return fail(r->error());
  if (!head) co_return fail(refused(**r));
  if ((*r)->body_error) co_return fail(label + ": " + *(*r)->body_error);
  co_return Result<void>{};
}

}  // namespace vorna::storage::detail
