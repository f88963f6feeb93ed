// CoAP messages as plain objects, encoded and decoded with the coap-packet codec.
//
// A message: { type: CON|NON|ACK|RST, code: code byte, mid, token: Buffer, options: [[number, Buffer]],
// payload: Buffer }. Options keep their order; repeatable ones may appear several times.
import packet from "coap-packet";

export const CON = 0, NON = 1, ACK = 2, RST = 3;
export const TYPE_NAMES = ["CON", "NON", "ACK", "RST"];

export const code = (cls, detail) => (cls << 5) | detail;
export const codeText = (c) => `${c >> 5}.${String(c & 31).padStart(2, "0")}`;
export const GET = 1, POST = 2, PUT = 3, DELETE = 4;
export const EMPTY = 0;
export const CONTENT = code(2, 5), CHANGED = code(2, 4), CONTINUE = code(2, 31);
export const BAD_REQUEST = code(4, 0), UNAUTHORIZED = code(4, 1), FORBIDDEN = code(4, 3), NOT_FOUND = code(4, 4);
export const INTERNAL_ERROR = code(5, 0);

export const OPT = {
  URI_HOST: 3, URI_PATH: 11, CONTENT_FORMAT: 12, URI_QUERY: 15, BLOCK2: 23, BLOCK1: 27,
  URI_SCHEME: 2111, WINDOW_SIZE: 3001, WINDOW_CHANGABLE: 3002, PROXY_SECURITY_ID: 3004, COOKIE: 3036,
  HANDSHAKE_TYPE: 3999, SESSION_NOT_FOUND: 4001, SESSION_EXPIRED: 4003, COAPS_URI: 4005,
};

// coap-packet names the options it knows; everything else travels as its decimal number.
const NAMES = {
  "If-Match": 1, "Uri-Host": 3, ETag: 4, "If-None-Match": 5, Observe: 6, "Uri-Port": 7, "Location-Path": 8,
  OSCORE: 9, "Uri-Path": 11, "Content-Format": 12, "Max-Age": 14, "Uri-Query": 15, "Hop-Limit": 16, Accept: 17,
  "Q-Block1": 19, "Location-Query": 20, Block2: 23, Block1: 27, Size2: 28, "Q-Block2": 31, "Proxy-Uri": 35,
  "Proxy-Scheme": 39, Size1: 60, "No-Response": 258, "OCF-Accept-Content-Format-Version": 2049,
  "OCF-Content-Format-Version": 2053,
};
const optionNumber = (name) => NAMES[name] ?? Number.parseInt(name, 10);

export function encode(m) {
  const options = m.options.map(([n, v]) => ({ name: String(n), value: Buffer.from(v) }));
  return packet.generate({
    confirmable: m.type === CON,
    reset: m.type === RST,
    ack: m.type === ACK,
    code: codeText(m.code),
    messageId: m.mid,
    token: m.token ?? Buffer.alloc(0),
    options,
    payload: m.payload ?? Buffer.alloc(0),
  }, 65535);
}

// Throws on datagrams that are not CoAP. The codec refuses code 0.00 with a token or options (which
// block acknowledgements carry), so such datagrams are decoded with the code byte set aside.
export function decode(datagram) {
  const buf = Buffer.from(datagram);
  if (buf.length < 4) throw new Error("decode: shorter than a CoAP header");
  if ((buf[0] & 0x0f) > 8) throw new Error("decode: token length above 8");
  const codeByte = buf[1];
  const work = codeByte === 0 && buf.length > 4 ? Buffer.concat([buf.subarray(0, 1), Buffer.from([1]), buf.subarray(2)]) : buf;
  const p = packet.parse(work);
  if (work.length > 4 && p.payload.length === 0 && work[work.length - 1] === 0xff && hasPayloadMarker(work)) {
    throw new Error("decode: payload marker without payload");
  }
  const type = p.confirmable ? CON : p.ack ? ACK : p.reset ? RST : NON;
  return {
    type, code: codeByte, mid: p.messageId, token: Buffer.from(p.token),
    options: p.options.map((o) => [optionNumber(o.name), Buffer.from(o.value)]),
    payload: Buffer.from(p.payload),
  };
}

function hasPayloadMarker(buf) {
  // walk the options to see whether the last byte is a marker rather than option data
  let i = 4 + (buf[0] & 0x0f);
  while (i < buf.length) {
    const b = buf[i];
    if (b === 0xff) return i === buf.length - 1;
    let d = b >> 4, l = b & 15;
    i++;
    if (d === 13) i += 1; else if (d === 14) i += 2;
    if (l === 13) { l = buf[i] + 13; i += 1; } else if (l === 14) { l = buf.readUInt16BE(i) + 269; i += 2; }
    i += l;
  }
  return false;
}

export const opt = (m, n) => m.options.find(([k]) => k === n)?.[1];
export const opts = (m, n) => m.options.filter(([k]) => k === n).map(([, v]) => v);
export const hasOpt = (m, n) => m.options.some(([k]) => k === n);
export const withoutOpt = (m, ...ns) => ({ ...m, options: m.options.filter(([k]) => !ns.includes(k)) });

export function uintBytes(v) {
  if (v === 0) return Buffer.alloc(0);
  const out = [];
  while (v > 0) { out.unshift(v & 0xff); v = Math.floor(v / 256); }
  return Buffer.from(out);
}

export function readUint(b) {
  if (b === undefined) return undefined;
  if (b.length > 4) throw new Error("readUint: longer than 4 bytes");
  let v = 0;
  for (const x of b) v = v * 256 + x;
  return v;
}

export const blockValue = ({ num, more, szx }) => uintBytes(num * 16 + (more ? 8 : 0) + szx);
export function readBlock(b) {
  const v = readUint(b);
  if (v === undefined) return undefined;
  return { num: Math.floor(v / 16), more: (v & 8) !== 0, szx: v & 7 };
}

export function pathOptions(path) {
  return path.split("/").filter((s) => s.length > 0).map((s) => [OPT.URI_PATH, Buffer.from(s)]);
}

export function pathOf(m) {
  return "/" + opts(m, OPT.URI_PATH).map((v) => v.toString()).join("/");
}

export function describe(m) {
  const o = m.options.map(([n, v]) => `${n}=${v.toString("hex")}`).join(" ");
  return `${TYPE_NAMES[m.type]} ${codeText(m.code)} mid=${m.mid} tok=${m.token.toString("hex")} [${o}] ${m.payload.length}B`;
}
