#!/usr/bin/env bash
# footprint.sh [seconds] [big]: runs the gateway on the demo configuration
# (with "big": plus 100 devices and 10,000 tags) against a private mosquitto
# and the simulated Modbus RTU line for `seconds` (default 60), then reports
# its resident set size, thread count and threads by name. Needs a build in
# build/, or in the folder GW_BUILD names. FOOTPRINT_DETAIL=N also prints the
# N largest mappings (resident and anonymous kB per library). FOOTPRINT_SQL=file
# applies one more SQL script last.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
secs=${1:-60}
big=${2:-}
build=${GW_BUILD:-$root/build}
run=$(mktemp -d /tmp/gw-footprint.XXXXXX)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT INT TERM

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
source "$root/scripts/demo-line.sh"
demo_broker "$run" "$port"
demo_line "$run" "$build/tools/modbus_sim/modbus_sim" || { echo "the line simulator did not start"; exit 1; }

mkdir -p "$run/app/lib"
cp "$build/app/gateway" "$run/app/"
cp "$build/app/lib/platform.so" "$build/app/lib/libVelkarineDriver.so" "$run/app/lib/"
cp -r "$root/demo/mqtt" "$run/app/"
echo "UPDATE right_mqtt_links SET config = json_set(config, '\$.port', $port) WHERE id = 1;" > "$run/port.sql"
sqls=("$root/tests/fixtures/schema.sql" "$root/demo/demo.sql" "$run/port.sql")
[ "$big" = big ] && sqls+=("$root/bench/footprint/big.sql")
# FOOTPRINT_SQL=file: one more SQL script applied last (e.g. to switch a unit off).
[ -n "${FOOTPRINT_SQL:-}" ] && sqls+=("$FOOTPRINT_SQL")
"$build/tools/mkconfigdb/mkconfigdb" "$run/app/tervan.db" "${sqls[@]}"
tags=$(sqlite3 "$run/app/tervan.db" 'SELECT count(*) FROM left_inputTag')

(cd "$run/app" && GW_PORT_com1="$pty" LOG_LEVEL=ERROR exec ./gateway "$run/app/tervan.db") > "$run/gw.log" 2>&1 &
gw=$!
pids+=($gw)
sleep "$secs"
kill -0 "$gw" || { echo "gateway ended early"; tail -20 "$run/gw.log"; exit 1; }
rss=$(awk '/^VmRSS/{print $2}' "/proc/$gw/status")
hwm=$(awk '/^VmHWM/{print $2}' "/proc/$gw/status")
anon=$(awk '/^RssAnon/{print $2}' "/proc/$gw/status")
file=$(awk '/^RssFile/{print $2}' "/proc/$gw/status")
threads=$(awk '/^Threads/{print $2}' "/proc/$gw/status")
msgs=$(timeout 3 mosquitto_sub -h 127.0.0.1 -p "$port" -t 'demo/#' 2>/dev/null | wc -l || true)
if [ -n "${FOOTPRINT_DETAIL:-}" ]; then
  # Resident kB per mapped object (file-backed + anonymous copies), largest first.
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name = (NF >= 6 ? $6 : "[anon]"); sub(".*/", "", name)}
       /^Rss:/{rss[name] += $2} /^Anonymous:/{anon[name] += $2}
       END{for (n in rss) if (rss[n] > 0) printf "%8d %8d  %s\n", rss[n], anon[n], n}' "/proc/$gw/smaps" |
    sort -rn | head -"${FOOTPRINT_DETAIL}" | sed '1i\  rss kB  anon kB  mapping'
fi
echo "threads:"; for t in /proc/$gw/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn
echo "footprint: $tags tags, after ${secs}s: RSS ${rss} kB (anonymous ${anon} kB, file-backed ${file} kB, peak ${hwm} kB), ${threads} threads, ${msgs} messages in 3 s"
