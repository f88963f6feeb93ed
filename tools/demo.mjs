// The whole agent for a person to watch: the end-to-end scenario's world (two development nodes on
// loopback, one agent started from an empty directory, its owner, the chain that proves the
// contract's state) taken step by step, each step told in a few lines, with what the agent and the
// nodes printed meanwhile. Afterwards the agent keeps running with the second node until Ctrl-C, so
// that `corvane status`, `corvane setup` and `corvane emit` can be tried from a second terminal.
//
// Usage (from the source tree, after `cd tests && npm ci`; tools/run.sh does both):
//   node tools/demo.mjs [--binary build/corvane] [--dir .devnode/demo] [--quiet-agent] [--exit]
// The directory is emptied first: every run starts as a device fresh out of the box. --exit ends
// after the last step instead of keeping the agent running (exit code 0 when every step worked).
import { writeFileSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    binary: { type: "string", default: new URL("../build/corvane", import.meta.url).pathname },
    dir: { type: "string", default: new URL("../.devnode/demo", import.meta.url).pathname },
    "quiet-agent": { type: "boolean", default: false },
    exit: { type: "boolean", default: false },
  },
});
process.env.CORVANE_BINARY = resolve(opt.binary);

const { ScenarioWorld, ANCHOR, CHECKPOINT, masterchainAddress, pulled, readText, registered } = await import("../tests/e2e/lib/scenario.mjs");
const { eventually, heartbeatOf, runCommand } = await import("../tests/e2e/lib/network.mjs");
const { ed25519Verify } = await import("../tests/e2e/lib/crypto.mjs");
const { nowSeconds } = await import("../tests/e2e/lib/owner.mjs");

// The agent's own lines as they come (its log restarts with each start), printed before anything
// else is told so that the story stays in order.
let seen = 0;
const agentLines = () => {
  if (agent.log.length < seen) seen = 0;
  const end = agent.log.lastIndexOf("\n") + 1;
  if (end <= seen) return;
  const lines = agent.log.slice(seen, end).split("\n").filter(Boolean);
  seen = end;
  if (!opt["quiet-agent"]) for (const l of lines) print("agent", l.replace(/^\S+ /, ""));
};
const print = (who, text) => console.log(`${`[${who}]`.padEnd(9)} ${text}`);
const say = (who, text) => {
  agentLines();
  print(who, text);
};
let stepNo = 0;
const heading = (text) => {
  agentLines();
  console.log(`\n=== ${++stepNo}. ${text}`);
};
const short = (hex) => `${hex.slice(0, 8)}…`;

const world = new ScenarioWorld({ debug: false, dir: resolve(opt.dir) });
await world.start();
const { agent, owner, nodeA, nodeB } = world;
const here = relative(process.cwd(), agent.dir) || ".";
const bin = relative(agent.dir, process.env.CORVANE_BINARY);
const follow = setInterval(agentLines, 200);

// What each node checked, as it happens.
for (const [name, node] of [["node A", nodeA], ["node B", nodeB]]) {
  node.on("registered", ({ device, checks, committed }) => {
    const signed = ["setNode", "registerInfo"].filter((k) => checks[k]).map((k) => `${k === "setNode" ? "SetNode" : "RegisterInfo"} (seqno ${checks[k].seqno}, signature ${checks[k].signature})`);
    say(name, `device ${short(device.k)} registered for ${device.address}: ${signed.join(", ") || "no signed messages"}; riCommitted ${committed}`);
  });
  node.on("event", (e) => say(name, e.ev === "start" ? `start report (version ${e.version}), signature verified` : `event "${e.name}" ${JSON.stringify(e.data)}, signature verified`));
  node.on("relay-result", (r) => say(name, `relay result ${r.id}: ${r.code}, signature ${r.signature}`));
  node.on("charge", (c) => say(name, `charge at seqno ${c.seqno} (fee ${c.tariff.fee}, period ${c.tariff.period} s), envelope and signature verified`));
}

const stop = async (code) => {
  clearInterval(follow);
  await world.stop();
  process.exit(code);
};
process.on("SIGINT", () => { console.log("\nstopping the agent and the nodes"); stop(0); });
process.on("SIGTERM", () => stop(0));

