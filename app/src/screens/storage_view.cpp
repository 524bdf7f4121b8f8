#include "vorna/app/screens/storage_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/base/text.hpp"
#include "vorna/storage/ops.hpp"

namespace vorna::app {

namespace {

using storage::unicode_lower;

std::string two(uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

std::vector<size_t> shown_rows(const StoragePageState& st) {
  const std::string needle = unicode_lower(utf8::trim_space(st.search_text));
  struct Row {
    size_t pos;
    std::string lower;
  };
  std::vector<Row> rows;
  for (size_t i = 0; i < st.listing.size(); ++i) {
    std::string lower = unicode_lower(st.listing[i].name);
    if (!needle.empty() && lower.find(needle) == std::string::npos) continue;
    rows.push_back({i, std::move(lower)});
  }
  const bool by_size = st.sort_key == SortKey::Size;
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const auto& ea = st.listing[a.pos];
    const auto& eb = st.listing[b.pos];
    if (ea.is_folder != eb.is_folder) return ea.is_folder;
    auto less = [&](const Row& x, const Row& y) {
      const auto& ex = st.listing[x.pos];
      const auto& ey = st.listing[y.pos];
      if (by_size) return ex.size != ey.size ? ex.size < ey.size : x.lower < y.lower;
      return x.lower != y.lower ? x.lower < y.lower : ex.size < ey.size;
    };
    return st.sort_ascending ? less(a, b) : less(b, a);
  });
  std::vector<size_t> out;
  for (const Row& r : rows) {
    // The row menu names the first listing row with the same key.
    size_t first = r.pos;
    for (size_t i = 0; i < st.listing.size(); ++i)
      if (st.listing[i].key == st.listing[r.pos].key) {
        first = i;
        break;
      }
    out.push_back(first);
  }
  return out;
}

std::string modified_cell(const storage::StorageEntry& row) {
  return row.modified ? format_date_time(*row.modified) : "\u2014";
}

std::vector<Crumb> breadcrumbs(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::vector<Crumb> out;
  std::string path;
  size_t at = 0;
  while (at <= prefix.size() && !prefix.empty()) {
    const size_t slash = prefix.find('/', at);
    const std::string_view seg = prefix.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (!seg.empty()) {
      path += std::string(seg) + "/";
      out.push_back({std::string(seg), path, false});
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (!out.empty()) out.back().current = true;
  return out;
}

std::vector<nat::RankedAddr> bondable_addrs(const std::vector<nat::RankedAddr>& addrs) {
  auto eligible = [](const nat::RankedAddr& a) { return a.usable && !a.is_virtual; };
  std::set<std::string> with_v4;
  for (const auto& a : addrs)
    if (eligible(a) && a.addr.is_v4()) with_v4.insert(a.name);
  std::vector<nat::RankedAddr> out;
  for (const auto& a : addrs)
    if (eligible(a) && (a.addr.is_v4() || !with_v4.count(a.name))) out.push_back(a);
  return out;
}

void set_interface(StoragePageState& st, const std::string& addr, bool on) {
  if (on) st.selected_ifaces.push_back(addr);
  else std::erase(st.selected_ifaces, addr);
}

std::string transfer_eta(std::optional<double> seconds) {
  if (!seconds || std::isnan(*seconds)) return "\u2014";
  const double v = std::max(0.0, *seconds);
  const uint64_t s = v >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(v);
  if (s < 3600) return std::to_string(s / 60) + ":" + two(s % 60);
  return std::to_string(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60);
}

TransferRowView transfer_row_view(const StorageTransfer& t, Instant now) {
  TransferRowView v;
  v.id = t.id;
  v.title = std::string(t.upload ? "\u2B06" : "\u2B07") + " " + t.label + " \u00b7 " + t.integration;
  const auto [done, total] = t.progress ? t.progress->get() : std::pair<uint64_t, uint64_t>{0, 0};
  v.fraction = total == 0 ? 0.0f : static_cast<float>(std::min(1.0, static_cast<double>(done) / total));
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - t.started).count());
  const double rate = static_cast<double>(done) / std::max(elapsed, 0.000001);
  std::optional<double> remaining;
  if (total >= done && rate > 1) remaining = static_cast<double>(total - done) / rate;
  v.bar_text = tr_fill("s3.progress_frac", "{done} / {total}", {{"done", format_bytes_u(done)}, {"total", format_bytes_u(total)}});
  v.rate_line = tr_fill("s3.rate_line2", "{speed} \u00b7 ETA {eta}", {{"speed", format_rate(rate)}, {"eta", transfer_eta(remaining)}});
  if (t.traffic) {
    std::lock_guard lock(t.traffic->mutex);
    if (t.traffic->stats) {
      const auto& s = *t.traffic->stats;
      const double secs = std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - s.started).count(), 0.000001);
      for (size_t i = 0; i < std::min(s.addresses.size(), s.counters.size()); ++i) {
        const uint64_t bytes = s.counters[i] ? s.counters[i]->load() : 0;
        const double r = static_cast<double>(bytes) / secs;
        const uint64_t per_s = r >= 1.8e19 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(std::max(0.0, r));
        v.iface_lines.push_back("    \u26D3 " + s.addresses[i] + ": " + format_bytes_u(per_s) + "/s (" + format_bytes_u(bytes) + ")");
      }
    }
  }
  return v;
}

}  // namespace vorna::app
