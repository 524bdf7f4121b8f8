/*
 * Turns file chunks into data ready to send, along two paths. read_run_files handles offered files
 * that fit in one chunk: for each index it uses contents kept in memory or reopens and checks the
 * file, and gives back a RunFile with a frame or an error. read_lane_chunk handles one chunk of a
 * file of any size: it reads, hashes and perhaps compresses it, and leaves the framing to its
 * caller. Hashes cover the raw bytes, before compression, and both paths add their times and byte
 * counts to progress.stage.
 */
#include "vorna/transfer/encode.hpp"

#include <array>
#include <chrono>
#include <cstring>

#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/wire/frame.hpp"

namespace vorna::transfer {

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t ns_since(SteadyClock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t).count();
  return d > 0 ? static_cast<uint64_t>(d) : 0;
}

RunFile with_error(RunFile f, std::string message) {
  // Dropping the frame keeps the rule that a RunFile with an error carries nothing to send.
  f.frame.reset();
  f.error = FileError{"io_error", std::move(message)};
  return f;
}

// Copies header and payload into one shared buffer and keeps the header's length, so the point
// where the payload begins is still known.
DataFrame build_frame(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
  auto buf = std::make_shared<std::vector<uint8_t>>(header.size() + payload.size());
  std::memcpy(buf->data(), header.data(), header.size());
  // An empty span may have a null pointer, which memcpy doesn't allow even for zero bytes.
  if (!payload.empty()) std::memcpy(buf->data() + header.size(), payload.data(), payload.size());
  return DataFrame{std::move(buf), header.size()};
}

}  // namespace

// `value` goes into the header as given and is not checked against the contents here, so the
// caller must pass the hash of the raw bytes.
RunFile encode_chunk_frame(std::span<const uint8_t> contents, const core::Hash32& value, RunFile file,
                           uint64_t index, uint8_t codec, int level_setting, TransferProgress& progress) {
  auto t0 = SteadyClock::now();
  // Without a codec the frame uses the plain header, which takes no compressed flag, and no CPU
  // time is booked.
  if (codec == core::kCodecNone) {
    auto h = wire::encode_plain_stream_header(index, value, contents.size());
    file.frame = build_frame(h.bytes(), contents);
    return file;
  }
  // Each call builds its own gate, so misses on one file don't influence the next.
  CompressGate gate = is_compressed_extension(file.manifest.name, compress_gate_from_env("VORNA_COMPRESS_GATE"));
  sniff_compressed_magic(gate, contents.first(std::min<size_t>(16, contents.size())));
  std::optional<std::vector<uint8_t>> packed;
  if (gate_offers(gate)) packed = compress_chunk(codec, zstd_level_for_setting(level_setting), contents);
  if (!contents.empty()) {
    uint64_t ns = ns_since(t0);
    progress.stage.cpu_ns += ns;
    progress.stage.compress_ns += ns;
    progress.stage.cpu_bytes += contents.size();
  }
  // This views either packed or contents, so both must stay alive until build_frame has copied the
  // bytes.
  std::span<const uint8_t> payload = packed ? std::span<const uint8_t>(*packed) : contents;
  // The length in the header is that of the bytes sent: a 1000-byte chunk packed to 400 is
  // announced as 400 with flag 1.
  auto h = wire::encode_stream_header(index, packed ? 1 : 0, value, payload.size());
  file.frame = build_frame(h.bytes(), payload);
  return file;
}

