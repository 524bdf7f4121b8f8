/*
 * Packs and unpacks single chunks with zstd (codec 1) or LZ4 (codec 2), and decides whether trying
 * to compress is worth the time. That decision lives in a CompressGate: the file name sets it up,
 * sniff_compressed_magic adjusts it from the first bytes, gate_offers is asked before an attempt
 * and gate_record is told the outcome. The compressors report "did not get smaller" and "failed"
 * in the same way, so a caller sends the raw bytes in both cases. Threads share zstd contexts
 * through a small idle list under a mutex.
 */
#include "vorna/transfer/compress.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include <lz4.h>
#include <zstd.h>

#include "vorna/base/env.hpp"

namespace vorna::transfer {

// Settings outside 0 to 2 take the nearest end of the table: -1 reads entry 0 and 7 reads entry 2.
int zstd_level_for_setting(int setting) { return kZstdLevelTable[std::clamp(setting, 0, 2)]; }

// Unlike the clamp above, this wraps: only the two low bits count, so 5 reads entry 1.
int zstd_start_level(int setting) { return kZstdStartLevels[setting & 3]; }

Result<std::vector<uint8_t>> decompress_chunk(uint8_t codec, std::span<const uint8_t> in, size_t max) {
  // Allocated at the full max before decoding, so max bounds both the memory used and the decoded
  // length; content that decodes to more fails instead of growing the buffer.
  std::vector<uint8_t> out(max);
  if (codec == 1) {
    size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n)) return fail(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  }
  if (codec == 2) {
    // LZ4 takes its lengths as int, so both sizes are checked before the narrowing casts below.
    if (max > static_cast<size_t>(LZ4_MAX_INPUT_SIZE) || in.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE))
      return fail("block too large");
    int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(in.size()), static_cast<int>(max));
    if (n < 0) return fail("invalid LZ4 block");
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return fail("no codec was agreed for compressed chunks");
}

namespace {

// zstd contexts kept between chunks: a context per call would allocate its tables anew each time.
constexpr size_t kIdleContexts = 8;
// Guards only the idle list. A leased context belongs to one lease and is used without the lock.
std::mutex g_cctx_mu;
// Frees the idle contexts at exit.
struct IdleContexts : std::vector<ZSTD_CCtx*> {
  ~IdleContexts() {
    for (auto* c : *this) ZSTD_freeCCtx(c);
  }
};
IdleContexts g_idle_cctx;

// Holds one zstd context for a scope, reused from the idle list or newly created. It can't be
// copied, because two leases would hand the same context back twice.
struct CctxLease {
  ZSTD_CCtx* c = nullptr;
  CctxLease() {
    {
      std::lock_guard lk(g_cctx_mu);
      if (!g_idle_cctx.empty()) {
        c = g_idle_cctx.back();
        g_idle_cctx.pop_back();
      }
    }
    // Runs after the lock is released, so a slow allocation doesn't hold up other threads. The
    // result may be null, which compress_to checks.
    if (!c) c = ZSTD_createCCtx();
  }
  ~CctxLease() {
    if (!c) return;
    {
      std::lock_guard lk(g_cctx_mu);
      // The limit is on idle contexts, not on leases: with twelve threads compressing at once,
      // twelve contexts exist and up to eight are kept afterwards.
      if (g_idle_cctx.size() < kIdleContexts) {
        g_idle_cctx.push_back(c);
        return;
      }
    }
    ZSTD_freeCCtx(c);
  }
  CctxLease(const CctxLease&) = delete;
  CctxLease& operator=(const CctxLease&) = delete;
};

// Compressed length into dst (at most cap bytes), or 0 when it does not fit or fails.
size_t compress_to(uint8_t codec, int level, std::span<const uint8_t> bytes, uint8_t* dst, size_t cap) {
  if (cap == 0) return 0;
  if (codec == 2) {
    if (bytes.size() > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) return 0;
    // LZ4 returns 0 when the output would not fit, which matches this function's own "no gain"
    // result. The capacity is capped before it is narrowed to int.
    int n = LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(dst),
                                 static_cast<int>(bytes.size()),
                                 static_cast<int>(std::min<size_t>(cap, static_cast<size_t>(LZ4_MAX_INPUT_SIZE))));
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
  CctxLease cctx;
  if (!cctx.c) return 0;
  size_t n = ZSTD_compressCCtx(cctx.c, dst, cap, bytes.data(), bytes.size(), level);
  return ZSTD_isError(n) ? 0 : n;
}

}  // namespace

std::optional<std::vector<uint8_t>> compress_chunk(uint8_t codec, int level, std::span<const uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  // One byte less than the input is all the room given, so any success is a real gain: a 1000-byte
  // chunk must fit in 999. This is also why inputs under two bytes are turned away first.
  std::vector<uint8_t> out(bytes.size() - 1);
  size_t n = compress_to(codec, level, bytes, out.data(), out.size());
  if (n == 0 || n >= bytes.size()) return std::nullopt;
  out.resize(n);
  return out;
}

bool compress_chunk_into(uint8_t codec, int level, std::span<const uint8_t> bytes, ChunkBuffer& out) {
  if (bytes.size() < 2) return false;
  // Writes into the caller's buffer and sets its length only on success. After false the buffer
  // may hold partial output and must not be sent.
  size_t n = compress_to(codec, level, bytes, out.data(), std::min(out.capacity(), bytes.size() - 1));
  if (n == 0 || n >= bytes.size()) return false;
  out.resize(n);
  return true;
}

