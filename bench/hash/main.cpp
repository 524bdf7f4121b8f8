// bench_hash [SIZE] [FILE] [RUNS]
// Hashes one generated file (default 1G at /tmp/vorna-bench-hash.bin) on one core: the chunk
// hash of every 4 MiB chunk, and the chunk chaining values with the root rebuilt from them,
// next to `b3sum --num-threads 1` on the same file. Best of RUNS (default 5) each, in GB/s
// (10^9 bytes per second). The file is read through a memory map, as b3sum reads it; the
// same passes through the positional chunk reader (pread into a buffer) are shown as well, and
// the finished-file hash of the whole file read in 64 MiB pieces and through a memory map.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "vorna/base/hex.hpp"
#include "vorna/core/integrity.hpp"
#include "vorna/core/partial_hash.hpp"
#include "vorna/crypto/blake3.hpp"

// Times several ways of computing BLAKE3 over one file and compares each with the b3sum program,
// which serves both as the speed baseline and as the reference result. The file is created or
// reused first, then b3sum's own root is taken, and each way then runs as a pass under
// best_seconds. The chunk walkers, one over a memory map and one over positional reads, feed the
// same hashing lambdas, so their rates differ just by how the bytes arrive. The exit code reports
// whether the roots agree, not how fast the passes were.
extern char** environ;

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kChunk = uint64_t{4} << 20;

// Suffixes are powers of 1024 and either case works: "512M" gives 512 << 20 = 536870912. Text
// without leading digits gives 0, which the minimum size check in main turns away.
uint64_t parse_size(const char* s) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  switch (*end) {
    case 'K': case 'k': v <<= 10; break;
    case 'M': case 'm': v <<= 20; break;
    case 'G': case 'g': v <<= 30; break;
    default: break;
  }
  return v;
}

bool make_file(const std::string& path, uint64_t size) {
  struct stat st;
  // A file that already has the right size is reused whatever it holds. That does not disturb the
  // comparison, because b3sum and the passes here read the same file.
  if (::stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size) return true;
  std::fprintf(stderr, "writing %llu bytes to %s\n", (unsigned long long)size, path.c_str());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block(kChunk / 8);
  // The seed is fixed, so a given size yields the same bytes on each run. It must not be zero,
  // since xorshift maps zero to zero and the file would be all zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) { x ^= x << 13; x ^= x >> 7; x ^= x << 17; w = x; }
    // The whole block is refilled each time but the last write is cut to what remains: a 10 MiB
    // file is written as 4, 4 and 2 MiB.
    size_t n = size_t(std::min<uint64_t>(kChunk, size - done));
    if (std::fwrite(block.data(), 1, n, f) != n) { std::fclose(f); return false; }
    done += n;
  }
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failing close and
  // has to count as a failed write.
  return std::fclose(f) == 0;
}

// Takes the minimum because other load on the machine can just lengthen a pass. With runs below 1
// nothing would be measured and 1e30 would come back, hence the check in main.
double best_seconds(int runs, const std::function<void()>& pass) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs under the timer, so b3sum's process start and its own file access are part of the baseline.
// A b3sum that is absent or fails ends the program, as no ratio could be formed without it.
void b3sum_once(const std::string& path) {
  const char* argv[] = {"b3sum", "--num-threads", "1", path.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 1 is the child's stdout: the digest is dropped here, while error messages still
  // reach the terminal.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "b3sum", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run b3sum\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "b3sum failed\n");
    std::exit(1);
  }
}

// Gives the 64 hex digits of the 32-byte digest without the newline after them. It returns an
// empty string when nothing could be read, which then never equals the computed root, so main
// reports a difference.
std::string b3sum_root(const std::string& path) {
  std::string cmd = "b3sum --no-names --num-threads 1 '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[80] = {};
  if (!p || !std::fgets(buf, sizeof buf, p)) return {};
  ::pclose(p);
  return std::string(buf, 64);
}

// Runs fn over every 4 MiB chunk of the mapped file.
template <class Fn>
void over_mapped_chunks(const std::string& path, uint64_t size, Fn&& fn) {
  // The result is not checked here because mmap on a descriptor of -1 fails too, and the next
  // check catches both cases. Opening and mapping happen within each timed pass, so page faults
  // count towards the mapped rates.
  int fd = ::open(path.c_str(), O_RDONLY);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) { std::perror("mmap"); std::exit(1); }
  const uint8_t* base = static_cast<const uint8_t*>(p);
  uint64_t count = core::chunk_count_of(size, kChunk);
  for (uint64_t i = 0; i < count; ++i)
    fn(i, std::span<const uint8_t>(base + i * kChunk, std::min(kChunk, size - i * kChunk)));
  ::munmap(p, size);
  ::close(fd);
}

