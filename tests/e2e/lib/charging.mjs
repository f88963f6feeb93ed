// A device whose paid period ran out an hour ago, on a development node, for the charge loop's
// tests: its cached tariff is good, so its first look (at start) finds a Charge due.
import { contractAddress, Owner } from "./agent.mjs";
import { CONTENT } from "./coap.mjs";
import { nowSeconds } from "./owner.mjs";
import { assertReply } from "./suite.mjs";
import { contractFileOrNull, eventually, startAgentOn, startNode } from "./network.mjs";

export const PERIOD = 86400;
// The charge loop's pause.
export const TICK_MS = 60000;
export const registered = (e) => e.path === "/register" && e.code === "2.05";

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
