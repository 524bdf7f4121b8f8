/*
 * Writes a JSON receipt of the files saved in one transfer when VORNA_RECEIPT_DIR names a folder.
 * write_delivery_receipt runs the steps in order: it gathers the facts into a plain record, turns
 * that into text and stores it through a temporary file renamed into place. Its outcome goes to
 * the log only and is not returned to the caller. The file name uses a reduced form of the
 * transfer id, while the document keeps the id as it is in the catalog.
 */
#include "vorna/recv/receipt.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorna/base/diag.hpp"
#include "vorna/base/env.hpp"
#include "vorna/base/text.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/transport/trust/groups.hpp"

namespace vorna::recv {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxIdChars = 64;

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Keeps only ASCII letters, digits, '-' and '_', so the result holds no dot or separator and can
// be part of a file name: "ab/../c d" becomes "abcd". The limit of 64 counts kept characters, not
// the ones dropped.
std::string receipt_id(std::string_view transfer_id) {
  std::string id;
  for (char c : transfer_id) {
    if (id.size() == kMaxIdChars) break;
    if (id_char(c)) id += c;
  }
  return id.empty() ? "unknown" : id;
}

DeliveryReceipt build_delivery_receipt(const core::Catalog& catalog, const std::vector<uint64_t>& saved_indices,
                                       const std::vector<std::string>& saved_paths, const ConnectionFacts& facts,
                                       std::optional<uint16_t> kx_group, int64_t received_at_ms) {
  DeliveryReceipt r;
  r.transfer_id = catalog.transfer_id;
  r.received_at_ms = received_at_ms;
  r.facts = facts;
  r.key_exchange = kx_group ? transport::kx_group_name(*kx_group) : std::string();
  r.post_quantum = kx_group && transport::is_pq_group(*kx_group);
  // Indices and paths belong together by position, and a longer list loses its tail: three indices
  // and two paths give two entries at most.
  const size_t pairs = std::min(saved_indices.size(), saved_paths.size());
  for (size_t k = 0; k < pairs; ++k) {
    // An index outside the catalog drops only its own pair; the others keep their paths, as both
    // lists are read with the same k.
    if (saved_indices[k] >= catalog.files.size()) continue;
    const auto& m = catalog.files[saved_indices[k]];
    r.files.push_back(ReceiptFile{m.name, m.rel_path, m.size, m.root_hash, saved_paths[k]});
  }
  return r;
}

std::string receipt_to_json(const DeliveryReceipt& r) {
  using J = nlohmann::ordered_json;
  // ordered_json writes the keys in the order they are set here, where the default json type would
  // sort them.
  J files = J::array();
  for (const auto& f : r.files) {
    J e = J::object();
    e["name"] = f.name;
    e["relPath"] = f.rel_path;
    e["size"] = f.size;
    e["rootHash"] = core::hash_hex(f.root_hash);
    e["savedPath"] = f.saved_path;
    e["verified"] = true;
    files.push_back(std::move(e));
  }
  J doc = J::object();
  doc["schema"] = 1;
  doc["transferId"] = r.transfer_id;
  doc["receivedAtMs"] = r.received_at_ms;
  doc["transport"] = r.facts.transport;
  doc["relayed"] = r.facts.relayed;
  doc["keyExchange"] = r.key_exchange;
  doc["postQuantum"] = r.post_quantum;
  doc["sas"] = r.facts.sas;
  doc["peerFingerprint"] = r.facts.peer_fingerprint;
  doc["files"] = std::move(files);
  // Texts from the peer that are not UTF-8 are written with U+FFFD in their place.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The id goes into the file name as given, so it must already have passed through receipt_id.
Result<fs::path> store_delivery_receipt(const fs::path& folder, std::string_view id, std::string_view text) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ErrorKind::Other, ec.message()).context("create " + folder.string()));

  const std::string stem = "vorna-receipt-" + std::string(id);
  // Created in the target folder itself, so the rename below stays within one file system.
  auto tmp = platform::File::create_unique(folder / ("." + stem + ".json.tmp-"));
  if (!tmp) return fail(std::move(tmp).error().context("create temporary receipt"));
  auto cleanup = [&] { (void)platform::remove_file(tmp->path); };
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto w = tmp->file.write_at(0, bytes); !w) {
    cleanup();
    return fail(std::move(w).error().context("write " + tmp->path.string()));
  }
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (auto s = tmp->file.sync(); !s) {
    cleanup();
    return fail(std::move(s).error().context("flush " + tmp->path.string()));
  }
  (void)tmp->file.close();

  const fs::path target = folder / (stem + ".json");
  // A receipt already stored under the same id is replaced.
  if (auto moved = platform::rename_path(tmp->path, target, platform::Replace::Yes); !moved) {
    cleanup();
    return fail(std::move(moved).error().context("rename to " + target.string()));
  }
  (void)platform::sync_dir(folder);
  return target;
}

int64_t unix_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 and not a negative time.
  return ms.count() < 0 ? 0 : ms.count();
}

void write_delivery_receipt(const core::Catalog& catalog, const std::vector<uint64_t>& saved_indices,
                            const std::vector<std::string>& saved_paths, const ConnectionFacts& facts,
                            const transport::PeerConn& conn) {
  auto dir = env_get("VORNA_RECEIPT_DIR");
  // No receipt is written if the variable is unset, is not valid UTF-8 or is blank after trimming.
  if (!dir || !utf8::valid(*dir)) return;
  auto folder = utf8::trim_space(*dir);
  if (folder.empty()) return;
  auto receipt = build_delivery_receipt(catalog, saved_indices, saved_paths, facts, conn.kx_group(), unix_time_ms());
  auto stored = store_delivery_receipt(fs::path(std::string(folder)), receipt_id(catalog.transfer_id),
                                       receipt_to_json(receipt));
  if (stored) diag::line("[receipt] wrote delivery receipt: " + stored->string());
  else diag::line("[receipt] could not write receipt: " + stored.error().message());
}

}  // namespace vorna::recv
