#!/usr/bin/env bash
# Runs the program against a virtual serial pair: socat links two
# pseudo-terminals, the program opens one end as its serial terminal port
# (eft_port), and a terminal simulator, or a person with a serial console,
# uses the other end. Nothing needs root and no real device is touched.
#
# Usage: tools/serial-pair.sh [zanther|zanther-legacy] [speed]
#   The program runs in a folder of its own, run-serial/ (its log goes to
#   run-serial/Log/), on a copy of run/zanther.cfg (or of the sample
#   zanther.cfg) with eft_port, and eft_speed when given, set to the pair;
#   run/ is left as it is, so tools/run.sh goes on as before. Standard input
#   is not a terminal, so the service program runs the service rather than
#   showing the state of an installed one. Stop with Ctrl-C; socat is
#   stopped with the program.
set -euo pipefail
cd "$(dirname "$0")/.."

program=${1:-zanther}
speed=${2:-}
case "$program" in
zanther | zanther-legacy) ;;
*)
    echo "usage: $0 [zanther|zanther-legacy] [speed]" >&2
    exit 2
    ;;
esac
if ! command -v socat >/dev/null; then
    echo "socat is needed: apt-get install socat" >&2
    exit 1
fi
if [ ! -x "build/$program" ]; then
    cmake -S . -B build >/dev/null
    cmake --build build -j3 --target "$program"
fi

socat_log=$(mktemp)
socat -d -d pty,raw,echo=0 pty,raw,echo=0 2>"$socat_log" &
socat_pid=$!
cleanup() {
    kill "$socat_pid" 2>/dev/null || true
    rm -f "$socat_log"
}
trap cleanup EXIT

# socat names both ends in its log: "... N PTY is /dev/pts/X".
for _ in $(seq 50); do
    [ "$(grep -c 'PTY is' "$socat_log" || true)" -ge 2 ] && break
    sleep 0.1
done
mapfile -t ends < <(sed -n 's|.*PTY is \(/dev/[A-Za-z0-9/]*\).*|\1|p' "$socat_log")
if [ "${#ends[@]}" -lt 2 ]; then
    echo "socat did not make a serial pair:" >&2
    cat "$socat_log" >&2
    exit 1
fi
port=${ends[0]}
terminal=${ends[1]}

dir=run-serial
mkdir -p "$dir"
cp "build/$program" "$dir/"
cfg=$dir/zanther.cfg
if [ -f run/zanther.cfg ]; then cp run/zanther.cfg "$cfg"; else cp zanther.cfg "$cfg"; fi
set_key() {
    if grep -q "^$1[[:space:]]*=" "$cfg"; then
        sed -i "s|^$1[[:space:]]*=.*|$1 = $2|" "$cfg"
    else
        echo "$1 = $2" >>"$cfg"
    fi
}
set_key eft_port "$port"
[ -n "$speed" ] && set_key eft_speed "$speed"

echo "program's port:  $port (eft_port in $cfg)"
echo "terminal's side: $terminal"
echo "  watch what the program sends: socat -u $terminal,raw,echo=0 - | xxd"
. tools/foreground.sh
cd "$dir"
rc=0
foreground "./$program" </dev/null || rc=$?
exit "$rc"
