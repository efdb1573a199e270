#!/usr/bin/env bash
# The whole program beside iperf3, on loopback, in one run: what a user of
# the node gets. A lab (as scripts/lab runs it: lab-panel, a probe enrolled
# with dravin-enroll, one lab-agent) with the probe's limits raised
# ("max_test_mbps" and "max_total_pps" far above anything loopback moves),
# the agent in its bench mode: one test phase after another, tcp_bulk of 4
# TLS streams fwd then rev (4 s each), then udp_echo of 64 B at 100 and
# 200 Hz (5 s each). The figures are the agent's, from the chunks the probe
# shipped to it: throughput from the "bytes" rows, RTT median and p99 from
# t4 - t1. Then iperf3 -P 4 -l 16K -t 4 both ways in the same run. About a
# minute. Not part of CI. Installs iperf3 from Debian when it is missing;
# configures (from a fresh clone) and builds what it runs.
#
#   bench/probe_side_by_side.sh
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v iperf3 >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "installing iperf3" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
fi
scripts/install-deps
[ -f build/default/CMakeCache.txt ] || cmake --preset default >/dev/null
cmake --build --preset default -j 4 --target varnel-probe dravin-enroll lab-panel lab-agent >/dev/null
bin=build/default
for program in apps/varnel-probe apps/dravin-enroll tests/lab/lab-panel tests/lab/lab-agent; do
  if [ ! -x "$bin/$program" ]; then
    echo "$bin/$program not found after building it" >&2
    exit 1
  fi
done

run=$(mktemp -d "${TMPDIR:-/tmp}/varnel-probe-bench.XXXXXX")
pids=()
step_limit=60
stop_all() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 150); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  pids=()
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$?
  stop_all
  if [ "$status" -ne 0 ]; then
    echo "bench: failed; the probe's last log lines:" >&2
    tail -n 20 "$run/probe.log" 2>/dev/null >&2 || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT
wait_for() {  # file, seconds
  for _ in $(seq $(($2 * 10))); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  echo "bench: $1 did not appear within $2 s" >&2
  return 1
}

echo "# machine"
echo "date=$(date -u +%FT%TZ) kernel=$(uname -r) cpus=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo "congestion_control=$(sysctl -n net.ipv4.tcp_congestion_control) iperf3=\"$(iperf3 --version | head -1)\""

"$bin/tests/lab/lab-panel" --dir "$run" --agents 1 >"$run/panel.out" 2>&1 &
pids+=($!)
wait_for "$run/panel.env" "$step_limit"
# shellcheck disable=SC1091
. "$run/panel.env"
"$bin/apps/dravin-enroll" --server "$ENROLL_URL" --join "$JOIN_TOKEN" --name bench-probe \
  --identity-dir "$run/probe-id" --genesis "$GENESIS" --controllers "$OWNERS" >"$run/enroll.out" 2>&1
"$bin/tests/lab/lab-agent" --dir "$run" --index 1 --name agent --mode bench >"$run/agent.out" 2>&1 &
agent=$!
cat >"$run/probe.json" <<JSON
{"dravin": {"server": "$PANEL_URL", "identity_dir": "$run/probe-id"},
 "limits": {"max_test_mbps": 1000000, "max_total_pps": 10000000}}
JSON
env -u VARNEL_RESTART_AT -u VARNEL_ALLOW_NO_OWNER -u HOST_PROC VARNEL_NETWORK_SCOPE=host \
  "$bin/apps/varnel-probe" --config "$run/probe.json" 2>"$run/probe.log" &
probe=$!
pids=("$probe" "$agent" "${pids[@]}")
wait_for "$run/agent-1.done" $((step_limit + 60))
stop_all

echo "# the probe (worker pool of one thread per CPU), as the agent received it"
grep ' bench phase=' "$run/agent.out" | sed 's/^[^ ]* *//'
grep -q 'measured nothing\|refused' "$run/agent.out" && { grep 'measured nothing\|refused' "$run/agent.out" >&2; exit 1; }
grep -q "^ok" "$run/agent-1.done" || { echo "bench: the agent's phases were incomplete" >&2; exit 1; }

echo "# iperf3 (one process a side, one thread each), plain"
port=$(( 20000 + RANDOM % 20000 ))
iperf3 -s -p "$port" >/dev/null 2>&1 &
server=$!
pids=("$server")
sleep 0.5
for reverse in "" "-R"; do
  iperf3 -c 127.0.0.1 -p "$port" -P 4 -l 16K -t 4 $reverse -J |
    python3 -c '
import json, sys
r = json.load(sys.stdin)
end = r["end"]
print("iperf3 streams=4 direction=%s gbps=%.3f" % ("rev" if sys.argv[1] else "fwd", end["sum_received"]["bits_per_second"] / 1e9))
' "$reverse"
done
echo "load_after=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
