// What the test files share: a running device with a connected client, torn down after the file's
// tests whatever happened, and the skip reason when there is no agent to test.
import { after } from "node:test";
import assert from "node:assert/strict";
import { Agent, binaryMissing, startDevice } from "./agent.mjs";
import { DeviceClient } from "./device.mjs";
import { OPT, codeText, readUint } from "./coap.mjs";

export const noAgent = binaryMissing;

// Starts a device (see startDevice) and a client for it; both go when the file's tests are done.
export async function deviceWithClient(options = {}, clientOptions = {}) {
  const agent = options instanceof Agent ? await options.start() : await startDevice(options);
  after(() => agent.stop());
  const client = await DeviceClient.connect(agent.peer, clientOptions);
  after(() => client.close());
  return { agent, client, owner: agent.owners?.[0], device: agent.device, address: agent.address };
}

export function assertReply(reply, code, text, where = "") {
  const got = `${codeText(reply.code)} ${JSON.stringify(reply.text)}`;
  assert.equal(codeText(reply.code), codeText(code), `${where} got ${got}`);
  if (text instanceof RegExp) assert.match(reply.text, text, `${where} got ${got}`);
  else if (text !== undefined) assert.equal(reply.text, text, `${where} got ${got}`);
}

export function sessionOption(reply) {
  return {
    notFound: readUint(reply.option(OPT.SESSION_NOT_FOUND)),
    expired: readUint(reply.option(OPT.SESSION_EXPIRED)),
  };
}
