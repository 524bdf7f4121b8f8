// vorna-hash: prints the chunk hashes, chunk chaining values and root of files, and their part
// checksums, in a form that is easy to hold against b3sum.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/labels.hpp"
#include "vorna/core/partsum.hpp"

namespace {

using namespace vorna;

// Stops inside an open quotation mark. Whoever prints it must add the context label, the closing
// quote and a full stop, as main does in both places.
constexpr const char* kUsage =
    "usage: vorna-hash [--chunk-size N] [--part-size N] [--roots-only] FILE...\n"
    "\n"
    "For each FILE, cut into chunks of N bytes (default 4M; a power of two of at least 1024):\n"
    "  chunk <index> <chunk hash> <chunk chaining value>   one line per chunk\n"
    "  <root>  <FILE>                                      the same line as `b3sum FILE`\n"
    "With --part-size N (N above 0):\n"
    "  part <index> <part hash>                            BLAKE3 of each part alone\n"
    "  <v1:N:digest>  <FILE>                               the part checksum text\n"
    "--roots-only leaves out the chunk and part lines.\n"
    "\n"
    "Sizes are bytes, or a number followed by K, M or G (powers of 1024).\n"
    "Checking by hand: a chunk's hash is `b3sum` of that chunk alone; the part checksum digest is\n"
    "`b3sum --derive-key CONTEXT` over the total size and the part size (8 bytes little-endian\n"
    "each) followed by the part hashes, with CONTEXT = \"";

// Accepts digits with at most one suffix: "4M" gives 4 * 1048576 = 4194304. An empty text, a bare
// "K", a sign, a space or a value beyond 64 bits gives nullopt; "0" is accepted here and left to
// the caller.
std::optional<uint64_t> parse_size(std::string_view s) {
  uint64_t mul = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K': case 'k': mul = uint64_t{1} << 10; break;
      case 'M': case 'm': mul = uint64_t{1} << 20; break;
      case 'G': case 'g': mul = uint64_t{1} << 30; break;
      default: break;
    }
    // mul differs from 1 only when a suffix was recognised. Any other last letter stays in place
    // and fails the digit check.
    if (mul != 1) s.remove_suffix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, because unsigned arithmetic would wrap silently: it holds exactly
    // when v * 10 plus the digit would pass UINT64_MAX.
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT64_MAX / mul) return std::nullopt;
  return v * mul;
}

struct Options {
  uint64_t chunk_size = uint64_t{4} << 20;
  std::optional<uint64_t> part_size;
  bool roots_only = false;
};

// Reads the file once, chunk by chunk, and feeds the same bytes to the chunk hash, the chaining
// value and the part checksum. Chunk lines are printed as they are made, so a read error midway
// leaves them on stdout without a root line.
Result<void> hash_one(const std::string& path, const Options& o) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  uint64_t size = uint64_t(st.st_size);
  uint64_t count = core::chunk_count_of(size, o.chunk_size);
  auto src = VORNA_TRY(core::open_file_shared(path, size, o.chunk_size, count));

  std::optional<core::PartsumHasher> parts;
  if (o.part_size) parts.emplace(*o.part_size);
  std::vector<crypto::Blake3Hash> cvs;
  // Starts as the hash of empty input, which is the root when there are no chunks.
  crypto::Blake3Hash only_chunk = crypto::blake3({});
  for (uint64_t i = 0; i < count; ++i) {
    auto chunk = VORNA_TRY(core::read_chunk_at(src, int64_t(i)));
    auto hash = crypto::chunk_hash(chunk);
    auto cv = VORNA_TRY(crypto::chunk_cv(chunk, i, o.chunk_size));
    if (!o.roots_only) std::printf("chunk %llu %s %s\n", (unsigned long long)i, to_hex(hash).c_str(), to_hex(cv).c_str());
    // Chunks are fed in file order; the part size need not match the chunk size.
    if (parts) parts->update(chunk);
    if (count == 1) only_chunk = hash;
    cvs.push_back(cv);
  }
  // Chaining values are joined only from two chunks up. A single chunk is the whole file, so its
  // own hash is already the root.
  crypto::Blake3Hash root = count >= 2 ? crypto::root_from_cvs(cvs) : only_chunk;
  std::printf("%s  %s\n", to_hex(root).c_str(), path.c_str());
  if (parts) {
    auto sum = parts->finish();
    if (!o.roots_only) {
      for (size_t k = 0; k < parts->part_hashes().size(); ++k)
        std::printf("part %zu %s\n", k, to_hex(parts->part_hashes()[k]).c_str());
    }
    std::printf("%s  %s\n", core::partsum_to_text(sum).c_str(), path.c_str());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> files;
  // Files are only collected here and hashed after the loop, so an option counts for all of them,
  // even those named before it.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf("%s%s\".\n", kUsage, std::string(core::labels::kPartsumContext).c_str());
      return 0;
    }
    if (a == "--roots-only") {
      o.roots_only = true;
    } else if (a == "--chunk-size" || a == "--part-size") {
      // A missing value becomes nullopt and ends in the same message as a malformed one.
      auto v = i + 1 < argc ? parse_size(argv[++i]) : std::nullopt;
      // Also picks the target below: emplace() runs only for --part-size, so part_size stays empty
      // unless it was asked for.
      bool chunk = a == "--chunk-size";
      if (!v || (chunk && !crypto::cv_chunk_size_ok(*v)) || (!chunk && *v == 0)) {
        std::fprintf(stderr, "vorna-hash: bad %s value\n%s%s\".\n", std::string(a).c_str(), kUsage,
                     std::string(core::labels::kPartsumContext).c_str());
        return 2;
      }
      (chunk ? o.chunk_size : o.part_size.emplace()) = *v;
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "vorna-hash: unknown option %s (see --help)\n", argv[i]);
      return 2;
    } else {
      // A lone "-" lands here as a file name, since options need more than one character.
      files.emplace_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "vorna-hash: no file given (see --help)\n");
    return 2;
  }
  int rc = 0;
  for (const auto& f : files) {
    if (auto r = hash_one(f, o); !r) {
      // Pushes out the lines already printed, so that the error follows them when both streams go
      // to one place.
      std::fflush(stdout);
      std::fprintf(stderr, "vorna-hash: %s: %s\n", f.c_str(), r.error().text.c_str());
      // The remaining files are still hashed. The exit code is 1 if any file failed, while
      // mistakes on the command line give 2 before any file is read.
      rc = 1;
    }
  }
  return rc;
}
