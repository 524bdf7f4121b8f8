#pragma once
// Small pieces of the sending side: reading a receiver's Skip, the text of a refusal, the key
// of a delivered file, the chunks a receiver lacks, and the check of a catalog page's folder list.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/manifest.hpp"

namespace vorna::send {

// The Skip for the file being sent, or the text to end the file with.
Result<core::Skip> describe_receiver_skip(std::string_view payload, uint64_t expected_index);

// The receiver's ProtoError was read and asks for a pause (its code is exactly "paused").
bool is_pause_error(const Result<core::ProtoError>& e);

std::string receiver_refusal_text(std::string_view code, std::string_view message);

// relPath NUL name NUL root hash in hex.
std::string delivered_key(const core::FileManifest& m);

// Indices below count whose bit (0x80 >> i % 8 of byte i / 8) is not set, ascending.
std::vector<uint64_t> missing_chunk_list(std::span<const uint8_t> bitmap, int64_t count);

// "bad_catalog" for more than 4096 folders or one that is not a valid relative path.
Result<void> check_catalog_entry(std::span<const std::string> empty_dirs);

}  // namespace vorna::send
