#pragma once
// The receive lane of small files (at most one chunk): reads each file's single frame from the
// data streams of its tag (its own, or the streams a run shares), sends heartbeats while it
// waits, watches for stalls, and hands the file to the file saver. Everything it tells the
// sender goes through the run's control writer, in file order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vorna/core/manifest.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/saver.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

// A lane read's failure: the ProtoError sent to the peer and the local text. A failure of this
// side (the path check, the saver gone) has an empty code and is not sent.
struct LaneError {
  std::string code, message, text;
  bool operator==(const LaneError&) const = default;
};

// The control writer as a runtime task over the run's queue: takes every command waiting,
// then writes one buffer under the control lock. After a failed write it keeps taking
// commands (and signals flushes) but writes nothing more.
rt::Task<void> run_control_writer(rt::Receiver<ControlCommand> queue, std::shared_ptr<ControlSend> control);

// A buffered face of one data stream for the shared-stream reader.
class BufferedRecv final : public rt::AsyncRead {
 public:
  static constexpr size_t kBuffer = 65536;
  explicit BufferedRecv(DataStream s) : s_(std::move(s)), buf_(kBuffer) {}
  rt::Task<Result<size_t>> read_some(std::span<uint8_t> out) override;

 private:
  DataStream s_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, len_ = 0;
};

struct LaneReader {
  StreamTag tag{};
  rt::Receiver<DataStream> streams;
  std::unique_ptr<BufferedRecv> current;
  int64_t last_index = -1;
  DataStream waiting;  // a stream that arrived as a frame of the current one ended
};

struct LaneFile {
  core::FileManifest manifest;
  uint32_t catalog_index = 0;  // the frame index on shared streams
  int64_t mtime_ms = 0;
};

struct LaneOptions {
  std::chrono::milliseconds tick{std::chrono::seconds(1)};
  std::optional<std::chrono::seconds> chunk_timeout;  // default: VORNA_CHUNK_TIMEOUT_SECS
  SaverOptions saver{};
};

// One run of lane files: the saver, its outcome queue, the control writer and the kept reader.
// Used by one task at a time; destroying it cancels the saver and stops the writer at once (the
// saver ends the file in hand on its own thread and is joined on the blocking pool).
class LaneContext {
 public:
  static constexpr uint64_t kMaxFilesInFlight = 1024;
  static constexpr uint64_t kMaxBytesInFlight = 16u << 20;
  static constexpr uint64_t kSharedFrameLimit = 1u << 20;

  // Call from inside the runtime.
  LaneContext(boost::asio::any_io_executor ex, transport::SharedPeerConn conn, std::shared_ptr<ControlSend> control,
              std::shared_ptr<FolderSink> sink, StreamRouterPtr router, transfer::ProgressHandle progress,
              LaneOptions options = {});
  ~LaneContext();
  LaneContext(const LaneContext&) = delete;
  LaneContext& operator=(const LaneContext&) = delete;

  // Reads one file and hands it to the saver; success means handed over, not saved.
  rt::Task<tl::expected<void, LaneError>> run_lane(LaneFile file, StreamTag tag, uint8_t codec, bool keep_streams,
                                                   bool lane_done);
  // The next settled file, none once the saver has ended.
  rt::Task<std::optional<SettledFile>> next_settled_file();
  // A file already settled, without waiting; none when nothing is waiting.
  std::optional<SettledFile> try_settled_file();
  // Waits until everything handed over is settled and the writer wrote everything queued.
  rt::Task<Result<void>> drain_file_saver();
  // Whether LaneDone records may be packed: the run's wish and the packed-mode switch.
  void set_saver_packed(bool run_asks);
  // Queues an encoded control frame about the file of lane sequence number `seq`.
  void queue_control_frame(uint64_t seq, std::vector<uint8_t> frame);

  uint64_t files_in_flight() const { return files_in_flight_; }
  uint64_t bytes_in_flight() const { return bytes_in_flight_; }
  bool has_reader() const { return reader_.has_value(); }

 private:
  rt::Task<Result<void>> wait_saver_slot();
  void count_off(const SettledFile& s);
  void drop_reader();

  boost::asio::any_io_executor ex_;
  transport::SharedPeerConn conn_;
  StreamRouterPtr router_;
  transfer::ProgressHandle progress_;
  LaneOptions options_;
  std::chrono::seconds chunk_timeout_;
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  rt::Sender<ControlCommand> control_tx_;
  rt::JoinHandle<void> writer_;
  rt::JoinHandle<void> closed_watch_;
  std::unique_ptr<FileSaver> saver_;
  rt::Receiver<SettledFile> outcomes_;
  std::deque<SettledFile> settled_;
  std::optional<LaneReader> reader_;
  uint64_t files_in_flight_ = 0, bytes_in_flight_ = 0, next_seq_ = 0;
  bool packed_ = false;
};

}  // namespace vorna::recv
