#pragma once
// A program run by a test in the background: its output in files, waits for text in it and for
// its exit with a time limit, and a kill and reap when it goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace vorna::testsupport {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct ChildOptions {
  std::filesystem::path out;  // stdout goes to this file
  std::filesystem::path err;  // stderr goes to this file; empty: into stdout's
  bool stdin_pipe = false;    // stdin on a pipe we hold (send, close_stdin); otherwise ours
  bool own_group = false;     // a process group of its own (see own_process_group)
  std::chrono::milliseconds text_wait{60000};  // the limit of wait_out / wait_err when none is given
  std::chrono::milliseconds exit_wait{60000};  // and of wait_exit (limits only a hang reaches)

  explicit ChildOptions(std::filesystem::path out_file, std::filesystem::path err_file = {})
      : out(std::move(out_file)), err(std::move(err_file)) {}
  ChildOptions& piped_stdin() {
    stdin_pipe = true;
    return *this;
  }
  // For a child the test stops with SIGSTOP: in the test's own group it would be sent SIGHUP
  // whenever that group is left orphaned, by whatever else exits meanwhile.
  ChildOptions& own_process_group() {
    own_group = true;
    return *this;
  }
  ChildOptions& waits(std::chrono::milliseconds text, std::chrono::milliseconds exit) {
    text_wait = text;
    exit_wait = exit;
    return *this;
  }
};

// The environment a test's child gets: the test's own, with the machine's OpenSSL configuration
// and GnuTLS system priorities replaced by none, so that openssl, gnutls-*, curl, nginx and node
// peers negotiate with their libraries' built-in defaults (or what the test's arguments say)
// whatever crypto policy the machine sets.
inline constexpr std::string_view kOwnTlsDefaults[] = {"OPENSSL_CONF=/dev/null", "GNUTLS_SYSTEM_PRIORITY_FILE=/dev/null"};

class ChildEnvironment {
 public:
  ChildEnvironment() {
    const auto& kOwn = kOwnTlsDefaults;
    auto name = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (std::string_view own : kOwn) replaced |= name(*e) == name(own);
      if (!replaced) vars_.emplace_back(*e);
    }
    for (std::string_view own : kOwn) vars_.emplace_back(own);
    for (auto& v : vars_) ptrs_.push_back(v.data());
    ptrs_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;
  char** data() { return ptrs_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> ptrs_;
};

// Options with stdout and stderr in dir/NAME.out and dir/NAME.err.
inline ChildOptions output_files(const std::filesystem::path& dir, const std::string& name) {
  return ChildOptions(dir / (name + ".out"), dir / (name + ".err"));
}

// The exit code in a wait status, 128 + the signal after one, nullopt for a process still running.
inline std::optional<int> exit_code(int status) {
  if (status < 0) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ChildProcess {
 public:
  static constexpr int kRunning = -1;  // wait_exit: still running when the time was up

  ChildProcess(std::vector<std::string> argv, ChildOptions o) : opts_(std::move(o)) {
    if (argv.empty() || opts_.out.empty()) throw std::invalid_argument("a child needs a program and an output file");
    int in[2] = {-1, -1};
    if (opts_.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts_.stdin_pipe) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, opts_.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (opts_.err.empty())
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, opts_.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (opts_.own_group) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    ChildEnvironment env;
    const int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (opts_.stdin_pipe) ::close(in[0]);
    stdin_ = in[1];
    if (rc != 0) {
      close_stdin();
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    close_stdin();
    if (status_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // Writes to the child's stdin; a child gone already is no signal to us.
  void send(std::string_view s) {
    sigset_t pipe_sig, old;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, &old);
    bool broken = false;
    while (stdin_ >= 0 && !s.empty()) {
      const ssize_t n = ::write(stdin_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        broken = errno == EPIPE;
        break;
      }
      s.remove_prefix(size_t(n));
    }
    if (broken) {
      const timespec none{};
      sigtimedwait(&pipe_sig, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) {
    if (status_ == kRunning) ::kill(pid_, sig);
  }
  // Ends the child now (its sockets close); the destructor reaps it.
  void terminate() { signal(SIGTERM); }

  std::string out() const { return read_text(opts_.out); }
  std::string err() const { return read_text(opts_.err.empty() ? opts_.out : opts_.err); }
  // Everything the child wrote, for failure messages.
  std::string transcript() const { return opts_.err.empty() ? out() : "stdout:\n" + out() + "stderr:\n" + err(); }

  // Waits until stdout (stderr) holds text, the child has ended or the time is up; where the
  // text stands, or nullopt.
  std::optional<size_t> wait_out(std::string_view text) { return wait_text(opts_.out, text, opts_.text_wait); }
  std::optional<size_t> wait_out(std::string_view text, std::chrono::milliseconds limit) {
    return wait_text(opts_.out, text, limit);
  }
  std::optional<size_t> wait_err(std::string_view text) { return wait_err(text, opts_.text_wait); }
  std::optional<size_t> wait_err(std::string_view text, std::chrono::milliseconds limit) {
    return wait_text(opts_.err.empty() ? opts_.out : opts_.err, text, limit);
  }

  // The raw wait status once the child has ended, or kRunning when the time is up first.
  int wait_exit() { return wait_exit(opts_.exit_wait); }
  int wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!reaped()) {
      if (std::chrono::steady_clock::now() >= until) return kRunning;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // The same as an exit code (see exit_code).
  std::optional<int> wait_exit_code() { return exit_code(wait_exit()); }
  std::optional<int> wait_exit_code(std::chrono::milliseconds limit) { return exit_code(wait_exit(limit)); }
  bool ended() { return reaped(); }

 private:
  bool reaped() {
    if (status_ != kRunning) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = st;
    return true;
  }

  std::optional<size_t> wait_text(const std::filesystem::path& file, std::string_view text,
                                  std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Looked at once more after the end: what the child wrote last is in the file by then.
      const bool last = std::chrono::steady_clock::now() >= until || reaped();
      if (const size_t at = read_text(file).find(text); at != std::string::npos) return at;
      if (last) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  ChildOptions opts_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::atomic<int> status_{kRunning};  // terminate() may come from another thread than the waits
};

// A TCP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_tcp_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(a.sin_port);
}

// Starts a server that must be given its port (openssl s_server, gnutls-serv): spawn(port) starts
// it, ready(port) is what it prints once it listens. Between the pick and its bind another process
// may take the port (a parallel test's connection, say); such a server ends or reports the taken
// address, and is started again on another port. The port it listens on, or 0 when it did not come
// up (its output tells why).
template <class Spawn, class Ready>
uint16_t listen_on_free_port(Spawn&& spawn, Ready&& ready) {
  constexpr std::string_view kTaken = "Address already in use";
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint16_t port = free_tcp_port();
    ChildProcess& child = spawn(port);
    const std::string want = ready(port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const bool ended = child.ended();
      const std::string said = child.transcript();
      if (said.find(want) != std::string::npos) return port;
      if (ended || said.find(kTaken) != std::string::npos) break;
      if (std::chrono::steady_clock::now() >= until) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}

}  // namespace vorna::testsupport
