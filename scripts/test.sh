#!/usr/bin/env bash
# Installs what is needed, builds everything with ASan+UBSan and runs every test, then builds the
# libFuzzer harnesses with clang and runs each for a short time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
build_jobs=${VORNA_BUILD_JOBS:-$jobs}  # fewer compilers on a machine shared with other builds
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNA_SANITIZE=ON >/dev/null
cmake --build build/asan -j "$build_jobs"
# A window test runs up to three programs: a third of the cores' worth of them at once.
window_slots=$((jobs / 3 > 2 ? jobs / 3 : 2))
printf '{"version":{"major":1,"minor":0},"local":[{"windows":[{"id":"0","slots":%d}]}]}\n' "$window_slots" \
  >"$PWD/build/asan/resources.json"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --resource-spec-file "$PWD/build/asan/resources.json" --output-on-failure --timeout 600

if [ "${VORNA_SKIP_FUZZ:-0}" != 1 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVORNA_FUZZ=ON -DVORNA_FUZZ_SECONDS="${VORNA_FUZZ_SECONDS:-20}" >/dev/null
  cmake --build build/fuzz -j "$build_jobs" --target vorna_fuzzers
  ctest --test-dir build/fuzz -j "$jobs" -L fuzz --output-on-failure
fi
