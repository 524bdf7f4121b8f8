// Independent side of the identity-binding interop test, on node's Ed25519 and
// @noble/post-quantum + @noble/hashes. Reads one JSON job (file named by argv[2]):
//   check: derive the keys of `seed` on its own, rebuild the binding message and verify the
//          offered fields; prints {"ok": bool, "why": text}
//   make:  build a proof for `seed` and prints its {"idk","idsig","idpq"}
// Labels come in the job as text so that this file holds no copy of them.
import { readFileSync } from 'node:fs';
import { createPrivateKey, createPublicKey, sign, verify } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';

const job = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const enc = new TextEncoder();
const hex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
const b64 = (b) => Buffer.from(b).toString('base64');
const unb64 = (t) => new Uint8Array(Buffer.from(t, 'base64'));
const cat = (...parts) => {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let o = 0;
  for (const p of parts) { out.set(p, o); o += p.length; }
  return out;
};
const u32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n, false); return b; };
const field = (b) => cat(u32(b.length), b);

const seed = hex(job.seed);
const edPriv = createPrivateKey({ key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), Buffer.from(seed)]), format: 'der', type: 'pkcs8' });
const edPub = new Uint8Array(createPublicKey(edPriv).export({ format: 'der', type: 'spki' }).subarray(12));
const xi = hkdf(sha256, seed, enc.encode(job.identity_label), enc.encode(job.mldsa_label), 32);
const pq = ml_dsa65.keygen(xi);
const idk = cat(edPub, sha256(cat(enc.encode(job.fingerprint_label), pq.publicKey)));
const message = (idkBytes) => cat(enc.encode(job.binding_label), field(enc.encode(job.code)),
  field(enc.encode(job.fingerprint)), field(hex(job.sas)), field(idkBytes));

if (job.op === 'make') {
  const msg = message(idk);
  const edSig = new Uint8Array(sign(null, Buffer.from(msg), edPriv));
  const pqSig = ml_dsa65.sign(msg, pq.secretKey, { context: enc.encode(job.binding_label) });
  console.log(JSON.stringify({ idk: b64(idk), idsig: b64(cat(edSig, pqSig)), idpq: b64(pq.publicKey) }));
} else {
  const why = (() => {
    if (job.idk !== b64(idk)) return 'idk differs from the independently derived key';
    if (job.idpq !== b64(pq.publicKey)) return 'idpq differs from the independently derived key';
    const sig = unb64(job.idsig);
    if (sig.length !== 3373) return `idsig has ${sig.length} bytes`;
    const msg = message(idk);
    const edKey = createPublicKey({ key: Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), Buffer.from(edPub)]), format: 'der', type: 'spki' });
    if (!verify(null, Buffer.from(msg), edKey, Buffer.from(sig.subarray(0, 64)))) return 'Ed25519 signature does not verify';
    if (!ml_dsa65.verify(sig.subarray(64), msg, pq.publicKey, { context: enc.encode(job.binding_label) })) return 'ML-DSA-65 signature does not verify';
    return '';
  })();
  console.log(JSON.stringify({ ok: why === '', why }));
}
