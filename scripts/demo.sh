#!/usr/bin/env bash
# The demo: installs what is missing, builds, starts a private mosquitto on
# 127.0.0.1, a simulated Modbus RTU line on a pty pair, builds the demo
# configuration database and runs the gateway on it. Ctrl-C stops everything
# it started.
#   MQTT_PORT      broker port (default 18830)
#   DEMO_NO_BUILD  set: skip the install and build steps
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${MQTT_PORT:-18830}
if [ -z "${DEMO_NO_BUILD:-}" ]; then
  "$root/scripts/install-deps.sh"
  # Only what the demo runs: the gateway with its driver and platform
  # libraries, the line simulator and the configuration tool.
  "$root/scripts/build.sh" "$root/build" -- gateway VelkarineDriver platform_standin modbus_sim mkconfigdb
fi
app="$root/build/app"
run=$(mktemp -d /tmp/gw-demo.XXXXXX)

pids=()
cleanup() {
  trap - INT TERM EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$run"
  echo "demo: stopped"
}
trap cleanup INT TERM EXIT

# The broker, on loopback only, anonymous (the demo's link has no password),
# and the field line.
source "$root/scripts/demo-line.sh"
demo_broker "$run" "$port"
demo_line "$run" "$root/build/tools/modbus_sim/modbus_sim" || { echo "demo: the line simulator did not start"; exit 1; }

# The configuration and the templates.
echo "UPDATE right_mqtt_links SET config = json_set(config, '\$.port', $port) WHERE id = 1;" > "$run/port.sql"
"$root/build/tools/mkconfigdb/mkconfigdb" "$app/tervan.db" "$root/tests/fixtures/schema.sql" \
  "$root/demo/demo.sql" "$run/port.sql"
mkdir -p "$app/mqtt"
cp -r "$root/demo/mqtt/." "$app/mqtt/"

echo "demo: broker 127.0.0.1:$port, field line on $pty"
echo "demo: watch with   mosquitto_sub -h 127.0.0.1 -p $port -t '#' -v"
echo "demo: gateway on $app/tervan.db (Ctrl-C stops everything)"
(cd "$app" && GW_PORT_com1="$pty" exec ./gateway "$app/tervan.db") &
pids+=($!)
wait "${pids[-1]}"
