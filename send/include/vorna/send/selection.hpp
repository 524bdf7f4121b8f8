#pragma once
// The selection queue: what one Select asks for, negotiated, turned into an ordered queue of
// catalog indices and served file by file, with the progress totals and batch figures, the
// receiver told when the selection is done, and the all-delivered count.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/core/control.hpp"
#include "vorna/send/file_sender.hpp"
#include "vorna/send/runs.hpp"
#include "vorna/send/session.hpp"
#include "vorna/transfer/progress.hpp"

namespace vorna::send {

// VORNA_FEC: on when set to anything but empty, "0", or "off"/"false" in any letter case.
bool fec_from_env();

struct ConnectionFacts {
  bool relayed = false;
  bool runs_forbidden = false;
  bool peer_mobile = false;
};

// compression: 0 none, 2 LZ4, anything else zstd.
Negotiated negotiate(const core::Select& select, uint8_t compression, const ConnectionFacts& facts);

struct SelectionConfig {
  catalog::CatalogHandle catalog;
  transfer::ProgressHandle progress;
  uint8_t compression = 1;
  ConnectionFacts facts;
  // The per-file sender; without one, files go over send lanes on `conn`.
  FileSender send_file;
  transport::SharedPeerConn conn;
  int level_setting = 1;
  std::chrono::milliseconds serve_wait{30'000};
  RunLimits run_limits;
};

// Session-long state of the queue: negotiated items and the keys of delivered files.
struct SelectionState {
  bool first_select_seen = false;
  Negotiated negotiated;
  std::unordered_set<std::string> delivered;
};

// A handler for the send session that serves every Select with this configuration.
SelectHandler make_selection_handler(SelectionConfig config);

}  // namespace vorna::send
