#pragma once
// The receiver's copy of the catalog as this side told it: the files of the session's first
// catalog, then every catalog and delta the watcher wrote since. A Select names files by
// position in that copy, so a file is served only while the live entry still matches it.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vorna/catalog/catalog.hpp"
#include "vorna/catalog/catalog_update.hpp"
#include "vorna/catalog/serve.hpp"
#include "vorna/core/manifest.hpp"
#include "vorna/rt/stream.hpp"

namespace vorna::send {

class OfferedView {
 public:
  void reset(std::vector<core::FileManifest> files);
  // A whole catalog replaces the copy; a delta that fits the copy is applied, others dropped.
  void apply(const catalog::CatalogUpdate& update);
  std::optional<core::FileManifest> file(uint64_t index) const;
  size_t size() const;
  // The file a receiver means by `index` when its copy may lag this one by a few deltas: the
  // file at that place in this copy; for a place past its end, the file that was there in the
  // newest earlier copy that reached it, followed to where it sits now; none when it was taken
  // out or no kept copy reached that far.
  std::optional<core::FileManifest> held_file(uint64_t index) const;
  // The length of the longest of this copy and the earlier ones kept.
  size_t known_size() const;

 private:
  struct Step {
    uint64_t at = 0, remove = 0, added = 0;
  };
  // One copy before a delta: its length and the delta's steps.
  struct Earlier {
    size_t size = 0;
    std::vector<Step> steps;
  };
  static constexpr size_t kKeptEarlier = 8;

  mutable std::mutex mu_;
  catalog::CatalogCopy copy_;
  uint64_t seq_ = 0;
  std::deque<Earlier> earlier_;  // oldest first
};

// Where the file the receiver holds as `held` sits in the live catalog now: `hint` while the
// entry there has its folder path and name, else the nearest entry below it that has them, else
// the first above; none when no entry does. Entries move down when one before them is taken out.
// A locator for serving the file, so the search is made afresh at each look.
catalog::EntryLocator live_locator(core::FileManifest held, uint64_t hint);

// Passes every byte on to `inner` and mirrors the catalog frames among them into `view`.
std::unique_ptr<rt::AsyncWrite> mirror_into(std::unique_ptr<rt::AsyncWrite> inner, std::shared_ptr<OfferedView> view);

}  // namespace vorna::send
