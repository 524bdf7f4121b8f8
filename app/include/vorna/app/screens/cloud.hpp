#pragma once
// The Cloud page's state; its least form: the few fields the shell reads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorna::app {

struct CloudAccountStatus {
  std::string plan;
  uint64_t storage_used = 0, storage_cap = 0;
  uint64_t up_used = 0, up_cap = 0;
  uint64_t down_used = 0, down_cap = 0;
  std::string month{};  // of the traffic counts
};

struct CloudUi {
  std::string current_folder;  // "/"-separated, empty at the root
  std::optional<CloudAccountStatus> status;
  bool drop_ready = false;
  bool dialog_open = false;
  size_t running_transfers = 0;
  std::optional<std::string> protocol;  // the label of what the hosted-cloud client speaks, once known
  std::vector<std::string> queued_uploads;  // paths handed to the page by drops
};

}  // namespace vorna::app
