// Relayed datagrams: order and content, the byte cap, the uncapped mode, the
// "relayData" form and the drop policy.

import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { control, pair, startSignalServer } from '../testkit.mjs';
import { defaultSettings } from '../lib/settings.mjs';
import { ByteBucket } from '../lib/relay-pipe.mjs';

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

// Collects n binary messages; resolves to [{ t, buf }]. The limit is one only a hang reaches.
function collect(client, n, timeoutMs = 60000) {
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

test('the byte bucket lets the burst through at once, then exactly the cap per second', () => {
  const cases = [
    // [cap, burst, message size]
    [200000, 10000, 1200],
    [1048576, 65536, 5000],
    [1000, 2000, 1000],
  ];
  for (const [cap, burst, size] of cases) {
    // A sender that always has one more message: it goes the moment the bucket allows.
    const t0 = 5000;
    const b = new ByteBucket(t0);
    let now = t0;
    let passed = 0;
    let atStart = 0;
    // (A bucket that never made it wait would pass everything at once: stop at twice the due.)
    for (const end = t0 + 10000; now <= end && passed <= 2 * (burst + 10 * cap); ) {
      const wait = b.waitMs(cap, burst, now);
      if (wait > 0) {
        now += wait;
        continue;
      }
      b.take(cap, size);
      passed += size;
      if (now === t0) atStart = passed;
    }
    const name = `cap ${cap}, burst ${burst}, size ${size}`;
    // At once: the burst and the one message that may run into debt.
    assert.ok(atStart >= burst && atStart <= burst + size, `${name}: ${atStart} at once`);
    // Over ten seconds: the burst and ten times the cap, within one message each way.
    const want = burst + 10 * cap;
    assert.ok(Math.abs(passed - want) <= size, `${name}: ${passed} passed, ${want} expected`);
  }
});

test('the byte cap holds the relayed bytes to burst + cap × time and tells only the relaying side', async () => {
  const cap = 200000;
  const burst = 10000;
  await control(server.base, 'settings', { relay: { bytesPerSec: cap, burstBytes: burst } });
  const { s, r } = await pair(server, 'RELAYCAPRELAYCAPRELAYCAPRELAYC');
  const n = 150;
  const size = 1200;
  const done = collect(r, n);
  const t0 = performance.now();
  for (let i = 0; i < n; i++) s.sendBinary(datagram(i, size));
  const got = await done;
  // The server's bucket starts after t0, and each datagram arrives after the server let it go:
  // a busy machine only delays arrivals, so the bound holds however slow it is.
  got.forEach((g, i) => {
    const allowed = burst + size + (cap * (g.t - t0)) / 1000;
    assert.ok((i + 1) * size <= allowed, `${(i + 1) * size} bytes by ${Math.round(g.t - t0)} ms, at most ${Math.round(allowed)} allowed`);
  });
  got.forEach((g, i) => assert.equal(g.buf.readUInt32BE(0), i));
  const e = await s.take('error');
  assert.equal(e.env.payload.message, 'relay rate limit reached');
  assert.ok(await r.none('error', 50));
  s.close();
  r.close();
});

test('without a cap, nothing is held back', async () => {
  await control(server.base, 'settings', { relay: { bytesPerSec: 0 } });
  const { s, r } = await pair(server, 'RELAYFREERELAYFREERELAYFREEREL');
  const n = 800;
  const size = 5000; // 4 MB: the default cap (1 MiB/s, 64 KiB at once) would hold most of it back
  const done = collect(r, n);
  for (let i = 0; i < n; i++) s.sendBinary(datagram(i, size));
  const got = await done;
  got.forEach((g, i) => assert.equal(g.buf.readUInt32BE(0), i));
  // A cap that held anything back would have told the sender at once, long before the last
  // datagram arrived.
  assert.ok(await s.none('error', 50), 'the sender was told of a cap');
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
  // 1000 B/s: after the burst one datagram a second, so however slowly the server takes the
  // hundred datagrams in, far fewer than thirty pass.
  await control(server.base, 'settings', { relay: { bytesPerSec: 1000, burstBytes: 2000, onLimit: 'drop' } });
  const code = 'RELAYDROPRELAYDROPRELAYDROPREL';
  const { s, r } = await pair(server, code);
  const seen = [];
  r.ws.on('message', (d, bin) => bin && seen.push(Buffer.from(d).readUInt32BE(0)));
  for (let i = 0; i < 100; i++) s.sendBinary(datagram(i, 1000));
  // A text message is never capped and keeps its place: once it is through, so is every
  // datagram that passed before it.
  s.send(`{"type":"candidate","code":"${code}","role":"sender","payload":{"candidate":"last"}}`);
  assert.equal((await s.take('error')).env.payload.message, 'relay rate limit reached');
  assert.equal((await r.take('candidate')).env.payload.candidate, 'last');
  assert.ok(seen.length >= 2 && seen.length < 30, `${seen.length} datagrams passed`);
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
  s.close();
  r.close();
});
