// bench_catalog [LARGE_SIZE] [RUNS] [THREADS]
// Catalog hashing with all cores (hash_catalog_parallel, the hash cache off) over a generated
// 10,000-file tree of mixed sizes and over one large file (default 4G), next to
// `b3sum --num-threads THREADS` on the same data, best of RUNS (default 3) each, in GB/s
// (10^9 bytes per second). Both read from the page cache: the data is written just before.
// Goal: at least 45 % of b3sum's multi-threaded rate on the large file. The data lives in a
// fresh folder under /tmp and is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/hashing.hpp"
#include "vorna/catalog/walk.hpp"
#include "vorna/core/hashtext.hpp"

extern char** environ;

namespace {

using namespace vorna;
using namespace vorna::catalog;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

bool write_pattern(const fs::path& p, uint64_t size, uint64_t seed) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) return false;
  std::vector<uint64_t> block((4u << 20) / 8);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint64_t done = 0; done < size;) {
    size_t n = size_t(std::min<uint64_t>(block.size() * 8, size - done));
    for (size_t i = 0; i < (n + 7) / 8; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      block[i] = x;
    }
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    done += n;
  }
  return std::fclose(f) == 0;
}

double best_seconds(int runs, const std::function<void()>& pass) {
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    pass();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Runs b3sum with these arguments; its output goes to `out` (a file) or /dev/null.
void run_b3sum(const std::vector<std::string>& args, const char* out) {
  std::vector<char*> argv{const_cast<char*>("b3sum")};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawnp(&pid, "b3sum", &fa, nullptr, argv.data(), environ) != 0) {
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

// The roots b3sum prints for these files, by path.
std::map<std::string, std::string> b3sum_roots(const std::vector<std::string>& files, const fs::path& scratch,
                                               const std::string& threads) {
  std::vector<std::string> args{"--num-threads", threads};
  args.insert(args.end(), files.begin(), files.end());
  fs::path out = scratch / "b3sum.out";
  run_b3sum(args, out.c_str());
  std::map<std::string, std::string> roots;
  FILE* f = std::fopen(out.c_str(), "r");
  char line[4096 + 80];
  while (f && std::fgets(line, sizeof line, f)) {
    std::string s(line);
    if (s.size() < 67) continue;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    roots[s.substr(66)] = s.substr(0, 64);
  }
  if (f) std::fclose(f);
  fs::remove(out);
  return roots;
}

struct Hashed {
  double seconds = 0;
  std::map<std::string, std::string> roots;
  size_t notices = 0;
};

// One catalog of the walked files, hashed with hash_catalog_parallel.
Hashed hash_files(const std::vector<WalkedFile>& files, unsigned threads) {
  auto cat = catalog_new();
  std::vector<HashJob> jobs;
  jobs.reserve(files.size());
  for (auto& f : files) jobs.push_back({catalog_add_pending(*cat, f.path, f.rel_path, f.size), f.path});
  NoticeList notices;
  auto t0 = Clock::now();
  hash_catalog_parallel(jobs, cat, notices, HashOptions{threads});
  Hashed h;
  h.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  h.notices = notices.items.size();
  cat->visit([&](const std::vector<CatalogEntry>& entries) {
    for (auto& e : entries)
      if (auto* he = std::get_if<HashedEntry>(&e)) h.roots[he->path.string()] = core::hash_hex(he->manifest.root_hash);
  });
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  // Every pass reads its files: no cache hits.
  ::setenv("VORNA_HASH_CACHE", "off", 1);
  uint64_t large = argc > 1 ? parse_size(argv[1]) : uint64_t{4} << 30;
  int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  unsigned threads = argc > 3 ? unsigned(std::atoi(argv[3])) : std::thread::hardware_concurrency();
  if (threads == 0) threads = 4;
  if (runs < 1 || large < (8u << 20)) {
    std::fprintf(stderr, "usage: bench_catalog [LARGE_SIZE >= 8M] [RUNS] [THREADS]\n");
    return 2;
  }
  std::string tmpl = "/tmp/vorna-bench-catalog-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path scratch = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{scratch};

  // The tree: mostly small files, some medium ones, a few of several chunks.
  std::fprintf(stderr, "writing the data under %s\n", scratch.c_str());
  fs::path top = scratch / "tree";
  std::mt19937_64 rng(77);
  uint64_t tree_bytes = 0;
  for (int i = 0; i < 10000; ++i) {
    int kind = int(rng() % 100);
    uint64_t size = kind < 60 ? rng() % 16384 : kind < 90 ? 16384 + rng() % (240u << 10)
                  : kind < 99 ? (256u << 10) + rng() % (768u << 10) : (4u << 20) + rng() % (4u << 20);
    fs::path p = top / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i));
    if (!write_pattern(p, size, uint64_t(i) + 1)) {
      std::perror(p.c_str());
      return 1;
    }
    tree_bytes += size;
  }
  fs::path big = scratch / "large.bin";
  if (!write_pattern(big, large, 999)) {
    std::perror(big.c_str());
    return 1;
  }

  WalkOutput walked;
  auto tw = Clock::now();
  walk_filter_source(top, "tree", "", WalkFilter{true}, walked);
  double walk_s = std::chrono::duration<double>(Clock::now() - tw).count();
  std::vector<std::string> tree_paths;
  for (auto& f : walked.files) tree_paths.push_back(f.path.string());
  std::vector<WalkedFile> big_file{WalkedFile{big, "large.bin", large, 0, std::nullopt}};
  std::string nthreads = std::to_string(threads);

  // Correctness first (this also warms the page cache for both sides).
  auto want_tree = b3sum_roots(tree_paths, scratch, nthreads);
  auto want_big = b3sum_roots({big.string()}, scratch, nthreads);
  Hashed check_tree = hash_files(walked.files, threads);
  Hashed check_big = hash_files(big_file, threads);
  bool agree = check_tree.roots == want_tree && check_big.roots == want_big && check_tree.notices == 0 &&
               check_big.notices == 0;

  std::vector<std::string> b3_tree_args{"--num-threads", nthreads};
  b3_tree_args.insert(b3_tree_args.end(), tree_paths.begin(), tree_paths.end());
  double t_b3_tree = best_seconds(runs, [&] { run_b3sum(b3_tree_args, nullptr); });
  double t_tree = best_seconds(runs, [&] { hash_files(walked.files, threads); });
  double t_b3_big = best_seconds(runs, [&] { run_b3sum({"--num-threads", nthreads, big.string()}, nullptr); });
  double t_big = best_seconds(runs, [&] { hash_files(big_file, threads); });
  double t_big_one = best_seconds(1, [&] { hash_files(big_file, 1); });

  auto gbps = [](uint64_t bytes, double t) { return double(bytes) / t / 1e9; };
  std::printf("catalog hashing, %u threads, best of %d, from the page cache\n", threads, runs);
  std::printf("tree: %zu files, %.3f GB (walk %.3f s)\n", walked.files.size(), double(tree_bytes) / 1e9, walk_s);
  std::printf("  b3sum --num-threads %-3u        %7.3f GB/s  %8.0f files/s\n", threads, gbps(tree_bytes, t_b3_tree),
              double(walked.files.size()) / t_b3_tree);
  std::printf("  hash_catalog_parallel          %7.3f GB/s  %8.0f files/s  %6.1f %% of b3sum\n",
              gbps(tree_bytes, t_tree), double(walked.files.size()) / t_tree, 100 * t_b3_tree / t_tree);
  std::printf("large file: %.3f GB\n", double(large) / 1e9);
  std::printf("  b3sum --num-threads %-3u        %7.3f GB/s\n", threads, gbps(large, t_b3_big));
  std::printf("  hash_catalog_parallel          %7.3f GB/s  %6.1f %% of b3sum\n", gbps(large, t_big),
              100 * t_b3_big / t_big);
  std::printf("  hash_catalog_parallel, 1 thread%7.3f GB/s  %6.1f %% of b3sum\n", gbps(large, t_big_one),
              100 * t_b3_big / t_big_one);
  std::printf("goal (large file, at least 45 %% of b3sum): %s\n", 100 * t_b3_big / t_big >= 45 ? "met" : "NOT met");
  std::printf("roots %s b3sum\n", agree ? "agree with" : "DIFFER FROM");
  return agree ? 0 : 1;
}
