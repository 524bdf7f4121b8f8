#pragma once
// The checks of run receive: what a Hello of the selection's next file must satisfy on the
// folder-sync and the interactive road, the lane count and the small-file lane tag it gets,
// the plan limit, the texts of a sender's failure, and the marking of saved files' rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/core/control.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/batch.hpp"
#include "vorna/recv/session_keys.hpp"
#include "vorna/signal/limits.hpp"

namespace vorna::recv {

enum class Road { FolderSync, Interactive };

// A refusal: the ProtoError sent to the sender, then the local failure text.
struct RunRefusal {
  core::ProtoError reply;
  std::string text;
  bool operator==(const RunRefusal&) const = default;
};

// 1 for streams of 0 or less; otherwise min(streams, 32, max(1, 256 MiB / chunkSize)), a
// chunkSize below 2 counting as 1.
uint64_t lane_count(int64_t streams, int64_t chunk_size);

// The stream tag of a Hello that may ride the small-file lane: version 2, the manifest equal
// to the expected one (root compared in constant time), not pending, no cv, cvLayer or fec, at
// most one chunk and 1 MiB, and a readable file nonce.
std::optional<core::FileNonce> hello_file_nonce(const core::Hello& h, const core::FileManifest& expected);

// The Hello's manifest is valid and is the requested file: name, relPath and size for a
// pending request, otherwise also rootHash (constant time), chunkSize and chunkCount.
bool hello_matches_request(const core::FileManifest& hello, const core::FileManifest& requested);

// "the sender could not send this file: {text}" with the text cleaned and cut to 256
// characters, or without the colon part when nothing is left.
std::string sender_failure_text(std::string_view text);

// The refusal of a file larger than a non-zero plan limit.
std::optional<RunRefusal> plan_limit_refusal(const core::FileManifest& m, const std::optional<signal::PlanLimit>& plan);

// The refusal of a run announcement (ProtoError as given) or of a run while runs are not accepted.
RunRefusal run_announcement_refusal(core::ProtoError reply);
RunRefusal run_not_expected();
// A run member or a lane Hello that cannot ride the small-file lane.
RunRefusal lane_file_not_expected();
// A frame the walk does not take here.
RunRefusal unexpected_frame();
// A Skip for another file than the one due.
RunRefusal skip_names_another_file();

// What the connection and the session offer a Hello.
struct HelloRoadFacts {
  Road road = Road::FolderSync;
  bool router = false;  // tagged streams: the stream router is present
  bool lane = false;    // the small-file lane is enabled
  bool quic = false;    // the connection has a QUIC connection (datagrams for fec)
  std::optional<signal::PlanLimit> plan;  // interactive road only
};

// How the per-file road or the lane takes an accepted Hello.
struct HelloPlan {
  uint64_t lanes = 1;
  std::optional<core::FileNonce> file_tag;
  std::optional<core::FileNonce> lane_tag;
  uint8_t codec = core::kCodecNone;
  bool operator==(const HelloPlan&) const = default;
};

// Runs the checks of a Hello in their order: version, manifest (against the catalog entry on
// the folder-sync road, with hello_matches_request on the interactive road), plan limit
// (interactive), file nonce with tagged streams, cv mode, fec mode.
std::variant<HelloPlan, RunRefusal> check_run_hello(const core::Hello& h, const core::FileManifest& expected,
                                                    const HelloRoadFacts& facts);

// Marks the receive row a saved file belongs to as saved: the expected row when it is open,
// else the first open row whose relPath ends the saved path ("\" read as "/") at a "/" or
// equals it, else the first open row without relPath whose name is the path's last component.
// A row is open until it is marked. The row marked, if any.
std::optional<size_t> mark_requested_row_done(std::vector<ReceiveRow>& rows, std::optional<size_t> expected_row,
                                              std::string_view saved_path);

// The same under the rows' locks, then a repaint: the expected row is the file's catalog index
// when the row there shows that file (the rows may still show an older catalog).
void mark_saved_row(ReceiveRows& rows, std::optional<uint64_t> catalog_index, const core::FileManifest& file,
                    std::string_view saved_path);

}  // namespace vorna::recv
