#include <vorna/core/control.hpp>

#include <vorna/core/peertext.hpp>

#include "vorna/base/bytes.hpp"

#include "vorna/core/record_io.hpp"

namespace vorna::core {

using namespace record_io;

namespace {

template <class T, class F>
Result<T> read_record(std::string_view payload, std::span<const std::string_view> keys, uint64_t required, F&& field) {
  return json::read_document(payload, [&](json::Reader& r) -> Result<T> {
    T rec;
    auto ok = r.read_fields(keys, required, [&](size_t i) { return field(r, rec, i); });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return rec;
  });
}

}  // namespace

// --- Hello ------------------------------------------------------------------------------------

Result<Hello> parse_hello(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"version", "transferId", "manifest", "streams", "fileNonce",
                                               "codec",   "cv",         "cvLayer",  "fec",     "lane"};
  return read_record<Hello>(payload, kKeys, 0b1111, [](json::Reader& r, Hello& h, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(h.version, r.read_u32()); break;
      case 1: VORNA_FIELD(h.transfer_id, r.read_string()); break;
      case 2: VORNA_FIELD(h.manifest, parse_file_manifest(r)); break;
      case 3: VORNA_FIELD(h.streams, r.read_i64()); break;
      case 4: VORNA_FIELD(h.file_nonce, r.read_string()); break;
      case 5: VORNA_FIELD(h.codec, r.read_string()); break;
      case 6: VORNA_FIELD(h.cv, r.read_bool()); break;
      case 7: VORNA_FIELD(h.cv_layer, r.read_bool()); break;
      case 8: VORNA_FIELD(h.fec, r.read_bool()); break;
      case 9: VORNA_FIELD(h.lane, r.read_bool()); break;
    }
    return {};
  });
}

std::string hello_to_json(const Hello& h) {
  json::Writer w;
  w.begin_object();
  w.key("version").u64(h.version);
  w.key("transferId").string(h.transfer_id);
  w.key("manifest");
  write_file_manifest(w, h.manifest);
  w.key("streams").i64(h.streams);
  if (!h.file_nonce.empty()) w.key("fileNonce").string(h.file_nonce);
  if (!h.codec.empty()) w.key("codec").string(h.codec);
  if (h.cv) w.key("cv").boolean(true);
  if (h.cv_layer) w.key("cvLayer").boolean(true);
  if (h.fec) w.key("fec").boolean(true);
  if (h.lane) w.key("lane").boolean(true);
  w.end_object();
  return w.take();
}

// --- ResumeState ------------------------------------------------------------------------------

Result<ResumeState> parse_resume_state(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"haveBitmap"};
  // Also the record as the list of its one field: [haveBitmap].
  if (json::Reader probe(payload); probe.peek().value_or(json::Type::Object) == json::Type::Array) {
    return json::read_document(payload, [](json::Reader& r) -> Result<ResumeState> {
      ResumeState s;
      const size_t at = r.value_offset();
      size_t count = 0;
      auto ok = r.read_array([&]() -> Result<void> {
        if (count++ != 0) return tl::unexpected(r.error_at(at, "invalid length, expected a list of one element"));
        VORNA_FIELD(s.have_bitmap, parse_base64_bytes(r));
        return {};
      });
      if (!ok) return tl::unexpected(std::move(ok).error());
      if (count != 1) return tl::unexpected(r.error_at(at, "invalid length, expected a list of one element"));
      return s;
    });
  }
  return read_record<ResumeState>(payload, kKeys, 0b1, [](json::Reader& r, ResumeState& s, size_t) -> Result<void> {
    VORNA_FIELD(s.have_bitmap, parse_base64_bytes(r));
    return {};
  });
}

std::string resume_state_to_json(const ResumeState& s) {
  json::Writer w;
  w.begin_object().key("haveBitmap");
  if (s.have_bitmap) w.string(base64_encode(*s.have_bitmap));
  else w.null();
  w.end_object();
  return w.take();
}

// --- Ack --------------------------------------------------------------------------------------

Result<Ack> parse_ack(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"index", "highWater", "dwBps", "rx"};
  return read_record<Ack>(payload, kKeys, 0b11, [](json::Reader& r, Ack& a, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(a.index, r.read_u64()); break;
      case 1: VORNA_FIELD(a.high_water, r.read_i64()); break;
      case 2: VORNA_FIELD(a.dw_bps, read_opt_i64(r)); break;
      case 3: VORNA_FIELD(a.rx, read_opt_i64(r)); break;
    }
    return {};
  });
}

