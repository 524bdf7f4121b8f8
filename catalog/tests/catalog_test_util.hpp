/*
 * Gives the catalog tests their input and a way to check results: files with repeatable bytes and
 * fixed times go in, and roots from the external b3sum command serve for comparison.
 * MemoryCatalogConn::pair() makes two joined ends, so a test can play the sender while the code
 * under test reads from the other end. Helpers that write files, set times or drop capabilities
 * throw std::runtime_error on failure, whereas the b3sum ones return an empty result when the
 * command cannot be started.
 */
#pragma once
// Shared pieces of the catalog tests: a scratch folder, files with chosen content and times,
// b3sum as the reference for roots, a thread without the file-permission override of root, and
// an in-memory connection whose unidirectional streams are real byte pipes.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vorna/catalog/catalog_conn.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/core/hashtext.hpp"
#include "vorna/rt/rt.hpp"
#include "vorna/testsupport/tempdir.hpp"

namespace vorna::catalog::testing {

namespace fs = std::filesystem;

class ScratchDir : public testsupport::TempDir {
 public:
  explicit ScratchDir(const std::string& tag) : TempDir("vorna-" + tag) {}
};

// Deterministic pseudo-random bytes.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  // Seed 0 starts the state at 1; without the + 1 it would be 0, and shifts and xors would keep it
  // there, giving a file of zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v[i] = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline void write_text(const fs::path& p, const std::string& s) {
  write_file(p, std::vector<uint8_t>(s.begin(), s.end()));
}

// Sets the last-write time (seconds since 1970, may be negative) without following links.
inline void set_mtime(const fs::path& p, int64_t sec, long nsec = 0) {
  // Access and modification time get the same value. nsec has to be 0 to 999999999 for negative
  // seconds too, so 1.5 seconds before 1970 is sec -2 with nsec 500000000.
  struct timespec ts[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  if (::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat failed on " + p.string());
}

// The root of a file as b3sum prints it.
inline std::string b3sum_of(const fs::path& p) {
  // The path goes into single quotes for the shell, so it may hold spaces but no single quote.
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ::pclose(f);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Roots of many files from one b3sum run, in the order given.
inline std::vector<std::string> b3sum_many(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  // Splitting bounds the length of one command line: 1200 paths take runs of 500, 500 and 200. A
  // file b3sum cannot read gives no line and shifts the later results, so a caller has to compare
  // the sizes first.
  const size_t step = 500;
  for (size_t b = 0; b < paths.size(); b += step) {
    std::string cmd = "b3sum --no-names";
    for (size_t i = b; i < std::min(paths.size(), b + step); ++i) cmd += " '" + paths[i].string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {};
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
      out.push_back(s);
    }
    ::pclose(f);
  }
  return out;
}

inline bool running_as_root() { return ::geteuid() == 0; }

// Runs fn on a thread without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so that permission
// bits hold for root as well; threads started by fn inherit that.
inline void run_without_file_override(const std::function<void()>& fn) {
  // Capabilities on Linux belong to a thread, so the change ends with this one and the caller
  // keeps its own. An exception leaving a thread function would end the program, so it is carried
  // over and thrown again after the join.
  std::exception_ptr err;
  std::thread t([&] {
    try {
      if (running_as_root()) {
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &hdr, data) != 0) throw std::runtime_error("capget failed");
        // The set spans two 32-bit words: cap / 32 picks the word and cap % 32 the bit. The
        // effective set is the one the kernel checks on file access, so clearing it there is
        // enough.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
        if (::syscall(SYS_capset, &hdr, data) != 0) throw std::runtime_error("capset failed");
      }
      fn();
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
}

// A connection whose streams are in-memory pipes: what one end opens, the other accepts.
class MemoryCatalogConn final : public CatalogConn {
 public:
  struct Shared {
    rt::Watch<bool> closed{false};
  };

  static std::pair<std::shared_ptr<MemoryCatalogConn>, std::shared_ptr<MemoryCatalogConn>> pair(
      size_t pipe_capacity = 64 * 1024) {
    auto sh = std::make_shared<Shared>();
    auto [a_tx, a_rx] = rt::unbounded_channel<std::unique_ptr<rt::AsyncRead>>();
    auto [b_tx, b_rx] = rt::unbounded_channel<std::unique_ptr<rt::AsyncRead>>();
    // The channels are crossed: a sends into b_tx, which feeds the b_rx held by b, and b sends
    // into a_tx in the same way.
    auto a = std::shared_ptr<MemoryCatalogConn>(new MemoryCatalogConn(sh, b_tx, a_rx, pipe_capacity));
    auto b = std::shared_ptr<MemoryCatalogConn>(new MemoryCatalogConn(sh, a_tx, b_rx, pipe_capacity));
    return {a, b};
  }

  rt::Task<Result<std::unique_ptr<rt::AsyncWrite>>> open_uni() override {
    if (sh_->closed.get() || fail_open_) co_return fail(ErrorKind::ConnectionAborted, "connection closed");
    auto [w, r] = rt::duplex_pipe(capacity_);
    auto rp = std::make_unique<rt::PipeStream>(std::move(r));
    // The read half is handed over before a byte is written, so the peer can accept and read while
    // this end still writes. A channel closed in the meantime is reported like a closed
    // connection.
    if (to_peer_.try_send(std::unique_ptr<rt::AsyncRead>(std::move(rp))) != rt::TrySend::Sent)
      co_return fail(ErrorKind::ConnectionAborted, "connection closed");
    ++opened_;
    co_return std::unique_ptr<rt::AsyncWrite>(std::make_unique<rt::PipeStream>(std::move(w)));
  }

  rt::Task<Result<std::unique_ptr<rt::AsyncRead>>> accept_uni() override {
    auto s = co_await from_peer_.recv();
    if (!s) co_return fail(ErrorKind::ConnectionAborted, "connection closed");
    co_return std::move(*s);
  }

  rt::Task<void> closed() override { (void)co_await sh_->closed.wait_for([](bool c) { return c; }); }

  // Closes both ends.
  void close() {
    sh_->closed.set(true);
    // Both channels are shared with the peer, so closing them here ends its accepts and its opens
    // as well.
    to_peer_.close();
    from_peer_.close();
  }
  // Makes later opens on this end fail, with no way back; the peer's opens and this end's accepts
  // go on.
  void fail_opens() { fail_open_ = true; }
  int streams_opened() const { return opened_; }

 private:
  MemoryCatalogConn(std::shared_ptr<Shared> sh, rt::Sender<std::unique_ptr<rt::AsyncRead>> to_peer,
                    rt::Receiver<std::unique_ptr<rt::AsyncRead>> from_peer, size_t cap)
      : sh_(std::move(sh)), to_peer_(std::move(to_peer)), from_peer_(std::move(from_peer)), capacity_(cap) {}
  std::shared_ptr<Shared> sh_;
  rt::Sender<std::unique_ptr<rt::AsyncRead>> to_peer_;
  rt::Receiver<std::unique_ptr<rt::AsyncRead>> from_peer_;
  size_t capacity_;
  std::atomic<int> opened_{0};
  std::atomic<bool> fail_open_{false};
};

inline std::string hex_of(const core::Hash32& h) { return core::hash_hex(h); }

}  // namespace vorna::catalog::testing
