// "/sync" and "/charge-nudge": the node's minute-stamped signals. The first "/sync" within the pin
// window after a registration pins the node's key (with an owner's authorisation); afterwards only
// that key is accepted, and "/charge-nudge" caches the node's tariff in the contract file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Owner, contractAddress } from "./lib/agent.mjs";
import { BAD_REQUEST, CHANGED, CONTENT, UNAUTHORIZED } from "./lib/coap.mjs";
import { NodeKey, nowSeconds } from "./lib/owner.mjs";
import { assertReply, deviceWithClient, noAgent } from "./lib/suite.mjs";

const WINDOW_EXPIRED = "nodePubKey pin window expired; re-register to open a new window";
const NEEDS_OWNER = "node-pin requires owner authorisation";

// A stamp of the previous minute turns two minutes old when the device's clock passes the minute
// while the request travels: keep such requests away from the end of a minute.
async function clearOfMinuteEnd() {
  const s = new Date().getUTCSeconds();
  if (s >= 50) await new Promise((r) => setTimeout(r, (61 - s) * 1000));
}

function syncBody({ node, address, at = nowSeconds(), owner, regEpoch, oapk, oas, ...extra }) {
  const body = { address, nodePubKey: node.publicHex, signature: node.stamp(at), ...extra };
  if (owner) {
    body.oapk = oapk ?? owner.publicHex;
    body.oas = oas ?? owner.nodePinSignature({ address, nodePubKey: node.publicHex, regEpoch });
  }
  return body;
}

test("/sync pins the node key within the window, with an owner's authorisation, and then holds to it", { skip: noAgent }, async (t) => {
  const regEpoch = 7;
  const { agent, client, owner, address } = await deviceWithClient({
    contract: { regEpoch, nodePinWindowUntil: nowSeconds() + 120 },
  });
  const node = new NodeKey();
  const sync = (b) => client.post("/sync", JSON.stringify(b));

  await t.test("refusals before the pin leave the state alone", async () => {
    const stranger = new Owner();
    const cases = [
      ["no owner authorisation", syncBody({ node, address }), UNAUTHORIZED, NEEDS_OWNER],
      ["authorisation by a stranger", syncBody({ node, address, owner: stranger, regEpoch }), UNAUTHORIZED, NEEDS_OWNER],
      ["authorisation for another epoch", syncBody({ node, address, owner, regEpoch: regEpoch + 1 }), UNAUTHORIZED, "invalid owner node-pin signature"],
      ["authorisation for another key", syncBody({ node, address, owner, regEpoch, oas: owner.nodePinSignature({ address, nodePubKey: new NodeKey().publicHex, regEpoch }) }), UNAUTHORIZED, "invalid owner node-pin signature"],
      ["a stamp two minutes old", syncBody({ node, address, owner, regEpoch, at: nowSeconds() - 120 }), BAD_REQUEST, "invalid signature"],
      ["a stamp of the next minute but one", syncBody({ node, address, owner, regEpoch, at: nowSeconds() + 120 }), BAD_REQUEST, "invalid signature"],
      ["another device's address", syncBody({ node, address: contractAddress(), owner, regEpoch }), BAD_REQUEST, "wrong device address"],
      ["no node key", { ...syncBody({ node, address, owner, regEpoch }), nodePubKey: "" }, BAD_REQUEST, "missing nodePubKey"],
      ["address as a number", { ...syncBody({ node, address, owner, regEpoch }), address: 5 }, BAD_REQUEST, /.+/],
    ];
    for (const [what, body, code, text] of cases) assertReply(await sync(body), code, text, `${what}:`);
    assertReply(await client.post("/sync", "[1,"), BAD_REQUEST, /.+/, "not JSON:");
    assert.equal(agent.contractFile().nodePubKey, undefined);
  });

  await t.test("a stamp of the previous minute pins the key and answers the registration epoch", async () => {
    await clearOfMinuteEnd();
    const r = await sync(syncBody({ node, address, owner, regEpoch, at: nowSeconds() - 60 }));
    assertReply(r, CONTENT, JSON.stringify({ re: String(regEpoch) }));
    assert.equal(agent.contractFile().nodePubKey, node.publicHex);
  });

  await t.test("the pinned key needs no owner any more; another key is refused", async () => {
    assertReply(await sync(syncBody({ node, address })), CONTENT, JSON.stringify({ re: String(regEpoch) }));
    const other = new NodeKey();
    assertReply(await sync(syncBody({ node: other, address, owner, regEpoch })), UNAUTHORIZED, "nodePubKey mismatch");
    assert.equal(agent.contractFile().nodePubKey, node.publicHex);
  });
});

test("/sync outside the pin window is refused until the next registration", { skip: noAgent }, async (t) => {
  for (const [what, until] of [["window closed", nowSeconds() - 5], ["window never opened", 0]]) {
    await t.test(what, async () => {
      const { agent, client, owner, address } = await deviceWithClient({ contract: { regEpoch: 3, nodePinWindowUntil: until } });
      const r = await client.post("/sync", JSON.stringify(syncBody({ node: new NodeKey(), address, owner, regEpoch: 3 })));
      assertReply(r, UNAUTHORIZED, WINDOW_EXPIRED);
      assert.equal(agent.contractFile().nodePubKey, undefined);
    });
  }
});

