/*
 * Converts file manifests, catalogs and catalog deltas between structs and JSON, cuts an offer
 * into pages, and bounds what a receiver takes in. The parsers share one pattern: a key table, a
 * bit mask over it, and a callback that gets the index of the key just met and reads its value.
 * The first error ends the parse and is passed up. The writers leave out optional fields that are
 * zero, false or empty, so the parsers must treat a missing key as that default. Page limits are
 * applied afterwards, to the parsed structs, by add_page and catalog_delta_acceptable.
 */
#include <vorna/core/proto.hpp>

#include <algorithm>

#include <vorna/core/packedmode.hpp>

#include "vorna/core/record_io.hpp"

namespace vorna::core {

using namespace record_io;

void write_root_hash_field(json::Writer& w, std::string_view key, const Hash32& h) {
  w.key(key).string(hash_hex(h));
}

// The offset is taken before the string is read, because afterwards the reader has moved past it.
// A malformed hash is then reported at the start of its own value, with the text from
// parse_hash_hex.
Result<Hash32> read_hash_value(json::Reader& r) {
  size_t at = r.value_offset();
  auto s = r.read_string();
  if (!s) return tl::unexpected(std::move(s).error());
  auto h = parse_hash_hex(*s);
  if (!h) return tl::unexpected(r.error_at(at, h.error().text));
  return *h;
}

// --- FileManifest -----------------------------------------------------------------------------

Result<FileManifest> parse_file_manifest(json::Reader& r) {
  // The position in this table is the index the switch below receives, so a new key goes at the
  // end, together with a matching case. Inserting one in the middle would shift both the cases and
  // the mask bits.
  static constexpr std::string_view kKeys[] = {"name",     "size",      "chunkSize", "chunkCount",
                                               "rootHash", "pending",   "hashEtaMs", "relPath"};
  FileManifest m;
  // Bit i of the mask belongs to kKeys[i] and marks it as required. 0b11111 covers name through
  // rootHash, the five keys write_file_manifest writes unconditionally; pending, hashEtaMs and
  // relPath may be missing.
  auto ok = r.read_fields(kKeys, 0b11111, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(m.name, r.read_string()); break;
      case 1: VORNA_FIELD(m.size, r.read_i64()); break;
      case 2: VORNA_FIELD(m.chunk_size, r.read_i64()); break;
      case 3: VORNA_FIELD(m.chunk_count, r.read_i64()); break;
      case 4: VORNA_FIELD(m.root_hash, read_hash_value(r)); break;
      case 5: VORNA_FIELD(m.pending, r.read_bool()); break;
      case 6: VORNA_FIELD(m.hash_eta_ms, r.read_i64()); break;
      case 7: VORNA_FIELD(m.rel_path, r.read_string()); break;
    }
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return m;
}

// For a manifest that is a document of its own. Manifests nested in a catalog or an op go through
// the Reader overload instead, on the reader that is already inside the outer document.
Result<FileManifest> parse_file_manifest(std::string_view json_text) {
  return json::read_document(json_text, [](json::Reader& r) { return parse_file_manifest(r); });
}

void write_file_manifest(json::Writer& w, const FileManifest& m) {
  w.begin_object();
  w.key("name").string(m.name);
  w.key("size").i64(m.size);
  w.key("chunkSize").i64(m.chunk_size);
  w.key("chunkCount").i64(m.chunk_count);
  write_root_hash_field(w, "rootHash", m.root_hash);
  // From here on a key appears only when its value differs from the default. A manifest with
  // pending false, no ETA and no relative path therefore ends after rootHash.
  if (m.pending) w.key("pending").boolean(true);
  if (m.hash_eta_ms != 0) w.key("hashEtaMs").i64(m.hash_eta_ms);
  if (!m.rel_path.empty()) w.key("relPath").string(m.rel_path);
  w.end_object();
}

std::string file_manifest_to_json(const FileManifest& m) {
  json::Writer w;
  write_file_manifest(w, m);
  return w.take();
}

namespace {

Result<std::vector<FileManifest>> read_manifest_array(json::Reader& r) {
  std::vector<FileManifest> out;
  // One bad manifest fails the whole array; the entries read before it are dropped with out and
  // never reach the caller.
  auto ok = r.read_array([&]() -> Result<void> {
    auto m = parse_file_manifest(r);
    if (!m) return tl::unexpected(std::move(m).error());
    out.push_back(std::move(*m));
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

// Writes only the array value, so the caller must have written the key just before.
void write_manifests(json::Writer& w, const std::vector<FileManifest>& files) {
  w.begin_array();
  for (auto& m : files) write_file_manifest(w, m);
  w.end_array();
}

}  // namespace

// --- LeftOut ----------------------------------------------------------------------------------

Result<std::vector<LeftOut>> parse_left_out_list(json::Reader& r) {
  static constexpr std::string_view kKeys[] = {"name", "reason"};
  std::vector<LeftOut> out;
  auto ok = r.read_array([&]() -> Result<void> {
    LeftOut lo;
    // Only bit 0 is set: an entry needs its name, while a missing reason leaves lo.reason as it
    // was constructed. catalog_to_json matches this by skipping an empty reason.
    auto f = r.read_fields(kKeys, 0b1, [&](size_t i) -> Result<void> {
      if (i == 0) VORNA_FIELD(lo.name, r.read_string());
      else VORNA_FIELD(lo.reason, r.read_string());
      return {};
    });
    if (!f) return f;
    out.push_back(std::move(lo));
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return out;
}

// --- Catalog ----------------------------------------------------------------------------------

Result<Catalog> parse_catalog(std::string_view payload) {
  // Being static, the table can be used inside the lambda below without a capture. The mask 0b11
  // there requires transferId and files, which catalog_to_json writes even when the file list is
  // empty.
  static constexpr std::string_view kKeys[] = {"transferId", "files",       "features", "emptyDirs",
                                               "webSeeds",   "mtimes",      "leftOut",  "leftOutMore",
                                               "more",       "totalFiles"};
  return json::read_document(payload, [](json::Reader& r) -> Result<Catalog> {
    Catalog c;
    auto ok = r.read_fields(kKeys, 0b11, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: VORNA_FIELD(c.transfer_id, r.read_string()); break;
        case 1: VORNA_FIELD(c.files, read_manifest_array(r)); break;
        case 2: VORNA_FIELD(c.features, read_string_array(r)); break;
        case 3: VORNA_FIELD(c.empty_dirs, read_string_array(r)); break;
        case 4: VORNA_FIELD(c.web_seeds, read_string_array(r)); break;
        case 5: VORNA_FIELD(c.mtimes, read_i64_array(r)); break;
        case 6: VORNA_FIELD(c.left_out, parse_left_out_list(r)); break;
        case 7: VORNA_FIELD(c.left_out_more, r.read_u64()); break;
        case 8: VORNA_FIELD(c.more, r.read_bool()); break;
        case 9: VORNA_FIELD(c.total_files, r.read_u64()); break;
      }
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return c;
  });
}

std::string catalog_to_json(const Catalog& c) {
  json::Writer w;
  w.begin_object();
  w.key("transferId").string(c.transfer_id);
  w.key("files");
  write_manifests(w, c.files);
  if (!c.features.empty()) write_strings(w.key("features"), c.features);
  if (!c.empty_dirs.empty()) write_strings(w.key("emptyDirs"), c.empty_dirs);
  if (!c.web_seeds.empty()) write_strings(w.key("webSeeds"), c.web_seeds);
  if (!c.mtimes.empty()) write_ints(w.key("mtimes"), c.mtimes);
  if (!c.left_out.empty()) {
    w.key("leftOut").begin_array();
    for (auto& lo : c.left_out) {
      w.begin_object().key("name").string(lo.name);
      if (!lo.reason.empty()) w.key("reason").string(lo.reason);
      w.end_object();
    }
    w.end_array();
  }
  if (c.left_out_more != 0) w.key("leftOutMore").u64(c.left_out_more);
  if (c.more) w.key("more").boolean(true);
  // Zero stands for a catalog that fits on one page, as set by catalog_page, and is expressed by
  // leaving the key out.
  if (c.total_files != 0) w.key("totalFiles").u64(c.total_files);
  w.end_object();
  return w.take();
}

// --- CatalogMore ------------------------------------------------------------------------------

Result<CatalogMore> parse_catalog_more(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"packed"};
  return json::read_document(payload, [](json::Reader& r) -> Result<CatalogMore> {
    CatalogMore m;
    // The mask is 0, so an empty object is a valid request and leaves packed at its default. With
    // a single key in the table the callback has no need of the index.
    auto ok = r.read_fields(kKeys, 0, [&](size_t) -> Result<void> {
      VORNA_FIELD(m.packed, r.read_bool());
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return m;
  });
}

std::string catalog_more_to_json(const CatalogMore& m) {
  json::Writer w;
  w.begin_object();
  if (m.packed) w.key("packed").boolean(true);
  w.end_object();
  return w.take();
}

// The request takes its packed flag from the environment setting; when that is off,
// catalog_more_to_json produces an empty object.
CatalogMore catalog_more_request() { return CatalogMore{packed_mode_from_env()}; }

// --- CatalogOp and CatalogDelta ---------------------------------------------------------------

Result<CatalogOp> parse_catalog_op(json::Reader& r) {
  static constexpr std::string_view kKeys[] = {"at", "remove", "files", "mtimes", "webSeeds"};
  CatalogOp op;
  // Only at is required. An op can insert files, remove entries or do both, and whichever half is
  // missing keeps its default.
  auto ok = r.read_fields(kKeys, 0b1, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: VORNA_FIELD(op.at, r.read_u64()); break;
      case 1: VORNA_FIELD(op.remove, r.read_u64()); break;
      case 2: VORNA_FIELD(op.files, read_manifest_array(r)); break;
      case 3: VORNA_FIELD(op.mtimes, read_i64_array(r)); break;
      case 4: VORNA_FIELD(op.web_seeds, read_string_array(r)); break;
    }
    return {};
  });
  if (!ok) return tl::unexpected(std::move(ok).error());
  return op;
}

void write_catalog_op(json::Writer& w, const CatalogOp& op) {
  w.begin_object();
  w.key("at").u64(op.at);
  if (op.remove != 0) w.key("remove").u64(op.remove);
  if (!op.files.empty()) write_manifests(w.key("files"), op.files);
  if (!op.mtimes.empty()) write_ints(w.key("mtimes"), op.mtimes);
  if (!op.web_seeds.empty()) write_strings(w.key("webSeeds"), op.web_seeds);
  w.end_object();
}

Result<CatalogDelta> parse_catalog_delta(std::string_view payload) {
  static constexpr std::string_view kKeys[] = {"seq", "ops", "total", "dirsReset", "emptyDirs"};
  return json::read_document(payload, [](json::Reader& r) -> Result<CatalogDelta> {
    CatalogDelta d;
    // 0b101 requires seq and total but not ops, although catalog_delta_to_json writes an ops array
    // even when it is empty. For example, an object with just seq 4 and total 9 parses to a delta
    // without ops.
    auto ok = r.read_fields(kKeys, 0b101, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: VORNA_FIELD(d.seq, r.read_u64()); break;
        case 1: {
          auto a = r.read_array([&]() -> Result<void> {
            auto op = parse_catalog_op(r);
            if (!op) return tl::unexpected(std::move(op).error());
            d.ops.push_back(std::move(*op));
            return {};
          });
          // The inner result has the callback's own return type, so its error can be returned
          // unchanged.
          if (!a) return a;
          break;
        }
        case 2: VORNA_FIELD(d.total, r.read_u64()); break;
        case 3: VORNA_FIELD(d.dirs_reset, r.read_bool()); break;
        case 4: VORNA_FIELD(d.empty_dirs, read_string_array(r)); break;
      }
      return {};
    });
    if (!ok) return tl::unexpected(std::move(ok).error());
    return d;
  });
}

std::string catalog_delta_to_json(const CatalogDelta& d) {
  json::Writer w;
  w.begin_object();
  w.key("seq").u64(d.seq);
  w.key("ops").begin_array();
  for (auto& op : d.ops) write_catalog_op(w, op);
  w.end_array();
  w.key("total").u64(d.total);
  // The flag travels separately from the list, so a reset with no directories after it can still
  // be told from a delta that does not reset them.
  if (d.dirs_reset) w.key("dirsReset").boolean(true);
  if (!d.empty_dirs.empty()) write_strings(w.key("emptyDirs"), d.empty_dirs);
  w.end_object();
  return w.take();
}

// --- Paging -----------------------------------------------------------------------------------

size_t catalog_page_count(size_t files, size_t empty_dirs) {
  // Rounds up without adding to n first, so it cannot overflow. With P entries to a page, 0
  // entries give 0 pages, P give 1 and P + 1 give 2.
  auto pages = [](size_t n) { return n / kCatalogPageEntries + (n % kCatalogPageEntries != 0); };
  // Files and empty directories are paged side by side, so the longer list decides: 3 pages of
  // files and 1 of directories make 3 pages, not 4. The 1 gives an empty offer a page too, which
  // still carries the transfer id and features.
  return std::max<size_t>({1, pages(files), pages(empty_dirs)});
}

Catalog catalog_page(const CatalogOffer& offer, size_t page) {
  size_t count = catalog_page_count(offer.files.size(), offer.empty_dirs.size());
  auto slice = [&](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    // Both ends are clamped to the list's own size, so a list that runs out before the others
    // yields an empty slice on later pages. With P entries to a page and P + 2 files, page 1
    // covers indexes P to P + 1.
    size_t lo = std::min(v.size(), page * kCatalogPageEntries);
    size_t hi = std::min(v.size(), lo + kCatalogPageEntries);
    return V(v.begin() + static_cast<ptrdiff_t>(lo), v.begin() + static_cast<ptrdiff_t>(hi));
  };
  Catalog c;
  c.transfer_id = offer.transfer_id;
  c.features = offer.features;
  // Past the last page the lists stay empty and only the id and features are filled in. The test
  // also keeps the multiplication in slice from wrapping on a huge page number.
  if (page < count) {
    c.files = slice(offer.files);
    c.empty_dirs = slice(offer.empty_dirs);
    // Web seeds and mtimes are cut at the same indexes as the files, so entry i on a page still
    // lines up with file i of that page.
    c.web_seeds = slice(offer.web_seeds);
    c.mtimes = slice(offer.mtimes);
  }
  // A page whose mtimes are all zero drops the list, and the key then disappears from the JSON.
  // One nonzero entry keeps the whole list, zeros included, because position ties each time to its
  // file.
  if (std::all_of(c.mtimes.begin(), c.mtimes.end(), [](int64_t t) { return t == 0; })) c.mtimes.clear();
  // Pages count from 0: with 3 pages, page 1 announces more and page 2 does not.
  c.more = page + 1 < count;
  c.total_files = count > 1 ? offer.files.size() : 0;
  return c;
}

// --- Receiver limits --------------------------------------------------------------------------

std::optional<ProtoError> CatalogIntake::add_page(const Catalog& page, size_t payload_bytes) {
  auto rejected = [] { return proto_error(codes::kBadCatalog, "catalog rejected"); };
  if (page.files.size() > kCatalogPageEntries || page.empty_dirs.size() > kCatalogPageEntries) return rejected();
  for (auto& m : page.files)
    if (!validate_manifest(m)) return rejected();
  for (auto& d : page.empty_dirs)
    if (!validate_rel_path(d)) return rejected();
  // The totals run across pages and change only after the page itself has passed, so a page
  // refused above leaves them as they were. Reaching a limit exactly is still accepted. After a
  // total goes over, it stays over, and later pages fail as well.
  files_ += page.files.size();
  dirs_ += page.empty_dirs.size();
  bytes_ += payload_bytes;
  if (files_ > kMaxCatalogFiles || dirs_ > kMaxCatalogDirs || bytes_ > kMaxCatalogBytes)
    return proto_error(codes::kBadCatalog, "catalog too large");
  return std::nullopt;
}

// The page limit holds for the delta as a whole, not just for each op: two ops that each insert a
// full page pass the first test, but the second op fails on the sum.
bool catalog_delta_acceptable(const CatalogDelta& d) {
  size_t inserted = 0;
  for (auto& op : d.ops) {
    // Testing the op before adding it keeps the sum below twice the page limit, so it cannot wrap.
    if (op.files.size() > kCatalogPageEntries) return false;
    inserted += op.files.size();
    if (inserted > kCatalogPageEntries) return false;
    for (auto& m : op.files)
      if (!validate_manifest(m)) return false;
  }
  if (d.empty_dirs.size() > kCatalogPageEntries) return false;
  for (auto& p : d.empty_dirs)
    if (!validate_rel_path(p)) return false;
  return true;
}

}  // namespace vorna::core
