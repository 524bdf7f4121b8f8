// Bearer tokens on the upgrade, token lists, "auth" re-authentication, TURN
// credentials and @tag events.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { hmac } from '@noble/hashes/hmac.js';
import { sha1 } from '@noble/hashes/legacy.js';
import { Client, control, sleep, startSignalServer } from '../testkit.mjs';
import { parseTokenFile } from '../lib/tokens.mjs';

const nowSecs = () => Math.floor(Date.now() / 1000);

describe('bearer tokens on the upgrade', () => {
  let server;
  before(async () => {
    server = await startSignalServer({
      tokens: [
        { token: 'good', account: 'alice', plan: 'pro' },
        { token: 'old', account: 'bob', expiresAt: nowSecs() - 1 },
        { token: 'later', account: 'carol', expiresAt: nowSecs() + 3600 },
      ],
    });
  });
  after(() => server.close());

  test('table of Authorization headers', async () => {
    const cases = [
      // [name, headers, expected status (0 = accepted), expected plan]
      ['no header', {}, 0, 'free'],
      ['valid token', { Authorization: 'Bearer good' }, 0, 'pro'],
      ['valid token, not expired', { Authorization: 'Bearer later' }, 0, 'free'],
      ['unknown token', { Authorization: 'Bearer nope' }, 401],
      ['expired token', { Authorization: 'Bearer old' }, 401],
      ['other scheme', { Authorization: 'Basic Z29vZA==' }, 401],
      ['lower-case scheme', { Authorization: 'bearer good' }, 401],
      ['empty token', { Authorization: 'Bearer ' }, 401],
      ['two blanks', { Authorization: 'Bearer  good' }, 401],
    ];
    for (const [name, headers, status, plan] of cases) {
      if (status) {
        await assert.rejects(Client.connect(server.url, { headers }), (e) => e.status === status, name);
        continue;
      }
      const c = await Client.connect(server.url, { headers });
      const limits = await c.take('limits');
      assert.equal(limits.env.payload.plan, plan, name);
      c.close();
    }
  });

  test('requireAuth refuses a missing header; tokens added at run time count at once', async () => {
    await control(server.base, 'settings', { requireAuth: true });
    try {
      await assert.rejects(Client.connect(server.url), (e) => e.status === 401);
      await assert.rejects(Client.connect(server.url, { token: 'fresh' }), (e) => e.status === 401);
      await control(server.base, 'tokens', { add: [{ token: 'fresh', account: 'dave' }] });
      const c = await Client.connect(server.url, { token: 'fresh' });
      await c.take('limits');
      c.close();
      await control(server.base, 'tokens', { remove: ['fresh'] });
      await assert.rejects(Client.connect(server.url, { token: 'fresh' }), (e) => e.status === 401);
    } finally {
      await control(server.base, 'settings', { requireAuth: false });
    }
  });

  test('the upgrade request is recorded with its headers', async () => {
    const c = await Client.connect(`${server.url}?x=1`, { token: 'good' });
    const log = await control(server.base, 'log?kind=upgrade');
    const last = log.entries.at(-1);
    assert.equal(last.url, '/ws?x=1');
    assert.deepEqual(last.headers.find(([k]) => k.toLowerCase() === 'authorization'), ['Authorization', 'Bearer good']);
    c.close();
  });
});

test('token files: JSON list and text lines', () => {
  const dir = mkdtempSync(join(tmpdir(), 'sigtok-'));
  const cases = [
    ['["a",{"token":"b","account":"bea","plan":"team"}]', [{ token: 'a', account: 'a' }, { token: 'b', account: 'bea', plan: 'team' }]],
    ['# comment\n\nt1 acc1\nt2\nt3 acc3 pro\n', [{ token: 't1', account: 'acc1' }, { token: 't2', account: 't2' }, { token: 't3', account: 'acc3', plan: 'pro' }]],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseTokenFile(text), want);
  assert.throws(() => parseTokenFile('[{"account":"x"}]'), /token/);
  const f = join(dir, 'tokens.txt');
  writeFileSync(f, 'filetok filer\n');
  return startSignalServer({ tokenFiles: [f], requireAuth: true }).then(async (srv) => {
    const c = await Client.connect(srv.url, { token: 'filetok' });
    await c.take('limits');
    const st = await control(srv.base, 'state');
    assert.equal(st.connections[0].account, 'filer');
    await srv.close();
  });
});

