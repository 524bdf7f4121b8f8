// The hardware benchmark. Disk I/O bypasses the page cache (unbuffered files with 4096-aligned
// buffers, every write handle writing through).
#include "vorna/speedtest/hardware_bench.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorna/base/exception.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/diag/ledger.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/rt/runtime.hpp"
#include "vorna/speedtest/labels.hpp"
#include "vorna/transport/trust/cipher_choice.hpp"

namespace vorna::speedtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures disk, hash and cipher speed, and hands the figures to the screen and the settings.
// run_hardware_benchmark awaits the stages in turn on blocking threads: the disk passes, the hash
// loop, then both ciphers. The first failure ends the run, and its text takes the report's place
// in the mutex-guarded BenchShared. The disk passes share one temporary file: the sequential write
// lays it down, and the sequential read and both random phases depend on it. The cancel flag
// reaches only the disk stage; the hash and cipher loops run to their end. store_bench_report is a
// separate step for a finished report.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
// Floors a duration at 1 ms so that no rate divides by zero: 0.0002 s counts as 0.001 s.
double at_least_ms(double s) { return std::max(s, 0.001); }

// Test data at a 4096-byte boundary, its size a multiple of 4096.
class BenchBuffer {
 public:
  // Allocates 4096 spare bytes so that an aligned start always fits. An address with remainder 16
  // gets offset 4080; an aligned one gets 0, because the outer modulo turns 4096 into 0. The fill
  // is key-derivation output, so the bytes are the same on every run yet do not compress.
  explicit BenchBuffer(size_t size) : size_(size) {
    raw_ = static_cast<uint8_t*>(std::calloc(size + 4096, 1));
    if (!raw_) throw std::bad_alloc();
    const uintptr_t a = reinterpret_cast<uintptr_t>(raw_);
    offset_ = size_t((4096 - a % 4096) % 4096);
    crypto::Blake3::derive_key(labels::kDiskBenchData).finalize(std::span<uint8_t>(data(), size_));
  }
  ~BenchBuffer() { std::free(raw_); }
  // A copy would free raw_ a second time.
  BenchBuffer(const BenchBuffer&) = delete;
  BenchBuffer& operator=(const BenchBuffer&) = delete;
  uint8_t* data() { return raw_ + offset_; }
  size_t size() const { return size_; }

 private:
  // The address calloc gave, which is the one to free; data() is the aligned address inside it.
  uint8_t* raw_ = nullptr;
  size_t offset_ = 0;
  size_t size_;
};

// A null flag means the run cannot be cancelled.
bool cancelled(const std::shared_ptr<const std::atomic<bool>>& c) { return c && c->load(std::memory_order_relaxed); }

// Deletes the file when it goes.
// Removes the file once it is ours: a name another user holds is left alone.
struct RemoveOnExit {
  fs::path path;
  // Stays false until the exclusive create has succeeded, so an early return before that deletes
  // nothing.
  bool armed = false;
  ~RemoveOnExit() {
    std::error_code ec;
    if (armed) fs::remove(path, ec);
  }
};

// Counts the blocks one thread moves until kRandPhase has passed since the start shared by all
// workers. Each worker has its own handle, buffer and generator, so nothing but the cancel flag is
// shared while it runs. Cancelling is not an error here: the count so far comes back, and the
// caller has to look at the flag itself.
Result<uint64_t> random_io_worker(Clock::time_point start, const fs::path& path, uint64_t blocks, bool write,
                                  const std::shared_ptr<const std::atomic<bool>>& cancel) {
  auto file = platform::File::open_unbuffered(path, write ? platform::Access::WriteThrough : platform::Access::Read);
  if (!file) return fail("open: " + file.error().text);
  BenchBuffer buf(kRandBlock);
  std::mt19937_64 rng{std::random_device{}()};
  // The upper bound is inclusive, hence blocks - 1. With zero blocks the unsigned subtraction
  // would wrap to a huge number, so the range becomes 0 to 0.
  std::uniform_int_distribution<uint64_t> pick(0, blocks > 0 ? blocks - 1 : 0);
  uint64_t ops = 0;
  while (Clock::now() - start < kRandPhase && !cancelled(cancel)) {
    // Whole-block offsets keep unbuffered access aligned and, with at least one block, inside the
    // file, so random writes overwrite and never extend it.
    const uint64_t at = pick(rng) * kRandBlock;
    const std::span<uint8_t> block(buf.data(), kRandBlock);
    if (write) {
      if (auto w = file->write_at(at, block); !w) return fail("rand write: " + w.error().text);
    } else if (auto r = file->read_at(at, block); !r) {
      return fail("rand read: " + r.error().text);
    }
    ++ops;
  }
  return ops;
}

}  // namespace

