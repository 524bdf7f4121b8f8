#pragma once
// Web seeds on the receiving side: an HTTP(S) mirror of an offered file from which missing
// chunks are pulled with range requests before the sender is asked for the rest.
//
// Vetting: a seed URL is parsed by the URL parser below, its host resolved, and every address
// checked against the table of addresses a seed may never lead to. The check runs once when
// the catalog's seed is taken (vet_web_seed_url) and again right before the pull
// (resolve_web_seed), whose addresses the pull's client is pinned to.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorna/base/result.hpp"
#include "vorna/catalog/resume.hpp"
#include "vorna/core/control.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/crypto/blake3.hpp"
#include "vorna/http/client.hpp"
#include "vorna/platform/fsdir.hpp"
#include "vorna/rt/task.hpp"
#include "vorna/rt/time.hpp"

namespace vorna::recv {

// ---- URLs ---------------------------------------------------------------------------------

// A URL as the URL Standard's parser reads it, for the special schemes (http, https, ws, wss,
// ftp, file); other schemes keep only their scheme. Hosts outside ASCII are refused.
struct SeedUrl {
  std::string scheme;              // lower case
  std::string userinfo;            // "user:pass" percent-encoded, empty when none
  std::string host;                // lower-cased domain, dotted IPv4, or "[v6]" with brackets
  std::optional<uint16_t> port;    // none when absent or the scheme's default
  std::string path;                // "/" at least for special schemes
  std::optional<std::string> query;

  // The scheme's default port (80 http/ws, 443 https/wss, 21 ftp), else 0.
  uint16_t port_or_default() const;
  // The serialisation without fragment: the text handed to the HTTP client.
  std::string href() const;
};
Result<SeedUrl> parse_seed_url(std::string_view text);

// The URL for a log line: without user information and query.
std::string seed_url_for_log(std::string_view url);

// ---- vetting ------------------------------------------------------------------------------

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
};

bool is_disallowed_address(const IpAddress& a);
bool any_disallowed_address(std::span<const IpAddress> list);
bool all_addresses_allowed(std::span<const IpAddress> list);

// VORNA_WEBSEED_ALLOW_LOCAL: "1", or "true" in any letter case; nothing trimmed.
bool parse_webseed_allow_local(std::optional<std::string_view> value);
bool webseed_allow_local_from_env();

// The system resolver's addresses for a host text ("[v6]" without its brackets) and port.
Result<std::vector<IpAddress>> resolve_host(const std::string& host, uint16_t port);

// The blocking check behind vet_web_seed_url.
bool check_web_seed_target(std::string_view url);
// True when the seed may be used; runs on the pool for blocking work; never fails.
rt::Task<bool> vet_web_seed_url(std::string url);
// The seed when it passes the check; otherwise none, and the refusal is logged without the
// URL's query.
rt::Task<std::optional<std::string>> usable_web_seed(std::string url);

// What the pull connects to: the re-serialised URL, and the host with its checked addresses
// unless the URL fixes the address itself.
struct ResolvedSeed {
  SeedUrl url;
  std::optional<http::HostPin> pin;
};
Result<ResolvedSeed> resolve_web_seed_blocking(std::string_view url);
rt::Task<Result<ResolvedSeed>> resolve_web_seed(std::string url);

// ---- the pull -----------------------------------------------------------------------------

// "scheme://host:port" of a URL; a text that does not parse is its own key.
std::string seed_key(std::string_view url);

// The seed origins that failed during one transfer.
class EjectedSeeds {
 public:
  bool contains(std::string_view url) const;
  void eject(std::string_view url);
  std::set<std::string> keys() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> keys_;
};
bool is_seed_ejected(const EjectedSeeds& set, std::string_view url);
void eject_seed(EjectedSeeds& set, std::string_view url);

// VORNA_WEBSEED_PULL_SECS: none for the default, 0 for no deadline, else seconds.
std::optional<uint64_t> parse_webseed_pull_secs(std::optional<std::string_view> value);
std::optional<uint64_t> webseed_pull_secs_from_env();
// The pull time for `missing` chunks: the variable's seconds, else 250 ms each within
// 30 s .. 300 s; none for no deadline.
std::optional<std::chrono::milliseconds> webseed_pull_time(std::optional<uint64_t> env_secs, uint64_t missing);
// A duration in its shortest exact form with its unit: "30s", "31.25s".
std::string format_pull_time(std::chrono::milliseconds d);

// The settings of one pull; the defaults are the fixed ones, tests shorten them.
struct SeedPullTuning {
  uint32_t workers = 8;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds chunk_budget{60000};
  std::array<std::chrono::milliseconds, 3> pauses{std::chrono::milliseconds(200), std::chrono::milliseconds(800),
                                                  std::chrono::milliseconds(2000)};
  uint64_t slow_floor_ms = 5000;
  // Clients (transfer threads) the workers share: one per worker, so that each range's bytes
  // (and their TLS decryption) have a thread of their own, as eight separate fetchers would.
  uint32_t clients = 8;
  // Copy chunks into a mapping of the partial file instead of positional writes. Off: every
  // page a mapping brings in is zeroed before the copy overwrites it, which a positional write
  // of whole pages skips, and the page faults cost more than the one-writer lock saves.
  bool map_partial = false;
  // libcurl's receive buffer per transfer, the most one body piece holds.
  std::size_t receive_buffer = 512 * 1024;
};

