// node pq_noble.mjs SECONDS WARMUP
// Operations per second of @noble/post-quantum for ML-KEM-768 and ML-DSA-65, on the same inputs as
// bench_pq (hedged signing of a 64-byte message with a 25-byte context). One line per fact:
//   cpus <allowed cpu list>   node <version>   noble <version>   op <name> <ops/s> <iterations> <seconds>
// Exits non-zero when an operation gives a wrong result.
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const seconds = Number(process.argv[2] ?? 1);
const warmup = Number(process.argv[3] ?? 0.2);
if (!(seconds > 0) || !(warmup >= 0)) {
  console.error('usage: node pq_noble.mjs SECONDS WARMUP');
  process.exit(1);
}

const status = readFileSync('/proc/self/status', 'utf8');
const cpus = /^Cpus_allowed_list:\s*(\S+)/m.exec(status);
console.log(`cpus ${cpus ? cpus[1] : '?'}`);
console.log(`node ${process.version}`);
try {
  const pkg = new URL('./package.json', import.meta.resolve('@noble/post-quantum/ml-kem.js'));
  console.log(`noble ${JSON.parse(readFileSync(pkg, 'utf8')).version}`);
} catch {
  console.log('noble ?');
}

const msg = new Uint8Array(64).map((_, i) => (i * 7 + 1) & 0xff);
const context = new TextEncoder().encode('vorna bench: handshake ct');
if (context.length !== 25) throw new Error('context must be 25 bytes');

const now = () => Number(process.hrtime.bigint()) / 1e9;

// Runs fn until `limit` seconds have passed; returns [iterations, seconds].
function timed(fn, limit) {
  let n = 0;
  const t0 = now();
  let t = t0;
  do {
    fn();
    n++;
    t = now();
  } while (t - t0 < limit);
  return [n, t - t0];
}

function measure(name, fn) {
  if (warmup > 0) timed(fn, warmup);
  const [n, s] = timed(fn, seconds);
  console.log(`op ${name} ${(n / s).toFixed(3)} ${n} ${s.toFixed(6)}`);
}

function check(ok, what) {
  if (!ok) {
    console.error(`wrong result: ${what}`);
    process.exit(2);
  }
}
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

const kem = ml_kem768.keygen();
const enc = ml_kem768.encapsulate(kem.publicKey);
check(same(ml_kem768.decapsulate(enc.cipherText, kem.secretKey), enc.sharedSecret), 'ML-KEM-768 round trip');
const dsa = ml_dsa65.keygen();
const sig = ml_dsa65.sign(msg, dsa.secretKey, { context });
check(ml_dsa65.verify(sig, msg, dsa.publicKey, { context }), 'ML-DSA-65 verify');

let sink = 0;
measure('mlkem768_keygen', () => { sink ^= ml_kem768.keygen().publicKey[0]; });
measure('mlkem768_encaps', () => { sink ^= ml_kem768.encapsulate(kem.publicKey).cipherText[0]; });
measure('mlkem768_decaps', () => { sink ^= ml_kem768.decapsulate(enc.cipherText, kem.secretKey)[0]; });
measure('mldsa65_keygen', () => { sink ^= ml_dsa65.keygen().publicKey[0]; });
measure('mldsa65_sign', () => { sink ^= ml_dsa65.sign(msg, dsa.secretKey, { context })[0]; });
let allValid = true;
measure('mldsa65_verify', () => { allValid = ml_dsa65.verify(sig, msg, dsa.publicKey, { context }) && allValid; });
check(allValid, 'ML-DSA-65 verify in the timed loop');
if (sink === 256) console.log('');  // keeps the results live
