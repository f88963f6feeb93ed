// The world of the whole-agent scenario: two development nodes (the second listed only once the
// first stops), one agent started from an empty directory, its owner, the chain that proves the
// contract's state, and optionally loss relays in front of each node and of the agent, so that
// every datagram between them can be lost. Shared by the scenario test and the soak tool.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Agent, Owner } from "./agent.mjs";
import { DeviceClient } from "./device.mjs";
import { LossRelay } from "./relay.mjs";
import { DevNode } from "../devnode/node.mjs";
import { ProofChain } from "../devnode/chain.mjs";

export const CONTRACT = "corvane.contract.json";
export const ANCHOR = `${CONTRACT}.stateproof-anchor.json`;
export const CHECKPOINT = `${CONTRACT}.stateproof-checkpoint.json`;

export const registered = (e) => e.path === "/register" && e.code === "2.05";
export const pulled = (e) => e.path === "/state-proof";

export function readText(agent, name) {
  try {
    return readFileSync(join(agent.dir, name), "utf8");
  } catch {
    return null;
  }
}

export const masterchainAddress = () => "-1:" + randomBytes(32).toString("hex");

export class ScenarioWorld {
  // loss: the share of datagrams each relay drops in each direction (0: no relays at all).
  // bound: start with a contract file naming a fresh address instead of an empty directory.
  // dir: the agent's directory (see Agent), else a temporary one.
  constructor({ loss = 0, seed = Number(process.env.CORVANE_E2E_SEED ?? 20240501), alive = "2s", bound = false, debug = true, dir } = {}) {
    this.loss = loss;
    this.dir = dir;
    this.debug = debug;
    this.seed = seed;
    this.alive = alive;
    this.owner = new Owner();
    this.chain = new ProofChain({ label: "scenario" });
    // What the contract on chain says; the nodes serve bundles of it.
    this.contract = { lock: false, stat: true, events: true, schedule: "* * * * *", owners: { [this.owner.publicHex]: 1 } };
    // One chain: every node reads the same contract seqnos, so a message that one node put on the
    // chain is seen by the next one the device registers with.
    this.seqnos = new Map();
    this.relays = [];
    // A masterchain account: the development node's chain proves those directly.
    this.address = bound ? masterchainAddress() : null;
  }

  // A relay in front of `target` when the world is lossy, else the target itself.
  async #front(target) {
    if (!this.loss) return target;
    const relay = await new LossRelay(target, { seed: this.seed + this.relays.length, drop: this.loss, duplicate: 0, reorder: 0 }).open();
    this.relays.push(relay);
    return relay.peer;
  }

  async #node() {
    const node = await new DevNode({}).start();
    node.seqnos = this.seqnos;
    const front = await this.#front({ host: node.host, port: node.port });
    node.reachedAt = `${front.host}:${front.port}`;
    node.listing = { ip_port: node.reachedAt, address: node.address };
    node.endpoints = [node.listing];
    node.stateProof = (query) => JSON.stringify(this.bundle(node, query));
    return node;
  }

  // The contract's state as the chain proves it now, from the key block the device's checkpoint
  // names (the first one when it names none).
  bundle(node, query = {}) {
    const fromIndex = Math.max(0, this.chain.keyIndexOf(query.checkpoint));
    return this.chain.bundle({ address: this.address, nodeAddress: node.address, fromIndex, contract: { ...this.contract, deviceKey: this.agent.device.publicHex } });
  }

  async start() {
    this.nodeA = await this.#node();
    this.nodeB = await this.#node();
    // The agent knows both as masters; the second does not answer until the first stops.
    this.nodeB.silent.add("GET /endpoints");
    // A fresh directory: no key file, no contract file; the agent makes its identity.
    const config = { masterNodes: [this.nodeA.reachedAt, this.nodeB.reachedAt], alive: this.alive, debug: this.debug };
    this.agent = new Agent({ keys: "agent", contract: this.address ? { address: this.address } : null, config, dir: this.dir });
    await this.agent.start();
    this.agentFront = await this.#front(this.agent.peer);
    return this;
  }

  // The agent's current address for owners and nodes (through its relay when lossy).
  get agentPeer() { return this.relays.length ? this.agentFront : this.agent.peer; }

  async restartAgent({ signal = "SIGTERM" } = {}) {
    const exit = await this.agent.stop({ signal, keepDir: true });
    const port = this.agent.port;
    this.agent.log = "";
    await this.agent.start();
    if (this.agent.port !== port && this.loss) this.relays.find((r) => r.target.port === port).target = this.agent.peer;
    return exit;
  }

  async client() {
    return DeviceClient.connect(this.agentPeer, { transport: "secure" });
  }

  async stop() {
    for (const r of this.relays) r.close();
    await this.agent?.stop().catch(() => {});
    this.nodeA?.stop();
    this.nodeB?.stop();
  }
}
