#pragma once
// The delivery receipt a folder-sync receive session leaves at its end when VORNA_RECEIPT_DIR
// names a folder: which transfer, when, over what connection, and every saved file with its
// root hash and saved path, as pretty-printed JSON in "vorna-receipt-{id}.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/transport/peer.hpp"

namespace vorna::recv {

// What the session knows of its connection.
struct ConnectionFacts {
  std::string transport;  // "auto", "quic" or "https"
  bool relayed = false;
  std::string sas;
  std::string peer_fingerprint;
};

struct ReceiptFile {
  std::string name;
  std::string rel_path;  // written as given, empty for a file at the top
  int64_t size = 0;
  core::Hash32 root_hash{};
  std::string saved_path;
  bool operator==(const ReceiptFile&) const = default;
};

struct DeliveryReceipt {
  std::string transfer_id;
  int64_t received_at_ms = 0;
  ConnectionFacts facts;
  std::string key_exchange;  // the group's display name, or empty
  bool post_quantum = false;
  std::vector<ReceiptFile> files;
};

// The transferId with everything but ASCII letters, digits, "-" and "_" removed, cut to 64
// characters; "unknown" when nothing is left.
std::string receipt_id(std::string_view transfer_id);

// The receipt of the saved files, given as parallel lists of catalog indices and saved paths
// (pairs up to the shorter list; an index outside the catalog is left out).
DeliveryReceipt build_delivery_receipt(const core::Catalog& catalog, const std::vector<uint64_t>& saved_indices,
                                       const std::vector<std::string>& saved_paths, const ConnectionFacts& facts,
                                       std::optional<uint16_t> kx_group, int64_t received_at_ms);

// Members one per line, two spaces per level, ": " after each key; a line end at the end.
std::string receipt_to_json(const DeliveryReceipt& r);

// Writes `text` into `folder` (made with its parents) as "vorna-receipt-{id}.json": first into
// a temporary file that is flushed, then moved into place in one step, replacing the receipt of
// an earlier session of the same transfer. The path written.
Result<std::filesystem::path> store_delivery_receipt(const std::filesystem::path& folder, std::string_view id,
                                                     std::string_view text);

// Milliseconds since 1970-01-01 UTC now, 0 before it.
int64_t unix_time_ms();

// The session's end: does nothing unless VORNA_RECEIPT_DIR, trimmed, names a folder; reports
// "[receipt] wrote delivery receipt: {path}" or "[receipt] could not write receipt: {error}".
// Never fails the session.
void write_delivery_receipt(const core::Catalog& catalog, const std::vector<uint64_t>& saved_indices,
                            const std::vector<std::string>& saved_paths, const ConnectionFacts& facts,
                            const transport::PeerConn& conn);

}  // namespace vorna::recv
