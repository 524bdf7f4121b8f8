#pragma once
// Shared pieces of the receive session loop tests: a tree served by the real sender, what the
// screens see of a session, the loop's inputs and the real sending session.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "vorna/catalog/hashing.hpp"
#include "vorna/recv/session_loop.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/send/multilane.hpp"
#include "vorna/send/selection.hpp"
#include "vorna/send/session.hpp"
#include "vorna/testsupport/b3sum.hpp"
#include "vorna/testsupport/tempdir.hpp"
#include "vorna/testsupport/wait.hpp"

namespace vorna::recv::session_test {

inline rt::Task<Result<void>> sas_ok() { co_return Result<void>{}; }

// True once pred() holds; false only when the hang bound passed first.
inline rt::Task<bool> poll_until(std::function<bool()> pred) {
  using namespace std::chrono_literals;
  const auto end = rt::Clock::now() + testsupport::kHangBound;
  while (!pred()) {
    if (rt::Clock::now() > end) co_return false;
    co_await rt::sleep_for(1ms);
  }
  co_return true;
}

// A source tree under a temporary folder, catalogued and hashed; `seed` varies the bytes.
struct Tree {
  explicit Tree(uint64_t seed = 3) : seed_(seed) {}
  testsupport::TempDir src, dst;
  catalog::CatalogHandle catalog = catalog::catalog_new();
  std::vector<std::string> files;  // relative paths, in catalog order

  void add(const std::string& rel, size_t size) {
    auto p = testsupport::write_bytes(src.path() / rel, testsupport::pattern_bytes(size, files.size() + seed_));
    auto idx = catalog::catalog_add_pending(*catalog, p, rel, size);
    EXPECT_TRUE(catalog::hash_catalog_file(catalog, idx, p).has_value());
    files.push_back(rel);
  }
  void add_empty_dir(const std::string& rel) {
    std::filesystem::create_directories(src.path() / rel);
    catalog::catalog_add_empty_dirs(*catalog, {rel});
  }

 private:
  uint64_t seed_;
};

// What the screens see of one receiving session.
struct Screens {
  std::shared_ptr<PendingRequests> pending = std::make_shared<PendingRequests>();
  std::shared_ptr<CatalogView> view = std::make_shared<CatalogView>();
  std::shared_ptr<ReceiveRows> rows = std::make_shared<ReceiveRows>();
  std::shared_ptr<ReceivedFiles> received = std::make_shared<ReceivedFiles>();
  transfer::ProgressHandle progress = transfer::TransferProgress::create();

  size_t saved() const {
    std::lock_guard lk(received->mu);
    return received->files;
  }
  size_t offered() const {
    std::lock_guard lk(view->mu);
    return view->files.size();
  }
};

// The loop's inputs for `s`, writing into `sink`, without a plan limit.
inline SessionLoopInputs inputs_for(transport::SharedPeerConn conn, std::shared_ptr<FolderSink> sink, Screens& s,
                                    rt::Receiver<std::vector<uint64_t>> requests,
                                    rt::Receiver<std::monostate> signals) {
  SessionLoopInputs in;
  in.conn = std::move(conn);
  in.destination = std::move(sink);
  in.progress = s.progress;
  in.pending = s.pending;
  in.catalog_view = s.view;
  in.receive_rows = s.rows;
  in.received_files = s.received;
  in.requests = std::move(requests);
  in.signals = std::move(signals);
  in.tuning.plan = std::optional<signal::PlanLimit>();
  return in;
}

// The real sending session serving `catalog` over `conn`, answering selections itself;
// `per_file` stands in front of its per-file sender when given.
using PerFileWrap = std::function<send::FileSender(send::FileSender)>;
inline rt::JoinHandle<Result<void>> spawn_sender(const boost::asio::any_io_executor& ex, transport::SharedPeerConn conn,
                                                 catalog::CatalogHandle catalog, transfer::ProgressHandle progress,
                                                 const PerFileWrap& per_file = {}) {
  send::SendSessionOptions options;
  options.confirm_sas = [] { return sas_ok(); };
  send::SelectionConfig config;
  config.catalog = catalog;
  config.progress = progress;
  config.conn = conn;
  if (per_file) config.send_file = per_file(send::multilane_file_sender(conn, progress, config.level_setting));
  options.on_select = send::make_selection_handler(config);
  return rt::spawn(ex, send::run_send_session(conn, catalog, progress, options));
}

}  // namespace vorna::recv::session_test
