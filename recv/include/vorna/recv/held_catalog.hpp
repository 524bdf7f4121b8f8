#pragma once
// The receiver's copy of the sender's catalog. Each file's manifest is held once, behind a
// shared handle: the session's list, the screens' view and rows, the requests of a flight and
// the pending requests all point at the same entry instead of copying its texts.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "vorna/core/manifest.hpp"
#include "vorna/core/proto.hpp"

namespace vorna::recv {

using CatalogEntry = std::shared_ptr<const core::FileManifest>;
inline CatalogEntry make_entry(core::FileManifest m) { return std::make_shared<const core::FileManifest>(std::move(m)); }

// A list of shared entries read as a list of manifests.
class EntryList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = core::FileManifest;
    using difference_type = std::ptrdiff_t;
    using pointer = const core::FileManifest*;
    using reference = const core::FileManifest&;
    const_iterator() = default;
    explicit const_iterator(std::vector<CatalogEntry>::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { return const_iterator(at_++); }
    difference_type operator-(const const_iterator& o) const { return at_ - o.at_; }
    const_iterator operator+(difference_type n) const { return const_iterator(at_ + n); }
    bool operator==(const const_iterator&) const = default;

   private:
    std::vector<CatalogEntry>::const_iterator at_;
  };

  EntryList() = default;
  // Each manifest moves into an entry of its own.
  explicit EntryList(std::vector<core::FileManifest> files);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const core::FileManifest& operator[](size_t i) const { return *entries_[i]; }
  const core::FileManifest& at(size_t i) const { return *entries_.at(i); }
  const CatalogEntry& entry(size_t i) const { return entries_[i]; }
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

  // Replaces the whole list; a file equal to the one already at its position keeps that entry,
  // so a catalog sent again shares what did not change.
  void assign(std::vector<core::FileManifest> files);
  // Replaces `remove` entries at `at` by new entries for `with`.
  void replace(size_t at, size_t remove, std::vector<core::FileManifest> with);

  bool operator==(const EntryList& o) const;
  bool operator==(const std::vector<core::FileManifest>& files) const;

 private:
  std::vector<CatalogEntry> entries_;
};

// What the receiving session keeps of the sender's catalog.
struct HeldCatalog {
  EntryList files;
  std::vector<std::string> empty_dirs;
  std::vector<std::string> web_seeds;  // one per file, or none
  std::vector<int64_t> mtimes;         // one per file, or none
  HeldCatalog() = default;
  // Takes the catalog's lists over; its files move into entries.
  HeldCatalog(core::Catalog&& c);  // NOLINT: implicit, from a catalog given up
  bool operator==(const HeldCatalog&) const = default;
};

}  // namespace vorna::recv
