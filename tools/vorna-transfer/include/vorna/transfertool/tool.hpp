#pragma once
// The vorna-transfer program: its command line, its output lines and its run.
#include <chrono>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vorna/base/result.hpp>
#include <vorna/session/records.hpp>
#include <vorna/transfer/progress.hpp>

namespace vorna::transfertool {

enum class Mode { Send, Receive, Sync };

struct Options {
  Mode mode = Mode::Send;
  std::string signal_url;
  std::string code;                // send: empty picks a fresh one
  std::vector<std::string> paths;  // send: what to offer
  std::string dest;                // receive: the destination folder
  std::vector<std::string> select; // receive: names or relative paths; empty takes all
  // receive: pause once this many bytes of the file being received are done, or once this
  // many files are saved; print "paused N" for the N files it left, read a line from stdin,
  // print "resuming" and ask for them again.
  uint64_t pause_at_bytes = 0;
  uint64_t pause_at_files = 0;
  bool speed_test = false;         // receive: run the in-session speed test before the files
  bool review_accept = true;       // sync: the answer to the review of the comparison
  bool quick = false;              // sync: size and modification time decide where they can
  std::optional<uint32_t> drop_after;  // sync: close the first connection once this many files
                                       // arrived in it (0: as the review is answered)
  bool keep_hash_cache = false;    // keep the hash cache in the profile folder between runs
  bool rescan = false;             // send: read a line on stdin, then walk and hash the paths
                                   // again before each session after the first
  session::SessionOptions session;
  std::string sas;                 // the security code to accept; "any" accepts every code
  uint8_t level = 1;               // security level for the code check
  uint8_t pq = 255;                // the post-quantum choice (0 prefer, 1 require, 2 off); 255 none
  uint32_t sessions = 1;           // send: receivers to serve, one after another
  uint64_t rate = 0;               // send: bytes per second, 0 for no limit
  uint8_t compression = 1;         // send: 0 none, 1 zstd, 2 LZ4
  int compress_level = 1;          // send: 0 fast, 1 default, 2 max (zstd levels 1, 3, 19)
  std::chrono::seconds timeout{300};
  bool help = false;
};

Result<Options> parse_command_line(std::span<const std::string_view> args);
std::string usage_text();

// The figures printed at the end of a session or transfer.
struct Stats {
  const char* role = "send";
  int64_t bytes_sent = 0;     // data bytes written to the peer
  int64_t bytes_moved = 0;    // bytes that crossed the connection
  int64_t bytes_done = 0;     // file bytes done (the sender: at least those sent)
  int64_t bytes_resumed = 0;  // bytes found already present
  int64_t files = 0;
  double seconds = 0;
  int64_t wire_bytes = 0;     // payload bytes of files sent on lanes, after compression
  int64_t offered_bytes = 0;  // bytes of those files offered to the compressor
  int64_t run_files = 0;      // files announced in pipelined runs
  uint64_t reconnects = 0;
  int64_t speedtest_bps = 0;  // the last in-session speed test's rate, 0 for none
};
// "stats role=R bytes_sent=N bytes_moved=N bytes_done=N bytes_resumed=N files=N seconds=S mib_s=R
//  wire_bytes=N offered_bytes=N run_files=N reconnects=N speedtest_bps=N"
std::string stats_line(const Stats& s);
// "stages read_bps=R hash_bps=R codec_bps=R net_bps=R verify_bps=R write_bps=R bottleneck=KEY":
// the busy-time rate of each pipeline stage ("-" where too little was measured) and the likely
// bottleneck of a side that moved at `rate` bytes per second ("-" when none stands out).
std::string stages_line(const transfer::StageValues& s, double rate, bool sending);
// "progress DONE/TOTAL bytes FILES files"
std::string progress_line(int64_t done, int64_t total, int64_t files);

// Whether a catalog file (its name and relative path) answers a --select value: the same
// name, the same relative path, or a folder above it.
bool selected_by(std::string_view value, std::string_view name, std::string_view rel_path);

int run(const Options& o);

}  // namespace vorna::transfertool
