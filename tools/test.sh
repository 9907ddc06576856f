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
# The shift test: both sanitizer builds, a bounded time each, from a fixed
# base seed (SHIFTS_SEED, or the first argument) so that a run repeats.
echo "== shifts"
shifts_seed=${1:-${SHIFTS_SEED:-20261218}}
shifts_failed=()
for program in zanther zanther-legacy; do
  out=build-asan/shifts-$program.log
  legacy=()
  [ "$program" = zanther-legacy ] && legacy=(--legacy)
  if ! python3 tools/shifts.py --bin "build-asan/$program" "${legacy[@]}" --seconds "${SHIFTS_SECONDS:-90}" \
      --seed "$shifts_seed" >"$out" 2>&1; then
    status=1
    shifts_failed+=("$out")
  fi
  echo "$program: $(grep -a -E '^shifts [0-9]+, failed' "$out" || echo 'no summary line')"
done
# Only the end of a CI log may be shown: repeat what failed here, with the
# output of each failed test run once more.
for kind in build build-asan; do
  failed=$kind/Testing/Temporary/LastTestsFailed.log
  [ -s "$failed" ] || continue
  echo "== failed tests: $kind"
  cat "$failed"
  (cd "$kind" && ctest --rerun-failed --output-on-failure --timeout 180 2>&1 | tail -60) || true
done
# The first failed shift of each program: its seed, settings, transcript
# and log tail, then the list of failed shifts.
for out in ${shifts_failed[@]+"${shifts_failed[@]}"}; do
  echo "== failed shifts: $out"
  awk '/^=== shift seed/ {p = 1} p {print} /^=== replay/ && p {exit}' "$out" | tail -400
  grep -a -E '^shift [0-9]+: FAILED|^  at |^shifts [0-9]+, failed' "$out" || true
done
echo "== status: $status"
exit $status
