#!/usr/bin/env bash
# Builds the program in release mode and the traffic driver, and prints one
# table of measurements, each next to its baseline taken in the same run
# (tools/bench/bench.py). Usage: tools/bench.sh [--payments N] [--soak N] [--rounds N] [--relay-runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target zanther
g++ -std=c++20 -O2 -Wall -Wextra -o build-release/bench_driver tools/bench/bench_driver.cpp -lssl -lcrypto -lutil -pthread
exec python3 tools/bench/bench.py build-release/zanther build-release/bench_driver "$@"