function nudgeBody({ node, address, at = nowSeconds(), tariff, ...extra }) {
  return {
    address, nodePubKey: node.publicHex, signature: node.stamp(at), paidUntil: nowSeconds() + 3600, group: "g1",
    tariff: { fee: "1500000000", period: 86400, profitShare: 30, validUntil: nowSeconds() + 7200, minBalance: "50000000", signature: "c2lnbmVk", ...tariff },
    ...extra,
  };
}

test("/charge-nudge stores the pinned node's tariff in the contract file", { skip: noAgent }, async (t) => {
  const node = new NodeKey();
  const { agent, client, address } = await deviceWithClient({ contract: { nodePubKey: node.publicHex, group: "old-group" } });
  const nudge = (b) => client.post("/charge-nudge", JSON.stringify(b));

  await t.test("refusals change nothing", async () => {
    const before = agent.contractFile();
    const cases = [
      ["another node's key", nudgeBody({ node: new NodeKey(), address }), UNAUTHORIZED, "nodePubKey mismatch"],
      ["a stale stamp", nudgeBody({ node, address, at: nowSeconds() - 180 }), BAD_REQUEST, "invalid signature"],
      ["another address", nudgeBody({ node, address: contractAddress() }), BAD_REQUEST, "wrong device address"],
      ["no tariff", { ...nudgeBody({ node, address }), tariff: undefined }, BAD_REQUEST, "missing tariff"],
      ["tariff not an object", { ...nudgeBody({ node, address }), tariff: "cheap" }, BAD_REQUEST, "missing tariff"],
      ["period 0", nudgeBody({ node, address, tariff: { period: 0 } }), BAD_REQUEST, "malformed tariff"],
      ["empty fee", nudgeBody({ node, address, tariff: { fee: "" } }), BAD_REQUEST, "malformed tariff"],
      ["empty tariff signature", nudgeBody({ node, address, tariff: { signature: "" } }), BAD_REQUEST, "malformed tariff"],
      ["period beyond 32 bits", nudgeBody({ node, address, tariff: { period: 2 ** 32 + 5 } }), BAD_REQUEST, /.+/],
      ["profit share beyond 8 bits", nudgeBody({ node, address, tariff: { profitShare: 300 } }), BAD_REQUEST, /.+/],
      ["paidUntil beyond 64 bits", nudgeBody({ node, address, paidUntil: 1e300 }), BAD_REQUEST, /.+/],
      ["negative period", nudgeBody({ node, address, tariff: { period: -86400 } }), BAD_REQUEST, /.+/],
      ["period as text", nudgeBody({ node, address, tariff: { period: "86400" } }), BAD_REQUEST, /.+/],
    ];
    for (const [what, body, code, text] of cases) assertReply(await nudge(body), code, text, `${what}:`);
    assert.deepEqual(agent.contractFile(), before);
  });

  await t.test("an accepted nudge answers 2.04 {} and is saved at once", async () => {
    await clearOfMinuteEnd();
    const body = nudgeBody({ node, address, at: nowSeconds() - 60 });
    assertReply(await nudge(body), CHANGED, "{}");
    const c = agent.contractFile();
    assert.equal(c.paidUntil, body.paidUntil);
    assert.equal(c.group, "g1");
    assert.equal(c.tariffFee, body.tariff.fee);
    assert.equal(c.tariffPeriod, 86400);
    assert.equal(c.tariffProfitShare, 30);
    assert.equal(c.tariffValidUntil, body.tariff.validUntil);
    assert.equal(c.tariffMinBalance, body.tariff.minBalance);
    assert.equal(c.tariffSignature, body.tariff.signature);
  });

  await t.test("a nudge without group keeps the stored one", async () => {
    const body = nudgeBody({ node, address, group: undefined, tariff: { period: 3600, validUntil: 0, profitShare: 0 } });
    assertReply(await nudge(body), CHANGED, "{}");
    const c = agent.contractFile();
    assert.equal(c.group, "g1");
    assert.equal(c.tariffPeriod, 3600);
    assert.equal(c.tariffValidUntil, undefined, "0 is not written");
  });
});

test("/charge-nudge needs a pinned key, and neither signal is taken by a device without an address", { skip: noAgent }, async (t) => {
  const node = new NodeKey();
  await t.test("no pinned key", async () => {
    const { client, address } = await deviceWithClient({ contract: { nodePinWindowUntil: nowSeconds() + 120 } });
    assertReply(await client.post("/charge-nudge", JSON.stringify(nudgeBody({ node, address }))), UNAUTHORIZED, "node not pinned; register first");
  });
  await t.test("no address", async () => {
    const owner = new Owner();
    const { agent, client } = await deviceWithClient({ owners: [owner], contract: { address: "", nodePubKey: node.publicHex, nodePinWindowUntil: nowSeconds() + 120 } });
    assertReply(await client.post("/charge-nudge", JSON.stringify(nudgeBody({ node, address: "" }))), BAD_REQUEST, "wrong device address");
    assertReply(await client.post("/sync", JSON.stringify(syncBody({ node, address: "", owner, regEpoch: 0 }))), BAD_REQUEST, "wrong device address");
    assert.equal(agent.contractFile().paidUntil, undefined);
  });
});
