/*
 * Checks file manifests and the names and relative paths inside them before they are accepted.
 * validate_manifest checks the numbers and the name, then hands a non-empty path to
 * validate_rel_path, which applies the single-name check to each component. A failed manifest
 * check gives the same bad_manifest error, whichever rule was broken.
 */
#include <vorna/core/manifest.hpp>

#include "vorna/base/text.hpp"

namespace vorna::core {

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool refused_char(char32_t c) {
  return c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == ':';
}

bool reserved_device_stem(std::string_view name) {
  // Only the text before the first dot counts, so con.txt is refused as CON. COM1 to COM9 and LPT1
  // to LPT9 match, while COM10 has five characters and passes.
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = ascii_upper(c);
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

uint8_t parse_codec(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = ascii_lower(c);
  if (lower == "zstd") return kCodecZstd;
  if (lower == "lz4") return kCodecLz4;
  return kCodecNone;
}

Result<void> validate_manifest(const FileManifest& m) {
  auto bad = [] { return fail(ErrorKind::InvalidData, "bad_manifest"); };
  if (!is_safe_name_component(m.name)) return bad();
  if (m.size < 0 || m.size > kMaxFileSize) return bad();
  if (m.chunk_size < kMinChunkSize || m.chunk_size > kMaxChunkSize) return bad();
  if (m.chunk_count < 0 || m.chunk_count > kMaxChunkCount) return bad();
  // The count must be the size divided by the chunk size, rounded up: size 10 with chunks of 4
  // needs (10 + 3) / 4 = 3, and size 0 needs 0. The range checks above come first to bound the
  // operands.
  if (m.chunk_count != (m.size + m.chunk_size - 1) / m.chunk_size) return bad();
  if (!m.rel_path.empty()) {
    auto parts = validate_rel_path(m.rel_path);
    // The last path component must repeat the name, so the two cannot point to different files.
    if (!parts || parts->back() != m.name) return bad();
  }
  return {};
}

bool is_safe_name_component(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == "..") return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp;
    size_t n = utf8::decode(name, i, cp);
    if (n == 0 || refused_char(cp)) return false;
    i += n;
  }
  if (name.back() == ' ' || name.back() == '.') return false;
  return !reserved_device_stem(name);
}

std::optional<std::vector<std::string>> validate_rel_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelPathBytes) return std::nullopt;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Empty components fail here too, which refuses a leading, trailing or doubled slash.
    if (!is_safe_name_component(part)) return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace vorna::core
