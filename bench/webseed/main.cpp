// bench_webseed [SIZE_MIB] [CHUNK_MIB] [WORK_DIR] [http|https|both] [RECV_BUF_KIB]
// One file (default 512 MiB in 4 MiB chunks) served by nginx on 127.0.0.1 over HTTP and HTTPS.
// Each round, alternated: the web-seed pull (8 range workers, chaining-value check, positional
// writes and journal marks into a partial file), the same pull copying its chunks into a
// mapping of the partial file, 8 `curl -r` processes fetching one eighth of the file each into
// files of their own, and once more with the eighths written into one file at their offsets
// (the pull's case). Goodput in MiB/s, best of 5; goal: the pull at least 90 % of curl making
// the same one file (8 separate files skip the one file's write lock and are shown beside). Also
// the CPU time per GiB of the pulls and of curl. The work folder defaults to /dev/shm when it
// exists, so the disk does not decide the figure; there every page a file takes is allocated
// under that one file's locks, which caps any writer of one file (the curl-into-one-file row),
// so give a folder on a disk file system too. RECV_BUF_KIB: libcurl's receive buffer.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorna/crypto/blake3.hpp"
#include "vorna/recv/webseed.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/nginx.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {
using namespace vorna;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user and system) of this process, all threads, or of its reaped children.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}
// CPU seconds spent by the last pull and the last curl round.
double g_pull_cpu = 0, g_curl_cpu = 0;

struct Seeded {
  core::FileManifest manifest;
  core::CvLayer cvs;
};

Seeded describe(const std::vector<uint8_t>& content, uint64_t chunk) {
  Seeded s;
  s.manifest.name = "seed.bin";
  s.manifest.size = static_cast<int64_t>(content.size());
  s.manifest.chunk_size = static_cast<int64_t>(chunk);
  s.manifest.chunk_count = static_cast<int64_t>((content.size() + chunk - 1) / chunk);
  s.manifest.root_hash = crypto::blake3(content);
  for (int64_t i = 0; i < s.manifest.chunk_count; ++i) {
    const uint64_t off = static_cast<uint64_t>(i) * chunk;
    auto piece = std::span<const uint8_t>(content).subspan(off, std::min<uint64_t>(chunk, content.size() - off));
    s.cvs.cvs.push_back(*crypto::chunk_cv(piece, static_cast<uint64_t>(i), chunk));
  }
  return s;
}

// Seconds for one pull into a fresh partial file; negative on failure.
double pull_once(rt::Runtime& rt, const Seeded& s, const std::string& url, const fs::path& dir,
                 const recv::SeedPullTuning& tuning) {
  const fs::path dest = dir / "pulled.bin";
  fs::remove(dest.string() + ".vorna");
  fs::remove(catalog::resume_journal_path(dest));
  auto journal = catalog::open_resume_journal_at(dest, s.manifest);
  auto file = platform::FdFile::open_rw(dest.string() + ".vorna");
  if (!journal || !file || !file->set_len(static_cast<uint64_t>(s.manifest.size))) return -1;
  auto partial = std::make_shared<const platform::FdFile>(std::move(*file));
  const auto t = Clock::now();
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto r = rt.block_on(recv::pull_from_web_seed(s.manifest, url, &s.cvs, *journal, partial, nullptr, tuning));
  const double secs = seconds_since(t);
  g_pull_cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  if (!r || *r != static_cast<uint64_t>(s.manifest.chunk_count)) {
    std::fprintf(stderr, "pull failed: %s\n", r ? "not every chunk" : r.error().text.c_str());
    return -1;
  }
  fs::remove(catalog::resume_journal_path(dest));
  // Whole and right, whichever way the chunks went in (outside the timed part).
  std::ifstream in(dest.string() + ".vorna", std::ios::binary);
  std::vector<uint8_t> back(static_cast<size_t>(s.manifest.size));
  in.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(back.size()));
  if (!in || crypto::blake3(back) != s.manifest.root_hash) {
    std::fprintf(stderr, "pull failed: the pulled file differs from the original\n");
    return -1;
  }
  return secs;
}

// Seconds for 8 curl processes fetching one eighth each.
double curl_once(uint64_t size, const std::string& url, const fs::path& dir, const std::string& ca) {
  std::vector<std::unique_ptr<testsupport::ChildProcess>> procs;
  const uint64_t part = (size + 7) / 8;
  const auto t = Clock::now();
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  for (int i = 0; i < 8; ++i) {
    const uint64_t a = static_cast<uint64_t>(i) * part, b = std::min(size, a + part) - 1;
    std::vector<std::string> argv = {"curl", "-s", "-f", "-r", std::to_string(a) + "-" + std::to_string(b), "-o",
                                     (dir / ("curl-" + std::to_string(i))).string(), url};
    if (!ca.empty()) argv.insert(argv.begin() + 1, {"--cacert", ca});
    procs.push_back(std::make_unique<testsupport::ChildProcess>(
        argv, testsupport::output_files(dir, "curl-log-" + std::to_string(i))));
  }
  for (auto& p : procs)
    if (p->wait_exit_code() != 0) return -1;
  const double secs = seconds_since(t);
  g_curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  for (int i = 0; i < 8; ++i) fs::remove(dir / ("curl-" + std::to_string(i)));
  return secs;
}

