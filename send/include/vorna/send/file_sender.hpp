#pragma once
// What a per-file sender is given and gives back: the features agreed for a selection, the
// outcome of one file, and the sender's signature the selection queue calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorna/catalog/serve.hpp"
#include "vorna/core/features.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/send/session.hpp"

namespace vorna::send {

// The failure text of a file or run the receiver paused.
inline constexpr std::string_view kPausedMarker = "__vorna_paused__";

class LaneHelloStream;

struct Negotiated {
  core::FeatureList peer_features;
  bool redial = false, cv = false, cv_layer = false, skip = false, fec = false;
  uint8_t codec = 0;
  bool runs = false;
  // With runs: the stream the selection's small files announced one by one share.
  std::shared_ptr<LaneHelloStream> lane;
};

// NotSent: this side could not serve the file (it cannot be read as offered) and told the
// receiver with a Skip; the queue goes on.
struct FileOutcome {
  enum class Kind { Delivered, Refused, Failed, NotSent } kind = Kind::Failed;
  std::string code, message;  // refused, not sent
  int64_t chunks = 0, bytes = 0;
  std::string failure;  // failed
};

// Sends one prepared file on the control stream and its data streams.
using FileSender = std::function<rt::Task<FileOutcome>(ControlChannel&, uint64_t index, const catalog::ServedFile&,
                                                       const Negotiated&)>;

}  // namespace vorna::send