uint64_t clamp_bench_mib(uint64_t mib) { return std::clamp(mib, kBenchMinMib, kBenchMaxMib); }

void sweep_stale_bench_files(const fs::path& dir) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  // Errors go to ec instead of being thrown: a missing or unreadable directory just ends the
  // sweep.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || !name.starts_with("vorna-bench-") || !name.ends_with(".tmp")) continue;
    std::error_code e2;
    const auto mtime = fs::last_write_time(it->path(), e2);
    // A younger file may belong to a benchmark still running in another process, so it stays. e2
    // is tested first because mtime means nothing after a failed query.
    if (e2 || now - mtime <= std::chrono::seconds(kStaleBenchFileSecs)) continue;
    fs::remove(it->path(), e2);
  }
}

// Runs kRandWorkers threads over the file and adds up their counts. The first failure in worker
// order, not in time, is the one reported.
Result<RandomIo> random_io_phase(const fs::path& path, uint64_t file_bytes, bool write,
                                 std::shared_ptr<const std::atomic<bool>> cancel) {
  const uint64_t blocks = file_bytes / kRandBlock;
  const auto start = Clock::now();
  struct Outcome {
    std::optional<Result<uint64_t>> result;
  };
  // Sized before any thread starts: each worker writes only its own slot, so no lock is needed and
  // the vector must not grow meanwhile.
  std::vector<Outcome> outcomes(kRandWorkers);
  {
    // The jthreads join when this scope closes. They hold references to the locals above, and the
    // outcomes may be read only after that join.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kRandWorkers; ++i)
      workers.emplace_back([&, i] {
        // An exception leaving a thread function would terminate the process; an empty slot
        // reports it instead.
        try {
          outcomes[size_t(i)].result = random_io_worker(start, path, blocks, write, cancel);
        } catch (...) {
          // no result: the worker panicked
        }
      });
  }  // joined here, in start order
  uint64_t ops = 0;
  for (auto& o : outcomes) {
    if (!o.result) return fail("worker panicked");
    if (!*o.result) return tl::unexpected(o.result->error());
    ops += **o.result;
  }
  // Taken after the join, so operations that overran kRandPhase are matched by the time they took.
  const double secs = at_least_ms(seconds_since(start));
  return RandomIo{double(ops) * double(kRandBlock) / secs, double(ops) / secs};
}

