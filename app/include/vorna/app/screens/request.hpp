#pragma once
// The Request page's state; its least form: the few fields the shell reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorna::app {

struct RequestUi {
  bool dialog_open = false;
  size_t unseen_notices = 0;
};

}  // namespace vorna::app
