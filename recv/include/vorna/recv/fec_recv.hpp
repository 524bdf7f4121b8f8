#pragma once
// The receiving half of forward error correction for one file: RaptorQ datagrams from the
// session's QUIC connection into one decoder per chunk in progress, each decoded chunk written
// into the partial file, marked in the journal and acknowledged; stalled chunks asked for
// again with FecNack.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorna/catalog/resume.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/fec/chunk.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/quic/connection.hpp"

namespace vorna::recv {

// The failure code of a connection lost under the datagrams: a connection-level failure the
// receive driver retries, not an I/O error.
inline constexpr std::string_view kFecConnectionLost = "connection_lost";

struct FecReceiveInput {
  core::FileManifest manifest;
  std::chrono::seconds silence_timeout{90};  // the per-chunk wait
  std::shared_ptr<transport::QuicConnection> conn;
  // The partial file, failure slot (the outcome), chaining values, claimed chunks, the test
  // stop count and the finished signal.
  FileIntakePtr intake;
  catalog::ResumeJournalPtr journal;
  transfer::ProgressHandle progress;
  std::shared_ptr<ControlSend> control;
  fec::StreamTag tag{};
  // Completes when a pause is requested (or the pause queue closed); none: no pauses.
  std::function<rt::Task<void>()> wait_pause;
  // Completes when the sender passed the file over: the call ends with no failure, the file
  // incomplete; none: not watched.
  std::function<rt::Task<void>()> wait_sender_skip;
  std::chrono::milliseconds tick{300};
  // Datagrams held between the connection and the decoders: more than one 4 MiB chunk's worth.
  size_t queue_datagrams = 8192;
};

// True only when a pause ended the call. Failures go into the intake's failure slot, and the
// finished signal is raised when the file is complete or failed.
rt::Task<bool> fec_receive_file(FecReceiveInput in);

// What one decoded chunk's store took.
struct StoreTimes {
  uint64_t hash_ns = 0, write_ns = 0;
};
// Blocking: writes the chunk at index × chunk size, sets its chaining value when the intake
// keeps them, marks it in the journal.
tl::expected<StoreTimes, core::ProtoError> store_decoded_chunk(std::span<const uint8_t> data, uint64_t index,
                                                         FileIntake& intake, catalog::ResumeJournal& journal,
                                                         uint64_t chunk_size);

}  // namespace vorna::recv