describe('re-authentication', () => {
  let server;
  before(async () => {
    server = await startSignalServer({
      tokens: [{ token: 'a1', account: 'alice' }, { token: 'a2', account: 'alice' }, { token: 'b1', account: 'bob' }],
      limits: { reauthSecs: 1 },
      // Shortened from the 30 s floor, and still far longer than the event loop takes between
      // two of the re-sends below however busy the machine is.
      reauth: { deadlineMs: 2000 },
    });
  });
  after(() => server.close());
  const deadlineMs = 2000;

  const auth = (token) => `{"type":"auth","code":"","payload":{"token":"${token}"}}`;

  test('the interval the client follows: a quarter of reauthSecs, at least 30 s, deadline at least 30 s', async () => {
    const probe = await startSignalServer({ tokens: ['t'], limits: { reauthSecs: 600 }, reauth: { graceMs: 5000 } });
    const cases = [[600, 605000], [120, 125000], [20, 35000], [0, 0]];
    for (const [secs, want] of cases) {
      const conn = { reauthSecs: secs };
      assert.equal(probe.ctx.signal.reauthDeadlineMs(conn), want, `reauthSecs ${secs}`);
    }
    await probe.close();
  });

  test('a token connection that re-sends its token in time stays; one that does not is closed', async () => {
    const kept = await Client.connect(server.url, { token: 'a1' });
    const lapsed = await Client.connect(server.url, { token: 'a1' });
    const anon = await Client.connect(server.url);
    assert.equal((await kept.take('limits')).env.payload.reauthSecs, 1);
    // Re-sent every 100 ms until well past the deadline.
    const t0 = Date.now();
    for (let i = 0; Date.now() - t0 < deadlineMs * 1.5; i++) {
      await sleep(100);
      kept.send(auth(i % 2 ? 'a1' : 'a2')); // another token of the same account is fine
    }
    const c = await lapsed.closedWithin(60000);
    assert.equal(kept.isClosed, false);
    assert.equal(c.code, 1008);
    assert.equal(c.reason, 're-authentication overdue');
    // Anonymous connections are not asked to re-authenticate.
    assert.equal(anon.isClosed, false);
    kept.close();
    anon.close();
  });

  test('an auth that fails closes the connection', async () => {
    const cases = [
      ['unknown token', auth('zzz')],
      ['token of another account', auth('b1')],
      ['no payload', '{"type":"auth","code":""}'],
      ['token not a string', '{"type":"auth","code":"","payload":{"token":7}}'],
    ];
    for (const [name, text] of cases) {
      const c = await Client.connect(server.url, { token: 'a1' });
      c.send(text);
      // Its own reason: closed for the auth, not at the re-authentication deadline.
      const closed = await c.closedWithin(60000);
      assert.equal(closed.code, 1008, name);
      assert.equal(closed.reason, 'auth failed', name);
    }
    const log = await control(server.base, 'log?kind=auth&ok=false');
    assert.ok(log.entries.length >= cases.length);
  });
});

describe('TURN credentials', () => {
  let server;
  const secret = 'north-wind-secret';
  before(async () => {
    server = await startSignalServer({
      tokens: [{ token: 'tt', account: 'ann:x' }],
      turn: { urls: ['turn:127.0.0.1:3478?transport=udp', 'turn:[::1]:3478?transport=udp'], secret, ttlSecs: 600 },
    });
  });
  after(() => server.close());

  test('a seated connection gets "turn" before peerJoined, with coturn shared-secret credentials', async () => {
    const s = await Client.connect(server.url, { token: 'tt' });
    const r = await Client.connect(server.url);
    const before = nowSecs();
    s.join('TURNTURNTURNTURNTURNTURNTURNTU', 'sender');
    r.join('TURNTURNTURNTURNTURNTURNTURNTU', 'receiver');
    for (const [c, user] of [[s, 'ann_x'], [r, /^anon-\d+$/]]) {
      const t = await c.take('turn');
      await c.take('peerJoined');
      assert.deepEqual(c.arrived, ['limits', 'turn', 'peerJoined']);
      const p = t.env.payload;
      assert.deepEqual(p.urls, ['turn:127.0.0.1:3478?transport=udp', 'turn:[::1]:3478?transport=udp']);
      const [expiry, name] = [p.username.slice(0, p.username.indexOf(':')), p.username.slice(p.username.indexOf(':') + 1)];
      if (typeof user === 'string') assert.equal(name, user);
      else assert.match(name, user);
      // Made between the join and now, ten minutes ahead.
      assert.ok(Number(expiry) >= before + 600 && Number(expiry) <= nowSecs() + 600, p.username);
      const want = Buffer.from(hmac(sha1, new TextEncoder().encode(secret), new TextEncoder().encode(p.username))).toString('base64');
      assert.equal(p.credential, want);
      assert.equal(p.credential.length, 28);
    }
    s.close();
    r.close();
  });
});

describe('@tag events', () => {
  let server;
  before(async () => {
    server = await startSignalServer({ tokens: [{ token: 'al', account: 'alice' }, { token: 'bo', account: 'bob' }] });
  });
  after(() => server.close());

  const TAGSUB = '{"type":"tagSub","code":""}';

  test('pending events are replayed on tagSub, live ones follow in order, to the right account only', async () => {
    const ev = (i) => ({ kind: 'offer', id: `o${i}`, from: 'bob', files: [{ n: 'a.txt', s: 3 }], totalBytes: 3, expiresAt: 0, ts: 1700000000 + i });
    assert.equal((await control(server.base, 'tag-event', { account: 'alice', event: ev(1) })).delivered, 0);
    assert.equal((await control(server.base, 'tag-event', { account: 'alice', event: ev(2) })).delivered, 0);
    const a = await Client.connect(server.url, { token: 'al' });
    const b = await Client.connect(server.url, { token: 'bo' });
    await a.take('limits');
    a.send(TAGSUB);
    b.send(TAGSUB);
    for (const i of [1, 2]) {
      const m = await a.take('tagEvent');
      assert.equal(m.env.code, '');
      assert.deepEqual(m.env.payload, { ...ev(i), replay: true });
    }
    assert.equal((await control(server.base, 'tag-event', { account: 'alice', event: ev(3) })).delivered, 1);
    assert.deepEqual((await a.take('tagEvent')).env.payload, ev(3));
    assert.ok(await b.none('tagEvent', 100));
    // Replayed events are not replayed again on the next subscription.
    a.close();
    const a2 = await Client.connect(server.url, { token: 'al' });
    a2.send(TAGSUB);
    assert.ok(await a2.none('tagEvent', 150));
    a2.close();
    b.close();
  });

  test('an anonymous tagSub gets an error and no events', async () => {
    const c = await Client.connect(server.url);
    c.send(TAGSUB);
    assert.equal((await c.take('error')).env.payload.message, 'not signed in: @tag events need a bearer token');
    c.close();
  });

  test('limits at open advertise the tag capability by default', async () => {
    const c = await Client.connect(server.url);
    const m = await c.take('limits');
    assert.ok(m.env.payload.serverCaps.includes('tag'));
    c.close();
  });
});
