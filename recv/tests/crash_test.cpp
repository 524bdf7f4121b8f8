// The receiving process killed at random moments: what it leaves must be whole published files,
// partial files whose journals only mark chunks that are on disk, kept old versions that are
// whole, or nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "sink_util.hpp"
#include "vorna/catalog/resume.hpp"

namespace vorna::recv::test {
namespace {

constexpr int64_t kChunk = 65536;

// The content a file of this name always has: its name, then bytes derived from it.
std::string content_for(const std::string& name, size_t size) {
  std::string s = name + "|";
  uint64_t x = std::hash<std::string>{}(name) | 1;
  while (s.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += static_cast<char>('a' + x % 26);
  }
  s.resize(size);
  return s;
}
size_t size_for(const std::string& name) { return 3 * kChunk + std::hash<std::string>{}(name) % 5000; }
// Versions of a sync file: "<name>|v<n>|" and the bytes derived from that text.
std::string version_content(const std::string& name, int v) { return content_for(name + "#" + std::to_string(v), 3000 + v % 7); }

[[noreturn]] void child_loop(const fs::path& root, int round, int progress_fd) {
  auto step = [progress_fd] { (void)!::write(progress_fd, "x", 1); };
  FolderSink plain(root / "plain");
  FolderSink sync(root / "sync", "run" + std::to_string(round));
  for (int k = 0;; ++k) {
    const std::string id = std::to_string(round) + "-" + std::to_string(k);
    // A file of several chunks on the general road, with its journal written as it goes.
    {
      const std::string name = "g" + id + ".bin";
      const std::string content = content_for(name, size_for(name));
      auto c = comps_of(name);
      auto m = manifest_of(name, content, kChunk);
      if (!plain.reserve(c, m)) _exit(2);
      auto f = plain.open_partial(c);
      auto j = plain.load_journal(c, m);
      if (!f || !j) _exit(3);
      for (int64_t i = 0; i < m.chunk_count; ++i) {
        const size_t off = static_cast<size_t>(i * kChunk);
        const size_t len = std::min<size_t>(kChunk, content.size() - off);
        if (!f->write_at(off, byte_vector_of(std::string_view(content).substr(off, len)))) _exit(4);
        (void)f->sync();
        if (!catalog::mark_chunk_received(**j, i)) _exit(5);
        if (!catalog::journal_flush(**j)) _exit(6);
      }
      // The journal's path is the reservation's, which publishing ends.
      const auto journal = plain.partial_path(c);
      if (!journal) _exit(7);
      if (!plain.publish(c)) _exit(7);
      fs::remove(journal->second);
      step();
    }
    // A small file on the direct road.
    {
      const std::string name = "d" + id + ".txt";
      auto c = comps_of(name);
      const std::string content = content_for(name, 2000);
      auto m = manifest_of(name, content);
      auto p = plain.prepare_file(c, m, 0);
      if (!p || !*p) _exit(8);
      auto b = byte_vector_of(content);
      if (!(*p)->create() || !(*p)->write_all(b) || !(*p)->publish()) _exit(9);
      step();
    }
    // A sync file replaced again and again, its old versions kept.
    {
      const std::string name = "s" + std::to_string(k % 4) + ".txt";
      const std::string content = version_content(name, round * 100000 + k);
      sync.clear_reservations();
      auto c = comps_of(name);
      auto m = manifest_of(name, content);
      if (!sync.reserve(c, m)) _exit(10);
      auto f = sync.open_partial(c);
      if (!f || !f->write_at(0, byte_vector_of(content))) _exit(11);
      if (!sync.publish(c)) _exit(12);
      step();
    }
  }
}

// A sync file's content is whole when it is one of its own versions.
bool whole_version(const std::string& name, const std::string& content) {
  auto bar = content.find('#');
  if (bar == std::string::npos || content.compare(0, bar, name) != 0) return false;
  auto end = content.find('|', bar);
  if (end == std::string::npos) return false;
  const int v = std::stoi(content.substr(bar + 1, end - bar - 1));
  return content == version_content(name, v);
}

std::string base_name(std::string n) {
  // "x (3).bin" → "x.bin"
  auto open = n.rfind(" (");
  if (open != std::string::npos) {
    auto close = n.find(')', open);
    if (close != std::string::npos) n.erase(open, close - open + 1);
  }
  return n;
}

void check_area(const fs::path& root) {
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    const std::string file = e.path().filename().string();
    const std::string content = slurp(e.path());
    if (file.ends_with(".vorna-resume.tmp") || file.ends_with(".vorna")) continue;  // never taken as truth
    if (file.ends_with(".vorna-resume")) {
      // Every chunk the journal marks must be on disk in the partial file.
      auto s = catalog::parse_sidecar(content);
      ASSERT_TRUE(s) << rel << ": a journal that does not read";
      const std::string dest = e.path().string().substr(0, e.path().string().size() - 13);
      const std::string name = fs::path(dest).filename().string();
      const std::string want = content_for(base_name(name), size_for(base_name(name)));
      // Without a partial it is the leftover of a publish killed before the journal went; the
      // journal loader drops such a journal.
      if (!fs::exists(dest + ".vorna")) continue;
      const std::string partial = slurp(dest + ".vorna");
      for (uint64_t i = 0; i < s->chunk_count; ++i) {
        if (s->have_bitmap.empty() || !(s->have_bitmap[i / 8] & (0x80u >> (i % 8)))) continue;
        const size_t off = i * kChunk;
        const size_t len = std::min<size_t>(kChunk, want.size() - off);
        ASSERT_GE(partial.size(), off + len) << rel << " marks chunk " << i << " beyond the partial file";
        ASSERT_EQ(partial.compare(off, len, want, off, len), 0) << rel << " marks chunk " << i << " that is not on disk";
      }
      continue;
    }
    if (rel.starts_with("sync/")) {
      ASSERT_TRUE(whole_version(base_name(file.substr(0, file.find(".txt") + 4)), content)) << rel << " is torn";
      continue;
    }
    const std::string n = base_name(file);
    const size_t size = n.starts_with("g") ? size_for(n) : 2000;
    ASSERT_EQ(content, content_for(n, size)) << rel << " is torn under a final name";
  }
}

TEST_F(SinkArea, KilledReceiverLeavesNothingTorn) {
  std::mt19937 rng(12345);
  int published_rounds = 0;
  for (int round = 0; round < 40; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_loop(root(), round, fds[1]);
    }
    ::close(fds[1]);
    // Kill at a random moment after the writer has finished a random number of steps.
    const int steps = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < steps; ++i) {
      pollfd p{fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the writer made no progress";
      char b;
      ASSERT_EQ(::read(fds[0], &b, 1), 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
    check_area(root());
    if (fs::exists(root() / "plain")) ++published_rounds;
  }
  // The kills fell while files were being written, not only before anything happened.
  size_t finals = 0, olds = 0;
  for (auto& e : fs::recursive_directory_iterator(root())) {
    const auto f = e.path().filename().string();
    if (e.is_regular_file() && (f.ends_with(".bin") || f.ends_with(".txt"))) ++finals;
    if (e.path().string().find(".vorna-old/") != std::string::npos && e.is_regular_file()) ++olds;
  }
  EXPECT_GT(published_rounds, 0);
  EXPECT_GT(finals, 0u);
  EXPECT_GT(olds, 0u);
}

}  // namespace
}  // namespace vorna::recv::test