// The same 8 ranges written into one file at their offsets (curl piped into dd), as the pull
// writes them: every writer then queues on that one file's kernel write lock, which 8 files do
// not share.
double curl_one_file_once(uint64_t size, const std::string& url, const fs::path& dir, const std::string& ca) {
  const fs::path out = dir / "curl-one";
  std::ofstream(out, std::ios::binary).close();
  std::vector<std::unique_ptr<testsupport::ChildProcess>> procs;
  const uint64_t part = (size + 7) / 8;
  const auto t = Clock::now();
  for (int i = 0; i < 8; ++i) {
    const uint64_t a = static_cast<uint64_t>(i) * part, b = std::min(size, a + part) - 1;
    const std::string cmd = "curl -s -f " + (ca.empty() ? std::string() : "--cacert '" + ca + "' ") + "-r " +
                            std::to_string(a) + "-" + std::to_string(b) + " '" + url + "' | dd of='" + out.string() +
                            "' bs=4M iflag=fullblock oflag=seek_bytes conv=notrunc status=none seek=" + std::to_string(a);
    procs.push_back(std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{"bash", "-o", "pipefail", "-c", cmd},
        testsupport::output_files(dir, "curl-one-log-" + std::to_string(i))));
  }
  for (auto& p : procs)
    if (p->wait_exit_code() != 0) return -1;
  const double secs = seconds_since(t);
  fs::remove(out);
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = 1u << 20;
  const uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) * mib;
  const uint64_t chunk = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4) * mib;
  const fs::path base = argc > 3 ? fs::path(argv[3]) : (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const std::string schemes = argc > 4 ? argv[4] : "both";
  ::setenv("VORNA_WEBSEED_ALLOW_LOCAL", "1", 1);  // nginx is on loopback
  recv::SeedPullTuning tuning;
  if (argc > 5) tuning.receive_buffer = std::strtoull(argv[5], nullptr, 10) * 1024;
  recv::SeedPullTuning mapped = tuning;
  mapped.map_partial = true;

  testsupport::NginxServer nginx;
  ::setenv("SSL_CERT_FILE", nginx.ca_file().c_str(), 1);
  testsupport::TempDir work("vorna-bench-webseed", base);
  std::vector<uint8_t> content(size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  {
    std::ofstream out(nginx.www() / "seed.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  const Seeded seeded = describe(content, chunk);
  rt::Runtime rt;

  std::printf("file %llu MiB in %llu MiB chunks, 8 ranges in parallel, best of %d (MiB/s)\n",
              static_cast<unsigned long long>(size / mib), static_cast<unsigned long long>(chunk / mib), kRounds);
  int shortfall = 0;
  for (bool tls : {false, true}) {
    if (schemes != "both" && schemes != (tls ? "https" : "http")) continue;
    const std::string url = tls ? nginx.https_url("/seed.bin") : nginx.http_url("/seed.bin");
    double best_pull = 1e30, best_curl = 1e30, best_one = 1e30, least_pull_cpu = 1e30, least_curl_cpu = 1e30;
    double best_mapped = 1e30, least_mapped_cpu = 1e30;
    for (int round = 0; round < kRounds; ++round) {
      const double p = pull_once(rt, seeded, url, work.path(), tuning);
      least_pull_cpu = std::min(least_pull_cpu, g_pull_cpu);
      const double m = pull_once(rt, seeded, url, work.path(), mapped);
      least_mapped_cpu = std::min(least_mapped_cpu, g_pull_cpu);
      const double c = curl_once(size, url, work.path(), tls ? nginx.ca_file() : "");
      least_curl_cpu = std::min(least_curl_cpu, g_curl_cpu);
      const double o = curl_one_file_once(size, url, work.path(), tls ? nginx.ca_file() : "");
      if (p < 0 || m < 0 || c < 0 || o < 0) {
        std::fprintf(stderr, "%s: a run failed\n", tls ? "https" : "http");
        return 2;
      }
      best_pull = std::min(best_pull, p);
      best_curl = std::min(best_curl, c);
      best_one = std::min(best_one, o);
      best_mapped = std::min(best_mapped, m);
    }
    const double mb = static_cast<double>(size) / static_cast<double>(mib);
    // The goal's curl makes what the pull makes: one file with the 8 ranges at their offsets.
    const double ratio = best_one / best_pull;
    std::printf("%-5s  web-seed pull %8.1f   curl x8 into one file %8.1f   pull/curl %5.1f %%  %s\n",
                tls ? "https" : "http", mb / best_pull, mb / best_one, 100 * ratio,
                ratio >= 0.9 ? "(goal met)" : "(below the 90 % goal)");
    std::printf("%-5s  curl x8 into 8 files %8.1f   pull/that %5.1f %%\n", tls ? "https" : "http", mb / best_curl,
                100 * best_curl / best_pull);
    std::printf("%-5s  web-seed pull into a mapping %8.1f   pull/that %5.1f %%\n", tls ? "https" : "http",
                mb / best_mapped, 100 * best_mapped / best_pull);
    // CPU per GiB does not depend on how busy the machine is, so it tells what the pull costs
    // beside curl even when the goodput figures are noisy (curl does no hash check).
    const double gib = static_cast<double>(size) / static_cast<double>(1u << 30);
    std::printf("%-5s  CPU s/GiB (least of %d): web-seed pull %5.2f   into a mapping %5.2f   curl x8 %5.2f\n",
                tls ? "https" : "http", kRounds, least_pull_cpu / gib, least_mapped_cpu / gib, least_curl_cpu / gib);
    if (ratio < 0.9) shortfall = 1;
  }
  // The last pull's file is whole.
  std::vector<uint8_t> back(size);
  {
    std::ifstream in(work.path() / "pulled.bin.vorna", std::ios::binary);
    in.read(reinterpret_cast<char*>(back.data()), static_cast<std::streamsize>(size));
  }
  const bool same = crypto::blake3(back) == seeded.manifest.root_hash;
  std::printf("pulled file equals the original: %s\n", same ? "yes" : "NO");
  return same ? shortfall : 2;
}
