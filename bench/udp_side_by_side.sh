#!/usr/bin/env bash
# The UDP echo and train blocks side by side with irtt and iperf3, both
# ends on loopback, in one run. Not part of CI: the figures depend on the
# machine and on what else runs on it.
#
#   bench/udp_side_by_side.sh            (from the repository root)
#
# Echo: 64-byte requests at 100 Hz and 200 Hz for 10 s. The driver runs the
# blocks (twice: with the kernel's receive stamps, as the probe runs them,
# and with stamps taken in user space), a bare blocking ping-pong, the same
# through epoll, and bare clock_nanosleep loops at the same time, and irtt's
# client runs against a local irtt server in that same window, so that all
# of them see the same load. Train: 1250-byte packets at 10, 100 and
# 1000 Mbit/s for 5 s with the rate ceilings raised, then iperf3 at
# 1 Gbit/s on its own.
#
# From a fresh clone: configures the default preset when it is not yet
# configured (the packages of scripts/install-deps must be there), builds
# the driver and installs irtt and iperf3 from Debian when they are missing
# (needs root). BUILD_DIR, ECHO_SECONDS, TRAIN_SECONDS and BUILD_JOBS
# (default 4) change the defaults.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${BUILD_DIR:-build/default}"
echo_seconds="${ECHO_SECONDS:-10}"
train_seconds="${TRAIN_SECONDS:-5}"

for tool in irtt iperf3; do
  if ! command -v "$tool" >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "$tool" >/dev/null || { apt-get update >/dev/null && apt-get install -y "$tool" >/dev/null; }
  fi
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ -n "${BUILD_DIR:-}" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  else
    cmake --preset default >/dev/null
  fi
fi
cmake --build "$build" -j "${BUILD_JOBS:-4}" --target varnel_udp_side_by_side >/dev/null
driver="$(find "$build" -type f -name varnel_udp_side_by_side -perm -u+x | head -n 1)"
if [ -z "$driver" ]; then
  echo "the build of $build made no varnel_udp_side_by_side" >&2
  exit 1
fi
load_before="$(cat /proc/loadavg)"

