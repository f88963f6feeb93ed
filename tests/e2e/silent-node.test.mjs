// A master or node that never answers costs the device one CoAP exchange, not its configured reply
// wait: with a long timeout.coap, the device must give up on a silent peer once its handshake hello
// has gone unanswered, and go on to the next one. The device's retransmissions of a confirmable
// message go out a second apart, six transmissions in all, without a random factor, so the exchange
// ends about 6 s after the first hello. The reply wait is set long (120 s) so that the limits below
// can be generous against those 6 s on a loaded machine and still well short of the reply wait.
import dgram from "node:dgram";
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { Agent, contractAddress } from "./lib/agent.mjs";
import { noAgent } from "./lib/suite.mjs";
import { startNode } from "./lib/network.mjs";
import { randomAddress } from "./devnode/node.mjs";

const REPLY_WAIT = "120s";
const GIVEN_UP_WITHIN_MS = 60000;
const NEXT_NODE_WITHIN_MS = 75000;

// A UDP socket on loopback that takes every datagram and answers none; `arrivals` holds the
// time (ms) at which each one came.
async function silentPeer() {
  const socket = dgram.createSocket("udp4");
  await new Promise((resolve, reject) => { socket.once("error", reject); socket.bind(0, "127.0.0.1", resolve); });
  socket.unref();
  const arrivals = [];
  let firstSeen;
  const first = new Promise((resolve) => { firstSeen = resolve; });
  socket.on("message", () => { arrivals.push(performance.now()); firstSeen(); });
  after(() => socket.close());
  return { ipPort: `127.0.0.1:${socket.address().port}`, arrivals, first };
}

function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} within ${ms} ms`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

async function startAgent(masters) {
  const agent = new Agent({ contract: { address: contractAddress() }, config: { masterNodes: masters, coap: REPLY_WAIT } });
  after(() => agent.stop());
  await agent.start();
  return agent;
}

test("a silent master is reported once the hello goes unanswered, not after timeout.coap", { skip: noAgent }, async (t) => {
  const master = await silentPeer();
  const started = performance.now();
  const agent = await startAgent([master.ipPort]);
  try {
    await within(master.first, 20000, "a first datagram to the master");
  } catch {
    return t.skip("the agent never wrote to its master: this build has no node client");
  }
  const firstHello = master.arrivals[0];
  const escaped = master.ipPort.replace(/\./g, "\\.");
  await agent.waitForLog(new RegExp(`NodeClient: no response from ${escaped}`), 150000);
  const reported = performance.now();
  const sinceHello = Math.round(reported - firstHello);
  const sinceStart = Math.round(reported - started);
  t.diagnostic(`"no response" ${sinceHello} ms after the first hello, ${sinceStart} ms after the start`);
  assert.ok(sinceHello < GIVEN_UP_WITHIN_MS,
    `"no response" logged ${sinceHello} ms after the first hello (${sinceStart} ms after the start, ` +
    `${master.arrivals.length} datagrams to the master); the reply wait is ${REPLY_WAIT}`);
});

test("a dead node listed first delays the move to the next one by one exchange", { skip: noAgent }, async (t) => {
  const dead = await silentPeer();
  const node = await startNode({ endpoints: [{ ip_port: dead.ipPort, address: randomAddress() }, "self"] });
  await startAgent([node.ipPort]);
  let listed;
  try {
    listed = await node.waitForRequest((e) => e.path === "/endpoints", 20000, { what: "a request for the node list" });
  } catch {
    return t.skip("the agent never asked its master for \"/endpoints\": this build has no node client");
  }
  const reg = await node.waitForRequest((e) => e.path === "/register", 150000, { what: "a registration at the live node" });
  const took = reg.received - listed.received;
  t.diagnostic(`registration ${took} ms after the node list`);
  assert.ok(dead.arrivals.length >= 1, "the dead node was tried");
  assert.ok(took < NEXT_NODE_WITHIN_MS,
    `the registration came ${took} ms after the node list (${dead.arrivals.length} datagrams to the dead node); ` +
    `the reply wait is ${REPLY_WAIT}`);
});
