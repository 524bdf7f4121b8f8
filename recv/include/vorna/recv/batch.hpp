#pragma once
// The interactive receiver's requests: the queue of asked-for catalog indices turned into
// Select requests (one file, a flight of small files numbered for its SelectEnd, or the whole
// queue for a sender that serves one selection per send), and the queue, the outstanding
// request and the receiver's catalog copy carried over each change of the sender's catalog.
//
// States of a request session (RequestBook):
//   idle            in_flight false, no current          -> single, flight, one-shot walk
//   single request  in_flight true, current = the file    -> idle (the loop ends the request)
//   flight          in_flight true, no current, a flight  -> idle (after its SelectEnd)
//   one-shot walk   in_flight true, current = next file   -> idle
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/features.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/held_catalog.hpp"
#include "vorna/rt/time.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::recv {

// A catalog file's identity across catalog changes.
struct FileKey {
  std::string name;
  std::string rel_path;
  int64_t size = 0;
  auto operator<=>(const FileKey&) const = default;
};
FileKey file_key(const core::FileManifest& m);
// relPath when not empty, otherwise the name.
std::string display_name(const core::FileManifest& m);
// The notice for a queued file the sender no longer offers, by its shown name.
std::string no_longer_offered_notice(std::string_view shown_name);

// Files asked for that will not come in this session; shared with the caller.
class UnsentFiles {
 public:
  void insert(FileKey k);
  bool contains(const FileKey& k) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<FileKey> keys_;
};

// One file of a request as run receive takes it.
struct RequestedFile {
  CatalogEntry manifest;  // shared with the catalog
  std::optional<std::string> web_seed;  // trimmed, when not empty
  uint64_t catalog_index = 0;
  int64_t mtime_ms = 0;
};
RequestedFile requested_file(const HeldCatalog& catalog, uint64_t index);

struct Flight {
  std::optional<uint64_t> req;
  std::vector<RequestedFile> files;
  bool pipe = false;
  bool batch = false;
};

struct RequestState {
  std::optional<Flight> flight;
  core::FeatureList features;
  // Numbered requests start at 1: a Select whose req is 0 counts as not numbered and is never
  // closed with a SelectEnd.
  uint64_t next_request_id = 1;
  bool batches_allowed = false;
  bool runs_allowed = false;
  bool redial = false;
};

struct OneShotState {
  bool one_shot = false;
  bool selection_sent = false;
  std::deque<uint64_t> pending;
};

// The request state the session loop owns and hands to these operations.
struct RequestBook {
  std::deque<uint64_t> queue;
  bool in_flight = false;
  std::optional<uint64_t> current;
  std::optional<rt::Clock::time_point> request_start;
  HeldCatalog catalog;
  uint64_t catalog_seq = 0;
  RequestState state;
  OneShotState one_shot;
};

// The switches the loop sets once after the catalog. `runs_env` is VORNA_RUNS (read only when
// skip was agreed); `pipeline` is pipeline_enabled().
struct RequestSwitches {
  bool skip_agreed = false;
  bool runs_on = true;
  bool sender_one_shot = false;
  bool sender_runs = false;
  bool redial = false;
};
// VORNA_RUNS: off only for exactly "0" once trimmed.
bool runs_switch_on(std::optional<std::string_view> value);
void set_request_switches(RequestBook& book, const RequestSwitches& s, core::FeatureList features);

// Bounds of a flight.
inline constexpr size_t kFlightMaxFiles = 4096;
inline constexpr uint64_t kFlightMaxBytes = 268435456;
inline constexpr int64_t kFlightFileMax = 1048576;

enum class RequestStart { Nothing, Started, ConnectionLost };

// Starts the next request when none is outstanding.
rt::Task<RequestStart> request_next(RequestBook& book, ControlSend& control, transfer::TransferProgress& progress,
                                    UnsentFiles& unsent);

// Writes the Select of a flight (indices ascending) and records the flight.
rt::Task<Result<void>> send_batch_request(RequestBook& book, std::optional<uint64_t> req, std::vector<uint64_t> indices,
                                          ControlSend& control, transfer::TransferProgress& progress);

// A change of the sender's catalog.
using CatalogUpdate = std::variant<core::Catalog, core::CatalogDelta>;

inline constexpr std::string_view kLostChange = "a change to the list of offered files was lost on the way";
inline constexpr std::string_view kOutOfStep = "the list of offered files fell out of step with the sender's";

// Carries old indices over to the numbering after one change.
class CatalogIndexMap {
 public:
  // Checks a delta against the old list (the sequence must be the next one, the ops in order and
  // in range, the new length the delta's total and at most 1,000,000 files).
  static Result<CatalogIndexMap> make(const EntryList& old_files, uint64_t catalog_seq,
                                      const CatalogUpdate& update);
  // The new index of an old one, or nothing when the file is gone.
  std::optional<uint64_t> map(uint64_t old_index) const;
  // No index moves: every op replaces entries with the same file in place, and files are added
  // only at the end of the old list.
  bool identity() const;
  size_t old_count() const { return old_->size(); }
  const core::FileManifest& old_file(uint64_t i) const { return (*old_)[i]; }

 private:
  struct Step {
    uint64_t first_old = 0;
    int64_t shift = 0;
  };
  const EntryList* old_ = nullptr;
  const CatalogUpdate* update_ = nullptr;
  std::vector<Step> steps_;                          // delta: one per op
  mutable std::optional<std::map<FileKey, uint64_t>> new_keys_;  // full catalog, built on first need
};

// Maps the queue and current over a change; drops, with a notice and a record in `unsent`, the
// files no longer offered. True when the selection changed.
bool remap_request_queue(const CatalogIndexMap& map, std::deque<uint64_t>& queue, std::optional<uint64_t>& current,
                         transfer::TransferProgress& progress, UnsentFiles& unsent);

// Applies the change to the catalog copy, taking the update's files over.
void update_catalog_copy(HeldCatalog& copy, uint64_t& catalog_seq, CatalogUpdate update);

// A catalog change while no flight is outstanding: success, connection lost (a new request
// could not be written), or the change's error text.
enum class UpdateOutcome { Applied, ConnectionLost };
rt::Task<Result<UpdateOutcome>> apply_catalog_update(RequestBook& book, CatalogUpdate update,
                                                     ControlSend& control, transfer::TransferProgress& progress,
                                                     UnsentFiles& unsent);

// One file of an outstanding flight during a catalog change.
struct FlightFile {
  std::optional<uint64_t> index;  // nothing once the file is gone
  bool settled = false;
};
// Tells the progress record the current file and the queued ones of a flight: the first
// unsettled file from `position` on that still has an index, then the later ones, then the
// queue.
void publish_flight_selection(const std::vector<FlightFile>& files, size_t position, const std::deque<uint64_t>& queue,
                              transfer::TransferProgress& progress);

// Paces showing catalog changes to the screens: at once for catalogs of at most 512 files or
// when the last showing is 250 ms old, otherwise one pending showing 250 ms after the last.
class CatalogPublishPacer {
 public:
  static constexpr size_t kSmallCatalog = 512;
  static constexpr std::chrono::milliseconds kGap{250};
  // After a change: true when the caller shows the catalog now (the time is noted).
  bool changed(size_t files, rt::Clock::time_point now);
  // When a pending showing is due, or nothing while none is pending.
  std::optional<rt::Clock::time_point> due() const;
  // The pending showing was made.
  void shown(rt::Clock::time_point now);
  bool pending() const { return pending_; }

 private:
  std::optional<rt::Clock::time_point> last_;
  bool pending_ = false;
};

}  // namespace vorna::recv
