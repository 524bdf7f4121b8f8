#pragma once
// The per-account uploads journal "cloud_uploads.json": unfinished multipart uploads by remote
// path and the last speed measurement by base URL. Every change is one load, one change and
// one save of the whole file, under the file's write lock, so concurrent changes never drop
// each other's entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorna/base/result.hpp"

namespace vorna::cloud {

struct ResumeEntry {
  std::string upload_id{};
  uint64_t size = 0;
  int64_t mtime = 0;
  uint64_t part_size = 0;
  uint32_t part_count = 0;
  bool operator==(const ResumeEntry&) const = default;
};

struct SpeedtestRecord {
  uint64_t mb = 0;
  uint64_t parallel = 0;
  double single_up_bps = 0, parallel_up_bps = 0, single_down_bps = 0, parallel_down_bps = 0;
  std::optional<std::string> protocol{};
  std::optional<double> quic_up_bps{};
  int64_t at = 0;
};

struct ResumeStore {
  std::unordered_map<std::string, ResumeEntry> uploads{};
  std::unordered_map<std::string, SpeedtestRecord> speedtests{};
};

Result<ResumeStore> parse_uploads_journal(std::string_view text);
std::string encode_uploads_journal(const ResumeStore& store);

std::optional<std::filesystem::path> uploads_journal_path();
ResumeStore load_uploads_journal();
void save_uploads_journal(const ResumeStore& store);
void remember_upload(const std::string& key, const ResumeEntry& entry);
void forget_upload(const std::string& key);
std::optional<SpeedtestRecord> speedtest_record_for(const std::string& base_url);
void forget_speedtest_record(const std::string& base_url);
void store_speedtest_record(const std::string& base_url, const SpeedtestRecord& record);
// The stored record, unless VORNA_CLOUD_SPEEDTEST_TUNE is "0", "no", "off" or "false".
std::optional<SpeedtestRecord> speedtest_tune(const std::string& base_url);

}  // namespace vorna::cloud
