#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh: packages, then an optimised build with
# debug information and assertions in build/), then runs the node and the REST
# service side by side (scripts/serve.sh). The node announces itself by mDNS on
# every interface: `scripts/netns.sh bash` gives a shell confined to loopback
# to run this in. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
exec "$root/scripts/serve.sh"
