/*
 * Starts a request whose body arrives through a pipe; each start sends a fresh copy attached to
 * its pipe, using a kept client.
 */
#include "body_pipe.hpp"

#include <boost/asio/this_coro.hpp>
#include <limits>

namespace vorna::cloud {

rt::Task<PipedRequest> send_piped(CloudClient client, http::Request req) {
  http::PipedSend send = [client = std::move(client), req = std::move(req)](std::shared_ptr<BodyPipe> pipe) {
    http::Request r = req;
    pipe->attach(r);
    return send_recorded(client, std::move(r));
  };
  co_return co_await http::start_piped(std::move(send));
}

}  // namespace vorna::cloud
