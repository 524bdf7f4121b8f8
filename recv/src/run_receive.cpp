#include "vorna/recv/run_receive.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "vorna/core/peertext.hpp"
#include "vorna/crypto/secure.hpp"

namespace vorna::recv {
namespace {

constexpr uint64_t kMaxLanes = 32;
constexpr uint64_t kLaneBytes = 268435456;  // chunks in flight per file
constexpr int64_t kLaneFileMax = 1048576;
constexpr int64_t kFecChunkMax = 4194304;

bool same_root(const core::Hash32& a, const core::Hash32& b) { return crypto::ct_equal(a, b); }

bool same_file(const core::FileManifest& a, const core::FileManifest& b) {
  return a.name == b.name && a.rel_path == b.rel_path && a.size == b.size && a.chunk_size == b.chunk_size &&
         a.chunk_count == b.chunk_count && same_root(a.root_hash, b.root_hash);
}

RunRefusal refusal(std::string_view code, std::string_view reply, std::string text) {
  return RunRefusal{core::proto_error(code, reply), std::move(text)};
}

// "sender ..." on the folder-sync road, "host ..." on the interactive one.
std::string by_road(Road road, std::string_view rest) {
  return std::string(road == Road::FolderSync ? "sender " : "host ") + std::string(rest);
}

}  // namespace

uint64_t lane_count(int64_t streams, int64_t chunk_size) {
  if (streams <= 0) return 1;
  const uint64_t c = chunk_size < 2 ? 1 : static_cast<uint64_t>(chunk_size);
  return std::min({static_cast<uint64_t>(streams), kMaxLanes, std::max<uint64_t>(1, kLaneBytes / c)});
}

std::optional<core::FileNonce> hello_file_nonce(const core::Hello& h, const core::FileManifest& expected) {
  const auto& m = h.manifest;
  if (h.version != core::kProtocolVersion || !same_file(m, expected) || m.pending) return std::nullopt;
  if (h.cv || h.cv_layer || h.fec || m.chunk_count > 1 || m.size > kLaneFileMax) return std::nullopt;
  return core::parse_file_nonce(h.file_nonce);
}

bool hello_matches_request(const core::FileManifest& hello, const core::FileManifest& requested) {
  if (!core::validate_manifest(hello)) return false;
  if (requested.pending)
    return hello.name == requested.name && hello.rel_path == requested.rel_path && hello.size == requested.size;
  return same_file(hello, requested);
}

std::string sender_failure_text(std::string_view text) {
  const std::string clean = core::sanitize_peer_text(text, 256);
  if (clean.empty()) return "the sender could not send this file";
  return "the sender could not send this file: " + clean;
}

std::optional<RunRefusal> plan_limit_refusal(const core::FileManifest& m, const std::optional<signal::PlanLimit>& plan) {
  if (!plan || plan->max_bytes == 0 || m.size < 0 || static_cast<uint64_t>(m.size) <= plan->max_bytes)
    return std::nullopt;
  return refusal(core::codes::kBadManifest, "file exceeds this account's plan limit",
                 "\"" + m.name + "\" (" + std::to_string(m.size) + " bytes) exceeds your " + plan->plan +
                     " plan limit (" + std::to_string(plan->max_bytes) + " bytes)");
}

RunRefusal run_announcement_refusal(core::ProtoError reply) {
  std::string text = "the sender announced a run of files this side cannot take (" + reply.message + ")";
  return RunRefusal{std::move(reply), std::move(text)};
}

RunRefusal run_not_expected() {
  return run_announcement_refusal(core::proto_error(core::codes::kBadFrame, "a run was not expected"));
}

RunRefusal lane_file_not_expected() {
  return refusal(core::codes::kBadFrame, "a file of a run was not expected",
                 "the sender put a file on the small-file lane that cannot ride it");
}

RunRefusal unexpected_frame() { return refusal(core::codes::kBadFrame, "expected hello", "expected Hello"); }

RunRefusal skip_names_another_file() {
  return refusal(core::codes::kBadFrame, "skip names another file",
                 "the sender passed over a file that was not next (bad frame)");
}

std::variant<HelloPlan, RunRefusal> check_run_hello(const core::Hello& h, const core::FileManifest& expected,
                                                    const HelloRoadFacts& facts) {
  HelloPlan plan;
  if (facts.lane) plan.lane_tag = hello_file_nonce(h, expected);
  const auto& m = h.manifest;
  if (h.version != core::kProtocolVersion)
    return refusal(core::codes::kVersionMismatch, "version mismatch", "protocol version mismatch");
  const bool matches = facts.road == Road::FolderSync ? same_file(m, expected) : hello_matches_request(m, expected);
  if (!matches)
    return refusal(core::codes::kBadManifest, "hello does not match catalog",
                   facts.road == Road::FolderSync ? "server shipped a file that differs from the catalog"
                                                  : "host shipped a file that differs from the one we requested");
  if (facts.road == Road::Interactive)
    if (auto r = plan_limit_refusal(m, facts.plan)) return *r;
  plan.lanes = lane_count(h.streams, m.chunk_size);
  plan.file_tag = core::parse_file_nonce(h.file_nonce);
  if (!plan.file_tag && facts.router && !h.fec)
    return refusal(core::codes::kBadFrame, "hello carries no file nonce",
                   "the sender negotiated tagged streams but named no file nonce");
  plan.codec = core::parse_codec(h.codec);
  if (h.cv && !core::cv_mode_fits(m))
    return refusal(core::codes::kBadFrame, "invalid cv mode for manifest",
                   by_road(facts.road, "requested cv mode on an incompatible manifest"));
  if (h.fec && (!plan.file_tag || !facts.quic || plan.codec != core::kCodecNone || m.chunk_size > kFecChunkMax))
    return refusal(core::codes::kBadFrame, "invalid fec mode",
                   by_road(facts.road, "requested fec mode without its prerequisites"));
  return plan;
}

std::optional<size_t> mark_requested_row_done(std::vector<ReceiveRow>& rows, std::optional<size_t> expected_row,
                                              std::string_view saved_path) {
  std::string path(saved_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto mark = [&](size_t i) {
    rows[i].saved = true;
    return std::optional<size_t>(i);
  };
  if (expected_row && *expected_row < rows.size() && !rows[*expected_row].saved) return mark(*expected_row);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& rel = rows[i].rel_path();
    if (rows[i].saved || rel.empty() || rel.size() > path.size()) continue;
    if (path.compare(path.size() - rel.size(), rel.size(), rel) != 0) continue;
    if (rel.size() == path.size() || path[path.size() - rel.size() - 1] == '/') return mark(i);
  }
  for (size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].saved && rows[i].rel_path().empty() && rows[i].name() == last) return mark(i);
  return std::nullopt;
}

void mark_saved_row(ReceiveRows& rows, std::optional<uint64_t> catalog_index, const core::FileManifest& file,
                    std::string_view saved_path) {
  std::function<void()> repaint;
  {
    std::lock_guard lk(rows.mu);
    std::lock_guard lk2(rows.list->mu);
    auto& list = rows.list->rows;
    std::optional<size_t> expected;
    if (catalog_index && *catalog_index < list.size()) {
      const auto& r = list[*catalog_index];
      if (r.name() == file.name && r.rel_path() == file.rel_path) expected = static_cast<size_t>(*catalog_index);
    }
    (void)mark_requested_row_done(list, expected, saved_path);
    repaint = rows.repaint;
  }
  if (repaint) repaint();
}

}  // namespace vorna::recv
