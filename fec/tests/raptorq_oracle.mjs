// Drives the npm raptorq package (an independent RFC 6330 codec) for the conformance tests and
// the benchmark. Packets are 4-byte payload IDs (SBN, 24-bit ESI) followed by the symbol.
//   encode IN REPAIRS OUT       all packets of IN (source, then REPAIRS repairs per block)
//   decode LENGTH IN OUT        feeds IN's packets in order; exit 3 if they never decode
//   bench IN ROUNDS REPAIRS     encode and decode timings, one JSON line
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const pkg = path.join(here, '..', '..', 'node_modules', 'raptorq');
// raptorq.js is an ES module in a package that does not say so: load its text as one.
const src = fs.readFileSync(path.join(pkg, 'raptorq.js'), 'utf8');
const rq = await import('data:text/javascript;base64,' + Buffer.from(src).toString('base64'));
rq.initSync(fs.readFileSync(path.join(pkg, 'raptorq_bg.wasm')));

const PACKET = 1028;

function encode(data, repairs) {
  const enc = rq.Encoder.with_defaults(data, 1024);
  const packets = enc.encode(repairs);
  enc.free();
  return packets;
}

function decode(length, packets) {
  const dec = rq.Decoder.with_defaults(BigInt(length), 1024);
  try {
    for (const p of packets) {
      const out = dec.decode(p);
      if (out !== undefined) return out;
    }
    return undefined;
  } finally {
    dec.free();
  }
}

function split(buf) {
  if (buf.length % PACKET !== 0) throw new Error(`packet file of ${buf.length} bytes`);
  const out = [];
  for (let i = 0; i < buf.length; i += PACKET) out.push(buf.subarray(i, i + PACKET));
  return out;
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'encode') {
  const packets = encode(fs.readFileSync(args[0]), Number(args[1]));
  for (const p of packets) if (p.length !== PACKET) throw new Error(`packet of ${p.length} bytes`);
  fs.writeFileSync(args[2], Buffer.concat(packets));
  console.log(packets.length);
} else if (cmd === 'decode') {
  const out = decode(Number(args[0]), split(fs.readFileSync(args[1])));
  if (out === undefined) process.exit(3);
  fs.writeFileSync(args[2], out);
} else if (cmd === 'bench') {
  const data = fs.readFileSync(args[0]);
  const rounds = Number(args[1]);
  const repairs = Number(args[2]);
  let t0 = process.hrtime.bigint();
  let packets;
  for (let i = 0; i < rounds; i++) packets = encode(data, repairs);
  const encNs = Number(process.hrtime.bigint() - t0) / rounds;
  // Per block: drop every 20th source symbol, then take repairs to make up.
  const bySbn = new Map();
  for (const p of packets) {
    const sbn = p[0];
    if (!bySbn.has(sbn)) bySbn.set(sbn, []);
    bySbn.get(sbn).push(p);
  }
  const feed = [];
  for (const list of bySbn.values()) {
    const src = list.filter((p) => ((p[1] << 16) | (p[2] << 8) | p[3]) < list.length - repairs);
    const rep = list.slice(src.length);
    const kept = src.filter((_, i) => i % 20 !== 19);
    feed.push(...kept, ...rep.slice(0, src.length - kept.length + 2));
  }
  t0 = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) {
    const out = decode(data.length, feed);
    if (out === undefined || Buffer.compare(Buffer.from(out), data) !== 0) throw new Error('oracle decode failed');
  }
  const decNs = Number(process.hrtime.bigint() - t0) / rounds;
  console.log(JSON.stringify({ blocks: bySbn.size, encode_ns: encNs, decode_ns: decNs }));
} else {
  console.error('usage: raptorq_oracle.mjs encode|decode|bench ...');
  process.exit(2);
}