// Builds the client of one pull: time limits, no redirects, no proxy, pinned when told.
Result<http::Client> make_seed_client(const ResolvedSeed& seed, const SeedPullTuning& tuning);

struct SeedStopFailed {
  std::string text;
};
struct SeedStopDeadline {};
struct SeedStopCorrupt {
  std::string text;
};
using SeedStopReason = std::variant<SeedStopFailed, SeedStopDeadline, SeedStopCorrupt>;

// The partial file mapped for writing, so that the workers copy their chunks in side by side:
// positional writes into one file queue on its write lock, one at a time. Mapped only when
// the file can be given its whole length; a chunk whose pages cannot be made writable (no
// space, say) goes by a positional write instead.
class PartialMapping {
 public:
  // Null when the file cannot be sized or mapped.
  static std::shared_ptr<PartialMapping> map(const platform::FdFile& file, uint64_t size);
  PartialMapping(const PartialMapping&) = delete;
  PartialMapping& operator=(const PartialMapping&) = delete;
  // Copies the bytes in at `offset`; false, with nothing copied, when their pages could not be
  // allocated and made writable first.
  bool copy_in(uint64_t offset, std::span<const uint8_t> bytes);

 private:
  explicit PartialMapping(platform::FileMapping mapping) : mapping_(std::move(mapping)) {}
  platform::FileMapping mapping_;
};

// What the workers of one pull share.
struct SeedPullShared {
  std::mutex queue_mu;
  std::deque<uint64_t> queue;
  std::atomic<uint64_t> pulled{0};
  std::atomic<bool> stop{false};
  std::mutex write_error_mu;
  std::optional<std::string> write_error;
  std::mutex stop_mu;
  std::optional<SeedStopReason> stop_reason;
  std::mutex ring_mu;
  std::deque<uint64_t> durations_ms;  // at most 64
  std::atomic<uint32_t> troubled{0};
  // The partial file's mapping; null: positional writes only.
  std::shared_ptr<PartialMapping> mapping;
  // The pull's clients, all alike; workers share them in turn (each has a transfer thread).
  std::vector<http::Client> clients;
  // One positional write into the partial file at a time: writers of one file queue on the
  // kernel's per-file write lock, and eight of them spinning there write slower together than
  // one after another.
  std::mutex partial_write_mu;
};
// Keeps the first reason; raises the stop flag always.
void set_stop_reason(SeedPullShared& shared, SeedStopReason reason);

// The troubled-range limit for W workers: 2 W, but 3 below 4.
uint32_t troubled_range_limit(uint32_t workers);
// Records a successful range's duration and tells whether it was slow against the ring.
bool record_range_duration(SeedPullShared& shared, uint64_t elapsed_ms, uint64_t floor_ms);

// The chaining value of one range, hashed as its bytes arrive: every whole 64 KiB block is
// hashed while it is still in the cache, and finish() merges the blocks' values (and the
// rest) into the value crypto::subtree_cv gives for the whole range at `chunk_counter`.
class RangeCvHasher {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  // A range of `length` bytes from leaf `chunk_counter`; a range longer than one block starts
  // at a chunk boundary of a chunk size above the block, so the blocks are whole subtrees.
  void reset(uint64_t chunk_counter, uint64_t length);
  // The range's bytes so far are `all`; hashes the blocks they complete.
  void advance(std::span<const uint8_t> all);
  crypto::Blake3Hash finish(std::span<const uint8_t> all);

 private:
  uint64_t counter_ = 0, length_ = 0;
  size_t hashed_ = 0;  // bytes of the range whose blocks have values
  std::vector<crypto::Blake3Hash> cvs_;
};

// One worker of a pull: what it holds beside the shared state.
struct SeedWorkerInput {
  std::string url;  // the re-serialised seed URL
  core::FileManifest manifest;
  std::optional<rt::Clock::time_point> pull_deadline;
  std::shared_ptr<const std::vector<core::Hash32>> cvs;
  catalog::ResumeJournalPtr journal;
  std::shared_ptr<const platform::FdFile> partial;
  uint32_t troubled_limit = 16;
  SeedPullTuning tuning;
  size_t client_index = 0;
};
rt::Task<void> web_seed_worker(std::shared_ptr<SeedPullShared> shared, SeedWorkerInput in);
// Writes a chunk at its offset and marks it in the journal: copied into `mapping` when given
// and it can take the chunk, else with positional writes, under `one_writer` when given (the
// mark is not).
Result<void> write_seed_chunk(const platform::FdFile& partial, catalog::ResumeJournal& journal, uint64_t index,
                              uint64_t chunk_size, std::span<const uint8_t> bytes, std::mutex* one_writer = nullptr,
                              PartialMapping* mapping = nullptr);

// Pulls the missing chunks of one file from its seed into the partial file and the journal.
// Gives the number of chunks pulled; a seed that fails or runs out of time is logged and gives
// what it delivered, an error text ends the step (the file then comes from the sender alone).
rt::Task<Result<uint64_t>> pull_from_web_seed(core::FileManifest manifest, std::optional<std::string> url,
                                              const core::CvLayer* cv_layer, catalog::ResumeJournalPtr journal,
                                              std::shared_ptr<const platform::FdFile> partial,
                                              std::shared_ptr<EjectedSeeds> ejected, SeedPullTuning tuning = {});

// The receiver's line about a finished pull: the count when above 0, the error when there is
// one, nothing otherwise.
void report_web_seed_pull(const core::FileManifest& manifest, const Result<uint64_t>& outcome);

}  // namespace vorna::recv
