#include "vorna/transport/linkstats.hpp"

#include <thread>

#include "vorna/base/diag.hpp"

namespace vorna::transport {

std::string link_stats_links_text(const std::vector<LinkRecord>& records) {
  std::string out;
  char entry[160];
  for (size_t i = 0; i < records.size(); ++i) {
    const LinkRecord& rec = records[i];
    std::snprintf(entry, sizeof entry, "L%zu:r=%.0fK,u=%lld,resc=%s", i, rec.rate / 1024.0,
                  static_cast<long long>(rec.u), rec.resc ? "true" : "false");
    if (i) out += ' ';
    out += entry;
  }
  return out;
}

std::string link_stats_line(std::optional<size_t> queue, int64_t remaining, std::optional<size_t> inflight,
                            const std::string& links) {
  auto count = [](std::optional<size_t> n) { return n ? std::to_string(*n) : std::string("WEDGED"); };
  return "[mc-debug] hb q=" + count(queue) + " rem=" + std::to_string(remaining) + " inflight=" + count(inflight) +
         " " + links;
}

namespace detail {

void link_stats_loop(const std::atomic<bool>& stop, const LinkStatsOptions& opts, std::string (*tick)(void* ctx),
                     void* ctx) {
  for (;;) {
    if (stop.load()) return;
    std::this_thread::sleep_for(opts.period);
    if (stop.load()) return;
    std::string line = tick(ctx);
    if (!opts.out) {
      if (!diag::try_line(line)) return;
      continue;
    }
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), opts.out) != line.size() || std::fflush(opts.out) != 0) return;
  }
}

}  // namespace detail

}  // namespace vorna::transport
