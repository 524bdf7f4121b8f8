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
  int think_ms = 3000;           // the windows: from connected to the click on Download all
  bool settled_tool = true;      // also the tool with a speed test before the files
  std::filesystem::path work;    // where the data goes; empty: /dev/shm when it has room
  std::string transfer_tool;     // vorna-transfer
  std::filesystem::path perf_dir;  // non-empty: perf record of each side during each transfer
  int round = 0;                 // the round running
};

// Prints the figures; 0 when every goal is met, 1 when one is missed or a road failed.
int run_transfer(const Options& o);

}  // namespace vorna::windowbench
