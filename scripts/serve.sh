#!/usr/bin/env bash
# Runs the built node and REST service side by side in a scratch working
# directory: vl-node serves JSON-RPC on 127.0.0.1:$VL_RPC_PORT and vl-api
# listens on $VL_HOST:$VL_PORT and talks to it. Without VL_MASTER_KEY a random
# master key is made for this run and shown with the command that issues an
# API key. Binaries come from $VL_BUILD_DIR (build/ by default); run.sh builds
# them first. Ctrl-C (or SIGTERM) stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VL_BUILD_DIR:-build}
[[ $build = /* ]] || build=$root/$build
workdir=${VL_WORKDIR:-$(mktemp -d /tmp/velmora.XXXXXX)}
cd "$workdir"
echo "working directory: $workdir"

export VL_HOST=${VL_HOST:-127.0.0.1}
export VL_PORT=${VL_PORT:-8082}
export VL_RPC_HOST=127.0.0.1
export VL_RPC_PORT=${VL_RPC_PORT:-8081}

if [[ -z ${VL_MASTER_KEY:-} ]]; then
  VL_MASTER_KEY=$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
  export VL_MASTER_KEY
  made_key=1
fi

case $VL_HOST in
  127.* | localhost | ::1 | '[::1]') loopback=1 ;;
  *) loopback= ;;
esac
if [[ -z $loopback ]]; then
  echo "warning: VL_HOST=$VL_HOST is not a loopback address: the REST service, its /admin routes" \
    "included, is reachable from the network" >&2
fi
# Where this machine reaches the service.
case $VL_HOST in
  0.0.0.0 | 127.* | localhost) reach=127.0.0.1 ;;
  :: | ::1 | '[::1]') reach='[::1]' ;;
  *:*) reach="[$VL_HOST]" ;;
  *) reach=$VL_HOST ;;
esac

"$build/src/bin/vl-node/vl-node" start --rpc-port "$VL_RPC_PORT" &
node_pid=$!
"$build/vl-api/src/vl-api" &
api_pid=$!
trap 'kill "$node_pid" "$api_pid" 2>/dev/null || true' EXIT INT TERM

# The command is shown once the service answers, so that it works when tried.
for _ in $(seq 300); do
  kill -0 "$api_pid" 2>/dev/null || break
  if curl -s -o /dev/null --noproxy '*' "http://$reach:$VL_PORT/status"; then
    # A key given by the caller is not echoed: the line names the variable.
    header="\"x-master-key: \$VL_MASTER_KEY\""
    shown=
    if [[ -n ${made_key:-} ]]; then
      shown="master key for this run: $VL_MASTER_KEY (set VL_MASTER_KEY to choose one)"$'\n'
      header="'x-master-key: $VL_MASTER_KEY'"
    fi
    shown+="issue an API key with:"$'\n'
    shown+="  curl -s --noproxy '*' -H $header -H 'Content-Type: application/json'"
    shown+=" -d '{\"name\":\"me\",\"tier\":\"free\"}' http://$reach:$VL_PORT/admin/keys"
    # In one write (cat's; bash's own echo and printf write line by line), so
    # that a log line of the two programs, which share this output, cannot
    # land between the introduction and the command.
    cat <<<"$shown"
    break
  fi
  sleep 0.1
done
# Runs until the service stops; the node stopping alone leaves the service up.
wait "$api_pid"
