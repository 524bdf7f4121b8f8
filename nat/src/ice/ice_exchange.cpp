// Credentials and candidates over a stream socket, one line each:
//   "cred <ufrag> <pwd>", "cand <candidate text>", ..., "done".
#include "vorna/nat/ice_exchange.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vorna/nat/candidate.hpp>
#include <vorna/rt/channel.hpp>

namespace vorna::nat {

// Sends this side's whole text in one write once gathering has ended, and only then reads the
// peer's lines up to "done". The descriptor fd stays the caller's: all reading and writing goes
// through a duplicate that sd owns and closes.
rt::Task<Result<std::shared_ptr<IceConnection>>> exchange_and_connect(SharedIceAgent agent, int fd) {
  namespace asio = boost::asio;
  const int own = ::dup(fd);
  if (own < 0) co_return fail("exchange: cannot duplicate the descriptor");
  // The duplicate shares the file status flags, which the descriptor object makes non-blocking.
  struct RestoreFlags {
    int fd, flags;
    // restore is declared before sd and so destroyed after it: the flags go back on every return
    // below, once sd is done with the descriptor.
    ~RestoreFlags() { (void)::fcntl(fd, F_SETFL, flags); }
  } restore{fd, ::fcntl(fd, F_GETFL)};
  asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, own);

  auto [tx, rx] = rt::unbounded_channel<std::optional<Candidate>>();
  // Set before gather, so that no early candidate is missed. The handler only forwards into the
  // channel, which this coroutine drains.
  agent->on_local_candidate([tx = std::move(tx)](std::optional<Candidate> c) { (void)tx.try_send(std::move(c)); });
  const IceCredentials mine = agent->local_credentials();
  std::string out = "cred " + mine.ufrag + " " + mine.pwd + "\n";
  if (auto g = agent->gather(); !g) co_return fail(g.error().context("exchange: gather"));
  for (;;) {
    auto c = co_await rx.recv();
    // An empty c means the channel has ended; a nullopt inside it is the agent's mark for the end
    // of gathering.
    if (!c || !*c) break;
    out += "cand " + format_candidate(**c) + "\n";
  }
  out += "done\n";
  agent->on_local_candidate(nullptr);
  auto [wec, wn] = co_await asio::async_write(sd, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return fail("exchange: write: " + wec.message());

  std::optional<IceCredentials> peer;
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(sd, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("exchange: read: " + ec.message());
    // n counts the newline, which the line leaves out: "done\n" gives n = 5 and 4 characters. buf
    // may already hold later lines, so only n bytes are consumed.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
    buf.consume(n);
    if (line == "done") break;
    if (line.rfind("cred ", 0) == 0) {
      // For "cred ab xyz", sp is 7: the ufrag is the 2 characters from 5, the pwd everything from
      // 8 on.
      const size_t sp = line.find(' ', 5);
      if (sp == std::string::npos) co_return fail("exchange: bad credentials line");
      peer = IceCredentials{line.substr(5, sp - 5), line.substr(sp + 1)};
    } else if (line.rfind("cand ", 0) == 0) {
      // A candidate that does not parse or is refused is skipped, and the exchange goes on with
      // the others.
      if (auto c = parse_candidate(line.substr(5))) (void)agent->add_remote_candidate(*c);
    }
  }
  if (!peer) co_return fail("exchange: the peer sent no credentials");
  co_return co_await agent->connect(*peer);
}

}  // namespace vorna::nat
