#pragma once
// Downloads are written to a temporary file beside the target and moved into place only when
// complete and verified. Also the process-wide budget of bytes in flight.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vorna/base/result.hpp"
#include "vorna/platform/files.hpp"

namespace vorna::core {

inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kPartialFallbackName = "download.partial";
inline constexpr std::string_view kHiddenPartialPrefix = ".vorna-";
inline constexpr size_t kMaxFileNameBytes = 255;
inline constexpr std::chrono::milliseconds kRenameFirstPause{50};
inline constexpr std::chrono::milliseconds kRenameRetryBound{8000};
inline constexpr const char* kInflightBudgetEnv = "VORNA_INFLIGHT_BUDGET_MB";

// Owns a temporary download file: while delete_on_drop is set, destruction removes the file
// (errors ignored). Move-only.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& o) noexcept : path_(std::move(o.path_)), armed_(o.armed_) { o.armed_ = false; }
  TempFileGuard& operator=(TempFileGuard&& o) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard();

  const std::filesystem::path& path() const { return path_; }
  bool delete_on_drop() const { return armed_; }
  // Keeps the file whatever happens next.
  void keep() { armed_ = false; }

 private:
  std::filesystem::path path_;
  bool armed_ = true;
};

// The temporary path beside the target: "<name>.partial", or ".vorna-<16 hex>.partial" when
// that would pass 255 bytes, or "download.partial" when the target has no file name.
std::filesystem::path partial_download_path(const std::filesystem::path& target);

// The partial file for `target`, made fresh beside it for reading and writing: at
// partial_download_path(target), or at ".vorna-<6 random>.partial" when something that is not
// this user's own plain file holds that name (it is left as it is).
Result<platform::File::Unique> create_partial_download(const std::filesystem::path& target, unsigned mode = 0644);

// One move of `from` onto `to`, replacing an existing target; errors keep the OS kind and text.
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// What rename_with_retry does its work with; empty members take the real ones (rename_file,
// the steady clock, sleeping on the calling thread). Tests replace them.
struct RenameHooks {
  std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Moves the file, retrying every failure but "not found" with pauses of 50 ms, doubling,
// for at most 8 s from the first attempt; then the last error. Blocks the calling thread.
Result<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                               const RenameHooks& hooks);

// Keeps the temporary file, flushes it to the disk, moves it onto the target and flushes the
// target's folder. On failure the error carries the user-facing text naming both paths; the
// temporary file stays where it is.
Result<void> publish_download(TempFileGuard& temp, const std::filesystem::path& target);
Result<void> publish_download(TempFileGuard& temp, const std::filesystem::path& target,
                              const RenameHooks& hooks);

// A budget in mebibytes as bytes: optional '+', decimal digits, white space around allowed;
// above 2^44 - 1 MiB the largest 64-bit value. None for anything else.
std::optional<uint64_t> parse_inflight_budget_mb(std::string_view text);
// The budget from VORNA_INFLIGHT_BUDGET_MB; none when unset or not valid.
std::optional<uint64_t> inflight_budget_bytes();

}  // namespace vorna::core
