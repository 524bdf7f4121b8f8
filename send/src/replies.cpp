/*
 * Turns the receiver's answers into results and texts for the sending side, and builds delivery
 * keys and lists of missing chunks. The functions keep no state, and peer text is stripped and
 * shortened before it enters a message built here.
 */
#include "vorna/send/replies.hpp"

#include "vorna/base/hex.hpp"
#include "vorna/core/proto.hpp"
#include "vorna/transfer/peertext.hpp"

namespace vorna::send {

using transfer::kPeerMessageChars;
using transfer::strip_invisible_text;

bool is_pause_error(const Result<core::ProtoError>& e) { return e && e->code == core::codes::kPaused; }

Result<core::Skip> describe_receiver_skip(std::string_view payload, uint64_t expected_index) {
  auto s = core::parse_skip(payload);
  if (!s) return fail("bad Skip from peer: " + strip_invisible_text(s.error().text, kPeerMessageChars));
  if (s->index < 0 || static_cast<uint64_t>(s->index) != expected_index)
    return fail("the receiver passed over a file that was not being sent (bad frame)");
  return *s;
}

std::string receiver_refusal_text(std::string_view code, std::string_view message) {
  if (code == core::codes::kHashMismatch)
    return "the file did not pass the receiver's checksum (it may have changed while it was being sent)";
  auto m = strip_invisible_text(message, kPeerMessageChars);
  if (m.empty()) return "the receiver could not take the file";
  return "the receiver could not take the file: " + m;
}

// The zero bytes keep the parts apart: without them path "a" with name "bc" and path "ab" with
// name "c" would share a key.
std::string delivered_key(const core::FileManifest& m) {
  std::string k = m.rel_path;
  k.push_back('\0');
  k += m.name;
  k.push_back('\0');
  k += to_hex(m.root_hash);
  return k;
}

std::vector<uint64_t> missing_chunk_list(std::span<const uint8_t> bitmap, int64_t count) {
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < count; ++i) {
    // Bits run from the most significant down: chunk 10 is byte 1, mask 0x80 >> 2 = 0x20. A chunk
    // past the end of the bitmap counts as missing, so an empty bitmap lists them all.
    size_t byte = static_cast<size_t>(i / 8);
    if (byte >= bitmap.size() || !(bitmap[byte] & (0x80 >> (i % 8)))) out.push_back(static_cast<uint64_t>(i));
  }
  return out;
}

Result<void> check_catalog_entry(std::span<const std::string> empty_dirs) {
  if (empty_dirs.size() > 4096) return fail(std::string(core::codes::kBadCatalog));
  for (const auto& d : empty_dirs)
    if (!core::validate_rel_path(d)) return fail(std::string(core::codes::kBadCatalog));
  return {};
}

}  // namespace vorna::send
