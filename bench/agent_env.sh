# Shared by the benchmark scripts (sourced): a free loopback UDP port, and the directory of an
# unbound agent (a configuration, no key file so that the agent makes one, no contract, no
# master nodes).

# A port the kernel hands out for a UDP socket bound to 0, released again.
free_port() {
  node -e 'const s=require("dgram").createSocket("udp4");s.bind(0,"127.0.0.1",()=>{console.log(s.address().port);s.close();})' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

# make_agent_dir <dir>
make_agent_dir() {
  mkdir -p "$1/config" "$1/collectors"
  cat >"$1/config/corvane.yml" <<YML
debug: false
localFiles:
  keys: corvane.keys.json
  contract: corvane.contract.json
  setup: corvane.setup.json
ton:
  elector: "-1:3333333333333333333333333333333333333333333333333333333333333333"
  vendor: ""
  deviceAPI: ""
masterNodes: []
timeout:
  coap: 10s
  alive: 30s
events:
  socketPath: ./corvane.sock
  collectorsDir: ./collectors
  pollInterval: 1s
stateproof:
  verify_floor: 30m
  max_age: 30m
  max_drift: 1m
YML
}

# A temporary directory in $work and a list $pids of background processes, both cleaned up when
# the script exits.
start_work() {
  work="$(mktemp -d)"
  pids=()
  trap cleanup_work EXIT
}
cleanup_work() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
