#!/usr/bin/env bash
# TCP bulk blocks beside iperf3, on loopback, in one run: 1, 4 and 16
# streams, plain and TLS, unpaced and paced at 25 Mbit/s per stream, both
# directions, for 3 s each; iperf3 -P N -l 16K -t 3 (and -R) for the same
# stream counts; the machine's AES-256-GCM rate; the congestion control;
# last the goals worked out from the figures of this one run. Not part of
# CI. Installs iperf3 from Debian when it is missing; configures (from a
# fresh clone) and builds the driver, then finds it wherever the build put it.
#
#   bench/tcp_bulk_side_by_side.sh [build-dir]        (default build/default)
#
# THREADS sets the worker pool of the driver (default: one thread per CPU,
# as the probe has); SECONDS_EACH the length of each transfer (default 3).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"
threads="${THREADS:-$(nproc)}"
seconds="${SECONDS_EACH:-3}"

if ! command -v iperf3 >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "installing iperf3" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
fi
"$root/scripts/install-deps"
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "configuring $build" >&2
  if [ "$build" = "$root/build/default" ]; then
    (cd "$root" && cmake --preset default >/dev/null)
  else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build" -j 4 --target varnel_tcp_bulk_driver >/dev/null
driver="$(find "$build" -name varnel_tcp_bulk_driver -type f -perm -u+x -print -quit)"
if [ -z "$driver" ]; then
  echo "varnel_tcp_bulk_driver not found under $build after building it" >&2
  exit 1
fi
results="$(mktemp)"

echo "# machine"
echo "date=$(date -u +%FT%TZ) kernel=$(uname -r) cpus=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo "congestion_control=$(sysctl -n net.ipv4.tcp_congestion_control) iperf3=\"$(iperf3 --version | head -1)\""
echo "openssl=\"$(openssl version)\""
aes_kbps="$(openssl speed -evp aes-256-gcm -seconds 3 -bytes 16384 2>/dev/null | awk '/^AES-256-GCM/ {print $2}' | tr -d k)"
aes_gbps="$(awk -v k="$aes_kbps" 'BEGIN { printf "%.3f", k * 1000 * 8 / 1e9 }')"
echo "aes_256_gcm_16k_one_core_gbps=$aes_gbps"

echo "# ours (worker pool of $threads threads, both sides in one process, each connection on a thread of its own)"
for streams in 1 4 16; do
  for tls in 0 1; do
    for rate in 0 25; do
      for direction in fwd rev; do
        "$driver" --streams "$streams" --tls "$tls" --per-stream-mbps "$rate" --direction "$direction" \
          --seconds "$seconds" --threads "$threads" | tee -a "$results"
      done
    done
  done
done

echo "# iperf3 (one process a side, one thread each)"
port=$(( 20000 + RANDOM % 20000 ))
iperf3 -s -p "$port" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; rm -f "$results"' EXIT
sleep 0.5
for streams in 1 4 16; do
  for reverse in "" "-R"; do
    iperf3 -c 127.0.0.1 -p "$port" -P "$streams" -l 16K -t "$seconds" $reverse -J |
      python3 -c '
import json, sys
r = json.load(sys.stdin)
end = r["end"]
gbps = end["sum_received"]["bits_per_second"] / 1e9
cpu = end["cpu_utilization_percent"]
cores = (cpu["host_total"] + cpu["remote_total"]) / 100
cc = end.get("sender_tcp_congestion", "?")
print("iperf3 streams=%s direction=%s gbps=%.3f cpu_cores=%.3f cpu_core_s_per_gbit=%.4f congestion=%s"
      % (sys.argv[1], "rev" if sys.argv[2] else "fwd", gbps, cores, cores / gbps if gbps else 0, cc))
' "$streams" "$reverse" | tee -a "$results"
  done
done

echo "load_after=\"$(cut -d" " -f1-3 /proc/loadavg)\""
echo "# goals, from this run"
python3 - "$results" <<'EOF'
import sys
ours, peer = {}, {}
for line in open(sys.argv[1]):
    fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
    if line.startswith("iperf3"):
        peer[(fields["streams"], fields["direction"])] = fields
    else:
        ours[(fields["streams"], fields["tls"], fields["per_stream_mbps"], fields["direction"])] = fields
def ok(flag):
    return "met" if flag else "NOT met"
for d in ("fwd", "rev"):
    tls4, plain4 = ours[("4", "1", "0", d)], ours[("4", "0", "0", d)]
    tls16, plain16 = ours[("16", "1", "0", d)], ours[("16", "0", "0", d)]
    ip4 = peer[("4", d)]
    ratio = float(tls4["gbps"]) / float(ip4["gbps"])
    tls_cost = float(tls4["cpu_core_s_per_gbit"])
    plain_cost = float(plain4["cpu_core_s_per_gbit"]) / float(ip4["cpu_core_s_per_gbit"])
    print("%s: tls4/iperf3_4=%.2f (>= 0.8 %s) tls4_core_s_per_gbit=%.3f (<= 0.13 %s) "
          "plain4_cost/iperf3_4_cost=%.2f (<= 1.2 %s) tls16/tls4=%.2f plain16/plain4=%.2f (>= 1 %s)"
          % (d, ratio, ok(ratio >= 0.8), tls_cost, ok(tls_cost <= 0.13), plain_cost, ok(plain_cost <= 1.2),
             float(tls16["gbps"]) / float(tls4["gbps"]), float(plain16["gbps"]) / float(plain4["gbps"]),
             ok(float(tls16["gbps"]) >= float(tls4["gbps"]) and float(plain16["gbps"]) >= float(plain4["gbps"]))))
worst = max(float(f["pacing_1s_worst_pct"]) for k, f in ours.items() if k[2] != "0")
print("paced: worst 1 s deviation of the sum %.2f %% (<= 2 %s)" % (worst, ok(worst <= 2)))
EOF
