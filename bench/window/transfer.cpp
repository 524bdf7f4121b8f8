// The transfer mode of bench_window (see main.cpp): one tree moved by vorna-transfer and by two
// real windows, side by side.
#include "transfer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "window_harness.hpp"

namespace vorna::windowbench {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using windowtest::ChildOptions;
using windowtest::ChildProcess;
using windowtest::Desktop;
using windowtest::Vorna;
using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

double seconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- the source tree

// splitmix64: fast, and its output does not compress.
struct Noise {
  // The whole stream follows from this seed. make_tree starts it at 1, so the same size and file
  // count give the same tree on a later run.
  uint64_t x;
  uint64_t next() {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Fills the whole block whatever the caller goes on to write, so a file of 10 bytes still uses
  // up a full block of the stream.
  void fill(std::vector<uint64_t>& block) {
    for (auto& w : block) w = next();
  }
};

// Returns true when all size bytes were written and the file closed without error. The block is
// scratch space lent by the caller and must not be empty, since size falls by at most its byte
// length per pass. A size of 0 leaves an empty file.
bool write_noise(const fs::path& p, uint64_t size, Noise& g, std::vector<uint64_t>& block) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0 && ok) {
    // New noise for each pass, so a large file does not repeat one block over and over, which
    // would compress.
    g.fill(block);
    // With a 4 MiB block, a file of 10 MiB goes out as 4, 4 and 2 MiB.
    const uint64_t n = std::min<uint64_t>(size, block.size() * sizeof(uint64_t));
    const char* at = reinterpret_cast<const char*>(block.data());
    // write may take fewer bytes than asked, so the loop goes on from the first unwritten byte. A
    // result of zero or less ends the file as failed.
    for (uint64_t left = n; left > 0 && ok;) {
      const ssize_t w = ::write(fd, at + (n - left), left);
      ok = w > 0;
      if (ok) left -= static_cast<uint64_t>(w);
    }
    size -= n;
  }
  // close comes before the test of ok, so the descriptor is released after a failed write too, and
  // an error that close itself reports also fails the file.
  return ::close(fd) == 0 && ok;
}

// bytes and files include the large file. The windows' list and received counts are compared with
// files, and the rates are worked out from bytes.
struct Tree {
  fs::path big, small;  // the two paths handed to each sender
  uint64_t big_bytes = 0, bytes = 0;
  int files = 0;
};

// One file of big_bytes and `files` files of 0 to 64 KiB, one to four folders deep.
Tree make_tree(const fs::path& root, uint64_t big_bytes, int files) {
  Tree t{root / "big.bin", root / "tree"};
  fs::create_directories(root);
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  // One generator serves the large file, the sizes and the small files in turn, so changing the
  // order of draws changes the whole tree.
  Noise g{1};
  if (!write_noise(t.big, big_bytes, g, block)) throw std::runtime_error("cannot write " + t.big.string());
  t.big_bytes = t.bytes = big_bytes;
  t.files = 1;
  fs::create_directories(t.small);
  for (int i = 0; i < files; ++i) {
    fs::path dir = t.small;
    // The folders come from the digits of i: file 123 has depth 3 and lands in d3/e2/f1, while
    // file 124 has depth 0 and lies directly in the small tree's root.
    const int depth = i % 4;
    if (depth >= 1) dir /= "d" + std::to_string(i % 10);
    if (depth >= 2) dir /= "e" + std::to_string(i / 10 % 10);
    if (depth >= 3) dir /= "f" + std::to_string(i / 100 % 10);
    fs::create_directories(dir);
    // The + 1 makes 65536 itself a possible size, and 0 is possible too, so empty files can occur
    // in the tree.
    const uint64_t size = g.next() % (64 * 1024 + 1);
    if (!write_noise(dir / ("file-" + std::to_string(i) + ".bin"), size, g, block))
      throw std::runtime_error("cannot write under " + dir.string());
    t.bytes += size;
    ++t.files;
  }
  return t;
}

// Relative path -> BLAKE3 of every file under root, by b3sum.
std::map<std::string, std::string> b3sums(const fs::path& root, const fs::path& scratch) {
  // The names are relative to root, so the map of the source and the map of a received copy are
  // equal exactly when names and hashes agree.
  std::vector<std::string> names;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) names.push_back(fs::relative(e.path(), root).string());
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> out;
  // Batches keep the command line within the system's limit: 1201 files make three runs of 500,
  // 500 and 201.
  for (size_t first = 0; first < names.size(); first += 500) {
    // Without names b3sum prints one bare hash per file in argument order, so the lines are
    // matched to names by position alone.
    std::vector<std::string> argv = {"b3sum", "--no-names"};
    const size_t last = std::min(names.size(), first + 500);
    for (size_t i = first; i < last; ++i) argv.push_back((root / names[i]).string());
    ChildProcess p(argv, ChildOptions(scratch / "b3sum.out", scratch / "b3sum.err").waits(60s, 600s));
    p.wait_exit();
    std::istringstream lines(p.out());
    std::string line;
    // If the output ends early, the remaining names get no entry, and the map cannot equal a
    // complete one.
    for (size_t i = first; i < last && std::getline(lines, line); ++i) out[names[i]] = line;
  }
  return out;
}

// Where the received tree stands: the count of files and when each was published (its ctime:
// the rename or the times set after it); `big` is the large file's.
struct Landed {
  // files counts the large file as well, while small leaves it out. last is the newest time of
  // them all and starts at the clock's epoch.
  int files = 0;
  Wall::time_point last{}, big{};
  std::vector<Wall::time_point> small;  // sorted
};

