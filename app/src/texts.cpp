/*
 * Builds the display texts for the key exchange and for finished transfers, with the wording taken
 * from the translation table. Both public stats lines go through one helper that collects the
 * parts in display order and joins them last, its flag deciding which parts appear.
 */
#include "vorna/app/texts.hpp"

#include <vector>

#include "vorna/app/format.hpp"
#include "vorna/app/i18n.hpp"
#include "vorna/app/state.hpp"

namespace vorna::app {

// A group that fails is_pq_group still gets the off text with its own name; the dash stands in
// only when there is no group.
std::string pq_tooltip(std::optional<uint16_t> group) {
  if (group && is_pq_group(*group)) return fill_placeholders(tr("pq.on_tip"), {{"kx", kx_group_name(*group)}});
  return fill_placeholders(tr("pq.off_tip"), {{"kx", group ? kx_group_name(*group) : "\u2014"}});
}

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += "  \u00B7  ";
    out += p;
  }
  return out;
}

std::string stats(const FinishedFileRecord& r, bool full) {
  std::vector<std::string> parts;
  if (full) parts.push_back(format_bytes(r.size));
  // Below 1000 ms the duration and both rates are left out together.
  if (r.duration_ms >= 1000) {
    parts.push_back(clock_text(r.duration_ms));
    if (r.avg_rate > 0) parts.push_back(fill_placeholders(tr("stats.avg"), {{"rate", format_rate(r.avg_rate)}}));
    if (full && r.peak_rate > 0) parts.push_back(fill_placeholders(tr("stats.peak"), {{"rate", format_rate(r.peak_rate)}}));
  }
  if (r.resumed > 0) parts.push_back(fill_placeholders(tr("stats.resumed"), {{"size", format_bytes(r.resumed)}}));
  if (r.attempts > 1) parts.push_back(fill_placeholders(tr("stats.attempts"), {{"n", std::to_string(r.attempts)}}));
  parts.push_back(tr(r.sent ? "stats.verified_peer" : "stats.verified"));
  // The full line states pq either way, the short one only when it is off.
  if (full) parts.push_back(tr(r.pq ? "statusbar.pq_on" : "statusbar.pq_off"));
  else if (!r.pq) parts.push_back(tr("statusbar.pq_off"));
  return join(parts);
}

}  // namespace

std::string transfer_stats_line(const FinishedFileRecord& r) { return stats(r, true); }
std::string transfer_stats_line_short(const FinishedFileRecord& r) { return stats(r, false); }

}  // namespace vorna::app
