#!/usr/bin/env node
// The development node for a person: a master node and a node on one UDP port, printing each step a
// device takes through it. Lines typed on standard input act as the owner's app and the node would.
//
//   node tests/e2e/devnode/cli.mjs [--port 5783] [--bind-after 10] ...    (--help lists the options)
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";
import { Owner } from "../lib/owner.mjs";
import { FORBIDDEN } from "../lib/coap.mjs";
import { ProofChain } from "./chain.mjs";
import { DevNode, randomAddress } from "./node.mjs";

const USAGE = `usage: node tests/e2e/devnode/cli.mjs [options]
  --host H            address to listen on (default 127.0.0.1)
  --port P            UDP port (default 5783; 0 picks a free one)
  --address A         this node's contract address (default: a random one in workchain 0)
  --bind-after S      bind each new pairing code S seconds after the device offers it
  --bind-to A         the contract address to bind codes to (default: a random one per device)
  --balance B         the balance every device is told (default 42.5)
  --code-lifetime S   forget a pending pairing code after S seconds (default: keep it)
  --list H:P          also list this endpoint in "/endpoints" (repeatable)
  --owner-seed HEX    an owner's Ed25519 seed: "sync" then carries that owner's authorisation
  --ready-file F      write this node's host:port to F once it listens
  --anchor-out F      serve state-proof bundles proved by a chain of this node's own (for a
                      contract in the masterchain) and write that chain's trust-anchor file to F
  --quiet             print only the pairing and registration steps
Commands on standard input:
  bind <code> [address]       bind a pending code, as the owner's app does
  forget <code>               forget a code (the device then draws a new one)
  codes | devices | log [n]   what the node holds and received
  sync <host:port> [address]  send the node-signed "/sync" to a device API (pins the node key with
                              the owner authorisation of --owner-seed, else without)
  nudge <host:port> [address] send "/charge-nudge" with a test tariff
  balance <address> <value>   set one device's balance
  relay <path> [body] [address]  queue a relay request ("info", "cmd", "sync", "sign", "charge-nudge")
  cmd <text> [address]        queue the shell command <text>, signed by the --owner-seed owner
  results | charges | events  relay results, charges and events the node took (all checked)
  alive on | off | refuse     answer alives, leave them unanswered, or refuse them with 4.03
  lock on | off               the lock in the contract state that the next bundles carry
  rotate                      rotate the validators of the node's chain (a new key block)
  help | quit`;

let options;
try {
  options = parseArgs({
    options: {
      host: { type: "string", default: "127.0.0.1" }, port: { type: "string", default: "5783" },
      address: { type: "string" }, "bind-after": { type: "string" }, "bind-to": { type: "string" },
      balance: { type: "string", default: "42.5" }, "code-lifetime": { type: "string" }, list: { type: "string", multiple: true, default: [] },
      "owner-seed": { type: "string" }, "ready-file": { type: "string" }, "anchor-out": { type: "string" }, quiet: { type: "boolean", default: false }, help: { type: "boolean", default: false },
    },
  }).values;
} catch (e) {
  console.error(`${e.message}\n${USAGE}`);
  process.exit(2);
}
if (options.help) {
  console.log(USAGE);
  process.exit(0);
}
const seconds = (name) => {
  const v = options[name];
  if (v === undefined) return null;
  if (!/^[0-9]+(\.[0-9]+)?$/.test(v)) {
    console.error(`--${name} must be a number of seconds`);
    process.exit(2);
  }
  return Number(v);
};
const bindAfter = seconds("bind-after");
const lifetime = seconds("code-lifetime");
const owner = options["owner-seed"] ? new Owner(Buffer.from(options["owner-seed"], "hex")) : null;

const say = (text) => console.log(`[devnode] ${text}`);
const short = (k) => `${k.slice(0, 8)}…`;

const node = new DevNode({
  host: options.host, port: Number(options.port), address: options.address ?? randomAddress(), balance: options.balance,
  codeLifetimeMs: lifetime === null ? null : lifetime * 1000,
  endpoints: options.list.length ? ["self", ...options.list.map((ip_port) => ({ ip_port }))] : null,
});
try {
  await node.start();
} catch (e) {
  console.error(`devnode: cannot listen on ${options.host}:${options.port}: ${e.message}`);
  process.exit(1);
}
say(`master and node listening on ${node.ipPort} (secured CoAP), node address ${node.address}`);
say(`node key ${node.nodeKey.publicHex}`);
if (options["ready-file"]) writeFileSync(options["ready-file"], node.ipPort + "\n");

