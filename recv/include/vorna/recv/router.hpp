#pragma once
// The stream router: one task accepts every data stream the sender opens, reads the 16-byte
// tag that opens it and hands the stream to whoever claimed that tag, or parks it until
// somebody does. Released tags are remembered (up to 4,096) so that a late stream of a
// finished file is closed at once.
//
// Bounds: a tag must arrive within a deadline and only so many tag reads run at once; parked
// streams are limited in number and expire when nobody claims them. A stream beyond a bound
// is closed.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

// A file's fileNonce as the 16 bytes that open each of its data streams.
using StreamTag = core::FileNonce;
using DataStream = std::unique_ptr<transport::PeerRecv>;

// The tag of the in-session speed test's streams: the sender's filler opens them with 0x5A
// bytes. The router never remembers it as released, so every test can claim it anew.
inline constexpr StreamTag kSpeedTestTag = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
                                            0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};

struct RouterLimits {
  static constexpr size_t kReleasedKept = 4096;
  // A stream whose 16 tag bytes are not all in by then is closed.
  std::chrono::milliseconds tag_deadline{std::chrono::seconds(30)};
  // Tag reads running at once; a stream beyond is closed at once.
  size_t max_tag_reads = 256;
  // Parked streams over all tags; a stream beyond is closed.
  size_t max_parked = 256;
  // A parked stream nobody claimed for this long is closed.
  std::chrono::milliseconds park_deadline{std::chrono::seconds(60)};
};

class StreamRouter : public std::enable_shared_from_this<StreamRouter> {
 public:
  explicit StreamRouter(RouterLimits limits = {}) : limits_(limits) {}

  // Streams parked for the tag first, in order of arrival, then later ones. The channel ends
  // when the tag is released or claimed anew and everything sent into it was taken.
  rt::Receiver<DataStream> claim(const StreamTag& tag);
  // Ends the claim, closes the tag's parked streams and remembers the tag as released.
  void release(const StreamTag& tag);

  // Reads the tag of one stream (within the tag deadline) and routes it.
  static rt::Task<void> route_one(std::shared_ptr<StreamRouter> self, DataStream stream);
  // Hands a tagged stream to its claimant, parks it, or closes it.
  void park(const StreamTag& tag, DataStream stream);

  struct Stats {
    size_t parked = 0;          // streams parked now
    size_t tag_reads = 0;       // tag reads running now
    uint64_t routed = 0;        // streams handed to a claimant or parked
    uint64_t refused = 0;       // streams closed because of a bound, a deadline or a released tag
    uint64_t tag_failures = 0;  // streams that ended or failed before their tag
    size_t released = 0;
  };
  Stats stats() const;
  const RouterLimits& limits() const { return limits_; }

  // Closes parked streams older than the park deadline.
  void expire_parked();

 private:
  struct Parked {
    DataStream stream;
    std::chrono::steady_clock::time_point since;
  };
  void expire_locked(std::chrono::steady_clock::time_point now, std::deque<DataStream>& drop);

  const RouterLimits limits_;
  mutable std::mutex mu_;
  std::map<StreamTag, rt::Sender<DataStream>> waiting_;
  std::map<StreamTag, std::deque<Parked>> parked_;
  size_t parked_count_ = 0;
  std::set<StreamTag> released_;
  std::deque<StreamTag> released_order_;
  size_t tag_reads_ = 0;
  uint64_t routed_ = 0, refused_ = 0, tag_failures_ = 0;
};

using StreamRouterPtr = std::shared_ptr<StreamRouter>;

// The router and its accepting task; dropping the handle stops accepting. The router stays as
// long as anybody holds it.
struct RouterHandle {
  StreamRouterPtr router;
  rt::JoinHandle<void> accepting;
  rt::JoinHandle<void> expiry;
};

// Starts accepting the connection's data streams; call from inside the runtime.
rt::Task<RouterHandle> spawn_stream_router(transport::SharedPeerConn conn, RouterLimits limits = {});

}  // namespace vorna::recv