Wall::time_point ctime_of(const struct stat& st) {
  // Both st_ctim and the wall clock count from the Unix epoch, so these times can be subtracted
  // from Wall::now() readings. This is why the measurements use Wall and not Steady.
  return Wall::time_point{std::chrono::duration_cast<Wall::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_ctim.tv_nsec))};
}

Landed landed(const fs::path& root, const std::string& big_name) {
  Landed l;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not counted as a received file. Folders
    // are passed over here too.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ++l.files;
    const Wall::time_point t = ctime_of(st);
    l.last = std::max(l.last, t);
    // A file of the same name deeper in the tree counts as small: the large one is known by its
    // name and by lying directly in root.
    if (e.path().filename() == big_name && e.path().parent_path() == root) l.big = t;
    else l.small.push_back(t);
  }
  // timeline reads the first, half and last times by position and relies on this order.
  std::sort(l.small.begin(), l.small.end());
  return l;
}

// When the files landed, in seconds after the first entry.
// `written`: when the large file's partial held all its bytes.
std::string timeline(const Landed& l, Wall::time_point first, std::optional<Wall::time_point> written) {
  // n is the length of the first part, and the second snprintf goes on from there, over the
  // terminating zero, with what is left of the buffer.
  char buf[240];
  auto at = [&](Wall::time_point t) { return seconds(t - first); };
  int n = written ? std::snprintf(buf, sizeof buf, "the large file written by %.2f s, published at %.2f s", at(*written), at(l.big))
                  : std::snprintf(buf, sizeof buf, "the large file published at %.2f s", at(l.big));
  // The half mark is the element at size / 2: the third of five files, and also the third of four.
  // With no small files this part is left out, since front() and back() need an element.
  if (!l.small.empty())
    std::snprintf(buf + n, sizeof buf - size_t(n), "; small files: first %.2f s, half %.2f s, last %.2f s",
                  at(l.small.front()), at(l.small[l.small.size() / 2]), at(l.small.back()));
  return buf;
}

// Watches the large file's partial (NAME.vorna beside it) for the moment all its bytes are
// written: its allocated blocks reach its size.
struct PartialWatch {
  // Once the partial is renamed to its final name, stat fails here. If no poll fell between the
  // last write and the rename, full stays empty and timeline gives just the publishing time.
  fs::path partial;
  uint64_t size;
  std::optional<Wall::time_point> full;
  void poll() {
    struct stat st {};
    // The first moment is kept, so polls after it return at once. A file of size 0 is never timed,
    // as it would count as full on its first poll.
    if (full || size == 0 || ::stat(partial.c_str(), &st) != 0) return;
    // st_blocks is in units of 512 bytes whatever the file system's block size: a 1 GiB file is
    // full at 2097152 blocks. The plain length would not do, as a file can have its full length
    // before its data is there.
    if (uint64_t(st.st_blocks) * 512 >= size) full = Wall::now();
  }
};

// A folder that does not exist yet gives an error and counts as empty, so this can be polled
// before the receiver has made its destination. A partial file or a subfolder counts as an entry.
bool has_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

// ---------------------------------------------------------------- processes

// What a side used: processor time and peak resident memory.
struct Usage {
  // Tools fill this from wait4 and windows from /proc. In both cases the time is user plus system
  // and the peak is the highest resident size since the process started.
  double cpu_s = 0;
  double peak_mib = 0;
};

// A tool run whose processor time and peak RSS come from wait4.
class Measured {
 public:
  // Starts the tool at once, with its output and errors in the file out, which can be read while
  // the tool runs.
  Measured(std::vector<std::string> argv, const fs::path& out) : out_(out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of descriptor 1, which it copies. Both then share one file offset,
    // so output and errors do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The pointers go into argv's own strings, which live until the constructor ends. The null
    // pointer closes the list as exec requires.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    testsupport::ChildEnvironment env;
    const int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    // Thrown before the waiting thread exists, so there is nothing to join on this path.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // wait4 collects the child and its resource usage in one call. It blocks, so it has a thread
    // of its own, and the caller can poll done() and watch files meanwhile.
    waiter_ = std::thread([this] {
      int status = 0;
      struct rusage ru {};
      while (::wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
      }
      status_ = status;
      usage_.cpu_s = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      // Linux reports ru_maxrss in KiB.
      usage_.peak_mib = double(ru.ru_maxrss) / 1024.0;
      // Set last: a caller that sees done_ as true also sees the status and usage written before
      // it. Those two are plain members and must not be read earlier.
      done_ = true;
    });
  }
  Measured(const Measured&) = delete;
  Measured& operator=(const Measured&) = delete;
  ~Measured() {
    // An early return or an exception in tool_road ends up here with the tool still running.
    // Without the kill, the join below would wait until the tool ended by itself.
    if (!done_) ::kill(pid_, SIGKILL);
    waiter_.join();
  }
  bool done() const { return done_; }
  pid_t pid() const { return pid_; }
  // False when the time ran out; the tool then goes on running.
  bool wait(std::chrono::milliseconds bound) { return testsupport::eventually([&] { return done(); }, bound); }
  // Valid once done.
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }
  // All zeros until done() is true.
  Usage usage() const { return usage_; }
  std::string out() const { return testsupport::read_text(out_); }
  // The last 2000 bytes, enough for a failure message without printing a whole log.
  std::string tail() const {
    const std::string s = out();
    return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  std::thread waiter_;
  std::atomic<bool> done_{false};
  int status_ = 0;
  Usage usage_;
};

