#pragma once
// The reader of one data stream of a file: reads chunk frames until the stream ends, checks
// each one, makes sure no chunk is handled twice, has it decompressed, verified, written and
// recorded in the resume journal on the blocking pool, and acknowledges it with an Ack.
// Failures go to the file's failure slot; the reader never answers the sender itself.
//
// A frame's buffer is backed by memory only as its bytes arrive, never from the announced
// length (pool buffers are mappings whose pages the first write brings in), and a file runs
// only so many readers at once (TaggedReaders), so a peer that opens many streams announcing
// large frames cannot make the receiver hold much memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vorna/catalog/resume.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/chunk_pool.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

struct TaggedReaderInputs {
  FileIntakePtr intake;  // partial file, manifest, failure slot, taken chunks, CVs, signal
  catalog::ResumeJournalPtr journal;
  transfer::ProgressHandle progress;
  std::shared_ptr<ControlSend> control;
  uint8_t codec = 0;  // 0 none (40-byte headers), 1 zstd, 2 LZ4 (41-byte headers)
  // Expected chaining values, one per chunk; when given, they replace the frames' own values.
  std::shared_ptr<const std::vector<core::Hash32>> cv_layer;
  // No-progress limit of a read inside a frame.
  std::chrono::seconds chunk_timeout{90};
  // Bytes of frames being received, shared with the file's watchdog; may be empty.
  std::shared_ptr<std::atomic<int64_t>> in_flight;
};

// The checked chunk as the blocking job gets it.
struct ChunkCommit {
  transfer::ChunkBuffer payload;
  uint64_t expected_len = 0;
  int64_t index = 0;
  int64_t chunk_size = 0;
  core::Hash32 value{};
  bool compressed = false;
  uint8_t codec = 0;
};

struct CommitTimes {
  uint64_t check_ns = 0;
  uint64_t write_ns = 0;
};

// The length of chunk `index`: chunkSize, the last one what remains of the size.
uint64_t expected_chunk_len(const core::FileManifest& m, int64_t index);

// Decompresses, verifies, writes and marks one chunk (blocking); the write holds write_mu
// when one is given.
tl::expected<CommitTimes, core::ProtoError> commit_chunk(ChunkCommit c, platform::FdFile& partial,
                                                         catalog::ResumeJournal& journal, ArrivalCvs* arrival,
                                                         const std::vector<core::Hash32>* cv_layer,
                                                         std::mutex* write_mu = nullptr);

// Reads frames from the stream until it ends; see the header comment.
rt::Task<void> read_tagged_stream(DataStream stream, TaggedReaderInputs in);
rt::JoinHandle<void> spawn_tagged_reader(const boost::asio::any_io_executor& ex, DataStream stream,
                                         TaggedReaderInputs in);

// Readers a file may run at once: twice the lanes a sender can use for its chunk size
// (at most 32, and no more than 256 MiB of chunks).
size_t reader_cap_for(int64_t chunk_size);

// Runs one tagged reader per stream of a file's channel, at most `cap` at once. A stream that
// arrives while `cap` readers run waits until one ends; more than `cap` waiting is a sender
// that opens streams without bound, recorded as {"bad_frame", "too many data streams for one
// file"} in the failure slot. Ends when the channel ends and every reader has ended, or when
// the failure slot was filled by it.
class TaggedReaders {
 public:
  TaggedReaders(boost::asio::any_io_executor ex, TaggedReaderInputs in, size_t cap);
  // Reads streams from the channel until it ends (or the cap is broken).
  rt::Task<void> run(rt::Receiver<DataStream> streams);
  // Aborts the readers still running.
  void abort_all();
  size_t running() const { return running_->load(); }
  size_t peak_running() const { return peak_.load(); }

 private:
  boost::asio::any_io_executor ex_;
  TaggedReaderInputs in_;
  size_t cap_;
  // Shared with the reader tasks, whose frames may end after this object.
  std::shared_ptr<std::atomic<size_t>> running_ = std::make_shared<std::atomic<size_t>>(0);
  std::atomic<size_t> peak_{0};
  std::vector<rt::JoinHandle<void>> readers_;
};

}  // namespace vorna::recv
