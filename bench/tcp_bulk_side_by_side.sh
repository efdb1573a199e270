#!/usr/bin/env bash
# TCP bulk blocks beside iperf3, on loopback, in one run: 1, 4 and 16
# streams, plain and TLS, unpaced and paced at 25 Mbit/s per stream, both
# directions, for 5 s each; iperf3 -P N -l 16K -t 5 (and -R) for the same
# stream counts; the machine's AES-256-GCM rate; the congestion control.
# Not part of CI. Installs iperf3 from Debian when it is missing.
#
#   bench/tcp_bulk_side_by_side.sh [build-dir]        (default build/default)
#
# THREADS sets the worker pool of the driver (default 4); SECONDS_EACH the
# length of each transfer (default 5).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/default}"
threads="${THREADS:-4}"
seconds="${SECONDS_EACH:-5}"
driver="$build/bench/varnel_tcp_bulk_driver"

if ! command -v iperf3 >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "installing iperf3" >&2
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
fi
cmake --build "$build" --target varnel_tcp_bulk_driver >/dev/null

echo "# machine"
echo "date=$(date -u +%FT%TZ) kernel=$(uname -r) cpus=$(nproc) load=\"$(cut -d' ' -f1-3 /proc/loadavg)\""
echo "congestion_control=$(sysctl -n net.ipv4.tcp_congestion_control) iperf3=\"$(iperf3 --version | head -1)\""
echo "openssl=\"$(openssl version)\""
aes_kbps="$(openssl speed -evp aes-256-gcm -seconds 3 -bytes 16384 2>/dev/null | awk '/^AES-256-GCM/ {print $2}' | tr -d k)"
aes_gbps="$(awk -v k="$aes_kbps" 'BEGIN { printf "%.3f", k * 1000 * 8 / 1e9 }')"
echo "aes_256_gcm_16k_one_core_gbps=$aes_gbps"

echo "# ours (worker pool of $threads threads, both sides in one process)"
for streams in 1 4 16; do
  for tls in 0 1; do
    for rate in 0 25; do
      for direction in fwd rev; do
        "$driver" --streams "$streams" --tls "$tls" --per-stream-mbps "$rate" --direction "$direction" \
          --seconds "$seconds" --threads "$threads"
      done
    done
  done
done
echo "# ours, 4 TLS streams, on a pool of one thread per CPU (the probe's default)"
"$driver" --streams 4 --tls 1 --per-stream-mbps 0 --direction fwd --seconds "$seconds"

echo "# iperf3 (one process a side, one thread each)"
port=$(( 20000 + RANDOM % 20000 ))
iperf3 -s -p "$port" >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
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
print("streams=%s direction=%s gbps=%.3f cpu_cores=%.3f cpu_core_s_per_gbit=%.4f congestion=%s"
      % (sys.argv[1], "rev" if sys.argv[2] else "fwd", gbps, cores, cores / gbps if gbps else 0, cc))
' "$streams" "$reverse"
  done
done
