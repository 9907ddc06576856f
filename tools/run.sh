#!/usr/bin/env bash
# Builds the programs and runs the service program in the foreground on the
# sample configuration in the local folder run/ (its log goes to run/Log/),
# together with the bundled terminal simulator, which connects to it as a LAN
# terminal. Standard input is not a terminal, so the program runs the service
# rather than showing the state of an installed one; Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zanther zanther-legacy
mkdir -p run
cp build/zanther build/zanther-legacy run/
[ -f run/zanther.cfg ] || cp zanther.cfg run/zanther.cfg
port=$(sed -n 's/^eft_ip_port *= *\([0-9]*\).*/\1/p' run/zanther.cfg | tail -1)
python3 tools/sim/zsim.py terminal --lan "127.0.0.1:${port:-11146}" >run/terminal-sim.log 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT
echo "zanther is starting; the terminal simulator logs to run/terminal-sim.log."
echo "Send a payment from another shell: python3 tools/sim/zsim.py pos 12.50"
# The script ends once the service has stopped.
. tools/foreground.sh
rc=0
foreground ./run/zanther "$@" </dev/null || rc=$?
exit "$rc"
