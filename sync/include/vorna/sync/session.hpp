#pragma once
// The receiving side of one connection of a folder sync: reads the sender's catalog, works out
// (once per job, with the user's review) which files to fetch, asks for them with one Select,
// receives them and leaves the report lines, the ledger row and the delivery receipt.
//
// The job's plan and its settled files are keyed by each file's path (relative path and name),
// not by catalog position, so a catalog that changes between two connections of one job never
// fetches a file the review judged unchanged or blocked. A planned file that the sender still
// offers at its path is fetched as it is now, also when it was still being hashed at the review
// or has been edited since; only a planned file the new catalog no longer holds is not asked
// for, and is named in a notice.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/recv/answers.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/lane.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/recv/router.hpp"
#include "vorna/recv/sender_skip.hpp"
#include "vorna/recv/run_request.hpp"
#include "vorna/recv/sink.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/channel.hpp"
#include "vorna/rt/oneshot.hpp"
#include "vorna/signal/limits.hpp"
#include "vorna/sync/compare.hpp"
#include "vorna/transfer/progress.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::sync {

// Which file of a catalog an entry is, independent of its position and of its content.
struct FileKey {
  std::string rel_path;
  std::string name;
  auto operator<=>(const FileKey&) const = default;
};
FileKey file_key(const core::FileManifest& m);

// The files a job fetches, fixed by the first review of the job; absent until then.
struct SyncPlan {
  std::mutex mu;
  std::optional<std::vector<FileKey>> files;
};
// The files already settled in the job: the saved path, or none for a file not saved, and the
// catalog index each was settled at.
struct SettledFiles {
  std::mutex mu;
  std::map<FileKey, std::optional<std::string>> files;
  std::map<FileKey, uint64_t> indices;
};
// Inserts or replaces one settled file.
void store_reconnect_hint(SettledFiles& settled, const FileKey& key, uint64_t index, std::optional<std::string> path);
// The recorded saved paths: those of the planned files in the plan's order, else (when that
// gives none) every recorded one in catalog-index order.
std::vector<std::string> settled_file_texts(SettledFiles& settled, SyncPlan& plan);

// State one sync job shares with its screen.
struct SyncJobState {
  std::filesystem::path destination;
  std::shared_ptr<recv::FolderSink> sink;
  transfer::ProgressHandle progress;
  std::mutex review_mu;
  std::shared_ptr<const std::vector<SyncPlanEntry>> review;  // the last comparison shown
  std::atomic<bool> quick{false};      // compare by size and modification time where they decide
  std::atomic<bool> confirmed{false};  // the user applied the review
  catalog::HashCacheContext* cache = nullptr;  // null: the process's
  // Web-seed origins that failed; skipped for the rest of the job.
  std::shared_ptr<recv::EjectedSeeds> ejected_seeds = std::make_shared<recv::EjectedSeeds>();
};
using SyncJobHandle = std::shared_ptr<SyncJobState>;

// The review of a comparison: the screen answers yes (apply) or no through `reply`; dropping
// `reply` counts as no.
struct SyncReview {
  std::shared_ptr<const std::vector<SyncPlanEntry>> entries;
  rt::OneshotSender<bool> reply;
};
// The screen's side of a job: where reviews go (with the job id) and the repaint request.
struct SyncEventHook {
  uint64_t job_id = 0;
  rt::Sender<std::pair<uint64_t, SyncReview>> events;
  std::function<void()> repaint;  // may be empty
};
// A hook whose reviews are answered by `answer` (true: apply); for tools and tests. The
// answering task runs on `ex` until the hook's sender is dropped.
SyncEventHook answering_hook(const boost::asio::any_io_executor& ex,
                             std::function<bool(const std::vector<SyncPlanEntry>&)> answer, uint64_t job_id = 0);

// What the per-file receive of one connection gets to work with.
struct FileReceiveSetup {
  transport::SharedPeerConn conn;
  std::shared_ptr<recv::ControlSend> control;
  // Where the control stream's reader keeps the sender's Skip of the file in flight.
  recv::SenderSkipWatchPtr sender_skip;
  std::shared_ptr<recv::FolderSink> sink;
  transfer::ProgressHandle progress;
  recv::StreamRouterPtr router;  // null without a stream router
  const core::Catalog* catalog = nullptr;
  std::shared_ptr<recv::EjectedSeeds> ejected_seeds;  // the job's
};
// Builds the per-file receive (and the cv-layer reader) of one connection.
struct FileReceivers {
  recv::ReceiveFileFn receive_file;
  recv::ReadCvLayerFn read_cv_layer;
};
using MakeFileReceivers = std::function<FileReceivers(const FileReceiveSetup&)>;
// The receiver's own per-file receive and cv-layer check.
MakeFileReceivers real_file_receivers(recv::ReceiveFileTuning tuning = {});

// What the session knows of the link it runs on.
struct SyncLinkFacts {
  transport::SharedPeerConn conn;
  std::string transport = "auto";  // the transport setting: "auto", "quic" or "https"
  bool relayed = false;
  bool bonded = false;
  std::string sas;
  std::string peer_fingerprint;
  diag::ConnFacts ledger;  // the ledger's view of the connection
};

struct SyncSessionInputs {
  SyncLinkFacts link;
  SyncJobHandle job;
  SyncEventHook* events = nullptr;
  std::shared_ptr<SyncPlan> plan;
  std::shared_ptr<SettledFiles> settled;
  MakeFileReceivers receivers;
  // The plan's file-size limit (the driver passes limits_plan()); none or 0: no limit.
  std::optional<signal::PlanLimit> plan_limit;
  // Whether small files may ride the lane (and runs of them); none: pipeline_enabled().
  std::optional<bool> pipeline;
  recv::LaneOptions lane;  // the lane's tick, chunk timeout and saver options
  recv::CatalogWaits catalog_waits;  // for the control stream and each catalog page
  // The last hardware benchmark's figures, read when the ledger row is made; empty: none.
  std::function<std::optional<diag::HwCeilings>()> bench_figures;
};

// "offered file \"{name}\" ({size} bytes) exceeds your {plan} plan limit ({limit} bytes)"
std::string plan_limit_text(const core::FileManifest& m, const signal::PlanLimit& limit);

// The Select of a sync: the wanted catalog indices, or `all` with no indices when every file of
// a catalog of more than 4,096 files is wanted.
core::Select sync_select(const std::vector<uint64_t>& wanted, size_t catalog_files, core::FeatureList features);

// The catalog indices to ask for: the plan's files the catalog holds that are not settled yet,
// sorted and distinct. `gone`, when given, receives the planned, unsettled files the catalog no
// longer holds.
std::vector<uint64_t> wanted_indices(const core::Catalog& catalog, const std::vector<FileKey>& plan,
                                     const std::map<FileKey, std::optional<std::string>>& settled,
                                     std::vector<FileKey>* gone = nullptr);
// The notice text of a planned file the sender no longer offers.
inline constexpr std::string_view kNoLongerOffered = "no longer offered by the sender";

// One connection of a sync job. The saved paths of this call, in the order saved, or an error
// text. Awaited on the runtime; the comparison runs on the pool for blocking work.
rt::Task<Result<std::vector<std::string>>> receive_session(SyncSessionInputs in);

}  // namespace vorna::sync
