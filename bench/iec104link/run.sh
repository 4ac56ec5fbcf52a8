#!/usr/bin/env bash
# Link-layer throughput on loopback, k = 12, w = 8:
#   bench/iec104link/run.sh [build-dir] [seconds-per-window] [windows]
# (build-dir: the repository's build/ by default)
# Server to master: full M_ME_TF_1 units as fast as the link takes them;
# then confirmed C_TS_NA_1 test commands with k in flight.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-2}
runs=${3:-5}
bin="$build/bench/iec104link"
total=$(python3 -c "print($secs * ($runs + 1) + 3)")
for f in iec104_bench_server iec104_master; do
  [ -x "$bin/$f" ] || { echo "no $bin/$f: build it first (scripts/build.sh build)" >&2; exit 1; }
done
srv=
# The server ends by itself after its time; any other exit stops it at once.
trap '[ -n "$srv" ] && kill "$srv" 2>/dev/null; wait' EXIT
trap 'exit 130' INT TERM
for mode in stream test; do
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$bin/iec104_bench_server" "$port" "$total" "$mode" &
  srv=$!
  sleep 0.5
  echo "== $mode"
  "$bin/iec104_master" 127.0.0.1 "$port" 12 8 "$secs" "$runs" "$mode"
  wait "$srv"
  srv=
done
