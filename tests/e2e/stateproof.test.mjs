// The device follows its contract through state-proof bundles that the development node serves:
// without a trust anchor it applies what the account says, marked unverified; with an anchor
// provisioned only bundles proved by the node's own validator-signed chain, which advance the
// checkpoint, move the anchor along rotated key blocks and survive a restart, while a forged or
// unproved bundle changes nothing.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { eventually, nodeClientMissing, requestMissing, startNode } from "./lib/network.mjs";
import { ProofChain, unprovedBundle } from "./devnode/chain.mjs";

const CONTRACT = "corvane.contract.json";
const ANCHOR = `${CONTRACT}.stateproof-anchor.json`;
const CHECKPOINT = `${CONTRACT}.stateproof-checkpoint.json`;
const registered = (e) => e.path === "/register" && e.code === "2.05";
const pulled = (e) => e.path === "/state-proof";
// What a bundle decides in the contract file (a "/sync" pins the node key there besides).
const contractState = (agent) => {
  const c = agent.contractFile();
  return Object.fromEntries(["devicePublicKey", "lock", "stat", "events", "ownerPublicKeys", "cronSchedule", "stateVerified"].map((k) => [k, c[k]]));
};
const readJson = (agent, name) => JSON.parse(readFileSync(join(agent.dir, name), "utf8"));

// An agent of `address` whose node serves the bundle `serve(agent, query)` gives; `anchor` is
// written beside the contract file before the start.
async function agentWithProofs(node, { address, owner, anchor, serve }) {
  const agent = new Agent({ owners: [owner], contract: { address, lock: false }, config: { masterNodes: [node.ipPort] } });
  agent.address = address;
  node.stateProof = (query) => JSON.stringify(serve(agent, query));
  if (anchor) writeFileSync(join(agent.dir, ANCHOR), JSON.stringify(anchor), { mode: 0o600 });
  await agent.start();
  after(() => agent.stop());
  return agent;
}

// A pull asked for through the node's "/sync" (its key pinned with the owner's authorisation).
async function pull(node, agent, owner) {
  const since = node.log.length;
  const r = await node.sendSync(agent.peer, { address: agent.address, owner, regEpoch: agent.contractFile().regEpoch });
  assert.equal(r.code >> 5, 2, `"/sync" answered ${r.text}`);
  await node.waitForRequest(pulled, 15000, { since, what: "a state-proof pull" });
}

const gateMissing = (node) => requestMissing(node, pulled, 20000, 'the registered agent never asked for "state-proof"', "state-proof gate");

