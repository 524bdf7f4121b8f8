#pragma once
// The Storages page's state; its least form: the few fields the shell reads.
#include <cstddef>

namespace vorna::app {

struct StorageUi {
  size_t running_transfers = 0;
};

}  // namespace vorna::app
