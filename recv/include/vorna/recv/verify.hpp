#pragma once
// The two disk jobs of a file being received that run on the blocking pool: copying into the
// partial file the chunks an older local copy already holds, and computing the roots that
// decide whether the received file is intact.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/recv/intake.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// One flag per chunk of a file: set for a chunk that reuse_local_chunks copied into the
// partial file and read back from it with its expected chaining value.
using ReusedChunks = std::vector<uint8_t>;

// Copies every chunk not yet in the journal whose bytes, copied from `source` into `partial`
// at its offset and read back from there, have the chaining value `expected` names for it,
// and marks it; flushes the journal once when anything was copied. A chunk that does not read
// back so is left unmarked (its bytes are the sender's to overwrite). A missing, unreadable or
// linked source, or a folder, copies nothing. With `read_back`, the copied chunks are flagged
// there (one entry per chunk). Never fails: the count of chunks copied.
uint64_t reuse_local_chunks(const std::filesystem::path& source, const core::FileManifest& manifest,
                            std::span<const core::Hash32> expected, const platform::FdFile& partial,
                            catalog::ResumeJournal& journal, ReusedChunks* read_back = nullptr);

struct VerifyOutcome {
  // The root of the partial file as it reads back from the disk.
  Result<core::Hash32> read_back;
  // The root of the chaining values recorded as the chunks arrived: only for a file of two or
  // more chunks whose every value is present.
  std::optional<core::Hash32> arrival_root;
};

// The chunks already read back after their write: the flags reuse_local_chunks set, and the
// chaining values those chunks read back with.
struct ReadBackChunks {
  const ReusedChunks* reused = nullptr;
  std::span<const core::Hash32> cvs;
};

// The roots of a received file. With `reader` the partial file is hashed through the open
// handle first (the progress record's aux_done becomes the size); when that does not apply,
// or without a reader, the sink reads the partial back itself and reports the bytes hashed in
// aux_done.
// With `done` naming at least one chunk of a file of two or more chunks, a partial of the
// manifest's size and the arrival values, the read-back root is combined from per-chunk
// values instead: a flagged chunk no value arrived for since keeps the value it read back
// with, every other chunk is read back from the partial now. Every byte is still read back
// once after its last write.
VerifyOutcome verify_received_file(FolderSink& sink, std::span<const std::string> file,
                                   const core::FileManifest& manifest, transfer::TransferProgress* progress,
                                   const ArrivalCvs* arrival, const platform::FdFile* reader,
                                   ReadBackChunks done = {});

// The chunks of the partial file that do not read back with the chaining value `cvs` gives
// them, ascending; none when the check cannot be made (a chunk size of 0, a CV list of another
// length, a chunk longer than the chunk size, an unopenable partial, a failed read).
std::optional<std::vector<int64_t>> find_damaged_chunks(FolderSink& sink, std::span<const std::string> file,
                                                        const core::FileManifest& manifest,
                                                        std::span<const core::Hash32> cvs);

// The damaged list only when it holds at least one and fewer than chunk_count indices.
std::optional<std::vector<int64_t>> filter_damaged_list(std::optional<std::vector<int64_t>> list,
                                                        int64_t chunk_count);

}  // namespace vorna::recv
