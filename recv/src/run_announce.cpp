#include "vorna/recv/run_announce.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/env.hpp"
#include "vorna/core/json.hpp"
#include "vorna/core/record_io.hpp"

namespace vorna::recv {
namespace {

namespace json = core::json;

// The six values of a LaneFiles record as read, before its rules are applied.
struct RawRun {
  uint32_t version = 0;
  std::string transfer_id;
  std::string file_nonce;
  std::string codec;
  std::vector<uint32_t> files;
  bool packed = false;
};

// "packed": a boolean, null reading as false.
Result<bool> read_packed(json::Reader& r) {
  if (r.take_null()) return false;
  return r.read_bool();
}

// Reads value i (in the array order) into run.
Result<void> read_value(json::Reader& r, RawRun& run, size_t i) {
  auto take = [](auto&& res, auto& dst) -> Result<void> {
    if (!res) return tl::unexpected(std::move(res).error());
    dst = std::move(*res);
    return {};
  };
  switch (i) {
    case 0: return take(r.read_u32(), run.version);
    case 1: return take(r.read_string(), run.transfer_id);
    case 2: return take(r.read_string(), run.file_nonce);
    case 3: return take(r.read_string(), run.codec);
    case 4: return take(core::record_io::read_u32_array(r), run.files);
    default: return take(read_packed(r), run.packed);
  }
}

constexpr size_t kValues = 6;

Result<RawRun> read_array_form(json::Reader& r) {
  RawRun run;
  if (auto b = r.begin_array(); !b) return tl::unexpected(std::move(b).error());
  bool first = true;
  size_t n = 0;
  for (;;) {
    auto more = r.array_more(first);
    if (!more) return tl::unexpected(std::move(more).error());
    if (!*more) break;
    if (n == kValues) return fail("too many values");
    if (auto v = read_value(r, run, n); !v) return tl::unexpected(std::move(v).error());
    ++n;
  }
  if (n < kValues - 1) return fail("too few values");
  return run;
}

Result<RawRun> read_object_form(json::Reader& r) {
  static constexpr std::string_view kKeys[kValues] = {"version", "transferId", "fileNonce",
                                                      "codec",   "files",      "packed"};
  RawRun run;
  auto ok = r.read_fields(kKeys, 0b10111, [&](size_t i) { return read_value(r, run, i); });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return run;
}

}  // namespace

tl::expected<ActiveRun, core::ProtoError> read_run_announcement(std::span<const uint8_t> payload) {
  auto raw = json::read_document(core::as_text(payload), [](json::Reader& r) -> Result<RawRun> {
    auto t = r.peek();
    if (!t) return tl::unexpected(std::move(t).error());
    return *t == json::Type::Array ? read_array_form(r) : read_object_form(r);
  });
  auto refuse = [](std::string_view code, std::string_view message) {
    return tl::unexpected(core::proto_error(code, message));
  };
  if (!raw) return refuse(core::codes::kBadFrame, "malformed run announcement");
  if (raw->version != core::kProtocolVersion) return refuse(core::codes::kVersionMismatch, "version mismatch");
  auto tag = core::parse_file_nonce(raw->file_nonce);
  if (!tag) return refuse(core::codes::kBadFrame, "run announcement carries no stream tag");
  bool ok = !raw->files.empty() && raw->files.size() <= kMaxRunFiles;
  for (size_t k = 1; ok && k < raw->files.size(); ++k) ok = raw->files[k - 1] < raw->files[k];
  if (!ok) return refuse(core::codes::kBadFrame, "invalid run announcement");

  ActiveRun run;
  run.files.assign(raw->files.begin(), raw->files.end());
  run.tag = *tag;
  run.packed = raw->packed;
  run.codec = core::parse_codec(utf8::trim_space(raw->codec));
  return run;
}

}  // namespace vorna::recv
