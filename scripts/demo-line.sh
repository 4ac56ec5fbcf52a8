# Sourced by scripts/demo.sh and bench/footprint/footprint.sh: the demo's
# private broker and simulated field line. Each started process is added to
# the caller's `pids` array.
#   demo_broker RUN PORT   mosquitto on 127.0.0.1:PORT, anonymous, no persistence;
#                          returns once it accepts connections
#   demo_line RUN SIM      the line simulator SIM; sets `pty` to its device
demo_broker() {
  local run=$1 port=$2
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" > "$run/mosquitto.conf"
  mosquitto -c "$run/mosquitto.conf" > "$run/mosquitto.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
}

demo_line() {
  local run=$1 sim=$2
  "$sim" --poll-ms 500 --step-ms 2000 > "$run/sim.out" &
  pids+=($!)
  pty=""
  for _ in $(seq 50); do
    pty=$(awk '/^PTY /{print $2; exit}' "$run/sim.out")
    [ -n "$pty" ] && return 0
    sleep 0.1
  done
  return 1
}