RunFile read_and_encode_chunk(const core::ChunkSource& src, RunFile file, uint64_t index, uint8_t codec,
                              int level_setting, TransferProgress& progress) {
  // A file without chunks has nothing to read, so it goes back with neither a frame nor an error.
  if (file.manifest.chunk_count == 0) return file;
  auto t0 = SteadyClock::now();
  auto bytes = core::read_chunk_at(src, 0);
  if (!bytes) return with_error(std::move(file), catalog::io_error_text(bytes.error()));
  uint64_t read_ns = ns_since(t0);
  auto t1 = SteadyClock::now();
  auto hash = crypto::chunk_hash(*bytes);
  uint64_t hash_ns = ns_since(t1);
  // Only chunk 0 was read, and its hash is compared with the root directly, which holds only for a
  // file of one chunk. A mismatch means the contents differ from what was offered.
  if (hash != file.manifest.root_hash) return with_error(std::move(file), std::string(kChangedText));
  // Booked only after the hash matched, so failed files add nothing to the stage figures.
  progress.stage.read_ns += read_ns;
  progress.stage.read_bytes += bytes->size();
  progress.stage.cpu_ns += hash_ns;
  progress.stage.hash_ns += hash_ns;
  return encode_chunk_frame(*bytes, hash, std::move(file), index, codec, level_setting, progress);
}

// Gives one result per index, in the order asked. A failure becomes that file's error and doesn't
// stop the files after it.
std::vector<RunFile> read_run_files(const std::vector<uint64_t>& indices, PreparedOffers& offers, uint8_t codec,
                                    int level_setting, TransferProgress& progress) {
  std::vector<RunFile> out;
  out.reserve(indices.size());
  for (uint64_t idx : indices) {
    PreparedFile p;
    {
      // Held just long enough to copy the entry; disk reads, hashing and compression below run
      // without it.
      std::lock_guard lk(offers.mu);
      auto it = offers.files.find(idx);
      if (it == offers.files.end()) {
        out.push_back(RunFile{{}, std::nullopt, FileError{"io_error", "not offered"}});
        continue;
      }
      p.manifest = it->second.manifest;
      p.source = it->second.source;
      p.size = it->second.size;
      p.mtime_ms = it->second.mtime_ms;
      // Takes the kept bytes out of the offer, which frees their memory after use. Asking for the
      // same index again finds none and reads the disk.
      p.kept = std::exchange(it->second.kept, std::nullopt);
    }
    RunFile rf{p.manifest, std::nullopt, std::nullopt};
    auto link = platform::file_info(p.source, platform::FollowLinks::No);
    // Kept bytes are used only while the path is still a regular file with the offered size and
    // modification time. Otherwise the code falls through to the open below, which finds the
    // precise error or reads the file anew.
    if (p.kept && link && link->is_regular() && link->size == p.size &&
        catalog::mtime_ms_from(link->modified.sec, link->modified.nsec) == p.mtime_ms) {
      out.push_back(encode_chunk_frame(*p.kept, p.manifest.root_hash, std::move(rf), idx, codec, level_setting,
                                       progress));
      continue;
    }
    // Releases the kept contents before the file is read again, so the two copies are not in
    // memory together.
    p.kept.reset();
    if (link && link->is_symlink()) {
      out.push_back(with_error(std::move(rf), std::string(kNotRegularText)));
      continue;
    }
    // Links are refused here as well, because the path may have changed since it was examined
    // above.
    auto f = platform::File::open_read(p.source, platform::FollowLinks::No);
    if (!f) {
      out.push_back(with_error(std::move(rf), catalog::io_error_text(f.error())));
      continue;
    }
    // Asked of the open handle, so it describes the very file that will be read, even if the path
    // now names another.
    auto info = f->info();
    if (!info) {
      out.push_back(with_error(std::move(rf), catalog::io_error_text(info.error())));
      continue;
    }
    if (info->is_dir() || info->is_symlink()) {
      out.push_back(with_error(std::move(rf), std::string(kNotRegularText)));
      continue;
    }
    // A cheap test that avoids reading a file known to have changed. An edit that keeps both size
    // and time is caught later by the hash in read_and_encode_chunk.
    if (info->size != p.size || catalog::mtime_ms_from(info->modified.sec, info->modified.nsec) != p.mtime_ms) {
      out.push_back(with_error(std::move(rf), std::string(kChangedText)));
      continue;
    }
    auto src = core::open_file_shared(std::move(*f), p.manifest);
    if (!src) {
      out.push_back(with_error(std::move(rf), catalog::io_error_text(src.error())));
      continue;
    }
    out.push_back(read_and_encode_chunk(*src, std::move(rf), idx, codec, level_setting, progress));
  }
  return out;
}

