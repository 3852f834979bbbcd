# Sourced first by the benchmarks that start vl-node. The node finds peers by
# mDNS, which multicasts on every interface it sees, so a benchmark runs itself
# again inside a private network namespace holding only loopback.
if [[ -n $(ip -o link show | awk -F': ' '$2 != "lo" {print $2}') ]]; then
  exec "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/scripts/netns.sh" bash "$(readlink -f "$0")" "$@"
fi