Result<DiskBench> disk_benchmark(const fs::path& dir, uint64_t mib, std::shared_ptr<const std::atomic<bool>> cancel,
                                 DiskStepWatch watch) {
  mib = clamp_bench_mib(mib);
  sweep_stale_bench_files(dir);
  // The process id keeps processes apart, but two runs at once in one process and directory meet
  // at the same name, and the exclusive create refuses the second.
  const fs::path path = dir / ("vorna-bench-" + std::to_string(::getpid()) + ".tmp");
  RemoveOnExit remove{path};
  BenchBuffer buf(kSeqBlock);
  auto step = [&](DiskStep s) {
    if (watch) watch(s);
  };

  DiskBench d;
  const uint64_t target = mib * 1024 * 1024;
  // Grows by whole blocks, so it can end above target. The write rate and the random phases use
  // this real size.
  uint64_t written = 0;
  {
    platform::CreateOptions opts;
    opts.exclusive = true;  // never into a file someone else left at the name
    opts.unbuffered = true;
    opts.write_through = true;
    auto file = platform::File::create(path, opts);
    if (!file && file.error().kind == ErrorKind::AlreadyExists)
      return fail("create " + path.string() + ": the name is taken by a file this benchmark did not make");
    remove.armed = file.has_value();
    if (!file)
      return fail("create " + path.string() + ": " + file.error().text +
                  " (unbuffered I/O — a filesystem without O_DIRECT support, e.g. tmpfs, cannot give honest numbers; "
                  "pick another --path)");
    step(DiskStep::Write);
    // Time from the start to the end of each block, cumulative rather than per block.
    std::vector<double> ts;
    ts.reserve(mib / 4 + 1);
    const auto start = Clock::now();
    while (written < target) {
      if (cancelled(cancel)) return fail(ErrorKind::Interrupted, "cancelled");
      if (auto w = file->write_at(written, std::span<const uint8_t>(buf.data(), buf.size())); !w)
        return fail("write: " + w.error().text);
      ts.push_back(seconds_since(start));
      written += kSeqBlock;
    }
    // Inside the timed span, so write_bps pays for the flush; the head and tail rates do not.
    if (auto sy = file->datasync(); !sy) return fail("sync: " + sy.error().text);
    const double total = seconds_since(start);
    const size_t n = ts.size();
    // A tenth of the blocks, at least one. With 256 blocks head is 25, and the head rate is 25
    // blocks over ts[24].
    const size_t head = std::max<size_t>(1, n / 10);
    const double head_bytes = double(head) * double(kSeqBlock);
    d.write_bps = double(written) / at_least_ms(total);
    d.write_head_bps = head_bytes / at_least_ms(ts[head - 1]);
    if (n <= 1) {
      d.write_tail_bps = d.write_bps;
    } else {
      // With 256 blocks and head 25, j is 230, and ts[255] - ts[230] is the time of the last 25
      // blocks.
      const size_t j = n - 1 >= head ? n - 1 - head : 0;
      d.write_tail_bps = head_bytes / at_least_ms(ts[n - 1] - ts[j]);
    }
  }
  {
    auto file = platform::File::open_unbuffered(path, platform::Access::Read);
    if (!file) return fail("open " + path.string() + ": " + file.error().text);
    step(DiskStep::Read);
    const auto start = Clock::now();
    uint64_t read = 0;
    for (;;) {
      if (cancelled(cancel)) return fail(ErrorKind::Interrupted, "cancelled");
      auto n = file->read(std::span<uint8_t>(buf.data(), buf.size()));
      if (!n) return fail("read: " + n.error().text);
      // Zero bytes marks the end of the file.
      if (*n == 0) break;
      read += *n;
    }
    d.read_bps = double(read) / at_least_ms(seconds_since(start));
  }
  step(DiskStep::RandomRead);
  auto rr = random_io_phase(path, written, false, cancel);
  if (!rr) return tl::unexpected(rr.error());
  // A cancelled phase still returns figures, from a shortened run, so they must be dropped here.
  if (cancelled(cancel)) return fail(ErrorKind::Interrupted, "cancelled");
  d.rand_read_bps = rr->bps;
  d.rand_read_iops = rr->iops;
  step(DiskStep::RandomWrite);
  auto rw = random_io_phase(path, written, true, cancel);
  if (!rw) return tl::unexpected(rw.error());
  if (cancelled(cancel)) return fail(ErrorKind::Interrupted, "cancelled");
  d.rand_write_bps = rw->bps;
  d.rand_write_iops = rw->iops;
  return d;
}

// Hashes one prepared buffer over and over, in whole passes, so the total may exceed the target.
// kHashBuffer has to be a multiple of kHashPiece, since every span takes a full piece.
double hash_benchmark(uint64_t mib) {
  const uint64_t target = clamp_bench_mib(mib) * 1024 * 1024;
  std::vector<uint8_t> buf(kHashBuffer);
  crypto::Blake3::derive_key(labels::kHashBenchData).finalize(buf);
  const auto start = Clock::now();
  uint64_t hashed = 0;
  // Volatile, so the compiler cannot drop hashes whose results nobody reads.
  volatile uint8_t sink = 0;
  while (hashed < target) {
    for (size_t off = 0; off < buf.size(); off += kHashPiece)
      sink = sink ^ crypto::blake3(std::span<const uint8_t>(buf.data() + off, kHashPiece))[0];
    hashed += buf.size();
  }
  return double(hashed) / at_least_ms(seconds_since(start));
}

uint64_t cipher_records(uint64_t mib) {
  const uint64_t n = clamp_bench_mib(mib) * 1024 * 1024;
  // Rounds up to whole records; a size that is an exact multiple of the record gives exactly that
  // quotient.
  return (n - 1 + kCipherRecord - 1) / kCipherRecord;
}

