#pragma once
// Pasting clipboard items into a cloud folder: copies or moves one after another, numbered
// copy names for copies into their own folder, and a pause on any other name conflict.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vorna/cloud/api.hpp"

namespace vorna::cloud {

// "{name} ({suffix})", "{name} ({suffix} {n})" from 2 on, before the extension of a file; the
// suffix is the window's word for a copy.
std::string copy_name(std::string_view name, uint64_t n, bool is_dir, std::string_view suffix);

struct PasteItem {
  std::string path{};
  std::string name{};
  bool is_dir = false;
};

struct PasteJob {
  std::deque<PasteItem> items{};
  std::string dest{};
  std::vector<std::string> moved{};
  std::optional<std::string> conflict_target{};
  std::string copy_suffix = "copy";  // in the window's language
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t performed = 0;
  bool is_move = false;
  bool overwrite = false;
  bool clear_clipboard = false;
};

struct PasteProgress {
  std::mutex m{};
  uint64_t done = 0;
  uint64_t total = 0;
};

struct PasteFinished {
  std::vector<std::string> moved{};
  uint64_t done = 0, total = 0, performed = 0;
  bool is_move = false, stopped = false, clear_clipboard = false;
};
struct PasteConflict {
  PasteJob job{};
};
struct PasteFailed {
  std::string text{};
  std::vector<std::string> moved{};
  uint64_t done = 0, total = 0;
};
using PasteOutcome = std::variant<PasteFinished, PasteConflict, PasteFailed>;

rt::Task<PasteOutcome> paste_items(CloudClient client, PasteJob job, std::shared_ptr<PasteProgress> progress,
                                   std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vorna::cloud