namespace {

// Without a pool each buffer is allocated on its own.
ChunkBuffer buffer_for(ChunkPool* pool, size_t len) { return pool ? pool->take(len) : ChunkBuffer(len); }

// Read and hashed in pieces of this size, so each piece is hashed while the read has just
// brought it into the cache. A power of two of BLAKE3 leaves: every whole piece is a subtree.
constexpr uint64_t kPiece = 256 * 1024;

// The non-root chaining value over equal whole subtrees in order (an odd last one moves up).
crypto::Blake3Hash fold_cvs(std::vector<crypto::Blake3Hash> cvs) {
  // Each round writes parents over the front of the same list; the write position never passes the
  // pair being read. Five values become three, then two, then one. The list must not be empty,
  // since front() is taken at the end.
  while (cvs.size() > 1) {
    size_t out = 0;
    for (size_t i = 0; i + 1 < cvs.size(); i += 2) cvs[out++] = crypto::parent_cv(cvs[i], cvs[i + 1]);
    if (cvs.size() & 1) cvs[out++] = cvs.back();
    cvs.resize(out);
  }
  return cvs.front();
}

struct ReadChunk {
  ChunkBuffer bytes;
  core::Hash32 value{};
  uint64_t read_ns = 0, hash_ns = 0;
};

// The bytes of chunk `index` (as core::read_chunk_at reads them) and their value: the chunk's
// chaining value in the file's tree when cv is set, else the BLAKE3 hash of the chunk alone.
Result<ReadChunk> read_and_value(const core::ChunkSource& src, uint64_t index, bool cv, ChunkPool* pool) {
  ReadChunk r;
  const uint64_t c = src.chunk_size();
  uint64_t len = 0, offset = 0;
  // The division test comes before index * c so that the product can't overflow. An index past the
  // end leaves len at 0, which gives an empty chunk and its value, not an error.
  if (index < src.chunk_count() && !(c != 0 && index > UINT64_MAX / c) && index * c < src.size()) {
    offset = index * c;
    len = std::min(c, src.size() - offset);
  }
  r.bytes = buffer_for(pool, static_cast<size_t>(len));
  // A chunk of one piece gains nothing from splitting. The whole-chunk path also serves a chaining
  // value whose chunk size cv_chunk_size_ok rejects, because the piecewise fold isn't used for it.
  if (len <= kPiece || (cv && !crypto::cv_chunk_size_ok(c))) {
    auto t0 = SteadyClock::now();
    if (len > 0) {
      size_t got = VORNA_TRY(src.file().read_at(offset, r.bytes.span()));
      // The file may have shrunk since its size was taken; going on would hash bytes that were
      // never read.
      if (got < len) return fail(ErrorKind::UnexpectedEof, "short chunk read");
    }
    r.read_ns = ns_since(t0);
    auto t1 = SteadyClock::now();
    r.value = cv ? VORNA_TRY(crypto::chunk_cv(r.bytes, index, c)) : crypto::chunk_hash(r.bytes);
    r.hash_ns = ns_since(t1);
    return r;
  }
  // Leaves before this chunk, for the pieces' counters in the file's tree.
  const uint64_t base = cv ? index * (c / crypto::kBlake3ChunkLen) : 0;
  std::vector<crypto::Blake3Hash> cvs;
  cvs.reserve(static_cast<size_t>((len + kPiece - 1) / kPiece));
  for (uint64_t at = 0; at < len; at += kPiece) {
    const uint64_t n = std::min(kPiece, len - at);
    auto piece = r.bytes.span().subspan(static_cast<size_t>(at), static_cast<size_t>(n));
    auto t0 = SteadyClock::now();
    size_t got = VORNA_TRY(src.file().read_at(offset + at, piece));
    if (got < n) return fail(ErrorKind::UnexpectedEof, "short chunk read");
    auto t1 = SteadyClock::now();
    r.read_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    // The counter is the piece's place in the file, in 1024-byte leaves: for chunk 2 of 1 MiB
    // chunks base is 2048, so the piece at 256 KiB gets 2304. For a standalone hash base is 0.
    cvs.push_back(crypto::subtree_cv(piece, base + at / crypto::kBlake3ChunkLen));
    r.hash_ns += ns_since(t1);
  }
  auto t2 = SteadyClock::now();
  // With cv the result stays a non-root node, since the chunk is only part of the file's tree.
  // Otherwise the same pieces are finished as a tree of their own.
  r.value = cv ? fold_cvs(std::move(cvs)) : crypto::root_from_cvs(cvs);
  r.hash_ns += ns_since(t2);
  return r;
}

}  // namespace

