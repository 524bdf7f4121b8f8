/*
 * Builds the factory that a sync session calls with its own connection objects to get its two
 * receive callbacks, with one tuning value copied into every session.
 */
#include "vorna/recv/batch.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/sync/session.hpp"

namespace vorna::sync {

MakeFileReceivers real_file_receivers(recv::ReceiveFileTuning tuning) {
  return [tuning](const FileReceiveSetup& s) {
    FileReceivers out;
    recv::ReceiveFileSession session;
    session.conn = s.conn;
    session.control = s.control;
    session.sink = s.sink;
    session.progress = s.progress;
    session.ejected_seeds = s.ejected_seeds;
    session.router = s.router;
    session.sender_skip = s.sender_skip;
    session.tuning = tuning;
    out.receive_file = recv::receive_file_callback(std::move(session));
    auto control = s.control;
    // The closure owns this copy of the control handle, so s may be gone when the callback runs.
    // The closure itself must outlive the task, which reaches control through it.
    out.read_cv_layer = [control](wire::ControlFrame f,
                                  const core::FileManifest& m) -> rt::Task<Result<std::vector<core::Hash32>>> {
      auto r = co_await recv::read_cv_layer(f, *control, m);
      if (!r) co_return fail(std::move(r).error());
      co_return std::vector<core::Hash32>(**r);
    };
    return out;
  };
}

}  // namespace vorna::sync
