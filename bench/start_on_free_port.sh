# Sourced by the benchmark scripts. Both programs must be told their port, so
# a benchmark tries random ports until one binds.
#
# start_on_free_port LOG READY LAUNCH: calls the function LAUNCH with a
# candidate port, in the background with its output in LOG, and waits until
# LOG holds READY (where "{port}" stands for the candidate). Sets started_port
# and started_pid; returns 1 when ten ports failed. LAUNCH should `exec` the
# program so that started_pid is the program itself.
start_on_free_port() {
  local log=$1 ready=$2 launch=$3 candidate
  started_port= started_pid=
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    candidate=$((20000 + RANDOM % 30000))
    "$launch" "$candidate" >"$log" 2>&1 &
    started_pid=$!
    for _ in $(seq 1 100); do
      if grep -qs "${ready//\{port\}/$candidate}" "$log"; then started_port=$candidate; return 0; fi
      kill -0 "$started_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$started_pid" 2>/dev/null || true
    wait "$started_pid" 2>/dev/null || true
    started_pid=
  done
  return 1
}
