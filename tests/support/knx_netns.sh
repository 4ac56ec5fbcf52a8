#!/bin/sh
# Two network namespaces joined by a veth pair, for KNXnet/IP tests: NAME-gw
# (the gateway's side, 10.77.0.1/24 on NAMEg) and NAME-bus (the KNX side,
# knxd's, 10.77.0.2/24 on NAMEb), each with the multicast range routed to its
# veth end. Nothing touches the namespace the script is started from.
#   knx_netns.sh up NAME          create both (NAME at most 9 characters)
#   knx_netns.sh down NAME        remove both (and with them the veth pair)
#   knx_netns.sh exec NAME SIDE COMMAND...
#                                 run COMMAND in NAME-SIDE (SIDE: gw or bus),
#                                 replacing this process (the pid stays)
set -eu
cmd=${1:?command}
name=${2:?name}
case "$cmd" in
  up)
    ip netns add "$name-gw"
    ip netns add "$name-bus"
    ip link add "${name}g" netns "$name-gw" type veth peer name "${name}b" netns "$name-bus"
    ip -n "$name-gw" addr add 10.77.0.1/24 dev "${name}g"
    ip -n "$name-bus" addr add 10.77.0.2/24 dev "${name}b"
    for side in gw bus; do
      ip -n "$name-$side" link set lo up
    done
    ip -n "$name-gw" link set "${name}g" up
    ip -n "$name-bus" link set "${name}b" up
    ip -n "$name-gw" route add 224.0.0.0/4 dev "${name}g"
    ip -n "$name-bus" route add 224.0.0.0/4 dev "${name}b"
    ;;
  down)
    ip netns del "$name-gw" 2>/dev/null || true
    ip netns del "$name-bus" 2>/dev/null || true
    ;;
  exec)
    side=${3:?side}
    shift 3
    exec ip netns exec "$name-$side" "$@"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