test("state-proof bundles: the unverified bootstrap, and with an anchor the verified path", { skip: noAgent }, async (t) => {
  const node = await startNode();
  const owner = new Owner();
  const newOwner = new Owner();

  await t.test("without an anchor: owners and lock applied, unverified", async (st) => {
    // The node's bundles are whole and proved, but the device has nothing to check their chain
    // against: it takes the account's data as it stands.
    const address = "-1:" + contractAddress().slice(2);
    const chain = new ProofChain({ label: "e2e bootstrap" });
    const agent = await agentWithProofs(node, {
      address, owner,
      serve: (a) => chain.bundle({ address, nodeAddress: node.address, contract: { deviceKey: a.device.publicHex, lock: true, owners: { [newOwner.publicHex]: 1 } } }),
    });
    const missing = (await nodeClientMissing(node)) || (await gateMissing(node));
    if (missing) return st.skip(missing);
    const c = await eventually(() => agent.contractFile(), (x) => x.lock === true, 15000, "the lock applied");
    assert.equal(c.stateVerified, false);
    assert.deepEqual(Object.keys(c.ownerPublicKeys ?? {}), [newOwner.publicHex]);
  });

  await t.test("with an anchor: verified bundles advance; forged, unproved, foreign or older ones change nothing; rotation and restart", async (st) => {
    const chain = new ProofChain({ label: "e2e" });
    const address = "-1:" + contractAddress().slice(2);
    let contract = { lock: true, owners: { [owner.publicHex]: 1 } };
    let mode = "verified";
    const foreign = new ProofChain({ label: "e2e another network" });
    let firstBundle = null;
    const serve = (a, query) => {
      const c = { ...contract, deviceKey: a.device.publicHex };
      const args = { address, nodeAddress: node.address, contract: c };
      if (mode === "unproved") return unprovedBundle({ ...args, lastTxLt: 10n ** 12n });
      if (mode === "foreign") return foreign.bundle({ ...args, contract: { ...c, lock: !c.lock } });
      if (mode === "replayed") return firstBundle;
      const fromIndex = Math.max(0, chain.keyIndexOf(query.checkpoint));
      const b = chain.bundle({ ...args, fromIndex, forge: mode === "forged" });
      firstBundle ??= b;
      return b;
    };
    const agent = await agentWithProofs(node, { address, owner, anchor: chain.anchorFile(0), serve });
    const missing = (await nodeClientMissing(node)) || (await gateMissing(node));
    if (missing) return st.skip(missing);
    await agent.waitForLog(/trust anchor loaded/, 5000);
    await node.waitForRequest(registered, 30000, { what: "the registration" });

    // Bundles accepted by this process; a pull that must be accepted waits for one more.
    const accepts = () => (agent.log.match(/bundle ACCEPTED/g) ?? []).length;
    const acceptedPull = async () => {
      const before = accepts();
      await pull(node, agent, owner);
      await eventually(accepts, (k) => k > before, 15000, "the pulled bundle accepted");
    };
    await eventually(accepts, (k) => k >= 1, 15000, "the bundle of the registration accepted");
    let c = await eventually(() => agent.contractFile(), (x) => x.stateVerified === true, 5000, "the verified state");
    assert.equal(c.lock, true);
    assert.deepEqual(Object.keys(c.ownerPublicKeys), [owner.publicHex]);
    const first = readJson(agent, CHECKPOINT);
    assert.equal(first.lastSeqno, chain.lastSeqno);

    // Refused bundles change nothing: the contract's state, the verified mark and the checkpoint stay.
    const refused = async (m) => {
      mode = m;
      const before = contractState(agent);
      const cpBefore = readFileSync(join(agent.dir, CHECKPOINT), "utf8");
      const acceptsBefore = accepts();
      await pull(node, agent, owner);
      await new Promise((r) => setTimeout(r, 1500));
      assert.deepEqual(contractState(agent), before, `${m}: the contract's state is unchanged`);
      assert.equal(readFileSync(join(agent.dir, CHECKPOINT), "utf8"), cpBefore, `${m}: the checkpoint is unchanged`);
      assert.equal(accepts(), acceptsBefore, `${m}: not accepted`);
    };
    // A forged account, a bundle without proofs, one proved by validators the anchor does not name.
    for (const m of ["forged", "unproved", "foreign"]) await refused(m);

    // A newer verified bundle with the lock opened: applied, the checkpoint moves on.
    mode = "verified";
    contract = { ...contract, lock: false };
    await acceptedPull();
    c = await eventually(() => agent.contractFile(), (x) => x.lock === false, 5000, "the lock opened");
    assert.equal(c.stateVerified, true);
    assert.ok(readJson(agent, CHECKPOINT).lastSeqno > first.lastSeqno);
    // The first bundle again, older than the state it would replace (the lock closed).
    await refused("replayed");
    mode = "verified";

    // The validators rotate: the anchor moves to the new key block, and the file is rewritten.
    const k1 = chain.rotate();
    await acceptedPull();
    await eventually(() => agent.log, (l) => new RegExp(`trust anchor moved to key block seqno=${k1.seqno}`).test(l), 5000, "the anchor moved");
    assert.equal(readJson(agent, ANCHOR).block_id.seqno, k1.seqno);

    // A restart keeps the verified path: the moved anchor is loaded, and the next bundle (proved
    // from it) is accepted.
    await agent.stop({ keepDir: true });
    agent.log = "";
    const since = node.log.length;
    await agent.start();
    await agent.waitForLog(new RegExp(`trust anchor loaded: key block seqno=${k1.seqno}`), 5000);
    await node.waitForRequest((e) => pulled(e) && e.query.checkpoint?.split(":")[2] === String(k1.seqno), 30000, { since, what: "a pull from the moved anchor" });
    await eventually(accepts, (k) => k >= 1, 15000, "the bundle after the restart accepted");
    assert.equal(agent.contractFile().stateVerified, true);
  });
});
