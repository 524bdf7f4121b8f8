// bench_window --hash-cache [--gib G] [--work DIR]
// The hash cache across a restart, through the real program on an Xvfb of its own: a file of G
// GiB (default 4) of incompressible bytes, written under DIR (default /tmp) and removed at the
// end, is added on the Send page by a click on its empty list (the file chooser stood in by a
// script), its pages dropped from the page cache first; the time from the click until the probe
// shows the row listed and nothing left hashing. The window is closed, started again on the
// same profile folder, and the same file added again. Prints both times and their ratio.
#include "hash_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "window_harness.hpp"

namespace vorna::windowbench {

namespace {

namespace fs = std::filesystem;
using windowtest::Desktop;
using windowtest::Vorna;
using windowtest::XConnection;
using Steady = std::chrono::steady_clock;

struct Times {
  double from_click = 0;   // the click on the list until the row is hashed
  double from_listed = 0;  // the first frame listing the row (hashing) until it is hashed
};

// The file's pages out of the page cache, so that hashing it reads the disk as after a reboot.
void evict(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One window's run: the file added; none when it never showed hashed.
std::optional<Times> add_and_wait(Desktop& d, XConnection& x, const fs::path& file, const fs::path& picks) {
  evict(file);
  windowtest::write_text(picks, file.string() + "\n");
  Vorna v(d, windowtest::kEnglish, "send", {}, "vorna-hash-cache");
  const Window w = windowtest::await_window(x, v, "the window");
  if (!v.until([](auto& j) { return j["send_list"].empty(); })) return std::nullopt;
  const auto t0 = Steady::now();
  if (!windowtest::click_widget(d, x, v, w, "send.drop_zone")) return std::nullopt;
  std::optional<Steady::time_point> listed;
  // A hang's bound is far too short for hashing gigabytes on a slow disk: an hour.
  const bool hashed = v.until(
      [&](auto& j) {
        const bool shown = j["send_list"].size() == 1 && j["send_list"][0] == file.string();
        if (shown && !listed) listed = Steady::now();
        return shown && j.value("catalog_pending", -1) == 0;
      },
      std::chrono::hours(1));
  const auto t1 = Steady::now();
  if (!hashed) return std::nullopt;
  auto secs = [](Steady::duration dt) { return std::chrono::duration<double>(dt).count(); };
  return Times{secs(t1 - t0), secs(t1 - *listed)};
}

}  // namespace

int run_hash_cache(int argc, char** argv) {
  double gib = 4;
  fs::path work = "/tmp";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gib" && i + 1 < argc) gib = std::atof(argv[++i]);
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_window --hash-cache [--gib G] [--work DIR]\n");
      return 2;
    }
  }
  if (!(gib > 0)) {
    std::fprintf(stderr, "bench_window: the size is a number above 0\n");
    return 2;
  }
  testsupport::TempDir data("bench-hash-cache", work);
  const fs::path file = data / "large.bin";
  const auto bytes = static_cast<uint64_t>(gib * (1ull << 30));
  std::printf("bench_window --hash-cache: writing %.2f GiB to %s\n", gib, file.c_str());
  std::fflush(stdout);
  windowtest::write_noise(file, bytes, 17);
  // An hour old, as a file that was there before: a hash started within seconds of its last
  // change is not cached.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));

  Desktop d;
  XConnection x(d.display);
  if (!x.ok()) {
    std::fprintf(stderr, "bench_window: no connection to the virtual screen\n");
    return 1;
  }
  windowtest::stand_in_file_chooser(d.dir.path(), d.dir / "picks.txt");
  const auto first = add_and_wait(d, x, file, d.dir / "picks.txt");
  const auto second = first ? add_and_wait(d, x, file, d.dir / "picks.txt") : std::nullopt;
  fs::remove(file);
  if (!first || !second) {
    std::fprintf(stderr, "bench_window: the %s window never showed the file hashed\n", first ? "second" : "first");
    return 1;
  }
  const double mib = double(bytes) / (1 << 20);
  std::printf("                         from the click   from the row listed\n");
  std::printf("first add (hashed):      %8.3f s        %8.3f s   (%.0f MiB/s)\n", first->from_click, first->from_listed,
              mib / first->from_listed);
  std::printf("after restart (cached):  %8.3f s        %8.3f s\n", second->from_click, second->from_listed);
  std::printf("ratio first/second:      %8.1f          %8.1f\n", first->from_click / second->from_click,
              first->from_listed / second->from_listed);
  return 0;
}

}  // namespace vorna::windowbench
