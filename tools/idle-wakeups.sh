#!/usr/bin/env bash
# Measures how often an idle zanther wakes up: it runs the built program in a
# temporary folder (a POS listener on a high port, nothing connected) and
# counts its poll and sleep calls with strace over a few seconds. An idle
# service should wake about once a second. A measurement, not a test.
#
# Usage: tools/idle-wakeups.sh [seconds] [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=${2:-build}
if ! command -v strace >/dev/null; then
    echo "strace is needed: apt-get install strace" >&2
    exit 1
fi
if [ ! -x "$build/zanther" ]; then
    cmake -S . -B "$build" >/dev/null
    cmake --build "$build" -j3 --target zanther
fi
dir=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
cp "$build/zanther" "$dir/"
# Some free high port for the POS listener (a busy one only costs a log line).
port=$((20000 + RANDOM % 20000))
printf 'eft_port = USB\npos_main_port = %s\nlog_name = opi.log\n' "$port" >"$dir/zanther.cfg"
"$dir/zanther" </dev/null >/dev/null 2>&1 &
pid=$!
sleep 1
strace -f -qq -e trace=poll,ppoll,nanosleep,clock_nanosleep,select,pselect6 -o "$dir/trace" -p "$pid" &
tracer=$!
sleep "$seconds"
kill -INT "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
calls=$(grep -cE '^[0-9]+ +(poll|ppoll|nanosleep|clock_nanosleep|select|pselect6)\(' "$dir/trace" || true)
awk -v c="$calls" -v s="$seconds" 'BEGIN { printf "idle wake-ups: %d in %d s (%.1f per second)\n", c, s, c / s }'
