#pragma once
// bench_window --transfer: the tree moved by vorna-transfer and by two real windows, set side by
// side (see main.cpp).
#include <filesystem>
#include <string>

namespace vorna::windowbench {

struct Options {
  double big_gib = 4;            // the one large file
  int files = 10000;             // the small files
  int rounds = 3;                // each road this many times, alternating which goes first
  std::filesystem::path work;    // where the data goes; empty: /dev/shm when it has room
  std::string transfer_tool;     // vorna-transfer
};

// Prints the figures; 0 when every goal is met, 1 when one is missed or a road failed.
int run_transfer(const Options& o);

}  // namespace vorna::windowbench
