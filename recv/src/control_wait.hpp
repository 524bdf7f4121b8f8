#pragma once
// One wait of a request walk: for the next control frame, a settled lane file, a pause or the
// sender's silence, whichever comes first.
#include <chrono>
#include <optional>
#include <variant>

#include "vorna/recv/lane.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::recv {

// What ended one wait: a pause, the pause channel closing, a frame (none: the channel
// closed), a settled lane file, or the silence limit.
struct Waited {
  enum class Kind { Pause, PauseClosed, Frame, Outcome, Silence } kind = Kind::Silence;
  std::optional<wire::ControlFrame> frame;
  std::optional<SettledFile> outcome;  // also kept beside a frame that won the same wait
  bool saver_ended = false;
};

struct WaitRules {
  // A frame already queued is taken before a file already settled.
  bool frames_first = false;
  // The silence limit, armed only while nothing is in flight; none: no limit.
  std::optional<std::chrono::milliseconds> silence;
};

// Looks at the pause channel (when there is one; it is dropped once closed), the lane's next
// outcome (only while files are in flight), the next frame and the silence limit, in this order
// (the frame before the outcome with frames_first).
rt::Task<Waited> wait_next(rt::Receiver<wire::ControlFrame>* frames, rt::Receiver<std::monostate>*& pause,
                           LaneContext* lane, WaitRules rules);

}  // namespace vorna::recv
