#pragma once
// The chunk intake step of one file's receive, shared by receive_file and its tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "vorna/base/result.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/sender_skip.hpp"
#include "vorna/recv/tagged.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv::detail {

struct IntakeContext {
  transport::SharedPeerConn conn;
  std::shared_ptr<ControlSend> control;
  transfer::ProgressHandle progress;
  catalog::ResumeJournalPtr journal;
  FileIntakePtr intake;
  TaggedReaderInputs readers;  // what every stream reader of the file is started with
  std::optional<rt::Receiver<std::monostate>> pause;
  CvList cv_layer;
  std::optional<int64_t> skip_index;
  std::optional<core::FileNonce> file_nonce;
  bool fec_mode = false;
  StreamRouterPtr router;  // the session's or the file's own
  SenderSkipWatchPtr sender_skip;  // watching this file's Skip; may be null
  uint64_t lane_streams = 0;
  size_t reader_cap = 0;
  std::chrono::milliseconds accept_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds wind_down{std::chrono::seconds(5)};
  std::chrono::seconds chunk_timeout{90};
};

struct IntakeEnd {
  bool paused = false;
  bool skip_sent = false;  // the mid-intake Skip for a damaged chunk went out
  std::optional<std::string> sender_skip;  // the sender passed the file over, with this text
};

// Chooses the way (FEC, tagged streams, accepted streams), runs it and winds its workers down.
// An error ends the file's receive with its text.
rt::Task<Result<IntakeEnd>> run_chunk_intake(IntakeContext& c);

}  // namespace vorna::recv::detail
