#!/usr/bin/env bash
# Builds the programs in release mode and prints one table of measurements,
# each next to its baseline taken in the same run (tools/bench/bench.py).
# Usage: tools/bench.sh [--payments N] [--soak N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target zanther
exec python3 tools/bench/bench.py build-release/zanther "$@"
