#pragma once
// The cloud's QUIC upload plane: one certificate-pinned QUIC connection and one stream per
// file, a length-prefixed JSON header, the file, and the server's JSON answer. The pin and the
// address come from "/quic-info" over https.
#include <cstdint>
#include <string>
#include <variant>

#include "vorna/cloud/upload.hpp"

namespace vorna::cloud {

inline constexpr std::string_view kQuicAlpn = "vorna-cloud/1";
inline constexpr std::string_view kQuicServerName = "vorna-cloud";
inline constexpr std::string_view kQuicLabel = "QUIC (UDP, BBR)";

struct QuicInfo {
  bool enabled = false;
  std::string addr;
  std::string cert_sha256;
};
Result<QuicInfo> parse_quic_info(std::string_view body);

enum class QuicOutcome { Stored, Unavailable };
// Stored, unavailable (the caller falls back to HTTPS), or the server's refusal.
rt::Task<CloudResult<QuicOutcome>> cloud_quic_upload(const CloudClient& client, OpenFile file, std::string remote_path,
                                                     uint64_t size, ProgressCallback progress);
// The refusal a server answer stands for; none when "ok" is true.
std::optional<CloudError> quic_reply_error(std::string_view reply);

}  // namespace vorna::cloud
