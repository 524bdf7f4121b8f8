#pragma once
// The Request page's state; its least form: the few fields the shell reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorna::app {

// A request-portal package that is still arriving.
struct ArrivingPackage {
  std::string name;
  uint64_t received = 0, total = 0;  // bytes; total 0: not known yet
};

struct RequestUi {
  bool dialog_open = false;
  size_t unseen_notices = 0;
  std::vector<ArrivingPackage> arriving;
};

}  // namespace vorna::app
