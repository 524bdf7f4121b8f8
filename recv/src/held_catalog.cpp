#include "vorna/recv/held_catalog.hpp"

#include <algorithm>

namespace vorna::recv {

EntryList::EntryList(std::vector<core::FileManifest> files) { assign(std::move(files)); }

void EntryList::assign(std::vector<core::FileManifest> files) {
  std::vector<CatalogEntry> fresh;
  fresh.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (i < entries_.size() && *entries_[i] == files[i]) fresh.push_back(entries_[i]);
    else fresh.push_back(make_entry(std::move(files[i])));
  }
  entries_ = std::move(fresh);
}

void EntryList::replace(size_t at, size_t remove, std::vector<core::FileManifest> with) {
  const auto b = entries_.begin() + static_cast<std::ptrdiff_t>(at);
  entries_.erase(b, b + static_cast<std::ptrdiff_t>(remove));
  std::vector<CatalogEntry> added;
  added.reserve(with.size());
  for (auto& m : with) added.push_back(make_entry(std::move(m)));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
}

bool EntryList::operator==(const EntryList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

bool EntryList::operator==(const std::vector<core::FileManifest>& files) const {
  return std::equal(begin(), end(), files.begin(), files.end());
}

HeldCatalog::HeldCatalog(core::Catalog&& c)
    : files(std::move(c.files)),
      empty_dirs(std::move(c.empty_dirs)),
      web_seeds(std::move(c.web_seeds)),
      mtimes(std::move(c.mtimes)) {}

}  // namespace vorna::recv
