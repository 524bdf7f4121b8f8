#!/usr/bin/env bash
# Builds the program (Release, no tests) and starts the window; arguments go to the program
# (files to send, or a vorna:// link). Installs the packages first on a fresh machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNA_TESTS=OFF >/dev/null
cmake --build build/run --target vorna -j "${VORNA_BUILD_JOBS:-$(nproc)}"
exec build/run/apps/vorna/vorna "$@"
