#!/usr/bin/env bash
# Installs the dependencies, builds corvane and shows it at work against development nodes on
# loopback (tools/demo.mjs): a device fresh out of the box pairs, registers with signed contract
# messages, reports its start, keeps alive, runs an owner's commands directly and through the node's
# relay, signs, follows its contract's state (unverified, then proved once a trust anchor is
# provisioned; locked and unlocked), pays its tariff, forwards a local event, runs its collector,
# moves to a second node when the first stops, and keeps what it is across restarts. Each step is
# told as it happens; afterwards the agent keeps running until Ctrl-C, for `corvane status`,
# `corvane setup` and `corvane emit` from a second terminal (the demonstration prints the lines).
#
#   bash tools/run.sh                   the demonstration (its agent's files in .devnode/demo/)
#   bash tools/run.sh --interactive     the dev node taking commands on standard input ("help" lists
#                                       them) and the agent on config/devnode.yml (files in
#                                       .devnode/); a device paired before registers at once
#   bash tools/run.sh --interactive --fresh   the same, forgetting the device's files first
#   bash tools/run.sh --env corvane     the agent alone on config/corvane.yml (a real network);
#                                       further arguments go to the agent
# Environment (--interactive): DEVICE_PORT (the agent's UDP port, default 5684), BIND_AFTER
# (seconds before the dev node binds a code, default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

env_name=devnode fresh=0 interactive=0 rest=()
while (($#)); do
  case "$1" in
    --env) env_name=${2:?--env needs a name}; shift 2 ;;
    --fresh) fresh=1; shift ;;
    --interactive) interactive=1; shift ;;
    *) rest+=("$1"); shift ;;
  esac
done

bash tools/install-deps.sh
source tools/node-env.sh
corvane_use_node
cmake -S . -B build -G Ninja -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF >/dev/null
cmake --build build --target corvane

if [ "$env_name" != devnode ]; then
  exec ./build/corvane --env "$env_name" ${rest[@]+"${rest[@]}"}
fi

corvane_test_packages
if [ "$interactive" = 0 ]; then
  exec node tools/demo.mjs --binary build/corvane
fi
[ "$fresh" = 1 ] && rm -rf .devnode
mkdir -p .devnode/collectors
ready=.devnode/devnode.ready
rm -f "$ready"
# Line by line: awk implementations may hold a pipe's input until a block is full.
prefix() { while IFS= read -r line; do printf '%s%s\n' "$1" "$line"; done; }

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in ${pids[@]+"${pids[@]}"}; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'echo; echo "stopping the agent and the dev node"; stop_all; exit 0' INT TERM
trap stop_all EXIT

master=$(grep -o '127\.0\.0\.1:[0-9]*' config/devnode.yml | head -1)
# A background job's standard input would be /dev/null: the node reads the terminal through fd 3.
exec 3<&0
node tests/e2e/devnode/cli.mjs --port "${master##*:}" --bind-after "${BIND_AFTER:-8}" --ready-file "$ready" <&3 &
pids+=($!)
for _ in $(seq 50); do [ -s "$ready" ] && break; sleep 0.2; done
[ -s "$ready" ] || { echo "the dev node did not start on $master" >&2; exit 1; }

./build/corvane --env devnode --port "${DEVICE_PORT:-5684}" > >(prefix "[agent]   ") 2>&1 &
pids+=($!)
agent=$!

contract=.devnode/corvane.contract.json
bound() { [ -f "$contract" ] && grep -q '"address":"[^"]' "$contract"; }
corvane() { ./build/corvane --env devnode "$@"; }

if ! bound; then
  # "setup" takes the service as running once its heartbeat is in the setup file, 2 s after start.
  for _ in $(seq 50); do
    grep -q '"heartbeatAt":[1-9]' .devnode/corvane.setup.json 2>/dev/null && break
    sleep 0.2
  done
  corvane setup 2>&1 | prefix "[setup]   " || true
fi

echo "[run]     waiting for the registration"
for _ in $(seq 120); do
  grep -q '"nodeIpPort":"[^"]' "$contract" 2>/dev/null && break
  kill -0 "$agent" 2>/dev/null || { echo "the agent stopped" >&2; exit 1; }
  sleep 0.5
done
corvane status 2>.devnode/status.log | prefix "[status]  "
echo "[run]     the agent and the dev node keep running; type dev node commands (\"help\" lists them); Ctrl-C stops both"
wait "$agent"
