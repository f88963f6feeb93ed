// The collector schedule follows the contract as soon as a state pull brings it: a schedule that
// matches every minute, switched on by a pull in the middle of a minute, is taken up at once and
// fires within that same minute (not at the start of the next one), and runs no script.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, requestMissing, startNode } from "./lib/network.mjs";
import { ProofChain } from "./devnode/chain.mjs";
import { pulled, registered } from "./lib/scenario.mjs";

const EVERY_MINUTE = "* * * * *";

// A pull asked for through the node's "/sync" (its key pinned with the owner's authorisation).
async function pull(node, agent, owner) {
  const since = node.log.length;
  const r = await node.sendSync(agent.peer, { address: agent.address, owner, regEpoch: agent.contractFile().regEpoch });
  assert.equal(r.code >> 5, 2, `"/sync" answered ${r.text}`);
  await node.waitForRequest(pulled, 45000, { since, what: "a state-proof pull" });
}

// Resolves 2 s into the next minute (or this one, when it is not yet 2 s old), so that what follows
// has all the rest of that minute before the next one starts.
function earlyInAMinute() {
  const wait = (62000 - (Date.now() % 60000)) % 60000;
  return new Promise((r) => setTimeout(r, wait));
}

// The Unix minute of a log line's "YYYY-MM-DDTHH:MM:SSZ" stamp.
const minuteOfStamp = (stamp) => Math.floor(Date.parse(stamp) / 60000);

test("collector: a schedule that a pull brings mid-minute fires in that minute", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const owner = new Owner();
  const address = "-1:" + contractAddress().slice(2);
  const chain = new ProofChain({ label: "e2e collector" });
  let contract = { lock: false, stat: false, owners: { [owner.publicHex]: 1 } };
  const agent = new Agent({ owners: [owner], contract: { address, lock: false }, config: { masterNodes: [node.ipPort] } });
  agent.address = address;
  // A script the device must not run (it runs no collector script): it would leave "ran" behind.
  writeFileSync(join(agent.dir, "collectors", "collect.sh"), "#!/bin/sh\ntouch ../ran\n", { mode: 0o755 });
  node.stateProof = () => JSON.stringify(chain.bundle({ address, nodeAddress: node.address, contract: { ...contract, deviceKey: agent.device.publicHex } }));
  await agent.start();
  after(() => agent.stop());
  const missing = (await nodeClientMissing(node)) ||
    (await requestMissing(node, pulled, 20000, 'the registered agent never asked for "state-proof"', "state-proof gate"));
  if (missing) return t.skip(missing);
  if (!/ScriptCollectorLoop: starting/.test(agent.log)) return t.skip('the agent never logged "ScriptCollectorLoop: starting": this build has no collector');
  await node.waitForRequest(registered, 30000, { what: "the registration" });
  // The first "/sync" pins the node's key while the registration's window is open; the switch is
  // still off, so the collector stays silent.
  await pull(node, agent, owner);
  await eventually(() => agent.contractFile(), (c) => c.stat === false && c.ownerPublicKeys?.[owner.publicHex] !== undefined, 15000, "the first bundle applied");
  assert.doesNotMatch(agent.log, /cron updated/);

  await earlyInAMinute();
  const minute = Math.floor(Date.now() / 60000);
  contract = { ...contract, stat: true, schedule: EVERY_MINUTE };
  await pull(node, agent, owner);
  // Without the wake on the change, both lines wait for the next minute's start, 40 s and more away.
  const updated = await agent.waitForLog(/(\S+) \[INFO \] ScriptCollectorLoop: cron updated: \* \* \* \* \*\n/, 30000);
  const fired = await agent.waitForLog(/(\S+) \[INFO \] ScriptCollectorLoop: cron fired for (\d\d:\d\d) UTC; no script is run \(\.\/collectors is not read\)\n/, 30000);
  assert.equal(minuteOfStamp(updated[1]), minute, `"cron updated" in the minute of the pull: ${updated[0]}`);
  assert.equal(minuteOfStamp(fired[1]), minute, `"cron fired" in the minute of the pull: ${fired[0]}`);
  assert.equal(fired[2], fired[1].slice(11, 16), `the line names the minute it fired for: ${fired[0]}`);
  // As the line says, nothing in the directory ran: the script there would have left its mark.
  assert.equal(existsSync(join(agent.dir, "ran")), false, "a collector script ran");
});
