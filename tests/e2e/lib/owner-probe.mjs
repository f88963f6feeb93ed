// An owner who asks the device for "/info" at a steady pace and counts what it gets: the share of
// its requests answered and the longest stretch without an answer. Each request is given one
// CoAP retransmission schedule cut to `limitMs`; when one goes unanswered or draws a 4.01, the
// owner says hello again on the same socket (as a real client does once its session is gone) and
// goes on. Used by the flood tests, which compare what an owner gets under a flood with what the
// same owner got without it a moment before, on the same machine; with the length of their windows
// and what they report of the machine.
import { readFileSync } from "node:fs";
import { CONTENT } from "./coap.mjs";
import { clientHandshake } from "./secure.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Seconds each window of a flood test lasts: CORVANE_E2E_FLOOD_SECONDS, 10 by default, 5 to 60.
export const FLOOD_SECONDS = Math.max(5, Math.min(Number(process.env.CORVANE_E2E_FLOOD_SECONDS ?? 10), 60));

// Asks every `everyMs` for `seconds`: {asked, answered, share, maxGapMs, rehandshakes}. The gap runs
// from the window's start to the first answer, between answers, and from the last to the end.
export async function askInfo(client, { seconds, everyMs = 500, limitMs = 5000 }) {
  let asked = 0, answered = 0, rehandshakes = 0;
  const start = Date.now();
  const end = start + seconds * 1000;
  let lastAnswer = start, maxGapMs = 0;
  while (Date.now() < end) {
    const t0 = Date.now();
    asked++;
    let ok = false;
    try {
      const r = await client.get("/info", {
        timeoutMs: limitMs, lingerMs: 0, retransmit: { ackTimeoutMs: 1000, backoff: 1, maxTransmit: 5 }, shortOfSchedule: true,
      });
      ok = r.code === CONTENT;
    } catch {
      ok = false;
    }
    const now = Date.now();
    if (ok) {
      answered++;
      maxGapMs = Math.max(maxGapMs, now - lastAnswer);
      lastAnswer = now;
    } else {
      try {
        client.handshake = await clientHandshake(client.ep, client.peer, client.handshake.keys, { timeoutMs: limitMs, shortOfSchedule: true });
        client.session = client.handshake.session;
        rehandshakes++;
      } catch {
        // No hello reply either: the next request tries under the old session.
      }
    }
    const spent = Date.now() - t0;
    if (spent < everyMs) await sleep(everyMs - spent);
  }
  maxGapMs = Math.max(maxGapMs, Date.now() - lastAnswer);
  return { asked, answered, share: asked ? answered / asked : 0, maxGapMs, rehandshakes };
}

// CPU seconds the process has used (user and system), from /proc (Linux); NaN elsewhere.
export function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return NaN;
  }
}

// The machine's load averages (1, 5, 15 min), for a test's diagnostics; "?" without /proc.
export function loadAverage() {
  try {
    return readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  } catch {
    return "?";
  }
}

export const describeAsked = (r) => `${r.answered} of ${r.asked} answered (${(100 * r.share).toFixed(0)} %), longest gap ${(r.maxGapMs / 1000).toFixed(1)} s, ${r.rehandshakes} new hellos`;