bool compress_gate_from_env(const char* name) {
  auto v = env_get(name);
  // The gate is on by default: an unset variable leaves it on, and only "0", with surrounding
  // space ignored, turns it off.
  return !(v && utf8::trim_space(*v) == "0");
}

namespace {

constexpr std::array<std::string_view, 29> kCompressedExt = {
    "mp4", "mkv", "mov", "avi", "webm", "mp3", "aac",  "flac", "ogg", "jpg", "jpeg", "png", "gif",  "webp", "heic",
    "zip", "7z",  "rar", "gz",  "bz2",  "xz",  "zst", "br",   "tgz", "docx", "xlsx", "pptx", "apk", "jar"};

bool starts(std::span<const uint8_t> b, std::initializer_list<uint8_t> sig, size_t at = 0) {
  // A signature that would run past the end is a mismatch, so callers may test short input without
  // checking its length.
  if (b.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), b.begin() + static_cast<ptrdiff_t>(at));
}
bool starts(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  if (b.size() < at + sig.size()) return false;
  return std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

}  // namespace

// Only the last extension of the last path component counts: "a.tar.gz" is judged by "gz", and
// "photos.zip/readme" has none. With the gate off the name is not examined at all.
CompressGate is_compressed_extension(std::string_view name, bool gate_on) {
  auto looks_compressed = [&] {
    auto slash = name.find_last_of("/\\");
    std::string_view comp = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = comp.rfind('.');
    // A leading dot marks a hidden file, not an extension, so ".zip" doesn't count as compressed.
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(comp.substr(dot + 1));
    for (auto& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(kCompressedExt.begin(), kCompressedExt.end(), ext) != kCompressedExt.end();
  };
  return CompressGate{.looks_compressed = gate_on && looks_compressed(), .gate_off = !gate_on};
}

bool has_compressed_magic(std::span<const uint8_t> b) {
  // Cutting to 16 bytes makes the answer the same for a whole chunk as for just its head.
  b = b.first(std::min<size_t>(b.size(), 16));
  const size_t n = b.size();
  if (n < 3) return false;
  if (starts(b, {0x1F, 0x8B, 0x08}) || starts(b, {0xFF, 0xD8, 0xFF})) return true;
  if (starts(b, {0x50, 0x4B, 0x03, 0x04}) || starts(b, {0x28, 0xB5, 0x2F, 0xFD})) return true;
  if (starts(b, {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}) || starts(b, {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07}) ||
      starts(b, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}))
    return true;
  if (starts(b, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A})) return true;
  if (starts(b, "GIF89a") || starts(b, "GIF87a")) return true;
  if (starts(b, "fLaC") || starts(b, "OggS") || starts(b, {0x1A, 0x45, 0xDF, 0xA3})) return true;
  // "ID3" alone could begin a text file, so the version must be 2 to 4 and the four size bytes
  // must have their top bit clear, as ID3v2 sizes do.
  if (n >= 10 && starts(b, "ID3") && b[3] >= 2 && b[3] <= 4 && b[6] < 0x80 && b[7] < 0x80 && b[8] < 0x80 &&
      b[9] < 0x80)
    return true;
  if (n >= 10 && starts(b, "BZh") && b[3] >= '1' && b[3] <= '9' && starts(b, {0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, 4))
    return true;
  // In MP4-like files the first four bytes are a box length that varies, so the type is looked for
  // at offset 4.
  if (starts(b, "ftyp", 4)) return true;
  // RIFF also wraps uncompressed WAV audio, so the form type at offset 8 has to be AVI or WEBP.
  if (n >= 12 && starts(b, "RIFF") && (starts(b, {0x41, 0x56, 0x49, 0x20}, 8) || starts(b, "WEBP", 8))) return true;
  return false;
}

void sniff_compressed_magic(CompressGate& g, std::span<const uint8_t> first) {
  if (g.gate_off.load()) return;
  // The exchange lets one caller through, so the first bytes are judged once even when several
  // threads arrive together.
  if (g.sniffed.exchange(true)) return;
  // A chunk that really shrank outweighs what the header suggests.
  if (g.proven.load()) return;
  if (has_compressed_magic(first)) g.looks_compressed = true;
}

bool gate_offers(CompressGate& g) {
  if (g.gate_off.load()) return true;
  // Chunks 0, 64, 128 and so on of the count are tried even when the gate is closed, so a file
  // that becomes compressible later can open it again.
  if (g.examined.fetch_add(1) % 64 == 0) return true;
  // Seven misses in a row are tolerated; the eighth closes the gate until a probe gains.
  return !g.looks_compressed.load() && g.misses.load() <= 7;
}

void gate_record(CompressGate& g, bool gained) {
  if (gained) {
    g.proven = true;
    g.looks_compressed = false;
    g.misses = 0;
    return;
  }
  uint32_t m = g.misses.load();
  // Stops at the maximum instead of wrapping to 0, which would reopen the gate. A failed exchange
  // reloads m, so the loop retries with the current count.
  while (m < std::numeric_limits<uint32_t>::max() && !g.misses.compare_exchange_weak(m, m + 1)) {
  }
}

}  // namespace vorna::transfer