// Processor seconds in a stat file of /proc.
double cpu_in(const fs::path& stat) {
  const std::string all = testsupport::read_text(stat);
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last closing one.
  const size_t paren = all.rfind(')');
  if (paren == std::string::npos) return 0;
  // Skips the parenthesis and the space after it, so the first word read is field 3 of the line.
  // That is why the count below starts at 3.
  std::istringstream in(all.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Processor seconds of a running process (all its threads, ended ones too).
double cpu_of(pid_t pid) { return cpu_in("/proc/" + std::to_string(pid) + "/stat"); }

// A field of /proc/PID/status in MiB (VmHWM, VmRSS).
double status_mib(pid_t pid, const std::string& field) {
  std::istringstream in(testsupport::read_text("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  // The colon and the match at the line's start keep one field from matching another with a longer
  // name. The file gives kB, so a value of 204800 returns 200. A missing field returns 0.
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}

// A profile of its own for a tool side, so that nothing of the user's is read or written.
void use_profile(const fs::path& home) {
  fs::create_directories(home / "cfg");
  fs::create_directories(home / "run");
  // These settings change this process's own environment and stay until the next call. tool_road
  // therefore calls this before starting each side, and the second call replaces the first side's
  // folders.
  setenv("HOME", home.c_str(), 1);
  setenv("VORNA_CONFIG_ROOT", (home / "cfg").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
}

// perf record on one process while it lives in scope (--perf): call graphs for finding what
// limits a side; the figures of such a run are not the verdict.
class Profile {
 public:
  Profile(const fs::path& dir, const std::string& name, pid_t pid) {
    // Without --perf the object stays empty and its destructor does nothing, so callers create one
    // in any case.
    if (dir.empty()) return;
    fs::create_directories(dir);
    perf_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"perf", "record", "-g", "-F", "499", "-p", std::to_string(pid), "-o",
                                 (dir / (name + ".perf.data")).string()},
        ChildOptions(dir / (name + ".perf.out")));
  }
  ~Profile() {
    if (!perf_) return;
    // SIGINT lets perf record finish its data file; a hard kill would leave it incomplete.
    perf_->signal(SIGINT);
    perf_->wait_exit(60s);
  }

 private:
  std::unique_ptr<ChildProcess> perf_;
};

// ---------------------------------------------------------------- one road's figures

struct Road {
  // failure is filled when ok stays false. The figures below are meaningful only when ok is true.
  bool ok = false;
  std::string failure;
  double data_s = 0;   // first entry in the destination to the last file published
  double whole_s = 0;  // paths handed to the sender until the receiver reported the end
  Usage send, recv;
  Landed got;
  std::string route;               // as the receiving side names it
  std::string bond;                // when the extra subflow joined: "mid-file", "before the files" or ""
  std::vector<std::string> notes;  // the sides' stage rates or bottleneck lines
};

// MB here is 10^6 bytes: 1 GiB in 0.5 s gives about 2147 MB/s. A time of zero or less gives 0
// instead of a division by zero.
double mb_s(uint64_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

// When the direct-upgrade subflow joined the connection, from the sender's diagnostics lines.
std::string bond_of(const std::string& sender_text) {
  // The narrower text is looked for first, as a line such as "[direct-upgrade] bonded mid-file"
  // would match both tests.
  if (sender_text.find("bonded mid-file") != std::string::npos) return "mid-file";
  if (sender_text.find("[direct-upgrade] bonded") != std::string::npos) return "before the files";
  return "";
}

// ---------------------------------------------------------------- the tool

// settled: the receiver measures the connection first (--speed-test), so that the files start
// on a connection whose extra subflow has joined, as in the windows a person clicks through.
Road tool_road(const Options& o, const Tree& t, const std::string& url, const fs::path& work, const fs::path& dest,
               bool settled) {
  Road r;
  // The process id keeps two runs on one machine from using the same code. Within a run the code
  // is the same for each round.
  const std::string code = "BENCHWIN" + std::to_string(::getpid());
  const std::string timeout = "3600";
  use_profile(work / "tool-send-home");
  // Taken before the sender starts, so whole_s includes the start-up of both tools.
  const Wall::time_point given = Wall::now();
  Measured send({o.transfer_tool, "send", "--signal", url, "--code", code, "--sas", "any", "--timeout", timeout,
                 "--compress", "none", t.big.string(), t.small.string()},
                work / "tool-send.out");
  // Declared after send, so on any return perf is stopped before the tool it watches is killed or
  // joined.
  std::optional<Profile> send_profile;
  const std::string road = settled ? "tool-settled-" : "tool-";
  send_profile.emplace(o.perf_dir, road + "send-" + std::to_string(o.round), send.pid());
  // The receiver starts once the sender has shown its code. A sender that has already ended also
  // stops the wait, so a quick failure does not cost the full time limit.
  if (!testsupport::eventually([&] { return send.out().find("code ") != std::string::npos || send.done(); })) {
    r.failure = "the sending tool printed no code:\n" + send.tail();
    return r;
  }
  use_profile(work / "tool-recv-home");
  std::vector<std::string> recv_argv = {o.transfer_tool, "receive", "--signal", url, "--sas", "any", "--timeout", timeout};
  if (settled) recv_argv.push_back("--speed-test");
  recv_argv.push_back(code);
  recv_argv.push_back(dest.string());
  Measured recv(recv_argv, work / "tool-recv.out");
  std::optional<Profile> recv_profile;
  recv_profile.emplace(o.perf_dir, road + "receive-" + std::to_string(o.round), recv.pid());
  std::optional<Wall::time_point> first, reported;
  PartialWatch big{dest / (t.big.filename().string() + ".vorna"), t.big_bytes, {}};
  // The first entry in the destination, then the receiver's "done" line or its end.
  while (!reported) {
    if (!first && has_entry(dest)) first = Wall::now();
    big.poll();
    // The line must be exactly "done", so the word inside a longer line does not count. The
    // receiver's exit also ends the measurement, in case it came before the line was seen.
    if (recv.done()) reported = Wall::now();
    else if (first && recv.out().find("\ndone\n") != std::string::npos) reported = Wall::now();
    // Longer than the 3600 s timeout given to the tools, so that they give up first and leave
    // their own message.
    if (Wall::now() - given > std::chrono::seconds(3700)) break;
    // The sleep sets how finely first and reported are timed, at about a millisecond.
    std::this_thread::sleep_for(1ms);
  }
  if (!recv.wait(60s) || !send.wait(60s)) {
    send_profile.reset();
    recv_profile.reset();
    r.failure = "a tool side did not end:\nsend:\n" + send.tail() + "\nreceive:\n" + recv.tail();
    return r;
  }
  // The test of first guards the dereferences below: two tools can exit with 0 without an entry
  // having been seen.
  if (recv.exit_code() != 0 || send.exit_code() != 0 || !first) {
    r.failure = "the tool failed (send exit " + std::to_string(send.exit_code()) + ", receive exit " +
                std::to_string(recv.exit_code()) + "):\nsend:\n" + send.tail() + "\nreceive:\n" + recv.tail();
    return r;
  }
  r.got = landed(dest, t.big.filename().string());
  // Ends at the last file's own ctime, not at the moment a poll noticed it, so the polling adds no
  // delay to this end.
  r.data_s = seconds(r.got.last - *first);
  r.whole_s = seconds(*reported - given);
  r.notes.push_back(timeline(r.got, *first, big.full));
  r.send = send.usage();
  r.recv = recv.usage();
  // Both tools have ended by now, so the texts are complete. If several route lines were printed,
  // the last one stands.
  for (const auto& [side, text] : {std::pair{"send", send.out()}, std::pair{"receive", recv.out()}}) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("route ", 0) == 0 && std::string(side) == "receive") r.route = line.substr(6);
      if (line.rfind("stages ", 0) == 0) r.notes.push_back(std::string(side) + ": " + line);
    }
  }
  r.bond = bond_of(send.out());
  r.ok = true;
  return r;
}

// ---------------------------------------------------------------- the windows

bool enabled(const nlohmann::json& j, const std::string& id) {
  // The keys are checked with contains first because operator[] on a const json object needs the
  // key to be there. A state without widgets counts as not enabled, so a polling caller simply
  // tries again.
  if (!j.is_object() || !j.contains("widgets")) return false;
  for (auto& e : j["widgets"])
    if (e["id"] == id) return e.value("enabled", false);
  return false;
}

// The label a widget of the last frame shows, or "".
std::string label_of(const nlohmann::json& j, const std::string& id) {
  // An absent widget and an empty label look the same to the caller. window_road keeps the last
  // text that was not empty, so a label that vanishes at the end is not lost.
  if (!j.is_object() || !j.contains("widgets")) return "";
  for (auto& e : j["widgets"])
    if (e["id"] == id) return e.value("label", "");
  return "";
}

// Frame durations of the sending window by frame number, gathered from its probe's ring.
struct FrameLog {
  // Keyed by frame number, so reads of the ring that overlap store a frame once.
  std::map<int, double> ms;
  int gaps = 0;  // frames that left the ring before a read saw them
  void take(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("frame_ms")) return;
    const int frames = j.value("frames", 0);
    const auto& ring = j["frame_ms"];
    const int n = static_cast<int>(ring.size());
    // The ring ends with the newest frame. With 1000 frames drawn and 240 in the ring, the oldest
    // has number 761.
    const int oldest = frames - n + 1;
    // If the last stored frame was 700 and the ring now starts at 761, then 60 frames were missed.
    // The first read has nothing to compare with and counts no gap.
    if (!ms.empty() && oldest > ms.rbegin()->first + 1) gaps += oldest - ms.rbegin()->first - 1;
    for (int k = 0; k < n; ++k) ms[oldest + k] = ring[static_cast<size_t>(k)].get<double>();
  }
  // Takes frames after `after` up to and including `upto`, so neighbouring ranges share no frame.
  // The result is sorted by duration, as percentile needs, and its last element is the slowest.
  std::vector<double> between(int after, int upto) const {
    std::vector<double> out;
    for (auto it = ms.upper_bound(after); it != ms.end() && it->first <= upto; ++it) out.push_back(it->second);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // For 150 values and p = 99 the rank is 148.5 rounded up to 149, which is index 148. The clamp
  // lifts a rank of 0 to 1, so p = 0 gives the smallest value.
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * double(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

struct WindowFigures {
  std::vector<double> transfer_frames;  // sorted
  double slowest_before = 0;            // from the drop to Download all
  int gaps = 0;
  // Printed beside the peaks and not subtracted from them: VmHWM does not fall on its own, so a
  // later peak includes start-up.
  double base_a_mib = 0, base_b_mib = 0;  // VmHWM before the drop
};

// Two windows side by side, A sending and B receiving, driven through the pointer, the keyboard
// and XDND.
struct Pair {
  // The desktop must outlive the pair. It also stands before x because members are set up in this
  // order and x opens its display.
  Desktop& d;
  windowtest::XConnection x{d.display};
  std::unique_ptr<Vorna> a, b;
  Window wa = 0, wb = 0;

  Pair(Desktop& desk, const std::string& url, const fs::path& a_out, const fs::path& b_out) : d(desk) {
    auto settings = [&](const fs::path& out) {
      nlohmann::json j;
      j["language"] = "en";
      j["security_profile"] = "standard";
      j["show_start_page"] = false;
      j["signal"] = url;
      j["out_dir"] = out.string();
      return j.dump();
    };
    a = std::make_unique<Vorna>(d, settings(a_out), "send", std::vector<std::string>{}, "a", true);
    // A has to be found before B is started: both windows are searched for by the same name, and
    // at this point a match can only be A's.
    auto found = x.find_window("vorna", 60s);
    if (!found || !a->until([](auto&) { return true; })) throw std::runtime_error("window A did not open");
    wa = *found;
    windowtest::run(d, {"xdotool", "windowmove", "--sync", std::to_string(wa), "0", "0"});
    b = std::make_unique<Vorna>(d, settings(b_out), "receive", std::vector<std::string>{}, "b", true);
    found = x.find_window("vorna", 60s, wa);
    if (!found || !b->until([](auto&) { return true; })) throw std::runtime_error("window B did not open");
    wb = *found;
    // Half of the 2600-pixel screen that window_road asks for. Clicks are made at screen
    // positions, so each window needs its own part of the screen.
    windowtest::run(d, {"xdotool", "windowmove", "--sync", std::to_string(wb), "1300", "0"});
  }

  // Clicks the widget once the window shows it enabled.
  bool click(Vorna& v, Window w, const std::string& id) {
    // True means that the click was sent, not that it had an effect. Callers wait for the state
    // they expect afterwards.
    if (!v.until([&](auto& j) { return enabled(j, id); })) return false;
    auto c = v.centre(id);
    if (!c) return false;
    // The widget's centre is relative to its window, and the pointer moves on the screen. With B
    // at 1300, 0 a centre of 200, 300 becomes 1500, 300.
    auto g = x.geometry(w);
    windowtest::run(d, {"xdotool", "mousemove", "--sync", std::to_string(g.x + c->first), std::to_string(g.y + c->second),
                        "click", "1"});
    return true;
  }
};

Road window_road(const Options& o, const Tree& t, const std::string& url, const fs::path& work, const fs::path& dest,
                 WindowFigures& wf) {
  Road r;
  // Puts the start of both windows' states into the message, as they can no longer be asked once
  // the pair is gone. Dumps are cut at 3000 characters.
  auto fail = [&](std::string why, const Pair* p) {
    r.failure = std::move(why);
    if (p) r.failure += "\nA: " + p->a->state().dump().substr(0, 3000) + "\nB: " + p->b->state().dump().substr(0, 3000);
    return r;
  };
  // Created before the pair, so it is destroyed after it and the windows close while their display
  // is still there.
  Desktop desk(false, "2600x1000x24");
  Pair p(desk, url, work / "window-a-downloads", dest);
  const pid_t pa = p.a->proc->pid(), pb = p.b->proc->pid();
  std::this_thread::sleep_for(1s);  // start-up frames pass
  FrameLog log;
  // Starts the log before the drop, so that frames lost from here on show up as gaps.
  log.take(p.a->state());
  // The processor time of start-up is subtracted later. That of the drop, the clicks and the pause
  // stays in the figure.
  const double cpu_a0 = cpu_of(pa), cpu_b0 = cpu_of(pb);
  wf.base_a_mib = status_mib(pa, "VmHWM");
  wf.base_b_mib = status_mib(pb, "VmHWM");
  const int frames_at_drop = p.a->state().value("frames", 0);

  // The counterpart of the tool's start. Here whole_s also includes the list, the clicks and the
  // think_ms pause.
  const Wall::time_point given = Wall::now();
  // The uri-list form ends its lines with CR LF. The paths are put in as they are, so they must
  // not hold characters that a URI would need escaped.
  const std::string uris = "file://" + t.big.string() + "\r\nfile://" + t.small.string() + "\r\n";
  if (!p.x.xdnd_drop(p.wa, 600, 400, uris, testsupport::kHangBound)) return fail("window A did not take the drop", &p);
  // t.files includes the large file, so this waits until the whole tree is listed and not just the
  // part scanned so far.
  if (!p.a->until([&](auto& j) { return j.value("catalog_entries", 0) == t.files; }))
    return fail("the drop did not reach the list", &p);
  if (!p.click(*p.a, p.wa, "send.start")) return fail("Send did not become enabled", &p);
  if (!p.a->until([](auto& j) { return j.value("session_phase", 0) == 1 && !j.value("code", "").empty(); }))
    return fail("the send did not start", &p);
  const std::string code = p.a->state().value("code", "");
  // The click puts the keyboard focus in the field; the keys typed next go to whatever has the
  // focus.
  if (!p.click(*p.b, p.wb, "receive.code")) return fail("no code field on B", &p);
  windowtest::run(desk, {"xdotool", "type", "--delay", "2", code});
  // Catches a lost or wrong key here, where the cause is plain, and not later as a failed
  // connection.
  if (!p.b->until([&](auto& j) { return j.value("code", "") == code; })) return fail("B does not show the code", &p);
  if (!p.click(*p.b, p.wb, "receive.start")) return fail("Receive did not become enabled", &p);
  // Every security-code prompt accepted, until B can ask for the files.
  const bool ready = testsupport::eventually([&] {
    // Either window may show a prompt, and at different times, so both are looked at on each pass.
    for (auto [v, w] : {std::pair{p.a.get(), p.wa}, std::pair{p.b.get(), p.wb}})
      if (v->state().value("sas_prompts", 0) > 0) (void)p.click(*v, w, "sas.accept");
    // Read again after the clicks, so the decision does not rest on a state from before a prompt
    // was accepted.
    const auto ja = p.a->state(), jb = p.b->state();
    return ja.value("session_phase", 0) == 2 && jb.value("session_phase", 0) == 2 && ja.value("sas_prompts", 0) == 0 &&
           jb.value("sas_prompts", 0) == 0 && enabled(jb, "receive.download_all");
  }, 180s);
  if (!ready) return fail("the windows did not connect", &p);
  // A person looks over the list before Download all.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.think_ms));
  log.take(p.a->state());
  // Splits the log: frames up to this number count as before the transfer, later ones as part of
  // it.
  const int frames_at_click = p.a->state().value("frames", 0);
  std::optional<Profile> a_profile, b_profile;
  a_profile.emplace(o.perf_dir, "window-send-" + std::to_string(o.round), pa);
  b_profile.emplace(o.perf_dir, "window-receive-" + std::to_string(o.round), pb);
  if (!p.click(*p.b, p.wb, "receive.download_all")) return fail("Download all did not become enabled", &p);

  // Until B counts every file: the destination watched for its first entry, B's probe read
  // every 10 ms, A's ring every 300 ms. Stuck for 120 s (no byte and no file more) is a hang.
  std::optional<Wall::time_point> first, reported;
  std::string a_bottleneck, b_bottleneck;
  PartialWatch big{dest / (t.big.filename().string() + ".vorna"), t.big_bytes, {}};
  std::optional<Wall::time_point> counted_big;  // B's byte count reached the large file's size
  // Both start at -1, which no real count equals, so the first reading counts as movement and
  // restarts the clock.
  int64_t last_done = -1;
  int last_received = -1;
  // The steady clock is used for the hang test, as a change of the wall clock must not look like a
  // stall.
  Steady::time_point moved_at = Steady::now();
  for (int i = 0; !reported; ++i) {
    if (!first && has_entry(dest)) first = Wall::now();
    big.poll();
    if (i % 10 == 0) {
      const auto jb = p.b->state();
      if (jb.is_object() && jb.contains("stats")) {
        const int received = jb["stats"].value("received", 0);
        const int64_t done = jb.contains("progress") ? jb["progress"].value("done", int64_t{0}) : 0;
        // Set before the test for an ended session below: a session that ends right after its last
        // file is a success and not an early end.
        if (received == t.files) reported = Wall::now();
        // Waits for first, because the note made from it gives seconds after the first entry.
        if (first && !counted_big && t.big_bytes > 0 && uint64_t(done) >= t.big_bytes) counted_big = Wall::now();
        if (received != last_received || done != last_done) moved_at = Steady::now();
        if (auto l = label_of(jb, "progress.bottleneck"); !l.empty()) b_bottleneck = l;
        if (auto l = label_of(jb, "status.route"); !l.empty()) r.route = l;
        last_received = received;
        last_done = done;
        if (jb.value("session_phase", 0) >= 3 && !reported) return fail("B's session ended early", &p);
      }
    }
    if (i % 300 == 0) {
      const auto ja = p.a->state();
      log.take(ja);
      if (auto l = label_of(ja, "progress.bottleneck"); !l.empty()) a_bottleneck = l;
    }
    if (!reported && Steady::now() - moved_at > 120s) return fail("the transfer stopped moving", &p);
    std::this_thread::sleep_for(1ms);
  }
  // Stops perf here, so the profiles cover the transfer and not the readings that follow.
  a_profile.reset();
  b_profile.reset();
  const auto ja_done = p.a->state();
  log.take(ja_done);
  // The upper end of the transfer's frames. Frames drawn while waiting for A's delivered count
  // below are left out.
  const int frames_at_done = ja_done.value("frames", 0);
  (void)p.a->until([&](auto& j) { return j["stats"].value("delivered", 0) == t.files; });
  r.send = {cpu_of(pa) - cpu_a0, status_mib(pa, "VmHWM")};
  r.recv = {cpu_of(pb) - cpu_b0, status_mib(pb, "VmHWM")};
  if (!first) return fail("nothing arrived in the destination", &p);
  r.got = landed(dest, t.big.filename().string());
  // The same two ends as in tool_road, the first entry seen and the last file's ctime, so the two
  // rates can be compared.
  r.data_s = seconds(r.got.last - *first);
  r.whole_s = seconds(*reported - given);
  r.notes.push_back(timeline(r.got, *first, big.full));
  if (counted_big) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "the receiving window counted the large file's bytes by %.2f s",
                  seconds(*counted_big - *first));
    r.notes.push_back(buf);
  }
  r.bond = bond_of(testsupport::read_text(desk.dir / "a.err"));
  wf.transfer_frames = log.between(frames_at_click, frames_at_done);
  // From the drop to the click on Download all, a range that meets the transfer's frames without
  // sharing one.
  const auto before = log.between(frames_at_drop, frames_at_click);
  wf.slowest_before = before.empty() ? 0 : before.back();
  wf.gaps = log.gaps;
  if (!a_bottleneck.empty()) r.notes.push_back("send: " + a_bottleneck);
  if (!b_bottleneck.empty()) r.notes.push_back("receive: " + b_bottleneck);
  r.ok = true;
  return r;
}

// The folder the data goes in: DIR when given; else /dev/shm when it has room for the source
// and one received copy, else the temporary folder.
fs::path data_parent(const Options& o, uint64_t need) {
  if (!o.work.empty()) return o.work;
  std::error_code ec;
  const auto shm = fs::space("/dev/shm", ec);
  // Asks for 2 GiB beyond the need, as /dev/shm is memory that the processes want too. Being
  // memory, it keeps a disk's speed out of the figures. If it cannot be queried, the temporary
  // folder is used.
  if (!ec && shm.available > need + (uint64_t{2} << 30)) return "/dev/shm";
  return fs::temp_directory_path();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3 and 10 give 2.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  const std::string s = testsupport::read_text("/proc/loadavg");
  // The first number of the file is the average over one minute.
  return s.substr(0, s.find(' '));
}

// Medians over the rounds of one road.
struct RoadSummary {
  double rate = 0, whole_rate = 0;
  Usage send, recv;
};

// Each figure gets its own median, so with several rounds the values in one summary may come from
// different rounds.
RoadSummary summarize(const std::vector<Road>& rs, uint64_t bytes) {
  std::vector<double> rate, whole, sc, sr, rc, rr;
  for (const auto& r : rs) {
    rate.push_back(mb_s(bytes, r.data_s));
    whole.push_back(mb_s(bytes, r.whole_s));
    sc.push_back(r.send.cpu_s);
    sr.push_back(r.send.peak_mib);
    rc.push_back(r.recv.cpu_s);
    rr.push_back(r.recv.peak_mib);
  }
  return {median(rate), median(whole), {median(sc), median(sr)}, {median(rc), median(rr)}};
}

void print_usage_row(const char* road, const RoadSummary& r, double gib) {
  std::printf("  %-15s send CPU %7.2f s (%5.2f s/GiB)  peak RSS %7.1f MiB | receive CPU %7.2f s (%5.2f s/GiB)  peak RSS %7.1f MiB\n",
              road, r.send.cpu_s, r.send.cpu_s / gib, r.send.peak_mib, r.recv.cpu_s, r.recv.cpu_s / gib, r.recv.peak_mib);
}

}  // namespace

