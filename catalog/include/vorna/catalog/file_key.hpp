#pragma once
// Which file or folder a path led to: kept when it is found, compared when it is opened again.
#include <cstdint>

namespace vorna::catalog {

// A file's device and inode.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileKey&) const = default;
};

// The added folder as it was when added: its key, and whether its path named a link to it
// (one the user chose, followed when it is opened again).
struct AddedRoot {
  FileKey key;
  bool through_link = false;
  bool operator==(const AddedRoot&) const = default;
};

}  // namespace vorna::catalog
