#pragma once
// The ICE agent: gathering, trickled candidates, connectivity checks and the datagram
// connection of the selected pair. Callers never see the agent library or its main loop.
//
// Threads: the handlers given to on_local_candidate and on_state run on the agent's own thread;
// they must not block. Every other operation may be called from any runtime task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vorna/base/result.hpp>
#include <vorna/nat/candidate.hpp>
#include <vorna/rt/task.hpp>

namespace vorna::nat {

// A STUN or TURN server the agent uses, its address already resolved.
struct IceServer {
  enum class Kind { Stun, TurnUdp, TurnTcp };
  Kind kind = Kind::Stun;
  boost::asio::ip::udp::endpoint address;  // TCP port for TurnTcp
  std::string username;                    // TURN only
  std::string credential;                  // TURN only
};

struct IceAgentConfig {
  bool controlling = false;                // the dialling side
  // The first STUN entry (the agent takes one STUN server) and every TURN entry.
  std::vector<IceServer> servers;
  bool relay_only = false;                 // only TURN relay candidates ("force relay")
  // Silence from the peer (no datagram), once connected, after which the state handler hears
  // Disconnected (Ready again with the next datagram; it fails nothing) and Failed (once).
  // 0: not watched. Either way the agent's own checks (a binding request every 4 to 6 s)
  // report Failed about 50 s after the peer stops answering them; a few of them lost in a
  // row on a lossy link end nothing.
  std::chrono::milliseconds disconnected_timeout{5000};
  std::chrono::milliseconds failed_timeout{13000};
  // Addresses to gather host candidates on; empty: every interface address except loopback
  // and link-local ones.
  std::vector<boost::asio::ip::address> local_addresses;
};

enum class IceState { Disconnected, Gathering, Connecting, Connected, Ready, Failed };

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// The pair the checks selected.
struct SelectedPair {
  Candidate local;
  Candidate remote;
  // The socket addresses the pair's datagrams actually leave from and go to.
  boost::asio::ip::udp::endpoint local_address;
  boost::asio::ip::udp::endpoint remote_address;
};

// Received datagrams waiting for recv at most; a datagram with a longer payload is dropped.
inline constexpr size_t kIceRecvQueueLimit = 65536;
inline constexpr size_t kIceMaxDatagram = 2048;

// What a connection has let through and dropped so far.
struct IceConnectionStats {
  uint64_t received = 0;            // datagrams queued for recv
  uint64_t dropped_queue_full = 0;  // arrived while 65,536 were waiting
  uint64_t dropped_too_long = 0;    // payload over 2,048 bytes
  uint64_t sent = 0;                // datagrams the agent took
  uint64_t send_dropped = 0;        // datagrams the agent refused (a full socket buffer)
  uint64_t sent_direct = 0;         // of the sent ones, those that went straight to the pair's socket
};

// The datagram connection over the selected pair. recv and send may run at the same time.
// At most 65,536 received datagrams wait for recv (later ones are dropped), and a datagram
// whose payload is over 2,048 bytes is dropped; send never waits: a datagram the socket does
// not take is dropped like one lost on the way.
class IceConnection {
 public:
  virtual ~IceConnection() = default;
  // The next datagram from the peer, cut to buf (the number of bytes copied); fails with
  // BrokenPipe "ice agent closed" once the agent is closed, also while waiting.
  virtual rt::Task<Result<size_t>> recv(std::span<uint8_t> buf) = 0;
  // The same for a datagram already waiting, without waiting: nullopt while none is.
  virtual std::optional<Result<size_t>> try_recv(std::span<uint8_t>) { return std::nullopt; }
  // The datagram's size; BrokenPipe "ice agent closed" once the agent is closed.
  virtual rt::Task<Result<size_t>> send(std::span<const uint8_t> datagram) = 0;
  // A batch at once, as send does with each of its datagrams (back to back in contents, each
  // segment_size bytes but the last; 0: one datagram); nullopt when the connection has no such
  // path (always or never).
  virtual std::optional<Result<void>> send_now(std::span<const uint8_t>, size_t) { return std::nullopt; }
  // Most datagrams a send_now batch carries in one hand-over.
  virtual size_t max_batch() const { return 1; }
  virtual IceConnectionStats stats() const { return {}; }
};

class IceAgent {
 public:
  virtual ~IceAgent() = default;

  // nullopt: gathering has finished.
  using CandidateHandler = std::function<void(std::optional<Candidate>)>;
  // The agent's component states as they change, and Disconnected, Ready and Failed from the
  // silence time-outs; Failed comes once. Nothing is reported once close() has been called.
  using StateHandler = std::function<void(IceState)>;
  virtual void on_local_candidate(CandidateHandler h) = 0;
  virtual void on_state(StateHandler h) = 0;

  virtual IceCredentials local_credentials() const = 0;
  virtual Result<void> gather() = 0;
  // Candidates may be added at any time, before and during the checks. Refused: a component
  // other than 1, a transport other than UDP (Unsupported), an address that is a name.
  virtual Result<void> add_remote_candidate(const Candidate& c) = 0;
  // Runs the checks with the peer's credentials (as controlling or controlled side, by the
  // configuration) until a pair is selected; an error when the agent reports failure
  // (ConnectionAborted) or is closed (BrokenPipe). The credentials reach the agent at the call,
  // before the task runs; remote candidates added before are held until then. Abandoning the
  // wait cancels nothing else.
  virtual rt::Task<Result<std::shared_ptr<IceConnection>>> connect(IceCredentials peer) = 0;
  virtual std::optional<SelectedPair> selected_pair() const = 0;
  // Releases the agent's sockets and TURN allocations (the close begins at the call, the task
  // waits for its end); pending and later receives and connects end with an error.
  virtual rt::Task<void> close() = 0;
};

using SharedIceAgent = std::shared_ptr<IceAgent>;

// The agent on the platform's ICE library: RFC 5245 full mode, regular nomination, binding
// requests as keepalives, no UPnP and no TCP candidates (TURN over TCP still works), one stream with one
// component. All agents of the process run on one GLib thread, made by the first call, in the
// network namespace of the thread that made it.
Result<SharedIceAgent> make_ice_agent(IceAgentConfig cfg);

}  // namespace vorna::nat
