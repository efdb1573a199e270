#!/usr/bin/env bash
# The probe's footprint: resident memory and CPU of varnel-probe with 8
# loopback agents, first idle (every agent connected, no task), then loaded
# (every agent holding a line task of each pairable kind at the kind's
# defaults), each run for 60 s. Not part of CI: the figures depend on the
# machine and on what else runs on it.
#
#   bench/footprint.sh [--duration <seconds>] [--agents <n>]
#
# Each run is a fresh lab (scripts/lab): one lab-panel announcing the
# agents, the lab-agents, a probe enrolled with dravin-enroll and started on
# that identity. Once every agent has its link (and, loaded, its line tasks
# taken), the probe's own /proc/<pid>/status (VmRSS, VmHWM, Threads) and
# /proc/<pid>/stat (utime + stime, all its threads) are read once a second
# for the run's duration. It prints per run the RSS at start, end and peak,
# the high-water mark, and the CPU the probe used as a share of one core,
# over the run and per minute. Everything listens on loopback; the exit
# code is non-zero when a program of the run failed or ended early.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=60
agents=8
while [ $# -gt 0 ]; do
  case "$1" in
    --duration) duration="$2"; shift 2 ;;
    --agents) agents="$2"; shift 2 ;;
    *) echo "usage: bench/footprint.sh [--duration <seconds>] [--agents <n>]" >&2; exit 2 ;;
  esac
done
case "$duration$agents" in *[!0-9]*) echo "footprint: --duration and --agents take whole numbers" >&2; exit 2 ;; esac
if [ "$duration" -lt 1 ] || [ "$agents" -lt 1 ]; then
  echo "footprint: --duration and --agents must be at least 1" >&2
  exit 2
fi

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target varnel-probe dravin-enroll lab-panel lab-agent >/dev/null

bin=build/default
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$bin/CMakeCache.txt")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/varnel-footprint.XXXXXX")
pids=()
# Limits: the set-up of one run (enrollment, links, line tasks), and each
# program's stop. The lab's programs live a good while past the run.
setup_limit=90
stop_limit=15
lifetime=$((duration + setup_limit + 60))
ticks_per_second=$(getconf CLK_TCK)

stop_all() {
  # The probe first, so that it leaves the agents and the panel in order.
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq $((stop_limit * 10))); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
}
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$?
  stop_all
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {  # run dir, message
  echo "footprint: $2" >&2
  local file
  for file in "$1"/probe.log "$1"/*.out; do
    [ -s "$file" ] || continue
    echo "--- last lines of ${file##*/}" >&2
    tail -n 8 "$file" >&2
  done
  exit 1
}

# Sets `sample_rss`, `sample_hwm` (kB), `sample_threads` and `sample_ticks`
# (utime + stime) from the probe's /proc files; false once it is gone.
sample() {  # pid
  local key value line
  sample_rss=0 sample_hwm=0 sample_threads=0
  while read -r key value _; do
    case "$key" in
      VmRSS:) sample_rss=$value ;;
      VmHWM:) sample_hwm=$value ;;
      Threads:) sample_threads=$value ;;
    esac
  done <"/proc/$1/status" 2>/dev/null || return 1
  read -r line <"/proc/$1/stat" 2>/dev/null || return 1
  # The name in parentheses may hold blanks: the fields count from its end.
  local -a fields
  read -ra fields <<<"${line##*) }"
  sample_ticks=$((fields[11] + fields[12]))
}

