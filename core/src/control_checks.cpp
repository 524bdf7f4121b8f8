// Base64 fields, the file nonce and the checks applied to control records from the peer.
#include <vorna/base/hex.hpp>
#include <vorna/base/text.hpp>
#include <vorna/core/control.hpp>
#include <vorna/crypto/secure.hpp>

namespace vorna::core {

Result<std::optional<std::vector<uint8_t>>> parse_base64_bytes(json::Reader& r) {
  if (r.take_null()) return std::optional<std::vector<uint8_t>>{};
  size_t at = r.value_offset();
  auto s = r.read_string();
  if (!s) return tl::unexpected(std::move(s).error());
  auto b = base64_decode(*s);
  if (!b) return tl::unexpected(r.error_at(at, b.error().text));
  return std::optional<std::vector<uint8_t>>{std::move(*b)};
}

// --- File nonce -------------------------------------------------------------------------------

std::string format_file_nonce(const FileNonce& tag) { return to_hex(tag); }

std::optional<FileNonce> parse_file_nonce(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (hex_digit_value(c) < 0) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 32) return std::nullopt;
  FileNonce out{};
  // Digits fill the tag from its last nibble backwards.
  for (size_t k = 0; k < text.size(); ++k) {
    auto d = static_cast<uint8_t>(hex_digit_value(text[text.size() - 1 - k]));
    out[15 - k / 2] |= (k % 2) ? static_cast<uint8_t>(d << 4) : d;
  }
  return out;
}

std::string new_file_nonce() {
  FileNonce n;
  crypto::random_bytes(n);
  return format_file_nonce(n);
}

// --- Checks -----------------------------------------------------------------------------------

bool cv_mode_fits(const FileManifest& m) {
  bool pow2 = m.chunk_size >= 1024 && (m.chunk_size & (m.chunk_size - 1)) == 0;
  return pow2 && m.chunk_count >= 2 && m.chunk_count <= 4194304;
}

std::optional<ProtoError> check_hello(const Hello& h, const HelloContext& ctx) {
  if (h.version != kProtocolVersion) return proto_error(codes::kVersionMismatch, "version mismatch");
  if (!validate_manifest(h.manifest)) return proto_error(codes::kBadManifest, "invalid manifest");
  bool has_nonce = parse_file_nonce(h.file_nonce).has_value();
  if (ctx.tagged_streams && !has_nonce) return proto_error(codes::kBadFrame, "hello carries no file nonce");
  if ((h.cv && (!ctx.cv_agreed || !cv_mode_fits(h.manifest))) || (h.cv_layer && !h.cv))
    return proto_error(codes::kBadFrame, "invalid cv mode for manifest");
  if (h.fec && (!ctx.fec_agreed || !has_nonce || h.manifest.chunk_size > 4194304 || ctx.max_datagram < 1053 ||
                !h.codec.empty() || h.cv_layer))
    return proto_error(codes::kBadFrame, "invalid fec mode");
  return std::nullopt;
}

Result<void> check_resume_bitmap(const std::optional<std::vector<uint8_t>>& bitmap, int64_t chunk_count) {
  if (!bitmap || bitmap->empty()) return {};
  auto bad = [] { return fail(ErrorKind::InvalidData, "receiver sent an invalid resume bitmap"); };
  if (chunk_count < 0) return bad();
  auto c = static_cast<uint64_t>(chunk_count);
  const auto& b = *bitmap;
  if (b.size() != c / 8 + (c % 8 != 0)) return bad();
  if (c % 8 != 0 && (b.back() & (0xFF >> (c % 8))) != 0) return bad();
  return {};
}

std::optional<ProtoError> check_cv_layer(const CvLayer& l, const FileManifest& m, const RootFromCvs& root_from_cvs) {
  auto mismatch = [] { return proto_error(codes::kBadManifest, "cv layer does not match manifest root"); };
  if (static_cast<int64_t>(l.cvs.size()) != m.chunk_count || !cv_mode_fits(m)) return mismatch();
  if (root_from_cvs(l.cvs) != m.root_hash) return mismatch();
  return std::nullopt;
}

ProtoError malformed_cv_layer() { return proto_error(codes::kBadManifest, "malformed cv layer"); }

std::optional<ProtoError> check_lane_files(const LaneFiles& l) {
  if (l.version != kProtocolVersion) return proto_error(codes::kVersionMismatch, "version mismatch");
  if (!parse_file_nonce(l.file_nonce)) return proto_error(codes::kBadFrame, "run announcement carries no stream tag");
  bool ok = !l.files.empty() && l.files.size() <= 4096;
  for (size_t k = 1; ok && k < l.files.size(); ++k) ok = l.files[k - 1] < l.files[k];
  if (!ok) return proto_error(codes::kBadFrame, "invalid run announcement");
  return std::nullopt;
}

ProtoError malformed_run_announcement() { return proto_error(codes::kBadFrame, "malformed run announcement"); }

}  // namespace vorna::core
