/*
 * Judges a sender's Hello before any file data is taken and turns it into a plan for the receive.
 * The checks go from protocol version to position, manifest, plan limit and modes, and the first
 * that fails decides. A manifest that differs from the held catalog entry gives HelloMismatch, not
 * a refusal, so the caller can go on with the session.
 */
#include "vorna/recv/session_hello.hpp"

#include "vorna/recv/catalog_pages.hpp"

namespace vorna::recv {
namespace {

constexpr int64_t kFecMaxChunk = 4'194'304;

RunRefusal refusal(std::string_view code, std::string_view message, std::string text) {
  return RunRefusal{core::proto_error(code, message), std::move(text)};
}

}  // namespace

SessionHelloVerdict check_session_hello(const core::Hello& h, std::optional<uint64_t> awaited,
                                        const HeldCatalog& catalog, const std::optional<signal::PlanLimit>& plan,
                                        bool quic) {
  if (h.version != core::kProtocolVersion)
    return refusal(core::codes::kVersionMismatch, "version mismatch", "protocol version mismatch");
  // The range check has to come before catalog.files is indexed: with 3 files listed, position 3
  // is refused here.
  if (!awaited || *awaited >= catalog.files.size())
    return refusal(core::codes::kBadFrame, "unrequested hello", "host shipped a file we did not request");
  const auto& m = h.manifest;
  if (!manifest_matches_entry(m, catalog.files[*awaited])) return HelloMismatch{};
  if (auto r = plan_limit_refusal(m, plan)) return *r;
  SessionHelloPlan p;
  p.lanes = lane_count(h.streams, m.chunk_size);
  p.nonce = core::parse_file_nonce(h.file_nonce);
  p.codec = core::parse_codec(h.codec);
  if (h.cv && !core::cv_mode_fits(m))
    return refusal(core::codes::kBadFrame, "invalid cv mode for manifest",
                   "host requested cv mode on an incompatible manifest");
  if (h.fec && (!p.nonce || !quic || p.codec != core::kCodecNone || m.chunk_size > kFecMaxChunk))
    return refusal(core::codes::kBadFrame, "invalid fec mode", "host requested fec mode without its prerequisites");
  return p;
}

}  // namespace vorna::recv