std::string ack_to_json(const Ack& a) {
  json::Writer w;
  w.begin_object();
  w.key("index").u64(a.index);
  w.key("highWater").i64(a.high_water);
  if (a.dw_bps) w.key("dwBps").i64(*a.dw_bps);
  if (a.rx) w.key("rx").i64(*a.rx);
  w.end_object();
  return w.take();
}

std::vector<uint8_t> encode_ack_frame(const Ack& a) {
  std::string body = ack_to_json(a);
  auto n = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame{3, 0, 0, 0, 0};
  store_be32(frame.data() + 1, n);
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

int64_t clamp_dw_bps(int64_t v) { return v < 0 ? 0 : v > kMaxReportedDwBps ? kMaxReportedDwBps : v; }

// --- Done -------------------------------------------------------------------------------------

Result<Done> parse_done(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"ok", "rootHash", "message"};
  return read_record<Done>(payload, kKeys, 0b11, [](json::Reader& r, Done& d, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(d.ok, r.read_bool()); break;
      case 1: VORNA_FIELD(d.root_hash, read_hash_value(r)); break;
      case 2: VORNA_FIELD(d.message, r.read_string()); break;
    }
    return {};
  });
}

std::string done_to_json(const Done& d) {
  json::Writer w;
  w.begin_object();
  w.key("ok").boolean(d.ok);
  write_root_hash_field(w, "rootHash", d.root_hash);
  if (!d.message.empty()) w.key("message").string(d.message);
  w.end_object();
  return w.take();
}

// --- ProtoError -------------------------------------------------------------------------------

Result<ProtoError> parse_proto_error(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"code", "message"};
  return read_record<ProtoError>(payload, kKeys, 0b11, [](json::Reader& r, ProtoError& e, size_t i) -> Result<void> {
    if (i == 0) VORNA_FIELD(e.code, r.read_string());
    else VORNA_FIELD(e.message, r.read_string());
    return {};
  });
}

std::string proto_error_to_json(const ProtoError& e) {
  json::Writer w;
  w.begin_object().key("code").string(e.code).key("message").string(e.message).end_object();
  return w.take();
}

std::string proto_error_from_slice(std::string_view payload) {
  auto e = parse_proto_error(payload);
  if (!e) return "peer error";
  return "peer error: " + sanitize_peer_text(e->code, 64) + " " + sanitize_peer_text(e->message, 256);
}

ProtoError pause_request() { return proto_error(codes::kPaused, "paused by client"); }

// --- Select -----------------------------------------------------------------------------------

Result<BatchInfo> parse_batch_info(json::Reader& r) {
  static constexpr std::string_view kKeys[] = {"files", "bytes", "doneFiles", "doneBytes"};
  BatchInfo b;
  auto ok = r.read_fields(kKeys, 0b1111, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(b.files, r.read_i64()); break;
      case 1: VORNA_FIELD(b.bytes, r.read_i64()); break;
      case 2: VORNA_FIELD(b.done_files, r.read_i64()); break;
      case 3: VORNA_FIELD(b.done_bytes, r.read_i64()); break;
    }
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return b;
}

Result<Select> parse_select(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"indices", "all", "features", "batch", "req"};
  return read_record<Select>(payload, kKeys, 0, [](json::Reader& r, Select& s, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(s.indices, read_index_array(r)); break;
      case 1: VORNA_FIELD(s.all, r.read_bool()); break;
      case 2: VORNA_FIELD(s.features, read_string_array(r)); break;
      case 3: VORNA_FIELD(s.batch, parse_batch_info(r)); break;
      case 4:
        if (r.take_null()) s.req = 0;
        else VORNA_FIELD(s.req, r.read_u64());
        break;
    }
    return {};
  });
}

