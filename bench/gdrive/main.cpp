// bench_gdrive [SIZE_MIB]
// Starts the fake Drive server (tools/testservers/gdrive-server.mjs) on loopback, uploads one
// file of SIZE_MIB MiB (default 2048) with the resumable upload, then downloads it streamed
// (parallelism 1) and in 16 MiB ranges (parallelism 8). For each step it prints the time, the
// goodput and the process's peak resident memory above what it held before the step (the peak
// is reset between steps through /proc/self/clear_refs). Every download is compared with the
// source before it counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "../bench_files.hpp"
#include "gdrive_fixture.hpp"

namespace {

using namespace vorna;
using namespace vorna::storage::gdrive;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

using bench::same_file;

void step(const char* what, uint64_t bytes, const std::function<bool()>& fn) {
  reset_peak();
  const long idle = status_kib("VmRSS");
  const auto t = Clock::now();
  const bool ok = fn();
  const double secs = std::chrono::duration<double>(Clock::now() - t).count();
  const long peak = status_kib("VmHWM");
  if (!ok) {
    std::printf("%-28s failed\n", what);
    return;
  }
  std::printf("%-28s %8.1f s %8.1f MB/s   peak RSS %7.1f MiB above %6.1f MiB before\n", what, secs,
              static_cast<double>(bytes) / secs / 1e6, (peak - idle) / 1024.0, idle / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const uint64_t size = mib << 20;
  test::FakeDrive fake;
  DriveClient c = fake.client();
  const fs::path src = fs::path(fake.dir()) / "src.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 1;
    for (uint64_t at = 0; at < size; at += block.size()) {
      for (auto& b : block) b = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  std::printf("file: %llu MiB\n", static_cast<unsigned long long>(mib));
  auto none = [](uint64_t, uint64_t) {};
  step("upload (resumable)", size, [&] {
    auto r = fake.run(drive_upload_file(c, src.string(), "bench/src.bin", none));
    if (!r) std::printf("upload: %s\n", r.error().text.c_str());
    return static_cast<bool>(r);
  });
  for (unsigned parallel : {1u, 8u}) {
    const fs::path out = fs::path(fake.dir()) / ("down" + std::to_string(parallel) + ".bin");
    const std::string what = "download, parallelism " + std::to_string(parallel);
    step(what.c_str(), size, [&] {
      auto r = fake.run(drive_download(c, "bench/src.bin", out.string(), none, parallel));
      if (!r) std::printf("download: %s\n", r.error().text.c_str());
      return r && same_file(src, out);
    });
    fs::remove(out);
  }
  return 0;
}