// Returns 0 when both goals are met, 1 when a road failed or a goal was missed, and 2 when the
// folder has too little room.
int run_transfer(const Options& options) {
  Options o = options;
  const uint64_t big = static_cast<uint64_t>(o.big_gib * double(uint64_t{1} << 30));
  // Two copies, the source and one received, at 33 KiB per small file against a mean of 32, plus
  // 64 MiB to spare. A 1 GiB file with 1000 small ones needs about 2.13 GiB.
  const uint64_t need = 2 * (big + uint64_t(o.files) * (33 << 10)) + (uint64_t{64} << 20);
  TempDir work("bench-window-transfer", data_parent(o, need));
  std::error_code ec;
  if (fs::space(work.path(), ec).available < need && !ec) {
    std::printf("bench_window: %s has not room for %.1f GiB\n", work.path().c_str(), double(need) / double(1 << 30));
    return 2;
  }
  std::printf("bench_window --transfer: %.2f GiB file + %d files of 0-64 KiB, %d round(s), data in %s\n", o.big_gib,
              o.files, o.rounds, work.path().c_str());
  std::fflush(stdout);
  const Tree t = make_tree(work / "src", big, o.files);
  const double gib = double(t.bytes) / double(uint64_t{1} << 30);
  // Taken once and compared with each received copy, so nothing may change the source tree after
  // this.
  const auto sums = b3sums(work / "src", work.path());

  // Loopback only: no STUN or TURN server beyond this machine.
  setenv("VORNA_STUN_URL", "stun:127.0.0.1:9", 1);
  setenv("VORNA_TURN_URL", "", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorna-no-bus", 1);
  windowtest::SignalServer signal(work.path());

  std::vector<std::string> faults;
  // A road that failed, or whose tree differs, ends the run.
  auto check = [&](const char* road, const Road& r, const fs::path& dest) {
    if (!r.ok) {
      std::printf("  %s: FAILED: %s\n", road, r.failure.c_str());
      faults.push_back(std::string(road) + " failed");
    } else if (r.got.files != t.files || b3sums(dest, work.path()) != sums) {
      std::printf("  %s: the received tree differs from the source (%d of %d files)\n", road, r.got.files, t.files);
      faults.push_back(std::string(road) + ": the received tree differs");
    }
    // Also needed for the timing: has_entry would take a leftover file for the first entry of the
    // next run into the same folder.
    fs::remove_all(dest, ec);  // room for the next copy
    return r.ok && faults.empty();
  };

  // The roads of a round: the tool as it is run, the tool on a settled connection (when
  // asked), the windows.
  enum Kind { kTool, kSettled, kWindows };
  // Indexed by Kind, like roads below, so the order must match the enum's.
  const char* names[] = {"tool", "tool, settled", "windows"};
  std::vector<Kind> kinds = {kTool, kWindows};
  if (o.settled_tool) kinds.insert(kinds.begin() + 1, kSettled);
  std::vector<Road> roads[3];
  std::vector<double> frames;
  double slowest_before = 0;
  int gaps = 0;
  WindowFigures first_wf;
  if (!o.perf_dir.empty()) std::printf("  under perf (%s): these figures are not the verdict\n", o.perf_dir.c_str());
  for (int round = 1; round <= o.rounds && faults.empty(); ++round) {
    o.round = round;
    const std::string load = load_average();
    std::vector<double> round_frames;
    std::string order;
    // The order turns each round, so that no road always meets the machine as another left it.
    for (size_t leg = 0; leg < kinds.size() && faults.empty(); ++leg) {
      // With three roads, round 1 runs tool, settled, windows and round 2 runs settled, windows,
      // tool.
      const Kind k = kinds[(leg + size_t(round - 1)) % kinds.size()];
      order += std::string(leg ? ", " : "") + names[k];
      const fs::path dest = work / (k == kWindows ? "dest-window" : "dest-tool");
      Road r;
      WindowFigures wf;
      // An exception, such as a window that does not open, becomes an ordinary failed road,
      // because r.ok is still false.
      try {
        r = k == kWindows ? window_road(o, t, signal.url, work.path(), dest, wf)
                          : tool_road(o, t, signal.url, work.path(), dest, k == kSettled);
      } catch (const std::exception& e) {
        r.failure = e.what();
      }
      if (!check(names[k], r, dest)) continue;
      roads[k].push_back(std::move(r));
      if (k != kWindows) continue;
      round_frames = wf.transfer_frames;
      // Frames are pooled over the rounds for the final percentile, while round_frames serves this
      // round's line.
      frames.insert(frames.end(), wf.transfer_frames.begin(), wf.transfer_frames.end());
      slowest_before = std::max(slowest_before, wf.slowest_before);
      gaps += wf.gaps;
      if (roads[kWindows].size() == 1) first_wf = wf;
    }
    // The printing below takes the last result of each road, which exists only when all of them
    // succeeded.
    if (!faults.empty()) break;
    std::printf("  round %d (load %s; %s):\n", round, load.c_str(), order.c_str());
    for (Kind k : kinds) {
      const Road& r = roads[k].back();
      std::printf("    %-14s %7.1f MB/s over %s, extra subflow joined %s\n", names[k], mb_s(t.bytes, r.data_s),
                  r.route.c_str(), r.bond.empty() ? "never" : r.bond.c_str());
      for (const auto& n : r.notes) std::printf("        %s\n", n.c_str());
    }
    std::printf("    sending window's frame-time p99 %.2f ms\n", percentile(round_frames, 99));
    std::fflush(stdout);
  }
  if (!faults.empty()) {
    for (const auto& f : faults) std::printf("FAILED: %s\n", f.c_str());
    return 1;
  }

  const RoadSummary ts = summarize(roads[kTool], t.bytes), ws = summarize(roads[kWindows], t.bytes);
  const double ratio = ts.rate > 0 ? ws.rate / ts.rate : 0;
  // Several sorted runs put end to end are not sorted, and percentile needs them to be.
  std::sort(frames.begin(), frames.end());
  const double p99 = percentile(frames, 99);
  std::printf("bench_window --transfer: %d files, %.1f MiB over loopback, %d round(s), medians; trees equal by b3sum\n",
              t.files, double(t.bytes) / 1048576.0, o.rounds);
  std::printf("  goodput, first byte to last file:   tool %8.1f MB/s  windows %8.1f MB/s\n", ts.rate, ws.rate);
  std::printf("  goodput, files given to last file:  tool %8.1f MB/s  windows %8.1f MB/s (with the clicks and %d ms "
              "before Download all)\n",
              ts.whole_rate, ws.whole_rate, o.think_ms);
  std::printf("  windows / tool goodput:             %6.1f %% (goal >= 95 %%)\n", 100.0 * ratio);
  if (o.settled_tool) {
    const RoadSummary ss = summarize(roads[kSettled], t.bytes);
    std::printf("  tool on a settled connection:       %8.1f MB/s; windows / that: %6.1f %% (what the windows add)\n",
                ss.rate, ss.rate > 0 ? 100.0 * ws.rate / ss.rate : 0.0);
  }
  std::printf("  sending window, %zu frames during the transfers: median %6.2f ms  p99 %6.2f ms  max %6.2f ms (goal p99 < 16 ms)\n",
              frames.size(), percentile(frames, 50), p99, frames.empty() ? 0.0 : frames.back());
  std::printf("  sending window, slowest frame from the drop to Download all: %.2f ms\n", slowest_before);
  if (gaps > 0) std::printf("  (%d frames left the probe's ring unread)\n", gaps);
  print_usage_row("vorna-transfer", ts, gib);
  if (o.settled_tool) print_usage_row("tool, settled", summarize(roads[kSettled], t.bytes), gib);
  print_usage_row("windows", ws, gib);
  std::printf("  windows' peak RSS before the drop: sending %.1f MiB, receiving %.1f MiB\n", first_wf.base_a_mib,
              first_wf.base_b_mib);

  std::vector<std::string> missed;
  // Compares the unrounded ratio, so 94.96 % is printed as 95.0 % and still counts as missed.
  if (ratio < 0.95) missed.push_back("the windows' goodput is below 95 % of the tool's");
  // With no frames the percentile is 0 and would pass, so an empty log is counted as a miss.
  if (frames.empty() || p99 >= 16.0) missed.push_back("the sending window's frame-time p99 is not under 16 ms");
  for (const auto& m : missed) std::printf("MISSED: %s\n", m.c_str());

  return missed.empty() ? 0 : 1;
}

}  // namespace vorna::windowbench
