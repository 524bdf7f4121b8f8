// Rooms: pairing a sender and a receiver, relaying their messages, refusals,
// fan-out sub-rooms, usage rooms and "t#" rooms.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, control, joinText, pair, seated, startSignalServer } from '../testkit.mjs';

const CODE = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ2345';
let server;
before(async () => {
  server = await startSignalServer({ tokens: [{ token: 'tok-alice', account: 'alice' }, { token: 'tok-bob', account: 'bob' }, { token: 'tok-eve', account: 'eve' }] });
});
after(() => server.close());

describe('pairing and relaying', () => {
  test('sender and receiver meet, exchange offer, answer, candidate and commit verbatim', async () => {
    const code = `${CODE}-pair`;
    const s = await Client.connect(server.url);
    const r = await Client.connect(server.url);
    s.join(code, 'sender');
    // The sender alone gets no peerJoined.
    assert.ok(await s.none('peerJoined', 150));
    r.join(code, 'receiver');
    const [ps, pr] = [await s.take('peerJoined'), await r.take('peerJoined')];
    assert.equal(ps.text, `{"type":"peerJoined","code":"${code}"}`);
    assert.equal(pr.text, ps.text);

    const offer = `{"type":"offer","code":"${code}","role":"sender","payload":{"caps":["redial","fec"],"epk":"${'A'.repeat(43)}=","fingerprint":"${'ab'.repeat(32)}","pwd":"p","ufrag":"u","wire_min":2,"wire_rev":2}}`;
    const answer = `{"type":"answer","code":"${code}","role":"receiver","payload":{"fingerprint":"${'cd'.repeat(32)}","pwd":"q","ufrag":"v","wire_min":2,"wire_rev":2}}`;
    const cand = `{"type":"candidate","code":"${code}","role":"receiver","payload":{"candidate":"1 1 UDP 2130706431 127.0.0.1 5000 typ host"}}`;
    const commit = `{"type":"sasCommit","code":"${code}","role":"sender","payload":{"commit":"${'B'.repeat(43)}=","epoch":1,"phase":"ice"}}`;
    const cases = [
      [s, r, offer, 'offer'],
      [r, s, answer, 'answer'],
      [r, s, cand, 'candidate'],
      [s, r, commit, 'sasCommit'],
    ];
    for (const [from, to, text, type] of cases) {
      from.send(text);
      assert.equal((await to.take(type)).text, text, type);
    }
    // Nothing comes back to the side that sent.
    assert.ok(await s.none('offer', 100));
    s.close();
    r.close();
  });

  test('the remaining side gets a bye when the other leaves, by bye or by closing', async () => {
    for (const how of ['bye', 'close', 'terminate']) {
      const { s, r } = await pair(server, `${CODE}-${how}`);
      if (how === 'bye') s.send(`{"type":"bye","code":"${CODE}-${how}","role":"sender","payload":{"message":""}}`);
      else if (how === 'close') s.close();
      else s.terminate();
      const bye = await r.take('bye');
      assert.equal(bye.env.code, `${CODE}-${how}`, how);
      // The slot is free again: a new sender pairs with the waiting receiver.
      const s2 = await Client.connect(server.url);
      s2.join(`${CODE}-${how}`, 'sender');
      await s2.take('peerJoined');
      await r.take('peerJoined');
      s2.close();
      r.close();
      if (how === 'bye') s.close();
    }
  });
});

