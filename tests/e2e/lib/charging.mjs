// A device whose paid period ran out an hour ago, on a development node, for the charge loop's
// tests: its cached tariff is good, so its first look (at start) finds a Charge due.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { contractAddress, Owner } from "./agent.mjs";
import { CONTENT } from "./coap.mjs";
import { nowSeconds } from "./owner.mjs";
import { assertReply } from "./suite.mjs";
import { contractFileOrNull, eventually, startAgentOn, startNode } from "./network.mjs";

export const PERIOD = 86400;
// The charge loop's pause.
export const TICK_MS = 60000;
export const registered = (e) => e.path === "/register" && e.code === "2.05";
// The Charge's record, beside the contract file.
export const RECORD = "corvane.contract.json.charge.json";

// `setUp(node)` turns the node's knobs before the agent starts; `env` is the agent's extra
// environment; the tariff stays valid for `tariffValidFor` seconds; `contract` adds to the contract
// file's members. Returns {node, agent, address, owner, paidUntil}.
export async function chargingDevice({ setUp, env, tariffValidFor = PERIOD, contract = {} } = {}) {
  const node = await startNode({ initialSeqno: 40 });
  setUp?.(node);
  const owner = new Owner();
  const address = contractAddress();
  const paidUntil = nowSeconds() - 3600;
  const agent = await startAgentOn(node, {
    owners: [owner],
    ...(env ? { env } : {}),
    contract: {
      address, paidUntil, group: "dev", tariffFee: "1000000000", tariffPeriod: PERIOD, tariffProfitShare: 30,
      tariffValidUntil: nowSeconds() + tariffValidFor, tariffMinBalance: "50000000",
      tariffSignature: node.nodeKey.sign(Buffer.from("dev tariff")).toString("base64"),
      ...contract,
    },
  });
  return { node, agent, address, owner, paidUntil };
}

// Pins the node's key within the window that the device's registration opens, so that it may
// nudge. The node logs its answer as it sends it; the window opens once the device has taken it.
export async function pinNode(d) {
  const reg = await d.node.waitForRequest(registered, 30000, { what: "the registration" });
  const regEpoch = Number(JSON.parse(reg.body).re);
  await eventually(() => Number(contractFileOrNull(d.agent)?.regEpoch), (e) => e === regEpoch, 30000, "the registration taken by the device");
  assertReply(await d.node.sendSync(d.agent.peer, { address: d.address, owner: d.owner, regEpoch }), CONTENT);
}

// As if the device came back `seconds` later: writes the Charge's `record` (as read at the power
// cut) back with its validUntil that much earlier, so that what decides stays the device's own rule.
export function ageRecord(agent, record, seconds) {
  writeFileSync(join(agent.dir, RECORD), JSON.stringify({ ...record, validUntil: record.validUntil - seconds }));
}

// Starts the agent of `d` again after its power cut, with nothing of the run before (no extra
// environment, an empty log, a new port: another process may have taken the old one). Returns the
// node log's length before the start, and when the start was done.
export async function startAgain({ node, agent }) {
  const since = node.log.length;
  agent.env = {};
  agent.log = "";
  agent.port = undefined;
  await agent.start();
  return { since, restarted: Date.now() };
}
