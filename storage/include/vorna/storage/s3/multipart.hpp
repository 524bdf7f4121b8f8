#pragma once
// Uploads of one local file to one key with our own signed requests: a single PUT up to
// 16 MiB, otherwise a multipart upload in 16 MiB parts spread over one HTTP client per bound
// local address. The upload id is kept in a journal in the profile folder, so that uploading
// the same unchanged file to the same key again resumes from the parts the server holds.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/http/client.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/storage/profile.hpp"

namespace vorna::storage::s3 {

inline constexpr uint64_t kPartSize = 16ull << 20;

using Progress = std::function<void(uint64_t done, uint64_t total)>;
using Counters = std::vector<std::shared_ptr<std::atomic<uint64_t>>>;

struct MpJournal {
  uint32_t v = 1;
  std::string endpoint;
  std::string bucket;
  std::string key;
  std::string upload_id;
  uint64_t size = 0;
  uint64_t part_size = kPartSize;
  uint64_t mtime_ns = 0;
  bool operator==(const MpJournal&) const = default;
};

// One client per address, bound to it; one unbound client for an empty list. Each has the
// stores' connect limit and idle timeout.
Result<std::vector<http::Client>> bound_clients(const std::vector<std::string>& addresses);

// "s3_multipart/{sha256(id|key)}.json" in the profile folder; none when that folder is
// unavailable (the upload then runs without a journal).
std::optional<std::filesystem::path> journal_path(const Profile& p, std::string_view key);
std::optional<MpJournal> load_journal(const std::filesystem::path& path);
Result<void> write_journal(const std::filesystem::path& path, const MpJournal& j);
void delete_journal(const std::filesystem::path& path);
std::string journal_json(const MpJournal& j);
std::optional<MpJournal> parse_journal(std::string_view text);

// Exactly `length` bytes at `offset`; "failed to fill whole buffer" when the file is shorter.
Result<std::string> read_part(const std::filesystem::path& path, uint64_t offset, uint64_t length);

// The text between the first "<tag>" and the next "</tag>", unchanged.
std::optional<std::string> xml_tag_text(std::string_view text, std::string_view tag);

// Parts in flight for a parallelism and an in-flight budget in bytes (0: no limit).
unsigned parts_in_flight(unsigned parallel, std::optional<uint64_t> budget);

// Modification time in nanoseconds since 1970; 0 when unreadable or earlier.
uint64_t file_mtime_ns(const std::filesystem::path& path);

rt::Task<Result<void>> s3_upload_multipart(Profile profile, std::string secret, std::vector<std::string> addresses,
                                           Counters counters, std::filesystem::path local, std::string key,
                                           unsigned parallel, Progress progress);

}  // namespace vorna::storage::s3
