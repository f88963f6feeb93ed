// A device with a trust anchor provisioned beside its contract file and a state-proof duration
// that the configuration cannot hold (a number beyond its range): the anchor still decides. A
// bundle that closes the lock, whole but signed by validators the anchor does not name (what a
// node that invents the state sends), changes nothing; a bundle proved from the anchor is applied
// as verified.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, requestMissing } from "./lib/network.mjs";
import { ProofChain } from "./devnode/chain.mjs";
import { DevNode } from "./devnode/node.mjs";
import { ANCHOR, pulled, registered } from "./lib/scenario.mjs";

const OUT_OF_RANGE = "99999999999s";

// An agent whose configuration sets `setting` (a key under "stateproof:") out of range.
function agentWithSetting(node, { address, owner, setting, anchor }) {
  const agent = new Agent({ owners: [owner], contract: { address, lock: false }, config: { masterNodes: [node.ipPort] } });
  agent.address = address;
  const config = join(agent.dir, "config", "corvane.yml");
  const text = readFileSync(config, "utf8");
  const line = new RegExp(`^  ${setting}: .*$`, "m");
  assert.match(text, line, `the suite's configuration sets stateproof.${setting}`);
  writeFileSync(config, text.replace(line, `  ${setting}: ${OUT_OF_RANGE}`));
  writeFileSync(join(agent.dir, ANCHOR), JSON.stringify(anchor), { mode: 0o600 });
  return agent;
}

// A pull asked for through the node's "/sync" (its key pinned with the owner's authorisation);
// resolves once the node has served it. Pulls run one at a time, so by then every earlier pull
// has been decided.
async function pull(node, agent, owner) {
  const since = node.log.length;
  const r = await node.sendSync(agent.peer, { address: agent.address, owner, regEpoch: agent.contractFile().regEpoch });
  assert.equal(r.code >> 5, 2, `"/sync" answered ${r.text}`);
  await node.waitForRequest(pulled, 45000, { since, what: "a state-proof pull" });
}

test("a state-proof setting out of range never opens a provisioned anchor", { skip: noAgent }, async (t) => {
  for (const setting of ["verify_floor", "max_age", "max_drift"]) {
    await t.test(`stateproof.${setting}: ${OUT_OF_RANGE}`, async (st) => {
      const node = await new DevNode().start();
      const owner = new Owner();
      const address = "-1:" + contractAddress().slice(2);
      const chain = new ProofChain({ label: `e2e settings ${setting}` });
      const invented = new ProofChain({ label: `e2e settings ${setting}, the node's own` });
      const agent = agentWithSetting(node, { address, owner, setting, anchor: chain.anchorFile(0) });
      // The node's word: the lock closed (the owners kept, so that its "/sync" still pins).
      let proved = false;
      node.stateProof = (query) => {
        const args = { address, nodeAddress: node.address, contract: { deviceKey: agent.device.publicHex, lock: true, owners: { [owner.publicHex]: 1 } } };
        return JSON.stringify(proved ? chain.bundle({ ...args, fromIndex: Math.max(0, chain.keyIndexOf(query.checkpoint)) }) : invented.bundle(args));
      };
      try {
        await agent.start();
        const missing = (await nodeClientMissing(node)) ||
          (await requestMissing(node, pulled, 30000, 'the registered agent never asked for "state-proof"', "state-proof gate"));
        if (missing) return st.skip(missing);
        assert.equal(agent.exit, null, `the agent ended: ${agent.log}`);
        await node.waitForRequest(registered, 30000, { what: "the registration" });
        // The registration's own pull (the registration is on file by then), then one more: both
        // served the invented state.
        await node.waitForRequest(pulled, 30000, { since: node.log.findIndex(registered), what: "the registration's pull" });
        await pull(node, agent, owner);
        let c = agent.contractFile();
        assert.equal(c.lock, false, "the node's invented lock was applied");
        assert.notEqual(c.stateVerified, true);
        assert.match(agent.log, new RegExp(`stateproof\\.${setting}`), "the agent names the setting it could not read");

        // The anchor is in force: what it proves is applied, as verified.
        proved = true;
        await pull(node, agent, owner);
        c = await eventually(() => agent.contractFile(), (x) => x.stateVerified === true, 15000, "the proved state applied");
        assert.equal(c.lock, true);
      } finally {
        await agent.stop();
        await node.stop();
      }
    });
  }
});
