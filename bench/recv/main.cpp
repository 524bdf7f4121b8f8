// bench_recv [WORK_DIR]
// bench_recv --saver-only COUNT SIZE DIR: only the file saver, once, into DIR (for strace/perf);
// with BENCH_RECV_MODES set it also prints how many batches each saving mode took;
// BENCH_RECV_COST_NS fixes the saver's per-file cost figure, which picks the mode (0: serial or
// pipelined, 1000000: parallel).
// Small-file saving rate: 20,000 files of 4 KiB and 100,000 files of 1 KiB in 100 folders (listed
// folder by folder), each
// saved by the file saver (requests as a lane hands them over, answers through the control
// writer into memory), extracted by `tar -x` from an archive of the same tree, and copied by
// `rsync -a` from a folder holding the tree, into tmpfs (/dev/shm) and into WORK_DIR (default
// /work, the working disk). Reported in files per second, best of 3. Goal: at least tar's
// files/s into the same folder. VORNA_FSYNC decides whether the saver flushes every file (tar
// and rsync never do); the setting is printed. For a like-for-like figure on a disk, the column
// "tar+sync" is tar -x followed by a flush of the file system (`sync -f`), timed together.
// Every timed run starts after a flush of what the runs before it left.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorna/catalog/resume.hpp"
#include "vorna/crypto/blake3.hpp"
#include "control_writer.hpp"
#include "vorna/recv/saver.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace {
using namespace vorna;
using namespace vorna::recv;
using vorna::recv::test::ControlWriter;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct File {
  std::string rel;
  std::string content;
};

std::vector<File> make_tree(size_t count, size_t size) {
  std::vector<File> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string c(size, 'x');
    for (size_t k = 0; k < size; ++k) c[k] = static_cast<char>('a' + (i * 31 + k * 7) % 26);
    // Folder by folder, as a sender lists a walked tree.
    out.push_back({"d" + std::to_string(i * 100 / count) + "/f" + std::to_string(i) + ".bin", std::move(c)});
  }
  return out;
}

SaveRequest request_for(const File& f, uint64_t seq) {
  SaveRequest r;
  r.manifest.rel_path = f.rel;
  r.manifest.name = fs::path(f.rel).filename().string();
  r.manifest.size = static_cast<int64_t>(f.content.size());
  r.manifest.chunk_size = 4 << 20;
  r.manifest.chunk_count = 1;
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(f.content.data()), f.content.size());
  r.manifest.root_hash = crypto::blake3(b);
  r.display_name = f.rel;
  r.components = *rel_path_components(f.rel);
  r.seq = seq;
  r.catalog_index = static_cast<uint32_t>(seq);
  r.lane_done = true;
  LaneFrame fr;
  fr.index = static_cast<int64_t>(seq);
  fr.hash = r.manifest.root_hash;
  fr.payload.assign(b.begin(), b.end());
  r.frame = std::move(fr);
  return r;
}

