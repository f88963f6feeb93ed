// The device contract's data cell as the agent reads it: a state-prefix bit and the device key,
// two addresses, then child1 (two addresses, the node, three references, 32 bits, the lock, stat
// and events switches) and child2 (the schedule as a snake string, an optional dictionary, the
// owners dictionary, 64 + 8 bits). Shared by the cell and the state-proof generators.
import { Address, Dictionary, beginCell } from "@ton/core";

export function snake(text) {
  const bytes = Buffer.from(text, "utf8");
  const chunks = [];
  for (let i = 0; i < bytes.length; i += 127) chunks.push(bytes.subarray(i, i + 127));
  if (chunks.length === 0) chunks.push(Buffer.alloc(0));
  let cell = null;
  for (let i = chunks.length - 1; i >= 0; i--) {
    const b = beginCell().storeBuffer(chunks[i]);
    if (cell) b.storeRef(cell);
    cell = b.endCell();
  }
  return cell;
}

// `r` is the caller's seeded generator: the filler fields take their values from it, in the order
// the cell fixtures have always drawn them.
// `library`, when given, takes the place of child1's first filler reference (the agent drops those
// references unread, so a library cell there must not stop it).
export function buildDeviceData(r, { key, node, lock, stat, events, schedule, owners, dict, statePrefix = 1, library = null }) {
  const dummy = () => beginCell().storeUint(r.int(0, 255), 8).endCell();
  const ownerDict = Dictionary.empty(Dictionary.Keys.BigUint(256), Dictionary.Values.Uint(8));
  for (const [k, v] of owners) ownerDict.set(k, v);
  const child2 = beginCell().storeRef(schedule).storeMaybeRef(dict ? dummy() : null);
  if (owners.length > 0) child2.storeBit(1).storeRef(beginCell().storeDictDirect(ownerDict).endCell());
  else child2.storeBit(0);
  child2.storeUint(r.big(64), 64).storeUint(r.int(0, 255), 8);
  const child1 = beginCell()
    .storeAddress(new Address(0, r.bytes(32)))
    .storeAddress(new Address(-1, r.bytes(32)))
    .storeAddress(node)
    .storeRef(library ?? dummy())
    .storeRef(dummy())
    .storeRef(dummy())
    .storeUint(r.int(0, 2 ** 31), 32)
    .storeBit(lock)
    .storeBit(stat)
    .storeBit(events)
    .storeRef(child2.endCell());
  return beginCell()
    .storeBit(statePrefix)
    .storeBuffer(key)
    .storeAddress(new Address(0, r.bytes(32)))
    .storeAddress(new Address(0, r.bytes(32)))
    .storeRef(child1.endCell())
    .endCell();
}

// The values the agent must read back out of a cell built from `layout`.
export function expectedDeviceData(layout) {
  const owners = {};
  for (const [k, v] of layout.owners) owners[k.toString(16).padStart(64, "0")] = v;
  const hex = (b) => Buffer.from(b).toString("hex");
  return {
    devicePublicKey: hex(layout.key),
    lock: layout.lock,
    stat: layout.stat,
    events: layout.events,
    hasNode: layout.node !== null,
    nodeWorkchain: layout.node ? layout.node.workChain : 0,
    nodeHash: layout.node ? hex(layout.node.hash) : "00".repeat(32),
    cronSchedule: layout.scheduleText,
    owners,
  };
}

// mulberry32: small, seedable, the same on every Node version.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), // inclusive
    pick: (list) => list[Math.floor(next() * list.length)],
    bytes: (n) => Buffer.from(Array.from({ length: n }, () => Math.floor(next() * 256))),
    big: (bits) => {
      let v = 0n;
      for (let i = 0; i < bits; i++) v = (v << 1n) | (next() < 0.5 ? 1n : 0n);
      return v;
    },
  };
}
