// Drives the npm raptorq package (an independent RFC 6330 codec) for the conformance tests and
// the benchmark. Packets are 4-byte payload IDs (SBN, 24-bit ESI) followed by the symbol.
//   encode IN REPAIRS OUT       all packets of IN (source, then REPAIRS repairs per block)
//   decode LENGTH IN OUT        feeds IN's packets in order; exit 3 if they never decode
//   bench IN BLOCK ROUNDS REPAIRS   encode and decode timings per block of IN, one JSON line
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
  // The chunk in IN is cut into blocks of BLOCK bytes, each its own object. Encoding makes all
  // source packets and REPAIRS repairs per block; decoding gets every block with one source
  // symbol in 20 replaced by a repair (more repairs only if a block needs them).
  const chunk = fs.readFileSync(args[0]);
  const block = Number(args[1]);
  const rounds = Number(args[2]);
  const repairs = Number(args[3]);
  const blocks = [];
  for (let off = 0; off < chunk.length; off += block) blocks.push(chunk.subarray(off, Math.min(chunk.length, off + block)));
  const time = (fn) => {
    let best = Infinity;
    for (let i = 0; i < rounds; i++) {
      const t0 = process.hrtime.bigint();
      fn();
      best = Math.min(best, Number(process.hrtime.bigint() - t0));
    }
    return best;
  };
  let encoded;
  const encNs = time(() => { encoded = blocks.map((b) => encode(b, Math.max(repairs, 64))); });
  const feeds = encoded.map((packets, i) => {
    const k = Math.ceil(blocks[i].length / 1024);
    const src = packets.slice(0, k).filter((_, e) => e % 20 !== 19);
    return src.concat(packets.slice(k));
  });
  const decNs = time(() => {
    feeds.forEach((feed, i) => {
      const out = decode(blocks[i].length, feed);
      if (out === undefined || Buffer.compare(Buffer.from(out), blocks[i]) !== 0) throw new Error('oracle decode failed');
    });
  });
  // Encoding with only REPAIRS repairs, as timed for our codec.
  const encSmallNs = time(() => { blocks.forEach((b) => encode(b, repairs)); });
  console.log(JSON.stringify({ blocks: blocks.length, encode_ns: encSmallNs, decode_ns: decNs }));
} else {
  console.error('usage: raptorq_oracle.mjs encode|decode|bench ...');
  process.exit(2);
}
