#pragma once
// Receiving one file of several chunks once its Hello was checked: the destination is reserved,
// the partial file and its resume journal opened, chunks an older copy or a web seed holds are
// taken first, ResumeState tells the sender what is missing, the chunks arrive (as FEC
// datagrams, on data streams matched by their tag through a stream router, or on accepted
// streams), and the complete file is read back, proved, published and answered with Done.
// Failures the sender must hear about are answered with Skip or ProtoError.
//
// The file's workers (stream readers, the stall watchdog) run as tasks of their own beside the
// call; every way out, the call's destruction included, winds them down and leaves the partial
// file and journal of an unfinished file of several chunks in place for a later resume (a file
// of one chunk leaves nothing behind).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/sender_skip.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

// Settings fixed in use that tests shorten.
struct ReceiveFileTuning {
  // Limit of each accept on the accepted-streams road.
  std::chrono::milliseconds accept_limit{std::chrono::seconds(60)};
  // How long readers get to end after intake stopped before they are aborted.
  std::chrono::milliseconds wind_down{std::chrono::seconds(5)};
  // The stall watchdog's tick (a heartbeat Ack each tick).
  std::chrono::milliseconds watchdog_tick{std::chrono::seconds(1)};
  // The stall limit; nullopt: VORNA_STALL_TIMEOUT_SECS.
  std::optional<std::optional<std::chrono::seconds>> stall_limit;
  // The no-progress limit inside a frame; nullopt: VORNA_CHUNK_TIMEOUT_SECS.
  std::optional<std::chrono::seconds> chunk_timeout;
  // Readers of one file at once on the tagged road; 0: reader_cap_for(chunk size).
  size_t reader_cap = 0;
  SeedPullTuning web_seed{};
};

// What receive_file is handed for one file. Shared objects stay alive for the whole call.
struct ReceiveFileInput {
  // The file's index for a Skip, only when the sender understands Skip; with it per-file
  // failures are answered with Skip instead of ProtoError.
  std::optional<int64_t> skip_index;
  // The file's web-seed URL, already vetted by the caller; used only with a cv_layer.
  std::optional<std::string> web_seed_url;
  transport::SharedPeerConn conn;
  // The control stream's send half and its lock, taken for each frame written.
  std::shared_ptr<ControlSend> control;
  std::shared_ptr<FolderSink> sink;
  core::FileManifest manifest;
  transfer::ProgressHandle progress;
  // A message, or the channel closing, pauses the file; absent: no pauses. Messages already
  // waiting when the call starts are discarded.
  std::optional<rt::Receiver<std::monostate>> pause;
  // Web seeds that failed during this transfer; may be null.
  std::shared_ptr<EjectedSeeds> ejected_seeds;
  // Data streams to accept when no stream router is used.
  uint64_t lane_streams = 0;
  // One chaining value per chunk, when the sender sent them and they were checked; may be null.
  CvList cv_layer;
  // The session's stream router; without one a router of the file's own is started when a
  // file nonce is given (and FEC is off).
  StreamRouterPtr router;
  // The Hello's fileNonce: the tag of the file's data streams (and its FEC datagrams).
  std::optional<core::FileNonce> file_nonce;
  bool cv_mode = false;   // chunk frames carry chaining values
  bool fec_mode = false;  // chunks come as FEC datagrams (conn must offer QUIC)
  uint8_t codec = 0;      // 0 none, 1 zstd, 2 LZ4
  // Where the session's control reader keeps the sender's Skip of this file (with skip_index):
  // a sender that cannot read the file tells so while its chunks come; may be null.
  SenderSkipWatchPtr sender_skip;
  ReceiveFileTuning tuning{};
};

// The saved path; no path when the file was skipped and the sender was told with Skip, or the
// sender passed it over (its notice given); or an error, whose text is exactly kPausedText
// ("__vorna_paused__") for a pause.
using ReceiveFileResult = Result<std::optional<std::filesystem::path>>;

rt::Task<ReceiveFileResult> receive_file(ReceiveFileInput in);

struct FileReceiveArgs;

// What a session's per-file callback hands every file besides its checked Hello.
struct ReceiveFileSession {
  transport::SharedPeerConn conn;
  std::shared_ptr<ControlSend> control;
  std::shared_ptr<FolderSink> sink;
  transfer::ProgressHandle progress;
  std::optional<rt::Receiver<std::monostate>> pause;
  std::shared_ptr<EjectedSeeds> ejected_seeds;
  StreamRouterPtr router;  // the session's, when it runs one
  SenderSkipWatchPtr sender_skip;
  ReceiveFileTuning tuning{};
};

// The per-file callback of run_file_request and receive_run (run_request.hpp) over
// receive_file: the Hello's nonce, cv, fec and codec, the plan's lanes, the Skip index, the
// vetted web seed and the CV layer of each file; the sender's modification time is remembered
// for the published file. The saved path as text.
std::function<rt::Task<Result<std::optional<std::string>>>(FileReceiveArgs)> receive_file_callback(
    ReceiveFileSession session);

// The key of a file's row among the progress record's rows: the display name, a NUL and the
// 64 lowercase hex digits of the root hash.
std::string file_row_key(const std::string& display_name, const core::Hash32& root);

}  // namespace vorna::recv
