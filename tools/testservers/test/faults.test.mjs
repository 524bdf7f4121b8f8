// Limits at connection open and every fault switch of the control routes.

import { test, describe, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { Client, control, pair, seated, sleep, startSignalServer } from '../testkit.mjs';
import { isLoopback } from '../lib/http-app.mjs';

let server;
before(async () => {
  server = await startSignalServer();
});
after(() => server.close());
afterEach(async () => {
  await control(server.base, 'reset', {});
});

const offerText = (code, role, payload) => JSON.stringify({ type: 'offer', code, role, payload });

describe('limits at connection open', () => {
  afterEach(async () => {
    const d = (await import('../lib/settings.mjs')).defaultSettings();
    await control(server.base, 'settings', { limits: d.limits, sendLimits: true, limitsDelayMs: 0, limitsRaw: null });
  });

  test('the first message is limits, with every member in order', async () => {
    const cases = [
      [{}, '{"type":"limits","code":"","payload":{"plan":"free","maxBytes":0,"minApp":"","latestApp":"","hardAfter":"","updateUrl":"","notice":"","disabledCaps":[],"serverCaps":["tag","chat"],"reauthSecs":0}}'],
      [
        { plan: 'pro', maxBytes: '18446744073709551615', minApp: '0.40.0', latestApp: '0.41.2', hardAfter: '2031-03-01', updateUrl: 'https://u.example/dl', notice: 'güncelle "now"', disabledCaps: ['fec', 'zctl'], serverCaps: [], reauthSecs: 3600 },
        '{"type":"limits","code":"","payload":{"plan":"pro","maxBytes":18446744073709551615,"minApp":"0.40.0","latestApp":"0.41.2","hardAfter":"2031-03-01","updateUrl":"https://u.example/dl","notice":"güncelle \\"now\\"","disabledCaps":["fec","zctl"],"serverCaps":[],"reauthSecs":3600}}',
      ],
    ];
    for (const [limits, want] of cases) {
      await control(server.base, 'settings', { limits });
      const c = await Client.connect(server.url);
      const m = await c.take(() => true);
      assert.equal(m.text, want);
      c.close();
    }
  });

  test('no limits, late limits and a raw limits payload', async () => {
    await control(server.base, 'settings', { sendLimits: false });
    const none = await Client.connect(server.url);
    assert.ok(await none.none('limits', 200));
    none.close();

    await control(server.base, 'settings', { sendLimits: true, limitsDelayMs: 300 });
    const t0 = Date.now();
    const late = await Client.connect(server.url);
    await late.take('limits');
    assert.ok(Date.now() - t0 >= 290);
    late.close();

    await control(server.base, 'settings', { limitsDelayMs: 0, limitsRaw: { maxBytes: 5 } });
    const raw = await Client.connect(server.url);
    assert.equal((await raw.take('limits')).text, '{"type":"limits","code":"","payload":{"maxBytes":5}}');
    raw.close();
  });

  test('settings that do not check are refused and change nothing', async () => {
    const cases = [
      { limits: { plan: null } },
      { limits: { maxBytes: -1 } },
      { limits: { maxBytes: '18446744073709551616' } },
      { limits: { serverCaps: ['tag', 3] } },
      { relay: { as: 'text' } },
      { faults: { upgradeStatus: 200 } },
      { faults: { mitm: 'all' } },
      { port: 1 },
    ];
    const before = await control(server.base, 'settings');
    for (const patch of cases) await assert.rejects(control(server.base, 'settings', patch), (e) => e.status === 400, JSON.stringify(patch));
    assert.deepEqual(await control(server.base, 'settings'), before);
  });
});

describe('fault switches', () => {
  test('refuseJoins refuses that many joins of the given role with "already in use"', async () => {
    await control(server.base, 'settings', { faults: { refuseJoins: 2, refuseRole: 'receiver' } });
    const code = 'REFUSEREFUSEREFUSEREFUSEREFUSE';
    const s = await Client.connect(server.url);
    s.join(code, 'sender');
    const outcomes = [];
    for (let i = 0; i < 3; i++) {
      const r = await Client.connect(server.url);
      r.join(code, 'receiver');
      const m = await r.take((x) => ['error', 'peerJoined'].includes(x.env?.type));
      outcomes.push(m.env.type === 'error' ? m.env.payload.message : 'peerJoined');
      r.close();
      if (m.env.type === 'peerJoined') await s.take('peerJoined');
    }
    assert.deepEqual(outcomes, ['code already in use', 'code already in use', 'peerJoined']);
    assert.ok(await s.none('error', 50));
    s.close();
  });

  test('dropAfter drops a connection after N messages, with or without a close frame', async () => {
    const cases = [
      // [switches, the close code the client sees]
      [{ dropAfter: 2, dropMode: 'terminate' }, 1006],
      [{ dropAfter: 2, dropMode: 'close' }, 1005],
    ];
    for (const [faults, closeCode] of cases) {
      await control(server.base, 'settings', { faults });
      const code = `DROP${closeCode}DROPDROPDROPDROPDROPDROPDR`;
      const c = await Client.connect(server.url);
      c.join(code, 'sender');
      await sleep(50);
      assert.equal(c.isClosed, false, 'one message is not enough');
      c.send(offerText(code, 'sender', { fingerprint: '', pwd: '', ufrag: '' }));
      assert.equal((await c.closedWithin()).code, closeCode);
    }
  });

  test('dropRole limits dropAfter to one role', async () => {
    await control(server.base, 'settings', { faults: { dropAfter: 1, dropRole: 'receiver' } });
    const s = await Client.connect(server.url);
    s.join('DROPROLEDROPROLEDROPROLEDROPRO', 'sender');
    const r = await Client.connect(server.url);
    r.join('DROPROLEDROPROLEDROPROLEDROPRO', 'receiver');
    await r.closedWithin();
    assert.equal(s.isClosed, false);
    s.close();
  });

  test('drop on command closes the selected connection and the peer gets a bye', async () => {
    const code = 'DROPCMDDROPCMDDROPCMDDROPCMDDR';
    const { s, r } = await pair(server, code);
    const res = await control(server.base, 'drop', { code, role: 'receiver' });
    assert.equal(res.dropped.length, 1);
    assert.equal((await r.closedWithin()).code, 1006);
    await s.take('bye');
    assert.equal(s.isClosed, false);
    s.close();
  });

  test('delayMs holds relayed messages and keeps their order', async () => {
    await control(server.base, 'settings', { faults: { delayMs: 250 } });
    const code = 'DELAYDELAYDELAYDELAYDELAYDELAY';
    const { s, r } = await pair(server, code);
    const t0 = Date.now();
    for (let i = 0; i < 5; i++) s.send(offerText(code, 'sender', { fingerprint: String(i), pwd: '', ufrag: '' }));
    s.sendBinary(Buffer.from([9]));
    const got = [];
    for (let i = 0; i < 5; i++) got.push((await r.take('offer')).env.payload.fingerprint);
    assert.ok(Date.now() - t0 >= 240, `arrived after ${Date.now() - t0} ms`);
    assert.deepEqual(got, ['0', '1', '2', '3', '4']);
    assert.deepEqual((await r.take((m) => m.binary)).binary, Buffer.from([9]));
    s.close();
    r.close();
  });

  test('reorder swaps every two relayed messages and lets a last odd one go', async () => {
    await control(server.base, 'settings', { faults: { reorder: true, reorderFlushMs: 100 } });
    const code = 'REORDERREORDERREORDERREORDERRE';
    const { s, r } = await pair(server, code);
    for (let i = 1; i <= 5; i++) s.send(`{"type":"candidate","code":"${code}","role":"sender","payload":{"candidate":"c${i}"}}`);
    const got = [];
    for (let i = 0; i < 5; i++) got.push((await r.take('candidate')).env.payload.candidate);
    assert.deepEqual(got, ['c2', 'c1', 'c4', 'c3', 'c5']);
    s.close();
    r.close();
  });

  test('mitm epk and fingerprint replace the value in every offer and answer, consistently', async () => {
    const epkS = Buffer.alloc(32, 1).toString('base64');
    const epkR = Buffer.alloc(32, 2).toString('base64');
    const fpS = 'ab'.repeat(32);
    const fpR = 'cd'.repeat(32);
    for (const mode of ['epk', 'fingerprint']) {
      await control(server.base, 'settings', { faults: { mitm: mode } });
      const code = `MITM${mode.toUpperCase()}`.padEnd(30, 'M');
      const { s, r } = await pair(server, code);
      const offer = { caps: ['fec'], epk: epkS, fingerprint: fpS, pwd: 'p', ufrag: 'u', wire_min: 2, wire_rev: 2 };
      const answer = { epk: epkR, fingerprint: fpR, pwd: 'q', ufrag: 'v', wire_min: 2, wire_rev: 2 };
      s.send(offerText(code, 'sender', offer));
      s.send(offerText(code, 'sender', offer));
      r.send(JSON.stringify({ type: 'answer', code, role: 'receiver', payload: answer }));
      const [o1, o2] = [(await r.take('offer')).env, (await r.take('offer')).env];
      const a = (await s.take('answer')).env;
      assert.deepEqual(o1, o2, `${mode}: a repeated offer is changed the same way`);
      assert.deepEqual(Object.keys(o1.payload), Object.keys(offer));
      for (const [got, sent] of [[o1.payload, offer], [a.payload, answer]]) {
        assert.notEqual(got[mode], sent[mode]);
        for (const k of Object.keys(sent)) if (k !== mode) assert.deepEqual(got[k], sent[k], k);
        if (mode === 'epk') assert.equal(Buffer.from(got.epk, 'base64').length, 32);
        else assert.match(got.fingerprint, /^[0-9a-f]{64}$/);
      }
      assert.notEqual(o1.payload[mode], a.payload[mode]);
      s.close();
      r.close();
    }
  });

  test('mitm swap holds the first offer and gives each side the peer offer with its own key', async () => {
    await control(server.base, 'settings', { faults: { mitm: 'swap' } });
    const code = 'MITMSWAPMITMSWAPMITMSWAPMITMSW';
    const { s, r } = await pair(server, code);
    const epkS = Buffer.alloc(32, 5).toString('base64');
    const epkR = Buffer.alloc(32, 6).toString('base64');
    s.send(offerText(code, 'sender', { epk: epkS, fingerprint: 'fs', pwd: '', ufrag: '' }));
    assert.ok(await r.none('offer', 150));
    r.send(JSON.stringify({ type: 'answer', code, role: 'receiver', payload: { epk: epkR, fingerprint: 'fr', pwd: '', ufrag: '' } }));
    const a = (await s.take('answer')).env.payload;
    const o = (await r.take('offer')).env.payload;
    assert.deepEqual([a.fingerprint, a.epk], ['fr', epkS]);
    assert.deepEqual([o.fingerprint, o.epk], ['fs', epkR]);
    s.close();
    r.close();
  });

  test('upgradeStatus answers every upgrade with that status', async () => {
    for (const status of [401, 403, 503]) {
      await control(server.base, 'settings', { faults: { upgradeStatus: status } });
      await assert.rejects(Client.connect(server.url), (e) => e.status === status);
    }
  });

  test('reassign sends receivers on to fresh sub-rooms that many times', async () => {
    await control(server.base, 'settings', { faults: { reassign: 3 } });
    const code = 'REASSIGNREASSIGNREASSIGNREASSI';
    const s = await Client.connect(server.url);
    s.join(code, 'sender');
    let room = code;
    const rooms = [];
    for (let i = 0; i < 3; i++) {
      const r = await Client.connect(server.url);
      r.join(room, 'receiver');
      room = (await r.take('assign')).env.payload.room;
      rooms.push(room);
      r.close();
    }
    assert.equal(new Set(rooms).size, 3);
    assert.ok(await s.none('assign', 50), 'the sender is not told');
    const r = await Client.connect(server.url);
    r.join(code, 'receiver');
    await r.take('peerJoined');
    s.close();
    r.close();
  });

  test('send puts any text or bytes on the selected connection as they are', async () => {
    const code = 'SENDSENDSENDSENDSENDSENDSENDSE';
    const c = await Client.connect(server.url);
    c.join(code, 'receiver');
    await seated(server.base, code, 'receiver');
    const cases = [
      [{ text: 'not json at all' }, (m) => m.text === 'not json at all'],
      [{ text: '["assign",""]' }, (m) => m.text === '["assign",""]'],
      [{ json: { type: { bye: null }, code: '' } }, (m) => m.text === '{"type":{"bye":null},"code":""}'],
      [{ binary: Buffer.from([1, 2, 3]).toString('base64') }, (m) => m.binary?.equals(Buffer.from([1, 2, 3]))],
      [{ text: 'x'.repeat(65537) }, (m) => m.text?.length === 65537],
    ];
    for (const [body, check] of cases) {
      const res = await control(server.base, 'send', { code, role: 'receiver', ...body });
      assert.equal(res.sent.length, 1);
      await c.take(check);
    }
    c.close();
  });

  test('reset puts the switches back', async () => {
    await control(server.base, 'settings', { faults: { refuseJoins: 5, delayMs: 10 } });
    await control(server.base, 'reset', {});
    const s = await control(server.base, 'settings');
    assert.equal(s.faults.refuseJoins, 0);
    assert.equal(s.faults.delayMs, 0);
  });
});

describe('routes', () => {
  test('unknown paths get 404, for requests and for upgrades', async () => {
    assert.equal((await fetch(`${server.base}/nothing`)).status, 404);
    await assert.rejects(Client.connect(`${server.url.replace('/ws', '/wsx')}`), (e) => e.status === 404);
  });

  test('loopback test for the control routes', () => {
    const cases = [
      ['127.0.0.1', true], ['127.8.9.10', true], ['::1', true], ['::ffff:127.0.0.1', true],
      ['10.0.0.1', false], ['::ffff:10.0.0.1', false], ['::2', false], ['128.0.0.1', false], [undefined, false],
    ];
    for (const [addr, want] of cases) assert.equal(isLoopback(addr), want, String(addr));
  });
});