// The contract state that the served bundles carry: the registered device's key, the owner of
// --owner-seed, and the lock as typed.
const chain = options["anchor-out"] ? new ProofChain({ label: `devnode ${node.address}` }) : null;
let lock = false;
if (chain) {
  writeFileSync(options["anchor-out"], JSON.stringify(chain.anchorFile(0)) + "\n", { mode: 0o600 });
  say(`trust anchor (key block ${chain.first.block.id.seqno}) written to ${options["anchor-out"]}`);
  node.stateProof = (query) => {
    const d = [...node.devices.values()].find((x) => x.address && x.address === query.address);
    if (!d) return "";
    const contract = { deviceKey: d.k, lock, owners: owner ? { [owner.publicHex]: 1 } : {} };
    const fromIndex = Math.max(0, chain.keyIndexOf(query.checkpoint));
    return JSON.stringify(chain.bundle({ address: d.address, nodeAddress: node.address, contract, fromIndex }));
  };
}
say(bindAfter === null ? 'waiting for a device; type "bind <code>" to bind its pairing code' : `waiting for a device; codes are bound ${bindAfter} s after they are offered`);

const quiet = new Set(["/relay/poll", "/state-proof", "/l"]);
node.on("request", (e) => {
  if (options.quiet || (quiet.has(e.path) && e.reply === "{}") || (quiet.has(e.path) && e.reply === "")) return;
  const q = Object.keys(e.query).length ? "?" + Object.entries(e.query).map(([k, v]) => `${k}=${v.length > 20 ? v.slice(0, 12) + "…" : v}`).join("&") : "";
  const arrow = e.direction === "to-device" ? `to ${e.peer}` : `from ${e.peer}`;
  say(`${e.method} ${e.path}${q} ${arrow} -> ${e.code}${e.code !== "2.05" && e.reply ? ` "${e.reply}"` : ""}`);
});
node.on("code", (p) => {
  say(`pairing code ${p.code} offered by device ${short(p.k)} (type "${p.t}", version "${p.ver}")`);
  if (bindAfter === null) return;
  const address = options["bind-to"] ?? randomAddress();
  say(`the owner's app binds code ${p.code} to ${address} in ${bindAfter} s`);
  setTimeout(() => {
    if (node.pairings.get(p.code) === p && !p.boundTo) node.bind(p.code, address);
  }, bindAfter * 1000).unref();
});
node.on("relay-result", (r) => say(`relay result ${r.id}: ${r.code}, signature verified, ${r.body.length} bytes`));
node.on("charge", (c) => say(`Charge of ${c.address} at seqno ${c.seqno}: envelope and signature verified (fee ${c.tariff.fee}, period ${c.tariff.period} s)`));
node.on("event", (e) => say(e.ev === "start" ? `start report of ${e.address} (version ${e.version}): signature verified` : `event "${e.name}" of ${e.address}: signature verified, data ${JSON.stringify(e.data)}`));
node.on("bound", (p) => say(`code ${p.code} bound to ${p.boundTo}; the device learns it on its next poll`));
node.on("delivered", (p) => say(`device ${short(p.k)} told that it is bound to ${p.boundTo}`));
node.on("registered", ({ device, checks, committed }) => {
  const parts = [`device ${short(device.k)} registered for ${device.address || "(no address yet)"}, epoch ${device.regEpoch}`];
  if (checks.registerInfo) parts.push(`RegisterInfo at seqno ${checks.registerInfo.seqno}: envelope hash and signature verified`);
  if (checks.setNode) parts.push(`SetNode at seqno ${checks.setNode.seqno}: envelope hash and signature verified`);
  if (!checks.registerInfo && !checks.setNode) parts.push("no signed messages");
  parts.push(`riCommitted ${committed}`);
  say(parts.join("; "));
});

const peerOf = (text) => {
  const m = /^\[?([^\]]+?)\]?:(\d+)$/.exec(text ?? "");
  if (!m) throw new Error(`not host:port: ${text}`);
  return { host: m[1], port: Number(m[2]) };
};
const onlyDevice = () => {
  const all = [...node.devices.values()];
  if (all.length !== 1) throw new Error("name the device's address (the node knows " + all.length + " devices)");
  return all[0];
};