Result<double> crypto_benchmark(BenchCipher cipher, uint64_t mib) {
  const EVP_CIPHER* alg = cipher == BenchCipher::Aes256Gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Sets cipher and key once. The per-record init passes null for both and changes only the nonce,
  // so key setup stays out of the timing.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), alg, nullptr, labels::kCipherBenchKey.data(), nullptr) != 1)
    return fail("aead key");
  std::vector<uint8_t> record(kCipherRecord);
  crypto::Blake3::derive_key(labels::kCipherBenchData).finalize(record);
  const uint64_t records = cipher_records(mib);
  uint8_t nonce[12] = {};
  uint8_t tag[16];
  const auto start = Clock::now();
  for (uint64_t i = 0; i < records; ++i) {
    // Writes the record number little-endian into the first 8 bytes, giving each record of the run
    // its own nonce: record 258 starts 2, 1, 0.
    for (int b = 0; b < 8; ++b) nonce[b] = uint8_t(i >> (8 * b));
    int len = 0;
    // Encrypts in place, so one record's ciphertext is the next one's plaintext. Fetching the tag
    // makes authentication part of the measured work.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), record.data(), &len, record.data(), int(record.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), record.data() + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) != 1)
      return fail("aead seal");
  }
  return double(records * kCipherRecord) / at_least_ms(seconds_since(start));
}

namespace {

std::string task_text(const std::exception_ptr& e) { return "benchmark task: " + exception_text(e); }

}  // namespace

// Turns an exception from the blocking job into an error result, so callers handle one kind of
// failure.
rt::Task<Result<double>> run_crypto_bench(BenchCipher cipher, uint64_t mib) {
  try {
    auto job = [cipher, mib] { return crypto_benchmark(cipher, mib); };
    Result<double> r = co_await rt::spawn_blocking(std::move(job));
    co_return r;
  } catch (...) {
    co_return fail(task_text(std::current_exception()));
  }
}

rt::Task<void> run_hardware_benchmark(std::string dir, std::shared_ptr<BenchShared> shared,
                                      std::shared_ptr<const std::atomic<bool>> cancel, std::function<void()> repaint,
                                      uint64_t mib, DiskStepWatch watch) {
  auto set_phase = [&](const char* p) {
    std::lock_guard lk(shared->m);
    shared->phase = p;
  };
  // This coroutine captures by reference, so its closure and the locals must outlive it; it is a
  // named local, awaited in this same frame.
  auto outcome = [&]() -> rt::Task<Result<BenchReport>> {
    BenchReport r;
    r.dir = dir;
    r.mib = mib;
    set_phase("disk");
    try {
      // Named jobs own copies of what they use: a job runs on even when this task is dropped.
      auto disk_job = [dir, mib, cancel, watch] { return disk_benchmark(dir, mib, cancel, watch); };
      auto d = co_await rt::spawn_blocking(std::move(disk_job));
      if (!d) co_return tl::unexpected(d.error());
      r.disk = *d;
      set_phase("hash");
      auto hash_job = [mib] { return hash_benchmark(mib); };
      r.hash_bps = co_await rt::spawn_blocking(std::move(hash_job));
    } catch (...) {
      co_return fail(task_text(std::current_exception()));
    }
    set_phase("crypto");
    VORNA_CO_TRY_ASSIGN(r.crypto_bps, co_await run_crypto_bench(BenchCipher::Aes256Gcm, mib));
    VORNA_CO_TRY_ASSIGN(double chacha, co_await run_crypto_bench(BenchCipher::ChaCha20Poly1305, mib));
    r.crypto_chacha_bps = chacha;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives a negative count, stored as 0 instead of wrapping.
    r.when_ms = ms > 0 ? uint64_t(ms) : 0;
    co_return r;
  };
  auto r = co_await outcome();
  {
    // The lock is released before repaint, so a callback that takes the same mutex does not
    // deadlock.
    std::lock_guard lk(shared->m);
    shared->result.reset();
    if (r)
      shared->result = std::move(*r);
    else
      shared->result = r.error().text;
  }
  if (repaint) repaint();
}

// ---------------------------------------------------------------- the stored report

void store_bench_report(settings::SettingsState& st, settings::ProcessSettings& ps, const BenchReport& r) {
  st.hw_bench = r;
  transport::apply_gui_settings(ps.cipher(), st.cipher, transport::BenchReport{r.crypto_bps, r.crypto_chacha_bps});
  // The values are positional, ChaCha20 first and AES last, while the call above takes AES first;
  // keep each order when editing.
  ps.set_bench_figures(
      settings::BenchFigures{r.crypto_chacha_bps, r.disk.write_bps, r.disk.read_bps, r.hash_bps, r.crypto_bps});
}

}  // namespace vorna::speedtest
