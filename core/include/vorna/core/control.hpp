#pragma once
// Control records: the payloads of the control frames other than the catalog family, their
// compact JSON, the binary CvLayer, the file nonce text, and the checks that sender and
// receiver apply to what the peer sends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/text.hpp>
#include <vorna/base/result.hpp>
#include <vorna/core/hashtext.hpp>
#include <vorna/core/json.hpp>
#include <vorna/core/manifest.hpp>
#include <vorna/core/proto.hpp>

namespace vorna::core {

inline std::string_view as_text(std::span<const uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

inline constexpr uint32_t kProtocolVersion = 2;
// The payload of a SpeedTestInvite; readers ignore it.
inline constexpr std::string_view kSpeedTestInvitePayload = "{}";

// --- Records ----------------------------------------------------------------------------------

// Announces one file about to be sent (type 1).
struct Hello {
  uint32_t version = kProtocolVersion;
  std::string transfer_id;
  FileManifest manifest;
  int64_t streams = 1;
  std::string file_nonce;  // 32 lowercase hex digits, or empty without tagged streams
  std::string codec;       // "zstd", "lz4" or empty
  bool cv = false;
  bool cv_layer = false;
  bool fec = false;
  // A small file whose one frame goes, under its catalog index, on a data stream that the
  // following small files of the selection share (written only when true).
  bool lane = false;
  bool operator==(const Hello&) const = default;
};

// The chunks of the announced file the receiver holds (type 2); nullopt is JSON null.
struct ResumeState {
  std::optional<std::vector<uint8_t>> have_bitmap;
  bool operator==(const ResumeState&) const = default;
};

// The index of an Ack that acknowledges no chunk and only reports progress: 2^64 - 1.
inline constexpr uint64_t kHeartbeatAckIndex = UINT64_MAX;

// Progress acknowledgement (type 3).
struct Ack {
  uint64_t index = kHeartbeatAckIndex;
  bool heartbeat() const { return index == kHeartbeatAckIndex; }
  int64_t high_water = 0;
  std::optional<int64_t> dw_bps;
  std::optional<int64_t> rx;
  bool operator==(const Ack&) const = default;
};

// The receiver's verdict on one file (type 4).
struct Done {
  bool ok = false;
  Hash32 root_hash{};
  std::string message;
  bool operator==(const Done&) const = default;
};

struct BatchInfo {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t done_files = 0;
  int64_t done_bytes = 0;
  bool operator==(const BatchInfo&) const = default;
};

// The receiver's choice of files and its feature words (type 7).
struct Select {
  std::vector<int64_t> indices;
  bool all = false;
  FeatureList features;
  std::optional<BatchInfo> batch;
  uint64_t req = 0;  // 0: not numbered
  bool operator==(const Select&) const = default;
};

// Asks for an in-session speed test (type 8).
struct SpeedTest {
  int64_t size = 0;
  int64_t streams = 0;
  bool operator==(const SpeedTest&) const = default;
};

struct FecNackChunk {
  int64_t index = 0;
  uint32_t symbols = 0;  // further repair symbols wanted
  bool operator==(const FecNackChunk&) const = default;
};

// Asks for more repair symbols (type 9).
struct FecNack {
  std::vector<FecNackChunk> chunks;
  bool operator==(const FecNack&) const = default;
};

// The chunk chaining values of one file (type 10, binary).
struct CvLayer {
  uint32_t file_index = 0;
  std::vector<Hash32> cvs;
  bool operator==(const CvLayer&) const = default;
};

// This side's public address as it knows it (type 12).
struct PeerInfo {
  std::string pub_ip;
  bool operator==(const PeerInfo&) const = default;
};

// One file passed over (type 13).
struct Skip {
  int64_t index = 0;
  std::string code;
  std::string message;
  bool operator==(const Skip&) const = default;
};

// The sender finished serving the Select numbered req (type 15).
struct SelectEnd {
  uint64_t req = 0;
  bool operator==(const SelectEnd&) const = default;
};

// Announces a run of files sent back to back (type 17).
struct LaneFiles {
  uint32_t version = kProtocolVersion;
  std::string transfer_id;
  std::string file_nonce;
  std::string codec;
  std::vector<uint32_t> files;
  bool packed = false;
  bool operator==(const LaneFiles&) const = default;
};

// The receiver's verdict on a run (type 18): roots holds 64 hex characters per file.
struct LaneDone {
  std::vector<uint32_t> files;
  std::string roots;
  std::optional<int64_t> dw_bps;
  bool operator==(const LaneDone&) const = default;
};

// --- Codecs -----------------------------------------------------------------------------------

Result<Hello> parse_hello(std::string_view payload);
std::string hello_to_json(const Hello& h);

Result<ResumeState> parse_resume_state(std::string_view payload);
std::string resume_state_to_json(const ResumeState& s);

Result<Ack> parse_ack(std::string_view payload);
std::string ack_to_json(const Ack& a);
// Type byte 3, the JSON length as u32 big-endian, the JSON.
std::vector<uint8_t> encode_ack_frame(const Ack& a);

Result<Done> parse_done(std::string_view payload);
std::string done_to_json(const Done& d);

Result<ProtoError> parse_proto_error(std::string_view payload);
std::string proto_error_to_json(const ProtoError& e);
// The text shown for a peer's failure: "peer error: {code} {message}" with both cleaned
// (64 and 256 characters at most), or "peer error" when the payload does not read.
std::string proto_error_from_slice(std::string_view payload);
// The pause request: code "paused", message "paused by client".
ProtoError pause_request();

Result<BatchInfo> parse_batch_info(json::Reader& r);
Result<Select> parse_select(std::string_view payload);
std::string file_request_to_json(const Select& s);

Result<SpeedTest> parse_speed_test(std::string_view payload);
std::string speed_test_to_json(const SpeedTest& t);
// The receiver's answer to a SpeedTestInvite: 128 MiB over 8 streams.
SpeedTest speed_test_answer();

Result<FecNack> parse_fec_nack(std::string_view payload);
std::string fec_nack_to_json(const FecNack& n);
// Further repair symbols to ask for a chunk of chunk_len bytes of which `held` symbols are in
// hand: 3 below 2 bytes, else ceil(len / 1024) + 2, minus held, kept within 4 ..= 4096.
uint32_t fec_repair_request(uint64_t chunk_len, uint64_t held);

// Errors: "cv layer: short header", "cv layer: body length mismatch".
Result<CvLayer> parse_cv_layer(std::span<const uint8_t> body);
std::vector<uint8_t> cv_layer_to_bytes(const CvLayer& l);

Result<PeerInfo> parse_peer_info(std::string_view payload);
std::string peer_info_to_json(const PeerInfo& p);

Result<Skip> parse_skip(std::string_view payload);
std::string skip_to_json(const Skip& s);

Result<SelectEnd> parse_select_end(std::string_view payload);
std::string select_end_to_json(const SelectEnd& e);

Result<LaneFiles> parse_lane_files(std::string_view payload);
std::string lane_files_to_json(const LaneFiles& l);

Result<LaneDone> parse_lane_done(std::string_view payload);
std::string lane_done_to_json(const LaneDone& l);
LaneDone make_lane_done(std::vector<uint32_t> files, std::span<const Hash32> roots, std::optional<int64_t> dw_bps);
// One root per file, or "bad LaneDone from peer: not one root for each file".
Result<std::vector<Hash32>> lane_done_roots(const LaneDone& l);

// --- Base64 fields (base64_encode / base64_decode of base/text.hpp) ----------------------------

// The value of "haveBitmap": nullopt for null, else the decoded bytes; a base64 error carries
// the decoder's text and the value's position.
Result<std::optional<std::vector<uint8_t>>> parse_base64_bytes(json::Reader& r);

// --- File nonce -------------------------------------------------------------------------------

using FileNonce = std::array<uint8_t, 16>;

// Exactly 32 lowercase hex digits, most significant first.
std::string format_file_nonce(const FileNonce& tag);
// An unsigned 128-bit hex number: optional "+", digits of either case, leading zeros allowed.
std::optional<FileNonce> parse_file_nonce(std::string_view text);
// A fresh random nonce in its text form.
std::string new_file_nonce();

// --- Checks -----------------------------------------------------------------------------------

// What the receiver knows when it checks a Hello.
struct HelloContext {
  bool tagged_streams = false;  // "redial" agreed: the Hello must carry a file nonce
  bool cv_agreed = false;
  bool fec_agreed = false;
  size_t max_datagram = 0;  // largest datagram the connection carries
};

// Chaining-value mode fits the manifest: chunk size a power of two of at least 1024 bytes,
// chunk count 2 ..= 4194304.
bool cv_mode_fits(const FileManifest& m);

// The ProtoError a receiver answers a Hello with, or nothing when it is acceptable: version
// ("version_mismatch"), manifest ("bad_manifest"), nonce, cv mode (also "cvLayer" without
// "cv") and fec mode ("bad_frame").
std::optional<ProtoError> check_hello(const Hello& h, const HelloContext& ctx);

inline constexpr int64_t kMaxReportedDwBps = int64_t{1} << 40;
// "dwBps" as the sender takes it into account: clamped to 0 ..= 2^40.
int64_t clamp_dw_bps(int64_t v);

// Empty (or null) is valid; otherwise ceil(c / 8) bytes with every bit at or past c zero.
// Error: "receiver sent an invalid resume bitmap".
Result<void> check_resume_bitmap(const std::optional<std::vector<uint8_t>>& bitmap, int64_t chunk_count);

using RootFromCvs = std::function<Hash32(std::span<const Hash32>)>;
// The answer to a decoded CvLayer that does not fit the manifest or whose root differs:
// "bad_manifest"/"cv layer does not match manifest root".
std::optional<ProtoError> check_cv_layer(const CvLayer& l, const FileManifest& m, const RootFromCvs& root_from_cvs);
// The answer to a CvLayer body that does not decode.
ProtoError malformed_cv_layer();

// The answer to a LaneFiles that reads as JSON but breaks its rules: "version_mismatch", a
// nonce that does not parse, or not 1 ..= 4096 strictly increasing indices.
std::optional<ProtoError> check_lane_files(const LaneFiles& l);
// The answer to a LaneFiles payload that does not read.
ProtoError malformed_run_announcement();

}  // namespace vorna::core