out="$(mktemp -d)"
servers=()
stop_servers() {
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT

irtt_port=$((20000 + RANDOM % 20000))
irtt server -i 0 -b "127.0.0.1:$irtt_port" >"$out/irtt_server.log" 2>&1 &
servers+=($!)
sleep 0.5

for rate in 100 200; do
  interval="$((1000 / rate))ms"
  echo "echo at $rate Hz for ${echo_seconds} s (blocks, baselines and irtt at once)" >&2
  irtt client -Q -i "$interval" -d "${echo_seconds}s" -l 64 -o "$out/irtt_$rate.json" "127.0.0.1:$irtt_port" &
  client=$!
  "$driver" echo "$rate" "$echo_seconds" >"$out/echo_$rate.txt"
  wait "$client"
done

for mbps in 10 100 1000; do
  echo "train at $mbps Mbit/s for ${train_seconds} s" >&2
  "$driver" train "$mbps" "$train_seconds" >"$out/train_$mbps.txt"
done

iperf_port=$((20000 + RANDOM % 20000))
iperf3 -s -1 -p "$iperf_port" >"$out/iperf_server.log" 2>&1 &
servers+=($!)
sleep 0.5
echo "iperf3 at 1 Gbit/s for ${train_seconds} s" >&2
iperf3 -c 127.0.0.1 -p "$iperf_port" -u -b 1G -l 1250 -w 4M -t "$train_seconds" -i 0.1 -J >"$out/iperf.json"

load_after="$(cat /proc/loadavg)"

python3 - "$out" "$(nproc)" "$load_before" "$load_after" <<'EOF'
import json, math, os, sys

out = sys.argv[1]
print(f"machine: {sys.argv[2]} cores; load average {sys.argv[3]} before, {sys.argv[4]} after")
figures = {}
for name in os.listdir(out):
    if name.endswith(".txt"):
        for line in open(os.path.join(out, name)):
            key, value = line.split()
            figures[key] = float(value)

def irtt(rate):
    data = json.load(open(os.path.join(out, f"irtt_{rate}.json")))
    stats = data["stats"]
    rtts = sorted(rt["delay"]["rtt"] / 1000 for rt in data["round_trips"] if rt["lost"] == "false")
    p99 = rtts[max(0, math.ceil(0.99 * len(rtts)) - 1)] if rtts else float("nan")
    return {
        "rtt_median_us": stats["rtt"]["median"] / 1000,
        "rtt_p99_us": p99,
        "timer_error_mean_us": stats["timer_error"]["mean"] / 1000,
        "loss_pct": stats["packet_loss_percent"],
    }

def verdict(ok):
    return "met" if ok else "MISSED"

def group(prefix, rate):
    start = f"{prefix}.{rate}."
    return {k[len(start):]: v for k, v in figures.items() if k.startswith(start)}

print("== udp_echo, 64 B ==")
for rate in (100, 200):
    e = group("echo", rate)
    u = group("echo_user", rate)
    b = group("bare", rate)
    be = group("bare_epoll", rate)
    s = group("sleep", rate)
    i = irtt(rate)
    print(f"-- {rate} Hz, {int(e['requests'])} requests, {int(e['replies'])} replies")
    for label, x in (("blocks", e), ("user stamps", u)):
        print(f"   {label:<12}RTT median {x['rtt_median_us']:.1f} us, p99 {x['rtt_p99_us']:.1f} us;"
              f" legs t2-t1 {x['t2_minus_t1_median_us']:.1f}, t3-t2 {x['t3_minus_t2_median_us']:.1f},"
              f" t4-t3 {x['t4_minus_t3_median_us']:.1f} us")
    print(f"   bare        RTT median {b['rtt_median_us']:.1f} us, p99 {b['rtt_p99_us']:.1f} us")
    print(f"   bare epoll  RTT median {be['rtt_median_us']:.1f} us, p99 {be['rtt_p99_us']:.1f} us")
    print(f"   irtt        RTT median {i['rtt_median_us']:.1f} us, p99 {i['rtt_p99_us']:.1f} us,"
          f" timer error mean {i['timer_error_mean_us']:.1f} us, loss {i['loss_pct']:.2f} %")
    for label, x in (("blocks", e), ("user stamps", u)):
        above = x["rtt_median_us"] - b["rtt_median_us"]
        above99 = x["rtt_p99_us"] - b["rtt_p99_us"]
        print(f"   goal {label} RTT median <= bare + 15 us: {above:+.1f} us -> {verdict(above <= 15)};"
              f" p99 <= bare p99 + 50 us: {above99:+.1f} us -> {verdict(above99 <= 50)}")
    print(f"   send-time error against the grid point each tick waited for: median {e['send_late_median_us']:.1f} us,"
          f" p99 {e['send_late_p99_us']:.1f} us ({int(e['schedule_waits'])} waits for {int(e['requests'])} requests);"
          f" against a fitted grid median {e['send_err_median_us']:.1f} us; the wait ended {e['wake_late_median_us']:.1f} us"
          f" after its point and t1 was taken {e['wake_to_t1_median_us']:.1f} us after that (medians)")
    print(f"   clock_nanosleep lateness: default slack median {s['default_slack.late_median_us']:.1f} us,"
          f" p99 {s['default_slack.late_p99_us']:.1f} us; slack 1 ns median {s['low_slack.late_median_us']:.1f} us,"
          f" p99 {s['low_slack.late_p99_us']:.1f} us; an Asio timer on an event loop of its own thread, slack 1 ns,"
          f" median {s['event_loop.late_median_us']:.1f} us, p99 {s['event_loop.late_p99_us']:.1f} us")
    for label, ref in (("default slack", s["default_slack.late_median_us"]), ("slack 1 ns", s["low_slack.late_median_us"])):
        r = e["send_late_median_us"] / ref if ref > 0 else float("inf")
        print(f"   goal send error median <= 1.2 x bare clock_nanosleep ({label}): {r:.2f} x -> {verdict(r <= 1.2)}")

print("== udp_train, 1250 B ==")
for mbps in (10, 100, 1000):
    t = {k.split(".", 2)[2]: v for k, v in figures.items() if k.startswith(f"train.{mbps}.")}
    print(f"-- {mbps} Mbit/s: sent {int(t['sent'])}, received {int(t['received'])}, loss {t['loss_pct']:.3f} %")
    print(f"   rate per 100 ms: send {t['send_rate_min_mbps']:.1f} to {t['send_rate_max_mbps']:.1f} Mbit/s"
          f" (worst {t['send_rate_worst_dev_pct']:.2f} %), receive {t['recv_rate_min_mbps']:.1f} to"
          f" {t['recv_rate_max_mbps']:.1f} Mbit/s (worst {t['recv_rate_worst_dev_pct']:.2f} %)")
    print(f"   largest burst {int(t['largest_burst'])} packets; gap p99 send {t['send_gap_p99_us']:.1f} us,"
          f" receive {t['recv_gap_p99_us']:.1f} us (nominal {t['nominal_gap_us']:.1f} us)")
    print(f"   CPU: sending thread {t['sender_cpu_pct']:.1f} %, receiving thread {t['receiver_cpu_pct']:.1f} %;"
          f" sends refused by a full buffer {int(t['mux_local_drops'])}")
    if mbps == 1000:
        print(f"   goal no loss: {verdict(t['loss_pct'] == 0)}")
        worst = max(t["send_rate_worst_dev_pct"], t["recv_rate_worst_dev_pct"])
        print(f"   goal rate within 1 % per 100 ms step: worst {worst:.2f} % -> {verdict(worst <= 1)}")
        g = t["send_gap_p99_us"] / t["nominal_gap_us"]
        print(f"   goal gap p99 <= 2 x nominal: send {g:.2f} x -> {verdict(g <= 2)},"
              f" receive {t['recv_gap_p99_us'] / t['nominal_gap_us']:.2f} x")

ip = json.load(open(os.path.join(out, "iperf.json")))
summary = ip["end"]["sum"]
rates = [i["sum"]["bits_per_second"] / 1e6 for i in ip["intervals"] if i["sum"]["seconds"] > 0.09]
print("== iperf3 -u -b 1G -l 1250 -w 4M ==")
print(f"   rate {summary['bits_per_second'] / 1e6:.1f} Mbit/s, loss {summary['lost_percent']:.3f} %"
      f" ({summary['lost_packets']} of {summary['packets']}), per 100 ms {min(rates):.1f} to {max(rates):.1f} Mbit/s")
print(f"(raw figures in {out})")
EOF