const commands = {
  bind: ([code, address]) => node.bind(code, address ?? options["bind-to"] ?? randomAddress()),
  forget: ([code]) => say(node.forget(code) ? `code ${code} forgotten` : `no code ${code}`),
  codes: () => {
    for (const p of node.pairings.values()) say(`code ${p.code}: device ${short(p.k)} ${p.boundTo ? `bound to ${p.boundTo}` : "pending"}`);
    if (node.pairings.size === 0) say("no pairing codes");
  },
  devices: () => {
    for (const d of node.devices.values()) say(`device ${short(d.k)}: ${d.address || "(no address)"}, epoch ${d.regEpoch}, ${d.registrations} registrations, seen at ${d.observed ?? d.peer}`);
    if (node.devices.size === 0) say("no registered devices");
  },
  log: ([n = "20"]) => {
    for (const e of node.log.slice(-Number(n))) say(`${new Date(e.at).toISOString()} ${e.method} ${e.path} ${e.direction} ${e.code} ${e.body.length > 200 ? e.body.slice(0, 200) + "…" : e.body ?? ""}`);
  },
  sync: async ([peer, address]) => {
    const d = address ? null : onlyDevice();
    const a = address ?? d.address;
    const r = await node.sendSync(peerOf(peer), { address: a, owner, regEpoch: d?.regEpoch ?? 0 });
    say(`"/sync" answered ${r.codeText} ${r.text}`);
  },
  nudge: async ([peer, address]) => {
    const r = await node.sendChargeNudge(peerOf(peer), { address: address ?? onlyDevice().address });
    say(`"/charge-nudge" answered ${r.codeText} ${r.text}`);
  },
  balance: ([address, value]) => { node.setBalance(address, value); say(`balance of ${address} is ${value}`); },
  relay: ([path, body = "", address]) => say(`queued relay request ${node.enqueueRelay(address ?? onlyDevice().address, { path, body })}`),
  cmd: ([...words]) => {
    if (!owner) throw new Error("needs --owner-seed");
    const d = onlyDevice();
    const text = words.join(" ");
    const device = { publicKey: Buffer.from(d.k, "hex") };
    say(`queued relay request ${node.enqueueRelay(d.address, { path: "cmd", body: owner.command({ text, device, receiver: d.address }) })}`);
  },
  results: () => { for (const r of node.relayResults) say(`${r.id}: ${r.code} ${r.body.length > 200 ? r.body.slice(0, 200) + "…" : r.body}`); },
  charges: () => { for (const c of node.charges) say(`${c.address}: seqno ${c.seqno}, query ${c.queryId}, valid until ${c.validUntil}`); },
  events: () => { for (const e of node.events) say(`${e.address}: ${e.ev} ${e.name ?? ""} ${JSON.stringify(e.data ?? {})}`); },
  alive: ([how]) => {
    node.silent.delete("GET /l");
    node.aliveRefusal = null;
    if (how === "off") node.silent.add("GET /l");
    else if (how === "refuse") node.aliveRefusal = { code: FORBIDDEN, text: "alive refused by the operator" };
    else if (how !== "on") throw new Error("alive on | off | refuse");
    say(`alives: ${how}`);
  },
  lock: ([how]) => {
    if (!chain) throw new Error("needs --anchor-out");
    if (how !== "on" && how !== "off") throw new Error("lock on | off");
    lock = how === "on";
    say(`the next bundles carry lock ${how}`);
  },
  rotate: () => {
    if (!chain) throw new Error("needs --anchor-out");
    say(`validators rotated: key block ${chain.rotate().seqno}`);
  },
  help: () => console.log(USAGE),
  quit: () => shutdown(),
};

const input = createInterface({ input: process.stdin, terminal: false });
input.on("line", async (line) => {
  const [word, ...args] = line.trim().split(/\s+/);
  if (!word) return;
  const fn = commands[word];
  if (!fn) return say(`unknown command "${word}" (help lists them)`);
  try {
    await fn(args);
  } catch (e) {
    say(`${word}: ${e.message}`);
  }
});

function shutdown() {
  node.stop();
  input.close();
  process.exit(0);
}
process.on("SIGINT", shutdown);
process.on("SIGTERM", shutdown);
