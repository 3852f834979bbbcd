#!/usr/bin/env bash
# Runs a command in a private network namespace whose only interface is
# loopback, with multicast on it and the multicast range routed to it, so mDNS
# and every other packet the command sends stays on this machine:
#   scripts/netns.sh ctest --test-dir build
#   scripts/netns.sh build/src/bin/vl-node/vl-node start
# Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN); refuses to run the command
# in the open when it cannot make the namespace.
set -euo pipefail

if [[ $# -eq 0 ]]; then
  echo "usage: scripts/netns.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# Inside the namespace already: set loopback up and run the command.
if [[ ${VL_NETNS_INNER:-} == 1 ]]; then
  unset VL_NETNS_INNER
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  # Anything but lo would let traffic out: make sure there is none.
  others=$(ip -o link show | awk -F': ' '$2 != "lo" {print $2}')
  if [[ -n $others ]]; then
    echo "netns.sh: the namespace holds interfaces other than lo ($others); refusing to run" >&2
    exit 3
  fi
  exec "$@"
fi

if ! unshare -n true 2>/dev/null; then
  echo "netns.sh: cannot create a network namespace (needs root or CAP_SYS_ADMIN);" \
    "refusing to run '$1' outside one, since mDNS would multicast on the real network" >&2
  exit 3
fi
exec env VL_NETNS_INNER=1 unshare -n -- "$(readlink -f "$0")" "$@"
