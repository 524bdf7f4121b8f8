#pragma once
// The hardware benchmark: how fast the download folder's disk writes and reads (sequential and
// random, bypassing the page cache), how fast one core hashes with BLAKE3 and seals 1350-byte
// records with AES-256-GCM and ChaCha20-Poly1305. The report is kept in the settings
// ("hw_bench") and feeds the transfer rows' hardware ceilings and the automatic cipher choice.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "vorna/base/result.hpp"
#include "vorna/diag/ledger_rows.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/settings/app_settings.hpp"
#include "vorna/settings/process_settings.hpp"
#include "vorna/settings/settings_state.hpp"

namespace vorna::speedtest {

inline constexpr uint64_t kBenchMib = 1024;
inline constexpr uint64_t kBenchMinMib = 64;
inline constexpr uint64_t kBenchMaxMib = 65536;
inline constexpr size_t kSeqBlock = 4 * 1024 * 1024;
inline constexpr size_t kRandBlock = 64 * 1024;
inline constexpr int kRandWorkers = 4;
inline constexpr std::chrono::seconds kRandPhase{2};
inline constexpr uint64_t kStaleBenchFileSecs = 3600;
inline constexpr size_t kHashBuffer = 64 * 1024 * 1024;
inline constexpr size_t kHashPiece = 4 * 1024 * 1024;
inline constexpr size_t kCipherRecord = 1350;

// The record kept in the settings as "hw_bench" (settings/ reads and writes its JSON).
using settings::BenchReport;
using settings::DiskBench;

// A finished benchmark's report becomes the settings' hw_bench (saved with them) and feeds at
// once what a stored report feeds when the settings are applied: the cipher rates of the
// automatic cipher choice (both only when the ChaCha20 rate is there) and the benchmark figures
// of the process settings, which the ledger's rows copy.
void store_bench_report(settings::SettingsState& st, settings::ProcessSettings& ps, const BenchReport& r);

// 64..65536.
uint64_t clamp_bench_mib(uint64_t mib);

// The steps of the disk measurement, for a watcher.
enum class DiskStep : uint8_t { Write, Read, RandomRead, RandomWrite };
using DiskStepWatch = std::function<void(DiskStep)>;

// "vorna-bench-{pid}.tmp" in dir: written, flushed, read back, then read and written at random
// by four threads for 2 s each; deleted afterwards on every path. Stale "vorna-bench-*.tmp"
// files older than an hour are deleted first.
Result<DiskBench> disk_benchmark(const std::filesystem::path& dir, uint64_t mib,
                                 std::shared_ptr<const std::atomic<bool>> cancel, DiskStepWatch watch = {});
// Deletes the stale benchmark files of dir (names at least 12 bytes, "vorna-bench-" … ".tmp",
// modified more than an hour before now); errors are ignored.
void sweep_stale_bench_files(const std::filesystem::path& dir);

struct RandomIo {
  double bps = 0;
  double iops = 0;
};
Result<RandomIo> random_io_phase(const std::filesystem::path& path, uint64_t file_bytes, bool write,
                                 std::shared_ptr<const std::atomic<bool>> cancel);

// Bytes per second of plain BLAKE3 over a 64 MiB buffer in 4 MiB pieces, on this thread.
double hash_benchmark(uint64_t mib);

enum class BenchCipher : uint8_t { Aes256Gcm, ChaCha20Poly1305 };
// The number of 1350-byte records sealed for mib: ceil((N − 1) / 1350), N = mib MiB.
uint64_t cipher_records(uint64_t mib);
// Bytes per second sealing the records in place, one after the other; "aead key", "aead seal".
Result<double> crypto_benchmark(BenchCipher cipher, uint64_t mib);
// crypto_benchmark on the runtime's pool for blocking work.
rt::Task<Result<double>> run_crypto_bench(BenchCipher cipher, uint64_t mib);

// The shared values of the benchmark screen.
struct BenchShared {
  std::mutex m;
  std::string phase;  // "disk", "hash", "crypto"; not reset at the end
  std::optional<std::variant<BenchReport, std::string>> result;
};

// disk, hash and both ciphers with `mib` each (the screen asks 1024), one at a time on the
// pool for blocking work; the report or the first error into shared->result, then a repaint.
// The cancel flag stops only the disk measurement.
rt::Task<void> run_hardware_benchmark(std::string dir, std::shared_ptr<BenchShared> shared,
                                      std::shared_ptr<const std::atomic<bool>> cancel, std::function<void()> repaint,
                                      uint64_t mib = kBenchMib, DiskStepWatch watch = {});

}  // namespace vorna::speedtest