const command = async (client, text) => {
  const r = await client.post("/cmd", JSON.stringify(owner.command({ text, device: agent.device, receiver: world.address })), { timeoutMs: 20000 });
  if (r.codeText !== "2.05") return `${r.codeText} "${r.text}"`;
  return JSON.stringify(owner.openReply(r.json(), { device: agent.device, receiver: world.address }).toString());
};
const pull = async (node) => {
  const since = node.log.length;
  const r = await node.sendSync(world.agentPeer, { address: world.address, owner, regEpoch: agent.contractFile().regEpoch });
  say("owner", `node's "/sync" answered ${r.codeText} ${r.text}`);
  await node.waitForRequest(pulled, 15000, { since, what: "the pull" });
};
const verifiedAccepts = () => (agent.log.match(/bundle ACCEPTED/g) ?? []).length;

try {
  console.log(`Two development nodes: A at ${nodeA.reachedAt}, B at ${nodeB.reachedAt} (B answers once A is gone).`);
  console.log(`The agent runs in ${here} on UDP port ${agent.port}. From a second terminal:`);
  console.log(`  cd ${here} && ${bin} setup     (the pairing code, until the device is bound)`);
  console.log(`  cd ${here} && ${bin} status    (Online and the balance, once registered)`);

  heading("Pairing: the agent offers a code, the owner's app binds it");
  const offer = await nodeA.waitForRequest((e) => e.path === "/device/pairing" && e.method === "POST" && e.code === "2.05", 20000, { what: "a pairing code" });
  const code = JSON.parse(offer.body).code;
  say("node A", `pairing code ${code} offered by device ${short(JSON.parse(offer.body).k)}`);
  await eventually(() => heartbeatOf(agent), (b) => b > 0, 10000, "the service's heartbeat");
  world.address = masterchainAddress();
  let printed = 0;
  let bindAt = null;
  const setup = await runCommand(agent, ["setup"], {
    timeoutMs: 60000,
    onOut: (text) => {
      const end = text.lastIndexOf("\n") + 1;
      for (const l of text.slice(printed, end).split("\n").filter(Boolean)) say("setup", l);
      printed = Math.max(printed, end);
      if (bindAt === null && text.includes(code)) {
        bindAt = setTimeout(() => { say("owner", `the owner's app binds code ${code} to ${world.address}`); nodeA.bind(code, world.address); }, 5000);
      }
    },
  });
  for (const l of setup.out.slice(printed).split("\n").filter(Boolean)) say("setup", l);

  heading("Registration: the node checks the device's signed SetNode and RegisterInfo");
  await nodeA.waitForRequest(registered, 30000, { what: "a registration" });
  await eventually(() => agent.contractFile().nodeIpPort, (p) => p === nodeA.reachedAt, 5000, "the node endpoint stored");
  const status = await runCommand(agent, ["status"], { timeoutMs: 30000 });
  for (const l of status.out.split("\n").filter(Boolean)) say("status", l);

  heading("The contract's state, pulled from the node: no trust anchor yet, so applied unverified");
  let c = await eventually(() => agent.contractFile(), (x) => x.ownerPublicKeys?.[owner.publicHex] !== undefined, 20000, "the owner from the contract");
  say("demo", `owner ${short(owner.publicHex)} known from the contract; stateVerified ${c.stateVerified}, lock ${c.lock}`);

  heading("Start report and alives: the node tells the agent the address it sees it from");
  await eventually(() => nodeA.events.find((e) => e.ev === "start"), Boolean, 15000, "the start report");
  const first = await nodeA.waitForRequest((e) => e.path === "/l", 15000, { what: "an alive" });
  const signed = await nodeA.waitForRequest((e) => e.path === "/l" && e.query.sig !== undefined, 15000, { what: "a signed alive" });
  say("node A", `first alive answered with ${first.reply}; the next ones are signed (${signed.signature})`);

  heading("An owner's command, sent to the device directly (signed, encrypted)");
  let client = await world.client();
  say("owner", `echo hello from $(pwd) -> ${await command(client, "echo hello from $(pwd)")}`);

  heading("An owner's command through the node's relay");
  const id = nodeA.enqueueRelay(world.address, { path: "cmd", body: owner.command({ text: "uname -s", device: agent.device, receiver: world.address }) });
  const res = await eventually(() => nodeA.relayResults.find((x) => x.id === id), Boolean, 20000, "the relayed result");
  say("owner", `uname -s (relayed) -> ${JSON.stringify(owner.openReply(JSON.parse(res.body), { device: agent.device, receiver: world.address }).toString())}`);

  heading('"/sign": the device signs data the owner sends boxed');
  const data = Buffer.from(`demo ${nowSeconds()}`);
  const sig = await client.post("/sign", JSON.stringify(owner.signRequest({ data, device: agent.device, address: world.address })), { timeoutMs: 20000 });
  say("owner", `signature ${short(sig.text)} over "${data}": ${ed25519Verify(agent.device.publicKey, data, Buffer.from(sig.text, "hex")) ? "valid" : "INVALID"}`);

  heading('The contract is locked on chain; the node\'s "/sync" pins its key and the agent pulls the state');
  world.contract = { ...world.contract, lock: true };
  await pull(nodeA);
  c = await eventually(() => agent.contractFile(), (x) => x.lock === true, 15000, "the lock applied");
  say("demo", `node key pinned: ${c.nodePubKey === nodeA.nodeKey.publicHex}; lock ${c.lock}`);
  say("owner", `echo should not run -> ${await command(client, "echo should not run")}`);

  heading("A trust anchor is provisioned and the agent restarted (SIGTERM): from now on only proved state applies");
  writeFileSync(join(agent.dir, ANCHOR), JSON.stringify(world.chain.anchorFile(0)), { mode: 0o600 });
  world.contract = { ...world.contract, lock: false };
  say("demo", `wrote ${ANCHOR}; the contract is unlocked on chain`);
  let since = nodeA.log.length;
  const exit = await world.restartAgent();
  say("demo", `the agent ended with ${JSON.stringify(exit)} and started again`);
  await nodeA.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
  await eventually(verifiedAccepts, (n) => n >= 1, 20000, "a verified bundle");
  c = await eventually(() => agent.contractFile(), (x) => x.stateVerified === true, 5000, "the verified state");
  say("demo", `stateVerified ${c.stateVerified}, lock ${c.lock}, checkpoint at masterchain block ${JSON.parse(readText(agent, CHECKPOINT)).lastSeqno}`);
  client.close();
  client = await world.client();
  say("owner", `echo unlocked -> ${await command(client, "echo unlocked")}`);

  heading('Tariff: "/charge-nudge" says the paid period ran out; a local event; the collector\'s schedule');
  await pull(nodeA); // the restart's registration opened a new window for the node's key
  const r = await nodeA.sendChargeNudge(world.agentPeer, { address: world.address, paidUntil: nowSeconds() - 3600 });
  say("node A", `"/charge-nudge" answered ${r.codeText}`);
  const emitted = await runCommand(agent, ["emit", "--name", "door", "--data", '{"open":true}'], { timeoutMs: 20000 });
  say("demo", `corvane emit --name door --data '{"open":true}' ended with ${emitted.code}`);
  await eventually(() => nodeA.events.find((e) => e.name === "door"), Boolean, 15000, "the door event");
  say("demo", "waiting for the charge loop and the collector (each looks once a minute)");
  since = nodeA.charges.length;
  await eventually(() => nodeA.charges.length > since, Boolean, 80000, "a charge");
  await eventually(() => agent.contractFile().paidUntil, (p) => p > nowSeconds(), 5000, "paidUntil moved on");
  await agent.waitForLog(/ScriptCollectorLoop: cron fired/, 65000);

  heading("Node A stops: three alives go unanswered and the agent registers with node B");
  since = nodeB.log.length;
  nodeA.stop();
  nodeB.silent.delete("GET /endpoints");
  say("demo", "node A stopped; node B now answers its master's \"/endpoints\"");
  await agent.waitForLog(/3 consecutive undelivered alives/, 60000);
  await nodeB.waitForRequest(registered, 90000, { since, what: "a registration with node B" });
  await eventually(() => agent.contractFile().nodeIpPort, (p) => p === nodeB.reachedAt, 5000, "node B stored");

  heading("SIGTERM and a restart: identity, binding, checkpoint and anchor are kept");
  const key = agent.device.publicHex;
  since = nodeB.log.length;
  await world.restartAgent();
  await nodeB.waitForRequest(registered, 30000, { since, what: "the registration after the restart" });
  const p = await nodeB.waitForRequest(pulled, 20000, { since, what: "a pull after the restart" });
  say("demo", `same key: ${agent.device.publicHex === key}; same address: ${agent.contractFile().address === world.address}; no pairing again; pulled from key block ${p.query.checkpoint?.split(":")[2]}`);
  client.close();

  if (opt.exit) {
    console.log("\nDone: every step above worked.");
    await stop(0);
  }
  console.log(`\nDone: every step above worked. The agent keeps running with node B; from a second terminal:`);
  console.log(`  cd ${here} && ${bin} status`);
  console.log(`  cd ${here} && ${bin} emit --name hello --data '{"from":"you"}'`);
  console.log("Ctrl-C stops the agent and the nodes.");
} catch (e) {
  console.error(`\nThe demonstration stopped: ${e.message.split("\n")[0]}`);
  await stop(1);
}
