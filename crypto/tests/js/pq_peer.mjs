// Independent ML-KEM-768 / ML-DSA-65 peer for the interop tests, on @noble/post-quantum.
// Reads a JSON array of operations (file named by argv[2]), writes a JSON array of results.
// Byte values are lowercase hex in both directions.
import { readFileSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { shake128 } from '@noble/hashes/sha3.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));

function run(op) {
  switch (op.op) {
    case 'kem_keygen': {
      const k = op.seed ? ml_kem768.keygen(bytes(op.seed)) : ml_kem768.keygen();
      return { ek: hex(k.publicKey), dk: hex(k.secretKey) };
    }
    case 'kem_encaps': {
      const r = op.m ? ml_kem768.encapsulate(bytes(op.ek), bytes(op.m)) : ml_kem768.encapsulate(bytes(op.ek));
      return { ct: hex(r.cipherText), ss: hex(r.sharedSecret) };
    }
    case 'kem_decaps':
      return { ss: hex(ml_kem768.decapsulate(bytes(op.ct), bytes(op.dk))) };
    case 'dsa_keygen': {
      const k = op.seed ? ml_dsa65.keygen(bytes(op.seed)) : ml_dsa65.keygen();
      return { pk: hex(k.publicKey), sk: hex(k.secretKey) };
    }
    case 'dsa_sign': {
      const opts = { context: bytes(op.ctx) };
      if (op.rnd) opts.extraEntropy = bytes(op.rnd);
      return { sig: hex(ml_dsa65.sign(bytes(op.msg), bytes(op.sk), opts)) };
    }
    case 'dsa_verify':
      return { ok: ml_dsa65.verify(bytes(op.sig), bytes(op.msg), bytes(op.pk), { context: bytes(op.ctx) }) };
    // The accumulated tests: inputs drawn from one SHAKE-128 stream, outputs into another.
    case 'kem_accumulated': {
      const src = shake128.create();
      const acc = shake128.create();
      for (let i = 0; i < op.n; i++) {
        const seed = src.xof(64); // d || z
        const m = src.xof(32);
        const ctRand = src.xof(1088);
        const k = ml_kem768.keygen(seed);
        acc.update(k.publicKey).update(k.secretKey);
        const e = ml_kem768.encapsulate(k.publicKey, m);
        acc.update(e.cipherText).update(e.sharedSecret);
        acc.update(ml_kem768.decapsulate(ctRand, k.secretKey));
      }
      return { digest: hex(acc.xof(32)) };
    }
    case 'dsa_accumulated': {
      const src = shake128.create();
      const acc = shake128.create();
      const empty = new Uint8Array(0);
      for (let i = 0; i < op.n; i++) {
        const k = ml_dsa65.keygen(src.xof(32));
        acc.update(k.publicKey);
        const sig = ml_dsa65.sign(empty, k.secretKey, { extraEntropy: new Uint8Array(32), context: empty });
        acc.update(sig);
        if (!ml_dsa65.verify(sig, empty, k.publicKey, { context: empty })) throw new Error(`iteration ${i} does not verify`);
      }
      return { digest: hex(acc.xof(32)) };
    }
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const ops = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = ops.map((op) => {
  try {
    return run(op);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
});
process.stdout.write(JSON.stringify(out));
