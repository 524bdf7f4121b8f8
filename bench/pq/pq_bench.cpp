// bench_pq [--time S] [--warmup S] [--cpu N] [--node PATH] [--script PATH] [--no-node]
// Operations per second of our ML-KEM-768 and ML-DSA-65 on one core, next to OpenSSL libcrypto
// (X25519 derive, ECDSA P-256 SHA-256 sign and verify) and @noble/post-quantum (through
// pq_noble.mjs, run by node pinned to the same core), and the goals as ratios:
//   ML-KEM-768 encaps + decaps      <= 3x  one X25519 derive
//   ML-DSA-65 sign                  <= 20x ECDSA P-256 sign
//   ML-DSA-65 verify                <= 10x ECDSA P-256 verify
//   every ML-KEM / ML-DSA operation >= 10x the speed of @noble/post-quantum
// Each operation runs for --time seconds (default 1) after --warmup seconds (default 0.2).
// Without --cpu the least busy allowed core is chosen. Exit status: 0 all goals met,
// 2 a goal missed, 1 the run itself failed (wrong result, node missing, bad arguments).
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorna/crypto/keccak.hpp"
#include "vorna/crypto/mldsa65.hpp"
#include "vorna/crypto/mlkem768.hpp"
#include "vorna/crypto/x25519mlkem768.hpp"

// Times this program's ML-KEM-768 and ML-DSA-65 against OpenSSL in-process and against a node
// script in a child process, then judges the ratios. Control runs in one line: parse the options,
// pin the process to one cpu, run the local measurements, spawn node on the same cpu, print the
// goals. The pin has to come first, because both the timed loops and the child depend on it. Every
// in-process figure comes out of one timing loop as a rate, and the goals compare those rates. A
// failed check or an unusable node run exits with 1 before any goal is printed, while missed goals
// add up in a global counter that decides between 0 and 2.
extern char** environ;

#ifndef VORNA_PQ_NOBLE_SCRIPT
// A bare file name is resolved against the working directory, so a build that runs the bench from
// elsewhere defines the macro with a full path, or the user passes --script.
#define VORNA_PQ_NOBLE_SCRIPT "pq_noble.mjs"
#endif

