#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one: first its seed
# corpus as a regression run, then new inputs for the given number of seconds
# (default 10; CI uses the default, longer hunts pass e.g. 600). New inputs
# go to build-fuzz/corpus/, never into the repository's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
CXX=clang++ cmake -S . -B build-fuzz -DZANTHER_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for src in tools/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  [ "$name" = fuzz_common ] && continue
  targets+=("$name")
done
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  seeds=tools/fuzz/corpus/${t#fuzz_}
  work=build-fuzz/corpus/${t#fuzz_}
  mkdir -p "$work"
  echo "== $t: seeds"
  ./build-fuzz/"$t" -runs=0 "$seeds" >"build-fuzz/$t.seeds.log" 2>&1 || { cat "build-fuzz/$t.seeds.log"; status=1; continue; }
  echo "== $t: ${seconds}s"
  if ! ./build-fuzz/"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="build-fuzz/$t-" \
      "$work" "$seeds" >"build-fuzz/$t.log" 2>&1; then
    tail -40 "build-fuzz/$t.log"
    status=1
  fi
done
exit $status
