#!/usr/bin/env bash
# What an idle agent costs the machine, beside libcoap's server idle in the same run.
#
# Starts an unbound agent (no key file: it makes one; no contract; no master nodes) and
# libcoap's coap-server-notls, each on a free loopback port, lets them settle, then reads from
# /proc, for every thread of each, the context switches (voluntary + involuntary: each is a
# wake-up) and the CPU time (utime + stime, and the scheduler's nanosecond run time) over
# DURATION seconds (60 by default). Prints one line per thread and one total per process:
# wake-ups per second and CPU milliseconds per minute.
#
# Usage: bench/idle_cost.sh [path/to/corvane] [duration-seconds]
# Linux only (/proc). Nothing else may load the two processes meanwhile: no traffic is sent.
set -euo pipefail

# shellcheck source=agent_env.sh
source "$(dirname "$0")/agent_env.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
binary="$(realpath "${1:-$root/build/corvane}")"
duration="${2:-60}"
settle=3
[[ -x "$binary" ]] || { echo "idle_cost: $binary is not a built agent" >&2; exit 1; }
command -v coap-server-notls >/dev/null || { echo "idle_cost: coap-server-notls missing" >&2; exit 1; }

start_work
make_agent_dir "$work"

agent_port=$(free_port)
(cd "$work" && CORVANE_DTYPE=bench exec "$binary" --port "$agent_port" >"$work/agent.log" 2>&1) &
pids+=($!)
agent_pid=$!
libcoap_port=$(free_port)
coap-server-notls -A 127.0.0.1 -p "$libcoap_port" >"$work/libcoap.log" 2>&1 &
pids+=($!)
libcoap_pid=$!
sleep "$settle"
for p in "$agent_pid" "$libcoap_pid"; do
  kill -0 "$p" 2>/dev/null || { echo "idle_cost: a server did not start:" >&2; cat "$work"/*.log >&2; exit 1; }
done

# One line per thread: tid name switches ticks runtime_ns
snapshot() {
  local pid=$1 task
  for task in /proc/"$pid"/task/*; do
    local tid=${task##*/}
    local name; name=$(tr ' ' '_' <"$task/comm" 2>/dev/null) || continue
    local vol nonvol
    vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    nonvol=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
    # Fields 14 and 15 of stat after the "(comm)" field, which may hold blanks.
    local ticks; ticks=$(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')
    local ns; ns=$(awk '{print $1}' "$task/schedstat" 2>/dev/null || echo 0)
    echo "$tid $name $((vol + nonvol)) $ticks $ns"
  done
}

snapshot "$agent_pid" >"$work/agent.0"
snapshot "$libcoap_pid" >"$work/libcoap.0"
sleep "$duration"
snapshot "$agent_pid" >"$work/agent.1"
snapshot "$libcoap_pid" >"$work/libcoap.1"

hz=$(getconf CLK_TCK)
report() {
  local label=$1 before=$2 after=$3
  awk -v label="$label" -v d="$duration" -v hz="$hz" '
    NR == FNR { sw[$1] = $3; tk[$1] = $4; ns[$1] = $5; next }
    {
      s0 = ($1 in sw) ? sw[$1] : 0; t0 = ($1 in tk) ? tk[$1] : 0; n0 = ($1 in ns) ? ns[$1] : 0
      dsw = $3 - s0; dtk = $4 - t0; dns = $5 - n0
      tsw += dsw; ttk += dtk; tns += dns
      printf "  %-8s thread %-7s %-16s %7.2f wake-ups/s %8.2f ms CPU/min (run time %8.3f ms/min)\n",
             label, $1, $2, dsw / d, dtk * 1000 / hz * 60 / d, dns / 1e6 * 60 / d
    }
    END {
      printf "%-8s total  %7.2f wake-ups/s  %8.2f ms CPU/min (utime+stime)  %8.3f ms/min run time\n",
             label, tsw / d, ttk * 1000 / hz * 60 / d, tns / 1e6 * 60 / d
    }' "$before" "$after"
}

echo "Idle for ${duration} s after ${settle} s to settle; CPU: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
report corvane "$work/agent.0" "$work/agent.1"
report libcoap "$work/libcoap.0" "$work/libcoap.1"
