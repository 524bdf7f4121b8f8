// bench_storage [SIZE_MIB] [RUNS]
// Starts s3rver on loopback with one bucket and moves one file of SIZE_MIB MiB (default 256)
// up and down, best of RUNS (default 3) each, in MB/s (10^6 bytes per second):
//  - ours, bound to 127.0.0.1: the signed multipart upload (16 MiB parts, 8 at a time) and the
//    ranged download (16 MiB ranges, 8 at a time, then the MD5 read-back check);
//    The ranged fetch alone and the MD5 read-back alone are shown too;
//  - ours, unbound: the object-store writer (5 MiB parts) and the whole-object download;
//  - s3cmd (Debian) on the same file, same server, same run: put with 16 MiB multipart chunks
//    and get (which checks the MD5 too), and get followed by an fsync of the file, as our
//    download flushes the file before publishing it.
// Every download is compared with the source before it counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "../bench_files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/storage/download.hpp"
#include "vorna/storage/upload.hpp"
#include "vorna/testsupport/child.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double mbps(uint64_t bytes, double secs) { return static_cast<double>(bytes) / secs / 1e6; }

using bench::same_file;

// Seconds of the best run, or a negative value when a run failed.
double best_of(int runs, const std::function<bool()>& fn) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    if (!fn()) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (best < 0 || s < best) best = s;
  }
  return best;
}

void row(const char* who, const char* what, uint64_t size, double secs) {
  if (secs < 0)
    std::printf("%-34s %-10s failed\n", who, what);
  else
    std::printf("%-34s %-10s %8.1f MB/s\n", who, what, mbps(size, secs));
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t size = mib << 20;
  testsupport::TempDir work("vorna-bench-storage");
  const std::string bucket = "bench";
  testsupport::ChildProcess server({"node", VORNA_REPO_ROOT "/node_modules/s3rver/bin/s3rver.js", "-d",
                                    (work / "data").string(), "-a", "127.0.0.1", "-p", "0", "--configure-bucket",
                                    bucket, "--no-vhost-buckets", "--silent"},
                                   testsupport::output_files(work.path(), "s3rver"));
  const std::string mark = "listening on 127.0.0.1:";
  auto at = server.wait_out(mark, std::chrono::seconds(120));
  if (!at) {
    std::fprintf(stderr, "s3rver did not start: %s\n", server.transcript().c_str());
    return 1;
  }
  const std::string out = server.out();
  const size_t from = *at + mark.size();
  const std::string port = out.substr(from, out.find_first_not_of("0123456789", from) - from);

  const fs::path src = work / "src.bin";
  {
    std::ofstream f(src, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<uint64_t> block(1 << 17);
    for (uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      f.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<uint64_t>(block.size() * 8, size - done)));
    }
  }

  storage::Profile p;
  p.id = "bench";
  p.provider_id = "minio";
  p.endpoint = "http://127.0.0.1:" + port;
  p.allow_http = true;
  p.path_style = true;
  p.bucket = bucket;
  p.access_key = "S3RVER";
  auto opened = storage::open_storage_now(p, "S3RVER");
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  storage::StorageClient bound = *opened, plain = *opened;
  bound.interfaces = {"127.0.0.1"};
  rt::Runtime runtime(4, 2);

  std::printf("storage goodput, %llu MiB file, best of %d, s3rver on loopback\n",
              static_cast<unsigned long long>(mib), runs);
  auto upload = [&](const storage::StorageClient& c, const std::string& key) {
    return best_of(runs, [&] {
      auto r = runtime.block_on(storage::storage_upload(c, src, key, {}));
      if (!r) std::fprintf(stderr, "upload: %s\n", r.error().message().c_str());
      return static_cast<bool>(r);
    });
  };
  auto download = [&](const storage::StorageClient& c, const std::string& key, const fs::path& to) {
    double s = best_of(runs, [&] {
      fs::remove(to);
      auto r = runtime.block_on(storage::storage_download(c, key, to, {}));
      if (!r) std::fprintf(stderr, "download: %s\n", r.error().message().c_str());
      return static_cast<bool>(r);
    });
    return s >= 0 && same_file(src, to) ? s : -1;
  };
  row("vorna, bound (signed multipart)", "upload", size, upload(bound, "ours-bound.bin"));
  row("vorna, bound (ranged, verified)", "download", size, download(bound, "ours-bound.bin", work / "ours-bound.out"));
  // The same ranged fetch without the read-back check, to show what the check costs.
  const fs::path raw = work / "ours-raw.out";
  const double fetch = best_of(runs, [&] {
    fs::remove(raw);
    auto counters = storage::iface_counters(bound);
    auto r = runtime.block_on(storage::s3_download_ranged(bound, "ours-bound.bin", raw, counters, {}));
    return static_cast<bool>(r);
  });
  row("vorna, bound (ranged, no check)", "download", size, fetch >= 0 && same_file(src, raw) ? fetch : -1);
  const double check = best_of(runs, [&] {
    storage::DownloadFacts facts;
    facts.size = size;
    auto v = storage::verify_download(facts, raw);
    storage::DownloadFacts md5_facts;
    md5_facts.size = size;
    md5_facts.md5 = std::string(32, '0');
    return static_cast<bool>(v) && !storage::verify_download(md5_facts, raw);
  });
  if (check >= 0) std::printf("%-34s %-10s %8.1f MB/s\n", "read-back MD5 check alone", "check", mbps(size, check));
  row("vorna, object store (writer)", "upload", size, upload(plain, "ours-plain.bin"));
  row("vorna, object store (whole GET)", "download", size, download(plain, "ours-plain.bin", work / "ours-plain.out"));

  const fs::path cfg = work / "s3cfg";
  std::ofstream(cfg) << "[default]\naccess_key = S3RVER\nsecret_key = S3RVER\nhost_base = 127.0.0.1:" << port
                     << "\nhost_bucket = 127.0.0.1:" << port
                     << "\nuse_https = False\nsignature_v2 = False\ncheck_ssl_certificate = False\n"
                        "multipart_chunk_size_mb = 16\nprogress_meter = False\n";
  const std::string s3cmd = "s3cmd -q -c " + cfg.string() + " ";
  const fs::path theirs = work / "s3cmd.out";
  if (std::system("command -v s3cmd >/dev/null") != 0) {
    std::printf("s3cmd not installed: no comparison\n");
    return 0;
  }
  row("s3cmd", "upload", size, best_of(runs, [&] {
        return std::system((s3cmd + "put " + src.string() + " s3://" + bucket + "/s3cmd.bin").c_str()) == 0;
      }));
  const double got = best_of(runs, [&] {
    return std::system((s3cmd + "get --force s3://" + bucket + "/s3cmd.bin " + theirs.string()).c_str()) == 0;
  });
  row("s3cmd", "download", size, got >= 0 && same_file(src, theirs) ? got : -1);
  // Ours flushes the file to the disk before it takes its name; the same for s3cmd's file.
  const double durable = best_of(runs, [&] {
    return std::system((s3cmd + "get --force s3://" + bucket + "/s3cmd.bin " + theirs.string() + " && sync " +
                        theirs.string()).c_str()) == 0;
  });
  row("s3cmd, then fsync of its file", "download", size, durable >= 0 && same_file(src, theirs) ? durable : -1);
  return 0;
}