describe('joins that are refused', () => {
  test('table of refusals', async () => {
    await control(server.base, 'tag-room', { code: 't#room1', accounts: ['alice', 'bob'] });
    const cases = [
      // [name, first occupant (role) or null, joiner options, join text, expected message]
      ['second sender', 'sender', {}, joinText(`${CODE}-r1`, 'sender'), 'code already in use', `${CODE}-r1`],
      ['second receiver', 'receiver', {}, joinText(`${CODE}-r2`, 'receiver'), 'code already in use', `${CODE}-r2`],
      ['payload code differs', null, {}, `{"type":"join","code":"X1","role":"sender","payload":{"allowFanout":false,"appVersion":"0.34.0","code":"X2","platform":"windows","role":"sender","sigRev":1,"wireRev":2}}`, "bad join: the payload's code and role must match the envelope"],
      ['no role', null, {}, `{"type":"join","code":"X3","payload":{"code":"X3"}}`, 'bad join: no role'],
      ['no payload', null, {}, `{"type":"join","code":"X4","role":"sender"}`, 'bad join: the payload must be an object'],
      ['t# room, anonymous', null, {}, joinText('t#room1', 'sender'), 'not authorized for this room'],
      ['t# room, other account', null, { token: 'tok-eve' }, joinText('t#room1', 'sender'), 'not authorized for this room'],
      ['t# room never made', null, { token: 'tok-alice' }, joinText('t#other', 'sender'), 'not authorized for this room'],
    ];
    for (const [name, occupant, opts, text, message, code] of cases) {
      let first;
      if (occupant) {
        first = await Client.connect(server.url);
        first.join(code, occupant);
        await seated(server.base, code, occupant);
      }
      const c = await Client.connect(server.url, opts);
      c.send(text);
      const e = await c.take('error');
      assert.equal(e.env.payload.message, message, name);
      // The refused connection stays open and may join elsewhere.
      c.join(`${CODE}-after-${name.replace(/\W/g, '')}`, 'sender');
      assert.ok(await c.none('error', 100), name);
      c.close();
      first?.close();
    }
  });

  test('t# rooms admit exactly the authorised accounts, also in both slots', async () => {
    await control(server.base, 'tag-room', { code: 't#room2', accounts: ['alice', 'bob'] });
    const { s, r } = await pair(server, 't#room2', { sender: { token: 'tok-alice' }, receiver: { token: 'tok-bob' } });
    s.close();
    r.close();
  });

  test('a join below the gated version gets upgradeRequired with minApp and updateUrl', async () => {
    await control(server.base, 'settings', { gateApp: '0.35.0' });
    try {
      const c = await Client.connect(server.url);
      c.join(`${CODE}-gate`, 'sender');
      const e = await c.take('error');
      assert.deepEqual(e.env.payload, {
        message: 'this version of vorna is no longer served here — please update',
        code: 'upgradeRequired',
        minApp: '0.35.0',
        updateUrl: 'https://vorna.example/download',
      });
      // An equal version passes.
      await control(server.base, 'settings', { gateApp: '0.34.0' });
      const d = await Client.connect(server.url);
      d.join(`${CODE}-gate2`, 'sender');
      assert.ok(await d.none('error', 150));
      c.close();
      d.close();
    } finally {
      await control(server.base, 'settings', { gateApp: '' });
    }
  });
});

describe('fan-out', () => {
  test('each receiver of a lobby is assigned its own sub-room, and pairs there', async () => {
    const code = `${CODE}-fan`;
    const lobby = await Client.connect(server.url);
    lobby.join(code, 'sender', true);
    const rooms = [];
    const receivers = [];
    for (let i = 0; i < 3; i++) {
      const r = await Client.connect(server.url);
      r.join(code, 'receiver');
      const a = await r.take('assign');
      assert.equal(a.env.code, code);
      const la = await lobby.take('assign');
      assert.deepEqual(la.env.payload, a.env.payload);
      // A receiver sent on gets no peerJoined in the lobby room.
      assert.ok(await r.none('peerJoined', 50));
      rooms.push(a.env.payload.room);
      receivers.push(r);
    }
    assert.equal(new Set(rooms).size, 3);
    for (const room of rooms) assert.ok(!room.startsWith('t#') && room !== code);

    // A second sender in the lobby's room is refused.
    const other = await Client.connect(server.url);
    other.join(code, 'sender');
    assert.equal((await other.take('error')).env.payload.message, 'code already in use');

    // The lobby's per-receiver session and the receiver meet in the sub-room.
    const per = await Client.connect(server.url);
    per.join(rooms[1], 'sender');
    receivers[1].join(rooms[1], 'receiver');
    await per.take('peerJoined');
    await receivers[1].take('peerJoined');
    per.send(`{"type":"offer","code":"${rooms[1]}","role":"sender","payload":{"fingerprint":"f","pwd":"","ufrag":""}}`);
    assert.equal((await receivers[1].take('offer')).env.code, rooms[1]);
    for (const c of [lobby, other, per, ...receivers]) c.close();
  });

  test('a receiver waiting before the lobby sender arrives is assigned when it does', async () => {
    const code = `${CODE}-early`;
    const r = await Client.connect(server.url);
    r.join(code, 'receiver');
    const lobby = await Client.connect(server.url);
    lobby.join(code, 'sender', true);
    const a = await r.take('assign');
    assert.deepEqual((await lobby.take('assign')).env.payload, a.env.payload);
    assert.ok(await lobby.none('peerJoined', 100));
    r.close();
    lobby.close();
  });
});

describe('usage rooms', () => {
  test('live- rooms are never paired, and their stats are recorded, not forwarded', async () => {
    const code = 'live-0123456789abcdef';
    const a = await Client.connect(server.url);
    const b = await Client.connect(server.url);
    a.join(code, 'sender');
    b.join(code, 'sender');
    const stats = `{"type":"stats","code":"${code}","role":"sender","payload":{"bytes":18446744073709551615,"rungs":[{},{"ms":12,"rung":"ice"}],"transport":"quic-direct"}}`;
    a.send(stats);
    assert.ok(await b.none((m) => m.env?.type !== 'limits', 200));
    assert.ok(await a.none('error', 10));
    const got = await control(server.base, `stats?code=${code}`);
    assert.equal(got.stats.length, 1);
    assert.equal(got.stats[0].role, 'sender');
    assert.deepEqual(got.stats[0].payload.rungs, [{}, { ms: 12, rung: 'ice' }]);
    const log = await control(server.base, 'log?kind=in&type=stats');
    assert.equal(log.entries.at(-1).text, stats);
    a.close();
    b.close();
  });
});
