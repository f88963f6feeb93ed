#!/usr/bin/env bash
# What one request costs the agent's server, beside libcoap's server in the same run: a sealed
# GET "/info" against the agent, a plain GET "/" against coap-server-notls, both from the same
# bare client (coap_load, built with the benchmarks).
#
# For each server:
#   - latency p50 / p99 and server CPU per request (scheduler run time of all its threads, from
#     /proc) with one request in flight and with four, REQUESTS each after a warm-up;
#   - resident memory (VmRSS) after those load runs;
#   - instructions per request: the server runs under valgrind's callgrind, its counters are
#     zeroed after the warm-up and dumped after CG_REQUESTS requests (one in flight).
#
# Usage: bench/request_cost.sh [build dir] [requests] [callgrind requests]
# Linux only (/proc); needs valgrind and coap-server-notls. Nothing else should load the machine.
set -euo pipefail

# shellcheck source=agent_env.sh
source "$(dirname "$0")/agent_env.sh"

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build}")"
requests="${2:-20000}"
cg_requests="${3:-2000}"
agent="$build/corvane"
load="$build/bench/coap_load"
for f in "$agent" "$load"; do [[ -x "$f" ]] || { echo "request_cost: $f is not built" >&2; exit 1; }; done

start_work

# start <name> <port> <command...>: runs the server in the background in a directory of its own
# ($work/<name>, an agent's directory: two agents never share their files, whose lock would
# refuse the second), its pid in $started. Ends the script when the server exits or does not
# answer within 20 s.
start() {
  local name=$1 port=$2
  shift 2
  make_agent_dir "$work/$name"
  (cd "$work/$name" && CORVANE_DTYPE=bench exec "$@" >"$work/$name.log" 2>&1) &
  started=$!
  pids+=("$started")
  local i
  for i in $(seq 1 100); do
    # Up once it answers (the agent's first answer also makes the session).
    if "$load" "$scheme" "$port" "$path" 1 1 1 >/dev/null 2>&1; then return 0; fi
    kill -0 "$started" 2>/dev/null || break
    sleep 0.2
  done
  echo "request_cost: $name did not answer" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# stop <pid>: ends a server started above and waits for it, so that the next phase runs alone.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

run_ns() {  # scheduler run time of every thread of a process, in ns
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'
}

measure() {  # measure <label> <scheme> <port> <path> <pid>
  local label=$1 scheme=$2 port=$3 path=$4 pid=$5 inflight before after line
  for inflight in 1 4; do
    "$load" "$scheme" "$port" "$path" 500 "$inflight" 500 >/dev/null
    before=$(run_ns "$pid")
    line=$("$load" "$scheme" "$port" "$path" "$requests" "$inflight" 0)
    after=$(run_ns "$pid")
    echo "$line" | awk -v l="$label" -v f="$inflight" -v ns=$((after - before)) -v n="$requests" \
      '{printf "%-8s in flight %d: %7.0f req/s  p50 %5d us  p99 %5d us  server CPU %6.2f us/req  (client %5.2f us/req)\n",
               l, f, $6, $8, $10, ns / 1000 / n, $14}'
  done
  printf "%-8s RSS after the load: %s\n" "$label" "$(awk '/^VmRSS/ {print $2, $3}' /proc/"$pid"/status)"
}

instructions() {  # instructions <label> <scheme> <port> <path> <command...>
  local label=$1 scheme=$2 port=$3 path=$4
  shift 4
  scheme=$scheme path=$path start "$label-cg" "$port" valgrind --tool=callgrind \
    --callgrind-out-file="$work/$label.cg" "$@"
  local pid
  pid=$(pgrep -P "$started" -f callgrind || echo "$started")
  "$load" "$scheme" "$port" "$path" 200 1 0 >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  "$load" "$scheme" "$port" "$path" "$cg_requests" 1 0 >/dev/null
  callgrind_control -d "$pid" >/dev/null 2>&1
  sleep 0.5
  local total
  total=$(grep -h '^summary:' "$work/$label".cg.* | awk '{print $2}' | tail -1)
  stop "$started"
  printf "%-8s instructions per request: %.0f (%s requests under callgrind)\n" "$label" \
    "$(echo "$total / $cg_requests" | bc -l)" "$cg_requests"
}

echo "Load: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg); $requests requests per run"
agent_port=$(free_port)
scheme=coaps path=/info start corvane "$agent_port" "$agent" --port "$agent_port"
measure corvane coaps "$agent_port" /info "$started"
stop "$started"
libcoap_port=$(free_port)
scheme=coap path=/ start libcoap "$libcoap_port" coap-server-notls -A 127.0.0.1 -p "$libcoap_port"
measure libcoap coap "$libcoap_port" / "$started"
stop "$started"

agent_port=$(free_port)
instructions corvane coaps "$agent_port" /info "$agent" --port "$agent_port"
libcoap_port=$(free_port)
instructions libcoap coap "$libcoap_port" / coap-server-notls -A 127.0.0.1 -p "$libcoap_port"
