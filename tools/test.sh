#!/usr/bin/env bash
# Builds both programs and both test programs, normally and under
# AddressSanitizer + UndefinedBehaviorSanitizer, and runs every test; then
# builds with clang and runs the fuzz targets for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)
for kind in build build-asan; do
  flags=()
  [ "$kind" = build-asan ] && flags+=(-DZANTHER_SANITIZE=ON)
  cmake -S . -B "$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$kind" -j "$jobs"
done
status=0
for kind in build build-asan; do
  echo "== tests: $kind"
  rm -f "$kind/Testing/Temporary/LastTestsFailed.log"
  (cd "$kind" && ctest -j "$jobs" --output-on-failure --timeout 180) || status=1
done
echo "== build: clang"
CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-clang -j "$jobs" --target zanther zanther-legacy || status=1
echo "== fuzz"
bash tools/fuzz.sh || status=1
# Only the end of a CI log may be shown: repeat what failed here, with the
# output of each failed test run once more.
for kind in build build-asan; do
  failed=$kind/Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || continue
  echo "== failed tests: $kind"
  cat "$failed"
  (cd "$kind" && ctest --rerun-failed --output-on-failure --timeout 180 2>&1 | tail -60) || true
done
echo "== status: $status"
exit $status