namespace {

using namespace vorna::crypto;
using Clock = std::chrono::steady_clock;

// The signed input of the handshake: a 64-byte message under a 25-byte context.
constexpr std::string_view kContext = "vorna bench: handshake ct";
static_assert(kContext.size() == 25);

struct Options {
  double seconds = 1.0;
  double warmup = 0.2;
  // Negative means no cpu was asked for, and pin_to_one_cpu then picks one.
  int cpu = -1;
  std::string node = "node";
  std::string script = VORNA_PQ_NOBLE_SCRIPT;
  bool run_node = true;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_pq: %s\n", what.c_str());
  std::exit(1);
}

// Unlike assert, this also runs in builds with NDEBUG, so the calls placed inside its argument are
// still made there.
void check(bool ok, const char* what) {
  if (!ok) die(std::string("wrong result: ") + what);
}

Options parse_args(int argc, char** argv) {
  Options o;
  // Advances the caller's index past the value, so the main loop does not read it as an option.
  // The next argument is taken whatever it looks like: in "--node --no-node" the second word
  // becomes the path.
  auto value = [&](int& i) -> std::string {
    if (i + 1 >= argc) die(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  auto number = [&](int& i) {
    std::string v = value(i);
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    // Refuses empty text, trailing characters such as "1s", and negatives. Writing it as !(d >= 0)
    // also refuses NaN, for which d < 0 would be false.
    if (end == v.c_str() || *end != '\0' || !(d >= 0)) die("bad number: " + v);
    return d;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--time") o.seconds = number(i);
    else if (a == "--warmup") o.warmup = number(i);
    else if (a == "--cpu") {
      const double c = number(i);
      // The number was parsed as a double, so a fraction shows up as a difference after the round
      // trip: 2.5 becomes 2 and is refused.
      if (c != double(int(c))) die("--cpu takes a cpu number");
      o.cpu = int(c);
    }
    else if (a == "--node") o.node = value(i);
    else if (a == "--script") o.script = value(i);
    else if (a == "--no-node") o.run_node = false;
    else die("usage: bench_pq [--time S] [--warmup S] [--cpu N] [--node PATH] [--script PATH] [--no-node]");
  }
  // number() lets zero through, which is meaningful for --warmup (no warm-up) but not for the
  // measured time.
  if (!(o.seconds > 0)) die("--time must be above 0");
  return o;
}

// Idle ticks per cpu from /proc/stat.
std::map<int, unsigned long long> idle_ticks() {
  // Stays empty when /proc/stat cannot be read; the caller then counts every cpu as having no idle
  // time.
  std::map<int, unsigned long long> out;
  std::ifstream f("/proc/stat");
  std::string line;
  while (std::getline(f, line)) {
    // Keeps "cpu0", "cpu12" and so on, and skips the leading "cpu " line, which sums all
    // processors and has a space where the digit would be.
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream in(line.substr(3));
    int cpu;
    unsigned long long user, nice, sys, idle, iowait = 0;
    if (in >> cpu >> user >> nice >> sys >> idle) {
      in >> iowait;
      // Time spent waiting for I/O counts as idle too, since the cpu had nothing to run. The field
      // is read separately so that a line without it still counts.
      out[cpu] = idle + iowait;
    }
  }
  return out;
}

// Pins the process to one allowed cpu: the one asked for, or the one idlest over a short look.
int pin_to_one_cpu(int wanted) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity failed");
  int cpu = wanted;
  if (cpu < 0) {
    // The counters accumulate from boot, so only the difference between two snapshots tells how
    // idle a cpu is now. At the usual 100 ticks a second, a wholly idle cpu gains about 30 in this
    // pause.
    auto a = idle_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto b = idle_ticks();
    unsigned long long best = 0;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      unsigned long long idle = b.count(c) && a.count(c) ? b[c] - a[c] : 0;
      // The first allowed cpu is taken even with zero idle ticks, so one is found whenever the
      // mask is not empty. The strict comparison leaves ties with the lowest number.
      if (cpu < 0 || idle > best) { cpu = c; best = idle; }
    }
    if (cpu < 0) die("no cpu allowed");
  } else if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
    die("cpu " + std::to_string(cpu) + " is not allowed for this process");
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Pid 0 means the calling thread. Threads and child processes started afterwards inherit this
  // mask, node's among them.
  if (sched_setaffinity(0, sizeof one, &one) != 0) die("sched_setaffinity failed");
  return cpu;
}

struct Rate {
  double ops = 0;  // per second
  uint64_t n = 0;
  // Time per operation: 250000 ops/s gives 4 us. A rate that was never filled in gives 0 instead
  // of dividing by zero.
  double us() const { return ops > 0 ? 1e6 / ops : 0; }
};

// Runs op for opt.warmup seconds, then counts runs over opt.seconds.
Rate measure(const Options& opt, const std::function<void()>& op) {
  // Op runs at least once, however short the limit. The clock is read after each run, so its cost
  // is part of the figure.
  auto run_for = [&](double limit) {
    uint64_t n = 0;
    const auto t0 = Clock::now();
    double el = 0;
    do {
      op();
      ++n;
      el = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (el < limit);
    // Divides by the time really spent, not by the limit, because the last run may go past it.
    // With runs of 0.3 s and a limit of 1 s, four runs take 1.2 s, which gives 3.33 ops/s rather
    // than 4.
    return Rate{double(n) / el, n};
  };
  if (opt.warmup > 0) run_for(opt.warmup);
  return run_for(opt.seconds);
}

void print_rate(const char* name, const Rate& r) {
  std::printf("  %-34s %12.1f ops/s %10.2f us/op  (%llu runs)\n", name, r.ops, r.us(),
              (unsigned long long)r.n);
  std::fflush(stdout);
}

// Timed operations store one byte of their result here. A volatile write has to be carried out, so
// the compiler cannot discard the result as unused.
volatile uint8_t g_sink;

// ---- OpenSSL ----

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct PctxFree { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct MdctxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct MdFree { void operator()(EVP_MD* p) const { EVP_MD_free(p); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
using Mdctx = std::unique_ptr<EVP_MD_CTX, MdctxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;

// The classical operations: X25519 with our key against a fixed peer key on a prepared derive
// context, and ECDSA P-256 with SHA-256 as one DigestSign / DigestVerify over the message.
class Classic {
 public:
  // Does all key generation and set-up outside the timed loops and runs each operation once, so a
  // broken set-up ends the bench before anything is timed. Only a reference to msg is kept, so the
  // vector must outlive this object.
  explicit Classic(const std::vector<uint8_t>& msg) : msg_(msg) {
    own_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    peer_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    check(own_ && peer_, "X25519 keygen");
    dctx_.reset(EVP_PKEY_CTX_new(own_.get(), nullptr));
    check(dctx_ && EVP_PKEY_derive_init(dctx_.get()) == 1 &&
              EVP_PKEY_derive_set_peer(dctx_.get(), peer_.get()) == 1,
          "X25519 derive set-up");
    ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // Fetched once and passed to every init, so the timed sign and verify do not look the digest
    // up by name again.
    sha256_.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    mctx_.reset(EVP_MD_CTX_new());
    check(ec_ && sha256_ && mctx_, "P-256 set-up");
    // EVP_PKEY_get_size gives the largest signature this key can make. A DER-encoded ECDSA
    // signature is often a byte or more shorter, so the real length is kept in siglen_.
    sig_.resize(size_t(EVP_PKEY_get_size(ec_.get())));
    check(derive() && sign(), "X25519 derive and ECDSA sign");
    // Must follow sign(), which sets siglen_. Verification gets its own copy, trimmed to the real
    // length, so later sign() calls can overwrite sig_ without touching what verify() reads.
    good_.assign(sig_.begin(), sig_.begin() + long(siglen_));
    check(verify(), "ECDSA verify");
  }

  bool derive() {
    // Holds the buffer's capacity going in and the secret's length coming out, so it is set again
    // for each call. The context keeps its key and peer, and no new init is needed.
    size_t n = sizeof secret_;
    return EVP_PKEY_derive(dctx_.get(), secret_, &n) == 1 && n == sizeof secret_;
  }
  bool sign() {
    // EVP_DigestSign reads this as the room available and overwrites it with the length used.
    // Without the reset, a short signature would leave too little room for a longer one next time.
    siglen_ = sig_.size();
    return EVP_DigestSignInit(mctx_.get(), nullptr, sha256_.get(), nullptr, ec_.get()) == 1 &&
           EVP_DigestSign(mctx_.get(), sig_.data(), &siglen_, msg_.data(), msg_.size()) == 1;
  }
  // Reuses the context that sign() uses; each starts with its own init, so they can be called in
  // any order.
  bool verify() {
    return EVP_DigestVerifyInit(mctx_.get(), nullptr, sha256_.get(), nullptr, ec_.get()) == 1 &&
           EVP_DigestVerify(mctx_.get(), good_.data(), good_.size(), msg_.data(), msg_.size()) == 1;
  }

 private:
  const std::vector<uint8_t>& msg_;
  Pkey own_, peer_, ec_;
  Pctx dctx_;
  Md sha256_;
  Mdctx mctx_;
  uint8_t secret_[32];
  std::vector<uint8_t> sig_, good_;
  size_t siglen_ = 0;
};

// ---- the in-process measurements ----

struct Local {
  Rate kem_keygen, kem_encaps, kem_decaps, dsa_keygen, dsa_sign, dsa_verify;
  Rate x25519_derive, ecdsa_sign, ecdsa_verify;
  // shake_mbps borrows Rate for its run count, but its ops field holds megabytes per second, so
  // us() has no meaning for it.
  Rate exchange, shake_mbps;
};

// Each goal's two sides run back to back, so that a change of load on the machine between
// them moves the ratio as little as it can.
Local bench_local(const Options& opt, const std::vector<uint8_t>& msg) {
  Local r;
  Classic cl(msg);
  // Shared by the timed loops that return a bool. They combine with &=, so a single failed run out
  // of many keeps it false until the check after the loop, and the loop itself needs no branch.
  bool ok = true;

  const auto kp = mlkem768::keygen();
  const auto en = mlkem768::encaps(kp.encaps_key);
  check(en.has_value(), "ML-KEM-768 encaps");
  // A full round trip is proved before timing starts; the loops below reuse this key pair and
  // ciphertext.
  const auto ss = mlkem768::decaps(kp.decaps_key, en->ciphertext);
  check(ss && ss->size() == en->shared_secret.size() &&
            std::memcmp(ss->data(), en->shared_secret.data(), ss->size()) == 0,
        "ML-KEM-768 round trip");
  r.kem_keygen = measure(opt, [] { g_sink = mlkem768::keygen().encaps_key[0]; });
  r.kem_encaps = measure(opt, [&] { g_sink = mlkem768::encaps(kp.encaps_key)->ciphertext[0]; });
  r.kem_decaps = measure(opt, [&] { g_sink = (*mlkem768::decaps(kp.decaps_key, en->ciphertext))[0]; });
  r.x25519_derive = measure(opt, [&] { ok &= cl.derive(); });
  check(ok, "X25519 derive in the timed loop");

  const auto dk = mldsa65::keygen();
  const auto sig = mldsa65::sign(dk.secret_key, msg, kContext);
  check(sig.has_value(), "ML-DSA-65 sign");
  check(mldsa65::verify(dk.public_key, msg, kContext, *sig), "ML-DSA-65 verify");
  r.dsa_keygen = measure(opt, [] { g_sink = mldsa65::keygen().public_key[0]; });
  // Signs the same message with the same key on every run, so the figure averages over whatever
  // differs from one signature to the next.
  r.dsa_sign = measure(opt, [&] { g_sink = (*mldsa65::sign(dk.secret_key, msg, kContext))[0]; });
  r.ecdsa_sign = measure(opt, [&] { ok &= cl.sign(); });
  check(ok, "ECDSA sign in the timed loop");
  r.dsa_verify = measure(opt, [&] { ok &= mldsa65::verify(dk.public_key, msg, kContext, *sig); });
  check(ok, "ML-DSA-65 verify in the timed loop");
  r.ecdsa_verify = measure(opt, [&] { ok &= cl.verify(); });
  check(ok, "ECDSA verify in the timed loop");

  // One full hybrid exchange: client keygen, server encapsulation, client finish.
  r.exchange = measure(opt, [] {
    // Both roles run one after the other in this thread, so the figure is the computing cost of
    // the two ends together, with no transport.
    auto c = x25519mlkem768::client_keygen();
    auto s = x25519mlkem768::server_encapsulate(c->share);
    g_sink = (*x25519mlkem768::client_finish(*c, s->share))[0];
  });
  std::vector<uint8_t> buf(64 * 1024, 0x5A);
  // Each run absorbs the 64 KiB buffer and squeezes the output back over it, so the next run
  // hashes what this one produced.
  const Rate sh = measure(opt, [&] {
    Shake128 x;
    x.absorb(buf);
    x.squeeze(buf);
    g_sink = buf[0];
  });
  // Bytes absorbed and bytes squeezed both count, hence the factor 2: 1000 runs/s is 1000 * 2 *
  // 65536 / 1e6 = 131.1 MB/s.
  r.shake_mbps = Rate{sh.ops * 2.0 * double(buf.size()) / 1e6, sh.n};
  return r;
}

// ---- @noble/post-quantum through node ----

struct Noble {
  std::string cpus, node, version;
  std::map<std::string, Rate> ops;
};

// Runs the script with its stdout on a pipe and parses the lines it prints. Returns nothing, after
// a message on stderr, when taskset cannot be started or the run does not end with exit code 0.
std::optional<Noble> bench_noble(const Options& opt, int cpu) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  // These strings must stay alive until the spawn, since argv holds only pointers into them.
  // std::to_string writes six decimals, so 0.2 is passed as "0.200000".
  const std::string cpu_text = std::to_string(cpu), secs = std::to_string(opt.seconds),
                    warm = std::to_string(opt.warmup);
  // taskset pins node (and its helper threads) to our core; the inherited mask says the same.
  std::vector<const char*> argv = {"taskset", "-c", cpu_text.c_str(), opt.node.c_str(),
                                   opt.script.c_str(), secs.c_str(), warm.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the child in this order: the pipe's write end becomes stdout, then both
  // original descriptors are closed. Stderr is left alone, so the script's own messages reach the
  // user.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "taskset", &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to give up its copy of the write end, or the read loop below would never see
  // end of file.
  close(fds[1]);
  // posix_spawnp returns the error number itself, which is why strerror gets rc and not errno.
  if (rc != 0) {
    close(fds[0]);
    std::fprintf(stderr, "bench_pq: cannot run taskset: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  // Reads to end of file before waiting for the child. The other way round, a child blocked on a
  // full pipe would never exit and waitpid would never return.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) { if (errno == EINTR) continue; break; }
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // taskset replaces itself with node, so this is the script's own exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_pq: %s %s failed (%s %d)\n", opt.node.c_str(), opt.script.c_str(),
                 WIFEXITED(status) ? "exit code" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return std::nullopt;
  }
  Noble nb;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Each line is a key followed by space-separated fields, for example "op mlkem768_sign 1234.5
    // 1235" for a name, a rate and a run count. Lines with other keys are ignored.
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "cpus") ls >> nb.cpus;
    else if (key == "node") ls >> nb.node;
    else if (key == "noble") ls >> nb.version;
    else if (key == "op") {
      std::string name;
      Rate r;
      // An incomplete line or a rate of zero is dropped, so the caller finds the name missing
      // instead of dividing by zero later.
      if (ls >> name >> r.ops >> r.n && r.ops > 0) nb.ops[name] = r;
    }
  }
  return nb;
}

// ---- report ----

int g_missed = 0;

// The caller decides pass, because some goals are upper limits and others lower ones; rel and
// limit are only printed.
void goal(const char* what, double ratio, const char* rel, double limit, bool pass) {
  if (!pass) ++g_missed;
  std::printf("  %-52s %8.2fx  (goal %s %gx)  %s\n", what, ratio, rel, limit, pass ? "pass" : "MISS");
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  const int cpu = pin_to_one_cpu(opt.cpu);
  std::vector<uint8_t> msg(64);
  // A fixed pattern (1, 8, 15, ...) gives every run of the bench the same message.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 1);

  std::printf("bench_pq: cpu %d, %.2f s per operation after %.2f s warm-up; %zu-byte message, %zu-byte context\n",
              cpu, opt.seconds, opt.warmup, msg.size(), kContext.size());
  std::fflush(stdout);
  // The local part makes 11 measurements and node is counted as 6 more, plus a second to start.
  // With the defaults that is 1.2 * 17 + 1 = 21.4 s, or 13.2 s with --no-node.
  std::fprintf(stderr, "bench_pq: measuring, about %.0f s...\n",
               (opt.seconds + opt.warmup) * (11 + (opt.run_node ? 6 : 0)) + (opt.run_node ? 1 : 0));
  const Local o = bench_local(opt, msg);
  std::printf("ours (vorna::crypto), hedged signing\n");
  print_rate("ML-KEM-768 keygen", o.kem_keygen);
  print_rate("ML-KEM-768 encaps", o.kem_encaps);
  print_rate("ML-KEM-768 decaps", o.kem_decaps);
  print_rate("ML-DSA-65 keygen", o.dsa_keygen);
  print_rate("ML-DSA-65 sign", o.dsa_sign);
  print_rate("ML-DSA-65 verify", o.dsa_verify);
  print_rate("X25519MLKEM768 full exchange", o.exchange);
  std::printf("  %-34s %12.1f MB/s\n", "SHAKE128 absorb+squeeze 64 KiB", o.shake_mbps.ops);
  std::printf("%s libcrypto\n", OpenSSL_version(OPENSSL_VERSION));
  print_rate("X25519 derive (fixed peer)", o.x25519_derive);
  print_rate("ECDSA P-256 SHA-256 sign", o.ecdsa_sign);
  print_rate("ECDSA P-256 SHA-256 verify", o.ecdsa_verify);

  // The operations measured on both sides: the name in pq_noble.mjs's output, and ours.
  const struct { const char* key; const char* label; const Rate* ours; } ops[] = {
      {"mlkem768_keygen", "ML-KEM-768 keygen", &o.kem_keygen},
      {"mlkem768_encaps", "ML-KEM-768 encaps", &o.kem_encaps},
      {"mlkem768_decaps", "ML-KEM-768 decaps", &o.kem_decaps},
      {"mldsa65_keygen", "ML-DSA-65 keygen", &o.dsa_keygen},
      {"mldsa65_sign", "ML-DSA-65 sign", &o.dsa_sign},
      {"mldsa65_verify", "ML-DSA-65 verify", &o.dsa_verify}};
  // A failed node run returns below, so by the time the goals are printed an empty value can only
  // mean --no-node.
  std::optional<Noble> nb;
  if (opt.run_node) {
    std::fflush(stdout);
    nb = bench_noble(opt, cpu);
    if (!nb) return 1;
    std::printf("@noble/post-quantum %s (node %s, cpus %s)\n", nb->version.c_str(), nb->node.c_str(),
                nb->cpus.c_str());
    // Compared as text, so a list or range such as "0-7" fails as well. Rates from different cores
    // would not give a fair ratio.
    if (nb->cpus != std::to_string(cpu)) {
      std::fprintf(stderr, "bench_pq: node ran on cpus %s, not on cpu %d\n", nb->cpus.c_str(), cpu);
      return 1;
    }
    for (const auto& op : ops) {
      // Every name is confirmed here, because operator[] would silently insert a zero rate for a
      // missing one and the goals below would divide by it.
      if (!nb->ops.count(op.key)) {
        std::fprintf(stderr, "bench_pq: node gave no %s\n", op.key);
        return 1;
      }
      print_rate(op.label, nb->ops[op.key]);
    }
  }

  std::printf("goals (time ratios; pass or MISS)\n");
  // Times can be added where rates cannot: encaps at 20 us and decaps at 25 us make 45 us, which
  // against a derive of 30 us is 1.5x.
  const double kem_pair = o.kem_encaps.us() + o.kem_decaps.us();
  goal("ML-KEM-768 encaps+decaps / X25519 derive", kem_pair / o.x25519_derive.us(), "<=", 3,
       kem_pair <= 3 * o.x25519_derive.us());
  goal("ML-DSA-65 sign / ECDSA P-256 sign", o.dsa_sign.us() / o.ecdsa_sign.us(), "<=", 20,
       o.dsa_sign.us() <= 20 * o.ecdsa_sign.us());
  goal("ML-DSA-65 verify / ECDSA P-256 verify", o.dsa_verify.us() / o.ecdsa_verify.us(), "<=", 10,
       o.dsa_verify.us() <= 10 * o.ecdsa_verify.us());
  if (nb) {
    for (const auto& op : ops) {
      // A ratio of rates equals the inverse ratio of times, so higher is better here: 50000 ops/s
      // against 4000 is 12.5x and passes.
      const double speedup = op.ours->ops / nb->ops[op.key].ops;
      const std::string what = std::string(op.label) + ": noble time / ours";
      goal(what.c_str(), speedup, ">=", 10, speedup >= 10);
    }
  } else {
    std::printf("  (the goals against @noble/post-quantum were not measured: --no-node)\n");
  }
  if (g_missed) std::printf("%d goal%s MISSED\n", g_missed, g_missed == 1 ? "" : "s");
  else std::printf("all goals met\n");
  return g_missed ? 2 : 0;
}
