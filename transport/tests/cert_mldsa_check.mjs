// The ML-DSA-65 half of hybrid signatures, checked and made by @noble/post-quantum.
// Reads a JSON array of operations (file named by argv[2]); writes a JSON array of results.
// Bytes are lowercase hex both ways.
//   {op: "verify", pk, msg, ctx, sig} -> {ok}
//   {op: "sign", seed, msg, ctx}      -> {pk, sig}
import { readFileSync } from 'node:fs';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => new Uint8Array(Buffer.from(h ?? '', 'hex'));

function run(op) {
  switch (op.op) {
    case 'verify':
      return { ok: ml_dsa65.verify(bytes(op.sig), bytes(op.msg), bytes(op.pk), { context: bytes(op.ctx) }) };
    case 'sign': {
      const k = ml_dsa65.keygen(bytes(op.seed));
      return { pk: hex(k.publicKey), sig: hex(ml_dsa65.sign(bytes(op.msg), k.secretKey, { context: bytes(op.ctx) })) };
    }
    default:
      throw new Error(`unknown op ${op.op}`);
  }
}

const ops = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(ops.map((op) => {
  try {
    return run(op);
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
})));
