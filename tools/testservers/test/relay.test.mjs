// Relayed datagrams: order and content, the byte cap, the uncapped mode, the
// "relayData" form and the drop policy.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { control, pair, startSignalServer } from '../testkit.mjs';
import { defaultSettings } from '../lib/settings.mjs';

let server;
before(async () => {
  server = await startSignalServer();
});
after(() => server.close());
afterEach(async () => {
  await control(server.base, 'settings', { relay: defaultSettings().relay });
});

function datagram(i, size) {
  const b = Buffer.alloc(size, i % 251);
  b.writeUInt32BE(i, 0);
  return b;
}

// Collects n binary messages; resolves to [{ t, buf }].
function collect(client, n, timeoutMs = 10000) {
  const got = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${got.length} of ${n} datagrams arrived`)), timeoutMs);
    client.ws.on('message', (data, isBinary) => {
      if (!isBinary) return;
      got.push({ t: performance.now(), buf: Buffer.from(data) });
      if (got.length === n) {
        clearTimeout(timer);
        resolve(got);
      }
    });
  });
}

test('datagrams reach the peer in order and unchanged, both ways', async () => {
  const { s, r } = await pair(server, 'RELAYORDERRELAYORDERRELAYORDER');
  await control(server.base, 'settings', { relay: { bytesPerSec: 0 } });
  const sizes = [0, 1, 1200, 1400, 65536];
  const n = 2000;
  const toR = collect(r, n);
  const toS = collect(s, sizes.length);
  for (let i = 0; i < n; i++) s.sendBinary(datagram(i, 4 + (i % 1300)));
  for (const size of sizes) r.sendBinary(Buffer.alloc(size, 7));
  const got = await toR;
  got.forEach((g, i) => assert.ok(g.buf.equals(datagram(i, 4 + (i % 1300))), `datagram ${i}`));
  assert.deepEqual((await toS).map((g) => g.buf.length), sizes);
  s.close();
  r.close();
});

test('the byte cap holds the rate near the cap and tells only the relaying side', async () => {
  const cap = 200000;
  const burst = 10000;
  await control(server.base, 'settings', { relay: { bytesPerSec: cap, burstBytes: burst } });
  const { s, r } = await pair(server, 'RELAYCAPRELAYCAPRELAYCAPRELAYC');
  const n = 150;
  const size = 1200;
  const done = collect(r, n);
  for (let i = 0; i < n; i++) s.sendBinary(datagram(i, size));
  const got = await done;
  // After the burst has passed, the rest flows at the cap.
  const afterBurst = got.findIndex((g, i) => i * size >= burst);
  const bytes = (n - afterBurst) * size;
  const secs = (got[n - 1].t - got[afterBurst].t) / 1000;
  const rate = bytes / secs;
  assert.ok(rate > cap * 0.8 && rate < cap * 1.15, `measured ${Math.round(rate)} B/s against a cap of ${cap}`);
  got.forEach((g, i) => assert.equal(g.buf.readUInt32BE(0), i));
  const e = await s.take('error');
  assert.equal(e.env.payload.message, 'relay rate limit reached');
  assert.ok(await r.none('error', 50));
  s.close();
  r.close();
});

test('without a cap, data passes far faster than the default cap allows', async () => {
  await control(server.base, 'settings', { relay: { bytesPerSec: 0 } });
  const { s, r } = await pair(server, 'RELAYFREERELAYFREERELAYFREEREL');
  const n = 800;
  const size = 5000; // 4 MB: four seconds at the default cap of 1 MiB/s
  const done = collect(r, n);
  const t0 = performance.now();
  for (let i = 0; i < n; i++) s.sendBinary(datagram(i, size));
  const got = await done;
  assert.ok(got[n - 1].t - t0 < 1500, `took ${Math.round(got[n - 1].t - t0)} ms`);
  assert.ok(await s.none('error', 50));
  s.close();
  r.close();
});

test('datagrams may go out as relayData texts in strict padded base64', async () => {
  await control(server.base, 'settings', { relay: { as: 'relayData', bytesPerSec: 0 } });
  const code = 'RELAYTEXTRELAYTEXTRELAYTEXTREL';
  const { s, r } = await pair(server, code);
  const cases = [Buffer.alloc(0), Buffer.from([0xff]), Buffer.from([1, 2]), Buffer.from('abc'), datagram(9, 1201)];
  s.sendBinary(Buffer.alloc(50000)); // too large for one text message once in base64
  for (const b of cases) s.sendBinary(b);
  for (const b of cases) {
    const m = await r.take('relayData');
    assert.equal(m.env.code, code);
    assert.equal(m.env.role, 'sender');
    assert.equal(m.env.payload.data, b.toString('base64'));
    assert.equal(m.env.payload.data.length % 4, 0);
  }
  const log = await control(server.base, 'log?kind=oversize');
  assert.equal(log.entries.at(-1).binary, 50000);
  s.close();
  r.close();
});

test('with the drop policy, datagrams over the cap are dropped, the rest keep their order', async () => {
  await control(server.base, 'settings', { relay: { bytesPerSec: 100000, burstBytes: 2000, onLimit: 'drop' } });
  const { s, r } = await pair(server, 'RELAYDROPRELAYDROPRELAYDROPREL');
  const seen = [];
  r.ws.on('message', (d, bin) => bin && seen.push(Buffer.from(d).readUInt32BE(0)));
  for (let i = 0; i < 100; i++) s.sendBinary(datagram(i, 1000));
  assert.equal((await s.take('error')).env.payload.message, 'relay rate limit reached');
  await new Promise((res) => setTimeout(res, 200));
  assert.ok(seen.length >= 2 && seen.length < 30, `${seen.length} datagrams passed`);
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
  s.close();
  r.close();
});