double saver_seconds(const std::vector<File>& files, const fs::path& dest) {
  std::vector<SaveRequest> reqs;
  reqs.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) reqs.push_back(request_for(files[i], i));
  size_t bytes_out = 0;
  const auto t0 = Clock::now();
  {
    ControlWriter writer([&](std::span<const uint8_t> b) -> Result<void> {
      bytes_out += b.size();
      return {};
    });
    SaverOptions opts;
    if (const char* c = std::getenv("BENCH_RECV_COST_NS")) opts.fixed_cost_ns = std::stoull(c);
    FileSaver saver(std::make_shared<FolderSink>(dest), [&](ControlCommand c) { writer.send(std::move(c)); },
                    std::make_shared<std::atomic<bool>>(false), opts);
    saver.start();
    for (auto& r : reqs) saver.requests().push(std::move(r));
    saver.requests().close();
    size_t saved = 0;
    while (auto s = saver.outcomes().pop())
      if (s->kind == SettledFile::Kind::Saved) ++saved;
    saver.join();
    writer.flush();
    if (std::getenv("BENCH_RECV_MODES"))
      std::fprintf(stderr, "batches: %llu serial, %llu parallel, %llu pipelined\n",
                   static_cast<unsigned long long>(saver.counts().serial.load()),
                   static_cast<unsigned long long>(saver.counts().parallel.load()),
                   static_cast<unsigned long long>(saver.counts().pipelined.load()));
    if (saved != files.size()) {
      std::fprintf(stderr, "only %zu of %zu files saved\n", saved, files.size());
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double command_seconds(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void write_tree(const std::vector<File>& files, const fs::path& dir) {
  for (auto& f : files) {
    fs::create_directories((dir / f.rel).parent_path());
    std::ofstream(dir / f.rel, std::ios::binary).write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--saver-only") {
    auto files = make_tree(std::stoul(argv[2]), std::stoul(argv[3]));
    testsupport::TempDir dest("bench-recv-dest", argv[4]);
    const double s = saver_seconds(files, dest / "vorna");
    std::printf("%zu files in %.3f s: %.0f files/s\n", files.size(), s, files.size() / s);
    return 0;
  }
  const fs::path work = argc > 1 ? argv[1] : "/work";
  std::printf("file saver flushes every file: %s (VORNA_FSYNC)\n", catalog::fsync_enabled() ? "yes" : "no");
  std::printf("%-18s %-10s %14s %14s %14s %14s\n", "tree", "target", "vorna files/s", "tar -x files/s", "tar+sync", "rsync files/s");
  const std::vector<std::pair<size_t, size_t>> cases = {{20'000, 4096}, {100'000, 1024}};
  const std::vector<std::pair<const char*, fs::path>> targets = {{"tmpfs", "/dev/shm"}, {"disk", work}};
  // The source tree and archive live in memory so that reading them costs little.
  testsupport::TempDir src_area("bench-recv-src", "/dev/shm");
  for (auto [count, size] : cases) {
    auto files = make_tree(count, size);
    const fs::path src = src_area / ("tree-" + std::to_string(count));
    write_tree(files, src);
    const fs::path archive = src_area / ("tree-" + std::to_string(count) + ".tar");
    command_seconds("tar -cf '" + archive.string() + "' -C '" + src.string() + "' .");
    for (auto& [label, where] : targets) {
      double best_v = 1e30, best_t = 1e30, best_ts = 1e30, best_r = 1e30;
      for (int run = 0; run < 3; ++run) {
        testsupport::TempDir dest("bench-recv-dest", where);
        // Each timed run starts with nothing left to write back by the runs before it (the
        // removal of the last round's trees among them): the saver flushes the file system,
        // and would otherwise pay for the others' writes.
        const auto settle = [&] { command_seconds("sync -f '" + dest.path().string() + "'"); };
        settle();
        best_v = std::min(best_v, saver_seconds(files, dest / "vorna"));
        fs::create_directories(dest / "tar");
        settle();
        best_t = std::min(best_t, command_seconds("tar -xf '" + archive.string() + "' -C '" + (dest / "tar").string() + "'"));
        settle();
        best_r = std::min(best_r, command_seconds("rsync -a '" + src.string() + "/' '" + (dest / "rsync").string() + "/'"));
        const fs::path flushed = dest / "tar-sync";
        fs::create_directories(flushed);
        settle();
        best_ts = std::min(best_ts, command_seconds("tar -xf '" + archive.string() + "' -C '" + flushed.string() +
                                                    "' && sync -f '" + flushed.string() + "'"));
      }
      std::printf("%6zu x %5zu B   %-10s %14.0f %14.0f %14.0f %14.0f\n", count, size, label, count / best_v,
                  count / best_t, count / best_ts, count / best_r);
      std::fflush(stdout);
    }
    fs::remove_all(src);
    fs::remove(archive);
  }
  return 0;
}
