#pragma once
// bench_window --hash-cache: one large file added to the Send page of the real window, before
// and after a restart with the same profile (see hash_cache.cpp).

namespace vorna::windowbench {

// Prints both times and their ratio; 0 when both runs reached the hashed row, 1 otherwise.
int run_hash_cache(int argc, char** argv);

}  // namespace vorna::windowbench
