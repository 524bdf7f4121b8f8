/*
 * Names, creates and publishes the temporary file of a download, and reads the in-flight budget
 * setting. A partial file sits in the target's own folder, and a TempFileGuard deletes it while
 * armed. Publishing tells the guard to keep the file, flushes its data, then renames it over the
 * target with growing pauses between tries. Hooks can replace the rename, clock and sleep.
 */
#include "vorna/core/download.hpp"

#include <limits>
#include <span>
#include <thread>

#include "vorna/base/env.hpp"
#include "vorna/base/hex.hpp"
#include "vorna/crypto/secure.hpp"
#include "vorna/platform/files.hpp"
#include "vorna/base/text.hpp"

namespace vorna::core {
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Makes the file's data durable before it is published under its final name, so a crash
// right after the rename cannot leave an empty or partial file at the target.
Result<void> flush_file(const fs::path& path) {
  auto file = VORNA_TRY(platform::File::open_read(path, platform::FollowLinks::Yes));
  return file.sync();
}

std::string publish_failure_text(const Error& e, const fs::path& temp, const fs::path& target) {
  return "the download is complete and verified, but it could not be moved into place (" + e.text +
         ") — it was kept as " + temp.string() + "; rename it yourself, or free " + target.string() +
         " and download again";
}

}  // namespace

// Deletes the file this guard already owns before taking over the other one, and disarms the
// source so that a single guard is left to delete it. The error_code form of remove keeps a failed
// delete from throwing out of a noexcept function.
TempFileGuard& TempFileGuard::operator=(TempFileGuard&& o) noexcept {
  if (this != &o) {
    if (armed_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
    path_ = std::move(o.path_);
    armed_ = o.armed_;
    o.armed_ = false;
  }
  return *this;
}

TempFileGuard::~TempFileGuard() {
  if (armed_) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

fs::path partial_download_path(const fs::path& target) {
  const fs::path folder = target.parent_path();
  const std::string name = target.filename().string();
  if (name.empty()) return folder / kPartialFallbackName;
  if (name.size() + kPartialSuffix.size() <= kMaxFileNameBytes)
    return folder / (name + std::string(kPartialSuffix));
  // The target's name plus the suffix would pass the length limit, so a random name is used: 8
  // bytes become 16 hex digits between prefix and suffix.
  uint8_t r[8];
  crypto::random_bytes(r);
  return folder / (std::string(kHiddenPartialPrefix) + to_hex(r) + std::string(kPartialSuffix));
}

Result<platform::File::Unique> create_partial_download(const fs::path& target, unsigned mode) {
  return platform::File::create_fresh(partial_download_path(target), kHiddenPartialPrefix, kPartialSuffix, mode);
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
  return platform::rename_replacing(from, to, 1);  // rename_with_retry does the retrying
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry(from, to, RenameHooks{});
}

Result<void> rename_with_retry(const fs::path& from, const fs::path& to, const RenameHooks& hooks) {
  auto rename = hooks.rename ? hooks.rename : rename_file;
  auto now = hooks.now ? hooks.now : [] { return std::chrono::steady_clock::now(); };
  auto sleep = hooks.sleep ? hooks.sleep : [](milliseconds d) { std::this_thread::sleep_for(d); };

  const auto start = now();
  milliseconds pause = kRenameFirstPause;
  for (;;) {
    auto r = rename(from, to);
    if (r) return r;
    // Waiting does not bring back a missing file, so NotFound skips the retries.
    if (r.error().kind == ErrorKind::NotFound) return r;
    // The coming pause counts against the bound, so the loop gives up before a sleep that would
    // overrun it. With a first pause p the waits are p, 2p, 4p.
    if (now() - start + pause > kRenameRetryBound) return r;
    sleep(pause);
    pause *= 2;
  }
}

Result<void> publish_download(TempFileGuard& temp, const fs::path& target) {
  return publish_download(temp, target, RenameHooks{});
}

Result<void> publish_download(TempFileGuard& temp, const fs::path& target, const RenameHooks& hooks) {
  // The failure text says the file was kept, so this comes before the flush and the rename, either
  // of which can fail.
  temp.keep();
  auto done = flush_file(temp.path()).and_then([&] { return rename_with_retry(temp.path(), target, hooks); });
  if (!done) return fail(done.error().kind, publish_failure_text(done.error(), temp.path(), target));
  // The rename is done; flushing the folder only makes it durable sooner, so a failure here
  // does not undo the publish.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  (void)platform::sync_dir(folder);
  return {};
}

std::optional<uint64_t> parse_inflight_budget_mb(std::string_view text) {
  const std::optional<uint64_t> parsed = plus_decimal_value(utf8::trim_space(text));
  if (!parsed) return std::nullopt;
  const uint64_t mib = *parsed;
  constexpr uint64_t kMaxMib = (uint64_t{1} << 44) - 1;
  // A larger value would lose bits in the shift by 20, so it becomes the 64-bit maximum. In range,
  // 64 gives 67108864 bytes.
  if (mib > kMaxMib) return std::numeric_limits<uint64_t>::max();
  return mib << 20;
}

std::optional<uint64_t> inflight_budget_bytes() {
  auto v = env_get(kInflightBudgetEnv);
  if (!v) return std::nullopt;
  return parse_inflight_budget_mb(*v);
}

}  // namespace vorna::core