// Same contract as the mapped walker, but each span points into a buffer that lives for one
// iteration, so fn must not keep it. Opening the file is again part of the timed pass.
template <class Fn>
void over_read_chunks(const std::string& path, uint64_t size, Fn&& fn) {
  uint64_t count = core::chunk_count_of(size, kChunk);
  auto src = core::open_file_shared(path, size, kChunk, count);
  if (!src) { std::fprintf(stderr, "open: %s\n", src.error().text.c_str()); std::exit(1); }
  for (uint64_t i = 0; i < count; ++i) {
    auto chunk = core::read_chunk_at(*src, int64_t(i));
    if (!chunk) { std::fprintf(stderr, "read: %s\n", chunk.error().text.c_str()); std::exit(1); }
    fn(i, std::span<const uint8_t>(*chunk));
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size = argc > 1 ? parse_size(argv[1]) : uint64_t{1} << 30;
  std::string path = argc > 2 ? argv[2] : "/tmp/vorna-bench-hash.bin";
  int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  // With two or more chunks, each 4 MiB chunk is a proper subtree of the BLAKE3 tree and its
  // chaining value is not yet the root, which is what the rebuild from chaining values needs. The
  // limit also keeps out size 0, which mmap rejects.
  if (size < 2 * kChunk || runs < 1) {
    std::fprintf(stderr, "usage: bench_hash [SIZE >= 8M] [FILE] [RUNS]\n");
    return 2;
  }
  if (!make_file(path, size)) { std::perror(path.c_str()); return 1; }

  std::string want = b3sum_root(path);  // also warms the page cache
  // Takes one byte of each result so the optimizer cannot drop the hashing. It is written as sink
  // = sink ^ ... because C++20 deprecates compound assignment on volatile objects.
  volatile uint8_t sink = 0;
  std::vector<crypto::Blake3Hash> cvs(core::chunk_count_of(size, kChunk));

  auto hash_pass = [&](auto over) {
    return best_seconds(runs, [&] {
      over(path, size, [&](uint64_t, std::span<const uint8_t> c) { sink = sink ^ crypto::chunk_hash(c)[0]; });
    });
  };
  auto cv_pass = [&](auto over) {
    return best_seconds(runs, [&] {
      // The index matters as well as the bytes: BLAKE3 mixes the position in the file into the
      // chaining value, so equal chunks at different places give different values.
      over(path, size, [&](uint64_t i, std::span<const uint8_t> c) { cvs[i] = *crypto::chunk_cv(c, i, kChunk); });
      // The root is rebuilt inside the timed pass, so this rate covers the full path from bytes to
      // root.
      sink = sink ^ crypto::root_from_cvs(cvs)[0];
    });
  };
  // A function template cannot be passed as an argument by its bare name, so these lambdas wrap
  // the two walkers into objects the passes can take.
  auto mapped = [](const std::string& p, uint64_t s, auto&& fn) { over_mapped_chunks(p, s, fn); };
  auto read = [](const std::string& p, uint64_t s, auto&& fn) { over_read_chunks(p, s, fn); };

  double t_b3 = best_seconds(runs, [&] { b3sum_once(path); });
  double t_hash = hash_pass(mapped);
  double t_cv = cv_pass(mapped);
  // Must stay between the two chaining value passes: cvs holds the values of the mapped pass here,
  // and the pass through reads overwrites them.
  std::string got = to_hex(crypto::root_from_cvs(cvs));
  double t_hash_read = hash_pass(read);
  double t_cv_read = cv_pass(read);

  // The finished-file check: the whole file through 64 MiB reads, and through a memory map.
  auto partial = platform::FdFile::open_read(path);
  if (!partial) { std::fprintf(stderr, "open: %s\n", partial.error().text.c_str()); return 1; }
  core::FileManifest whole;
  whole.size = int64_t(size);
  std::string whole_read, whole_mapped;
  double t_whole_read = best_seconds(runs, [&] {
    auto h = core::hash_partial_file(
        path, [&](uint64_t at, std::span<uint8_t> out) { return partial->read_at(at, out); }, size, whole, {});
    // Each run overwrites the text, so the last run is the one compared with b3sum. A failed hash
    // leaves it empty.
    whole_read = h ? to_hex(*h) : "";
  });
  double t_whole_mapped = best_seconds(runs, [&] {
    auto h = core::hash_partial_file_mapped(*partial);
    whole_mapped = h ? to_hex(*h) : "";
  });

  // Decimal gigabytes: 1 GiB in 0.5 s prints as 2.147 GB/s. The percentages divide times the other
  // way round, so 0.5 s for b3sum against 0.4 s here gives 125 %.
  auto gbps = [&](double t) { return double(size) / t / 1e9; };
  std::printf("file %s, %llu bytes, 4 MiB chunks, best of %d, one core\n", path.c_str(),
              (unsigned long long)size, runs);
  std::printf("  b3sum --num-threads 1         %7.3f GB/s\n", gbps(t_b3));
  std::printf("  chunk hashes (mapped)         %7.3f GB/s   %5.1f %% of b3sum\n", gbps(t_hash), 100 * t_b3 / t_hash);
  std::printf("  chaining values + root (mapped)%6.3f GB/s   %5.1f %% of b3sum\n", gbps(t_cv), 100 * t_b3 / t_cv);
  std::printf("  chunk hashes (read_chunk_at)  %7.3f GB/s   %5.1f %% of b3sum\n", gbps(t_hash_read),
              100 * t_b3 / t_hash_read);
  std::printf("  chaining values (read_chunk_at)%6.3f GB/s   %5.1f %% of b3sum\n", gbps(t_cv_read),
              100 * t_b3 / t_cv_read);
  std::printf("  whole file, 64 MiB reads      %7.3f GB/s   %5.1f %% of b3sum\n", gbps(t_whole_read),
              100 * t_b3 / t_whole_read);
  std::printf("  whole file, mapped            %7.3f GB/s   %5.1f %% of b3sum\n", gbps(t_whole_mapped),
              100 * t_b3 / t_whole_mapped);
  std::printf("  root from chaining values %s b3sum\n", got == want ? "equals" : "DIFFERS FROM");
  const bool whole_ok = whole_read == want && whole_mapped == want;
  std::printf("  whole-file hashes %s b3sum\n", whole_ok ? "equal" : "DIFFER FROM");
  return got == want && whole_ok ? 0 : 1;
}