std::string file_request_to_json(const Select& s) {
  json::Writer w;
  w.begin_object();
  write_ints(w.key("indices"), s.indices);
  w.key("all").boolean(s.all);
  if (!s.features.empty()) write_strings(w.key("features"), s.features);
  if (s.batch) {
    w.key("batch").begin_object();
    w.key("files").i64(s.batch->files);
    w.key("bytes").i64(s.batch->bytes);
    w.key("doneFiles").i64(s.batch->done_files);
    w.key("doneBytes").i64(s.batch->done_bytes);
    w.end_object();
  }
  if (s.req != 0) w.key("req").u64(s.req);
  w.end_object();
  return w.take();
}

// --- SpeedTest --------------------------------------------------------------------------------

Result<SpeedTest> parse_speed_test(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"size", "streams"};
  return read_record<SpeedTest>(payload, kKeys, 0b11, [](json::Reader& r, SpeedTest& t, size_t i) -> Result<void> {
    if (i == 0) VORNA_FIELD(t.size, r.read_i64());
    else VORNA_FIELD(t.streams, r.read_i64());
    return {};
  });
}

std::string speed_test_to_json(const SpeedTest& t) {
  json::Writer w;
  w.begin_object().key("size").i64(t.size).key("streams").i64(t.streams).end_object();
  return w.take();
}

SpeedTest speed_test_answer() { return SpeedTest{134217728, 8}; }

// --- FecNack ----------------------------------------------------------------------------------

Result<FecNack> parse_fec_nack(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"chunks"};
  return read_record<FecNack>(payload, kKeys, 0b1, [](json::Reader& r, FecNack& n, size_t) -> Result<void> {
    return r.read_array([&]() -> Result<void> {
      size_t at = r.value_offset();
      FecNackChunk c;
      size_t count = 0;
      auto ok = r.read_array([&]() -> Result<void> {
        if (count == 0) VORNA_FIELD(c.index, r.read_i64());
        else if (count == 1) VORNA_FIELD(c.symbols, r.read_u32());
        else return tl::unexpected(r.error_at(at, "invalid length, expected a pair [chunk index, symbols]"));
        ++count;
        return {};
      });
      if (!ok) return ok;
      if (count != 2) return tl::unexpected(r.error_at(at, "invalid length, expected a pair [chunk index, symbols]"));
      n.chunks.push_back(c);
      return {};
    });
  });
}

std::string fec_nack_to_json(const FecNack& n) {
  json::Writer w;
  w.begin_object().key("chunks").begin_array();
  for (auto& c : n.chunks) w.begin_array().i64(c.index).u64(c.symbols).end_array();
  w.end_array().end_object();
  return w.take();
}

uint32_t fec_repair_request(uint64_t chunk_len, uint64_t held) {
  uint64_t needed = chunk_len < 2 ? 3 : chunk_len / 1024 + (chunk_len % 1024 != 0) + 2;
  uint64_t want = needed > held ? needed - held : 0;
  if (want < 4) want = 4;
  if (want > 4096) want = 4096;
  return static_cast<uint32_t>(want);
}

// --- CvLayer ----------------------------------------------------------------------------------

Result<CvLayer> parse_cv_layer(std::span<const uint8_t> body) {
  if (body.size() < 8) return fail(ErrorKind::InvalidData, "cv layer: short header");
  CvLayer l;
  l.file_index = load_be32(body.data());
  uint64_t n = load_be32(body.data() + 4);
  if (body.size() - 8 != n * 32) return fail(ErrorKind::InvalidData, "cv layer: body length mismatch");
  l.cvs.resize(n);
  for (uint64_t k = 0; k < n; ++k) std::copy_n(body.data() + 8 + 32 * k, 32, l.cvs[k].data());
  return l;
}

std::vector<uint8_t> cv_layer_to_bytes(const CvLayer& l) {
  std::vector<uint8_t> out;
  out.reserve(8 + 32 * l.cvs.size());
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  };
  put32(l.file_index);
  put32(static_cast<uint32_t>(l.cvs.size()));
  for (auto& cv : l.cvs) out.insert(out.end(), cv.begin(), cv.end());
  return out;
}

// --- PeerInfo, Skip, SelectEnd ----------------------------------------------------------------

Result<PeerInfo> parse_peer_info(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"pubIp"};
  return read_record<PeerInfo>(payload, kKeys, 0, [](json::Reader& r, PeerInfo& p, size_t) -> Result<void> {
    VORNA_FIELD(p.pub_ip, r.read_string());
    return {};
  });
}

