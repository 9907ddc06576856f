#!/usr/bin/env bash
# Builds the programs and runs the service program in the foreground on the
# sample configuration in the local folder run/ (its log goes to run/Log/).
# Standard input is not a terminal, so the program runs the service rather
# than showing the state of an installed one; Ctrl-C stops it cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
mkdir -p run
cp build/zanther build/zanther-legacy run/
[ -f run/zanther.cfg ] || cp zanther.cfg run/zanther.cfg 2>/dev/null || true
exec ./run/zanther "$@" </dev/null
