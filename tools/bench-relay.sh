#!/usr/bin/env bash
# Gateway relay benchmark: the time a frame spends in the program between a
# serial terminal and the payment gateway, plain and under TLS, next to a
# direct relay (socat) over the same pseudo-terminal and loopback path,
# measured in the same run. Target: under 100 us added per frame on plain TCP.
#
# Usage: tools/bench-relay.sh [zanther|zanther-legacy] [frames] [size]
# Needs python3, socat and openssl. Work files go to build/bench-relay/.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-zanther}
frames=${2:-2000}
size=${3:-200}
for tool in python3 socat openssl; do
    command -v "$tool" >/dev/null || {
        echo "$tool is needed" >&2
        exit 1
    }
done
if [ ! -x "build/$program" ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build build -j3 --target "$program"
fi
for mode in plain tls; do
    work="build/bench-relay/$mode"
    rm -rf "$work"
    mkdir -p "$work"
    flag=()
    [ "$mode" = tls ] && flag=(--tls)
    python3 tools/bench_relay.py --program "build/$program" --frames "$frames" --size "$size" \
        --work "$PWD/$work" "${flag[@]}"
done