now_us() { local t=${EPOCHREALTIME//[!0-9]/}; echo "$((10#$t))"; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
# CPU seconds over wall seconds, as a share of one core.
percent() { awk -v t="$1" -v hz="$ticks_per_second" -v us="$2" 'BEGIN { printf "%.2f", (us > 0 ? t / hz * 1e8 / us : 0) }'; }

results=()
minutes=()

run_one() {  # the agents' mode: idle or line
  local mode=$1 dir="$tmp/$1" i label=idle tasks=0
  [ "$mode" = line ] && label=loaded tasks=$((agents * 6))
  mkdir "$dir"
  "$bin/tests/lab/lab-panel" --dir "$dir" --agents "$agents" --lifetime "$lifetime" >"$dir/panel.out" &
  local panel=$!
  pids=("$panel")
  for _ in $(seq $((setup_limit * 10))); do
    [ -e "$dir/panel.env" ] && break
    kill -0 "$panel" 2>/dev/null || fail "$dir" "the panel ended early"
    sleep 0.1
  done
  [ -e "$dir/panel.env" ] || fail "$dir" "the panel did not come up within $setup_limit s"
  # shellcheck disable=SC1091
  . "$dir/panel.env"
  "$bin/apps/dravin-enroll" --server "$ENROLL_URL" --join "$JOIN_TOKEN" --name footprint-probe \
    --identity-dir "$dir/probe-id" --genesis "$GENESIS" --controllers "$OWNERS" >"$dir/enroll.out" 2>&1 ||
    fail "$dir" "dravin-enroll failed"

  local agent_pids=()
  for i in $(seq "$agents"); do
    "$bin/tests/lab/lab-agent" --dir "$dir" --index "$i" --name "agent-$i" --mode "$mode" \
      --lifetime "$lifetime" >"$dir/agent-$i.out" &
    agent_pids+=($!)
  done
  cat >"$dir/probe.json" <<JSON
{"dravin": {"server": "$PANEL_URL", "identity_dir": "$dir/probe-id"}}
JSON
  env -u VARNEL_RESTART_AT -u VARNEL_ALLOW_NO_OWNER -u HOST_PROC VARNEL_NETWORK_SCOPE=host \
    "$bin/apps/varnel-probe" --config "$dir/probe.json" 2>"$dir/probe.log" &
  local probe=$!
  pids=("$probe" "${agent_pids[@]}" "$panel")

  # Every agent writes its .done file once the probe is connected (and,
  # loaded, took its line tasks); a program that ends before has failed.
  all_alive() {
    local pid
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || return 1; done
  }
  local ready=0 pid
  for _ in $(seq $((setup_limit * 10))); do
    ready=0
    for i in $(seq "$agents"); do [ -e "$dir/agent-$i.done" ] && ready=$((ready + 1)); done
    [ "$ready" -eq "$agents" ] && break
    all_alive || fail "$dir" "a program of the $label run ended during the set-up"
    sleep 0.1
  done
  [ "$ready" -eq "$agents" ] || fail "$dir" "only $ready of $agents agents were ready within $setup_limit s"
  grep -L '^ok$' "$dir"/agent-*.done | grep -q . && fail "$dir" "an agent's set-up was incomplete"

  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  sample "$probe" || fail "$dir" "the probe is gone"
  local rss_start=$sample_rss rss_peak=$sample_rss ticks_start=$sample_ticks threads_peak=$sample_threads
  local started minute_ticks=$sample_ticks minute_at at end
  started=$(now_us)
  minute_at=$started
  end=$((started + duration * 1000000))
  while :; do
    sleep 1
    at=$(now_us)
    all_alive || fail "$dir" "a program of the $label run ended during the run"
    sample "$probe" || fail "$dir" "the probe is gone"
    [ "$sample_rss" -gt "$rss_peak" ] && rss_peak=$sample_rss
    [ "$sample_threads" -gt "$threads_peak" ] && threads_peak=$sample_threads
    if [ $((at - minute_at)) -ge 60000000 ] || [ "$at" -ge "$end" ]; then
      minutes+=("$(printf '%-7s %3d-%3d s  %6s %%' "$label" $(((minute_at - started) / 1000000)) \
        $(((at - started) / 1000000)) "$(percent $((sample_ticks - minute_ticks)) $((at - minute_at)))")")
      minute_ticks=$sample_ticks minute_at=$at
    fi
    [ "$at" -ge "$end" ] && break
  done
  local elapsed=$((at - started))
  results+=("$(printf '%-7s %6d %5d  %9s %9s %9s %9s %7d  %8s %%  %s' "$label" "$agents" \
    "$tasks" "$(mb "$rss_start")" "$(mb "$sample_rss")" "$(mb "$rss_peak")" \
    "$(mb "$sample_hwm")" "$threads_peak" "$(percent $((sample_ticks - ticks_start)) "$elapsed")" "$load_start")")
  if [ "$mode" = idle ]; then
    idle_rss=$rss_peak
    idle_cpu=$(percent $((sample_ticks - ticks_start)) "$elapsed")
  fi

  stop_all
  local status=0
  for pid in "${pids[@]}"; do wait "$pid" || status=1; done
  pids=()
  [ "$status" -eq 0 ] || fail "$dir" "a program of the $label run exited with a failure"
  if grep -q 'level=error' "$dir/probe.log"; then
    grep 'level=error' "$dir/probe.log" >&2
    fail "$dir" "the probe logged errors in the $label run"
  fi
  if [ "$mode" = line ]; then
    # What the line tasks shipped, summed over the agents.
    line_rows=$(awk '$2 == "line" && $4 == "rows" { rows[$3] += $5; if (!($3 in seen)) { seen[$3] = 1; order[++n] = $3 } }
      END { for (i = 1; i <= n; i++) printf "%s%s %d", (i > 1 ? ", " : ""), order[i], rows[order[i]] }' "$dir"/agent-*.out)
  fi
}

echo "footprint: varnel-probe ($build_type, $bin), $agents loopback agents, $duration s per run, $(nproc) cores"
echo "footprint: $(uptime)"
run_one idle
run_one line
echo
printf '%-7s %6s %5s  %9s %9s %9s %9s %7s  %10s  %s\n' run agents tasks "RSS start" "RSS end" "RSS peak" VmHWM threads \
  "CPU/core" "load avg at start"
printf '%-7s %6s %5s  %9s %9s %9s %9s %7s  %10s\n' "" "" "" MiB MiB MiB MiB "" "over run"
printf '%s\n' "${results[@]}"
echo "(RSS peak: the largest VmRSS read during the run; VmHWM: the kernel's high-water mark over the"
echo " process's life, set-up included, read at the end, which the kernel updates lazily)"
echo
echo "CPU per minute, as a share of one core:"
printf '%s\n' "${minutes[@]}"
echo
echo "line tasks shipped rows (all agents): ${line_rows:-none}"
goal_rss=$(awk -v kb="$idle_rss" 'BEGIN { print (kb <= 20 * 1024 ? "met" : "missed") }')
goal_cpu=$(awk -v p="$idle_cpu" 'BEGIN { print (p <= 0.5 ? "met" : "missed") }')
echo "idle goals: RSS at most 20 MiB: $goal_rss ($(mb "$idle_rss") MiB peak); CPU at most 0.5 % of a core: $goal_cpu ($idle_cpu %)"
echo "footprint: $(uptime)"