// Reads just the head of the file, so the gate can be set before chunk 0 itself has been handled
// by a lane.
void sniff_first_chunk(CompressGate& gate, const core::ChunkSource& src) {
  if (gate.gate_off.load() || gate.sniffed.load() || src.size() == 0 || src.chunk_count() == 0) return;
  std::array<uint8_t, 16> head{};
  const size_t want = static_cast<size_t>(std::min<uint64_t>({head.size(), src.size(), src.chunk_size()}));
  if (want == 0) return;
  auto got = src.file().read_at(0, std::span<uint8_t>(head.data(), want));
  // A failed or short read is passed over without marking the gate as sniffed, so read_lane_chunk
  // can still look when it reaches chunk 0.
  if (!got || *got < want) return;
  sniff_compressed_magic(gate, std::span<const uint8_t>(head.data(), want));
}

// The result holds the data once: in `compressed` when packing gained, otherwise in `bytes`. The
// value always belongs to the raw bytes.
Result<LaneChunk> read_lane_chunk(const core::ChunkSource& src, uint64_t index, bool cv, uint8_t codec,
                                  CompressGate& gate, const std::atomic<uint8_t>& zstd_level,
                                  TransferProgress& progress, ChunkPool* pool) {
  LaneChunk c;
  auto got = VORNA_TRY(read_and_value(src, index, cv, pool));
  c.bytes = std::move(got.bytes);
  c.value = got.value;
  // Saved now because c.bytes is emptied after a gain, while the counters at the end still need
  // the raw length.
  const size_t len = c.bytes.size();
  const uint64_t read_ns = got.read_ns, hash_ns = got.hash_ns;
  auto t2 = SteadyClock::now();
  bool offered = false;
  if (codec == core::kCodecZstd || codec == core::kCodecLz4) {
    if (index == 0) sniff_compressed_magic(gate, std::span<const uint8_t>(c.bytes).first(std::min<size_t>(16, len)));
    if (gate_offers(gate)) {
      offered = true;
      auto out = buffer_for(pool, len);
      // The level is loaded anew for each chunk, so a change made during the transfer applies from
      // the next chunk on.
      bool gained = compress_chunk_into(codec, zstd_level.load(), c.bytes, out);
      // Every attempt is reported, gain or not; without the misses the gate would never close for
      // data that doesn't shrink.
      gate_record(gate, gained);
      if (gained) {
        c.compressed = std::move(out);
        c.bytes = ChunkBuffer{};
      }
    }
  }
  uint64_t compress_ns = codec == core::kCodecNone ? 0 : ns_since(t2);
  progress.stage.read_ns += read_ns;
  progress.stage.read_bytes += len;
  progress.stage.hash_ns += hash_ns;
  progress.stage.compress_ns += compress_ns;
  progress.stage.cpu_ns += hash_ns + compress_ns;
  // Counts only chunks given to the compressor. Including skipped ones would make the compressor
  // look faster than it is to LevelController, which divides these bytes by the compression time.
  progress.stage.cpu_bytes += offered ? len : 0;
  return c;
}

}  // namespace vorna::transfer
