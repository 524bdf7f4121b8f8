#pragma once
// What the Storages page draws, worked out from its state each frame: the rows the browser
// shows, the breadcrumbs, the interfaces it offers for bonding and each transfer row's texts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorna/app/screens/storages.hpp"

namespace vorna::app {

// Listing positions of the rows shown: the search filter applied, folders first, then by the
// sort key and direction (stable).
std::vector<size_t> shown_rows(const StoragePageState& st);

struct Crumb {
  std::string label;
  std::string path;  // what a click goes to
  bool current = false;
};
// A row's Modified cell: its time as a UTC date and time, "—" when it has none.
std::string modified_cell(const storage::StorageEntry& row);

// The folder crumbs of a prefix (the root crumb is the page's own).
std::vector<Crumb> breadcrumbs(std::string_view prefix);

// Addresses offered for bonding: usable, not virtual; IPv6 only for interfaces without IPv4.
std::vector<nat::RankedAddr> bondable_addrs(const std::vector<nat::RankedAddr>& addrs);
// Ticking appends the address; unticking removes every entry equal to it.
void set_interface(StoragePageState& st, const std::string& addr, bool on);

// "m:ss" below an hour, else "h:mm:ss"; "—" when unknown.
std::string transfer_eta(std::optional<double> seconds);

struct TransferRowView {
  uint64_t id = 0;
  std::string title;  // arrow, label, " · ", integration
  float fraction = 0;
  std::string bar_text, rate_line;
  std::vector<std::string> iface_lines;
};
TransferRowView transfer_row_view(const StorageTransfer& t, Instant now);

}  // namespace vorna::app