std::string peer_info_to_json(const PeerInfo& p) {
  json::Writer w;
  w.begin_object().key("pubIp").string(p.pub_ip).end_object();
  return w.take();
}

Result<Skip> parse_skip(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"index", "code", "message"};
  return read_record<Skip>(payload, kKeys, 0b1, [](json::Reader& r, Skip& s, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(s.index, r.read_i64()); break;
      case 1: VORNA_FIELD(s.code, r.read_string()); break;
      case 2: VORNA_FIELD(s.message, r.read_string()); break;
    }
    return {};
  });
}

std::string skip_to_json(const Skip& s) {
  json::Writer w;
  w.begin_object().key("index").i64(s.index);
  if (!s.code.empty()) w.key("code").string(s.code);
  if (!s.message.empty()) w.key("message").string(s.message);
  w.end_object();
  return w.take();
}

Result<SelectEnd> parse_select_end(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"req"};
  return read_record<SelectEnd>(payload, kKeys, 0b1, [](json::Reader& r, SelectEnd& e, size_t) -> Result<void> {
    VORNA_FIELD(e.req, r.read_u64());
    return {};
  });
}

std::string select_end_to_json(const SelectEnd& e) {
  json::Writer w;
  w.begin_object().key("req").u64(e.req).end_object();
  return w.take();
}

// --- LaneFiles, LaneDone ----------------------------------------------------------------------

Result<LaneFiles> parse_lane_files(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"version", "transferId", "fileNonce", "codec", "files", "packed"};
  return read_record<LaneFiles>(payload, kKeys, 0b10111, [](json::Reader& r, LaneFiles& l, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(l.version, r.read_u32()); break;
      case 1: VORNA_FIELD(l.transfer_id, r.read_string()); break;
      case 2: VORNA_FIELD(l.file_nonce, r.read_string()); break;
      case 3: VORNA_FIELD(l.codec, r.read_string()); break;
      case 4: VORNA_FIELD(l.files, read_u32_array(r)); break;
      case 5: VORNA_FIELD(l.packed, r.read_bool()); break;
    }
    return {};
  });
}

std::string lane_files_to_json(const LaneFiles& l) {
  json::Writer w;
  w.begin_object();
  w.key("version").u64(l.version);
  w.key("transferId").string(l.transfer_id);
  w.key("fileNonce").string(l.file_nonce);
  if (!l.codec.empty()) w.key("codec").string(l.codec);
  write_ints(w.key("files"), l.files);
  if (l.packed) w.key("packed").boolean(true);
  w.end_object();
  return w.take();
}

Result<LaneDone> parse_lane_done(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"files", "roots", "dwBps"};
  return read_record<LaneDone>(payload, kKeys, 0b11, [](json::Reader& r, LaneDone& l, size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(l.files, read_u32_array(r)); break;
      case 1: VORNA_FIELD(l.roots, r.read_string()); break;
      case 2: VORNA_FIELD(l.dw_bps, read_opt_i64(r)); break;
    }
    return {};
  });
}

std::string lane_done_to_json(const LaneDone& l) {
  json::Writer w;
  w.begin_object();
  write_ints(w.key("files"), l.files);
  w.key("roots").string(l.roots);
  if (l.dw_bps) w.key("dwBps").i64(*l.dw_bps);
  w.end_object();
  return w.take();
}

LaneDone make_lane_done(std::vector<uint32_t> files, std::span<const Hash32> roots, std::optional<int64_t> dw_bps) {
  LaneDone l;
  l.files = std::move(files);
  l.roots.reserve(64 * roots.size());
  for (auto& h : roots) l.roots += hash_hex(h);
  l.dw_bps = dw_bps;
  return l;
}

Result<std::vector<Hash32>> lane_done_roots(const LaneDone& l) {
  if (l.roots.size() / 64 != l.files.size() || l.roots.size() % 64 != 0)
    return fail(ErrorKind::InvalidData, "bad LaneDone from peer: not one root for each file");
  std::vector<Hash32> out;
  out.reserve(l.files.size());
  for (size_t k = 0; k < l.files.size(); ++k) {
    auto h = parse_hash_hex(std::string_view(l.roots).substr(64 * k, 64));
    if (!h) return tl::unexpected(std::move(h).error().context("bad LaneDone from peer"));
    out.push_back(*h);
  }
  return out;
}

}  // namespace vorna::core
