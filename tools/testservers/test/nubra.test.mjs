// The Nubra service's own pieces against independent tools: its part checksum against b3sum,
// its ZIP archives against unzip.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { digestHex } from '../lib/b3-pool.mjs';
import { partsumText, partsumTextAsync, zipArchive } from '../lib/nubra-service.mjs';

const b3 = (file, args = []) => execFileSync('b3sum', [...args, '--no-names', file]).toString().trim();

test('part checksum and body digest equal the ones b3sum gives, in place and on the hash pool', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'nubra-'));
  const MIB = 1024 * 1024;
  for (const size of [0, 1, MIB, 3 * MIB + 5]) {
    const data = Buffer.alloc(size);
    for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 11)) & 0xff;
    const parts = [];
    for (let off = 0, n = 0; off < size; off += MIB, n++) {
      const f = join(dir, `part${n}`);
      writeFileSync(f, data.subarray(off, Math.min(off + MIB, size)));
      parts.push(Buffer.from(b3(f), 'hex'));
    }
    const material = Buffer.alloc(16);
    material.writeBigUInt64LE(BigInt(size), 0);
    material.writeBigUInt64LE(BigInt(MIB), 8);
    const m = join(dir, 'material');
    writeFileSync(m, Buffer.concat([material, ...parts]));
    const want = `v1:${MIB}:${b3(m, ['--derive-key', 'vorna-partsum-v1'])}`;
    assert.equal(partsumText(data, MIB), want, `size ${size}`);
    assert.equal(await partsumTextAsync(data, MIB), want, `pool, size ${size}`);
    const whole = join(dir, 'whole');
    writeFileSync(whole, data);
    assert.equal(await digestHex(data), b3(whole), `digest, size ${size}`);
  }
});

test('ZIP archives pass unzip -t', () => {
  const dir = mkdtempSync(join(tmpdir(), 'nubra-'));
  const f = join(dir, 'a.zip');
  writeFileSync(f, zipArchive([{ name: 'a.txt', data: Buffer.from('aaa') }, { name: 'sub/ä.bin', data: Buffer.alloc(70000, 3) }, { name: 'empty.txt', data: Buffer.alloc(0) }]));
  const out = execFileSync('unzip', ['-t', f]).toString();
  assert.match(out, /No errors detected/);
  assert.match(out, /testing: sub\//);
  assert.match(out, /testing: empty.txt/);
});
