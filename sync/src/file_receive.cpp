#include "vorna/recv/batch.hpp"
#include "vorna/recv/catalog_pages.hpp"
#include "vorna/recv/paths.hpp"
#include "vorna/recv/receive_file.hpp"
#include "vorna/sync/session.hpp"

namespace vorna::sync {

MakeFileReceivers real_file_receivers(recv::ReceiveFileTuning tuning) {
  return [tuning](const FileReceiveSetup& s) {
    FileReceivers out;
    out.receive_file = [s, tuning](recv::FileReceiveArgs a) -> rt::Task<Result<std::optional<std::string>>> {
      recv::ReceiveFileInput in;
      in.skip_index = a.skip_index;
      in.web_seed_url = a.web_seed;
      in.conn = s.conn;
      in.control = s.control;
      in.sink = s.sink;
      in.manifest = a.hello.manifest;
      in.progress = s.progress;
      in.lane_streams = a.plan.lanes;
      if (a.cv_layer) in.cv_layer = std::make_shared<const std::vector<core::Hash32>>(std::move(*a.cv_layer));
      in.router = s.router;
      in.file_nonce = a.plan.file_tag;
      in.cv_mode = a.hello.cv;
      in.fec_mode = a.hello.fec;
      in.codec = a.plan.codec;
      in.tuning = tuning;
      if (a.mtime_ms != 0) {
        const auto rel = recv::rel_path_components(recv::display_name(a.hello.manifest));
        if (rel) s.sink->remember_mtime(*rel, a.mtime_ms);
      }
      auto r = co_await recv::receive_file(std::move(in));
      if (!r) co_return fail(std::move(r).error());
      if (!*r) co_return std::optional<std::string>{};
      co_return std::optional<std::string>{(*r)->string()};
    };
    auto control = s.control;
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
