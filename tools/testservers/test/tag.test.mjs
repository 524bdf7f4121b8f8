// The @tag service: bearer tokens from the shared registry, tags, messages, offers with
// their "t#" rooms and events, contacts, and the fault switches.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, control, startSignalServer } from '../testkit.mjs';

const KEY = Buffer.alloc(64, 7).toString('base64');

describe('@tag service', () => {
  let server;
  const call = async (token, method, path, body) => {
    const res = await fetch(`${server.base}/tag${path}`, {
      method,
      headers: { ...(token ? { Authorization: `Bearer ${token}` } : {}), ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, json, text };
  };
  const subscribe = async (token) => {
    const c = await Client.connect(server.url, { token });
    await c.take('limits');
    c.send(JSON.stringify({ type: 'tagSub', code: '' }));
    return c;
  };
  const event = async (c, kind) => (await c.take((m) => m.env?.type === 'tagEvent' && m.env.payload.kind === kind)).env.payload;

  before(async () => {
    server = await startSignalServer({
      tokens: [
        { token: 'ta', account: 'alice' },
        { token: 'tb', account: 'bob' },
        { token: 'tc', account: 'carol' },
      ],
    });
  });
  after(() => server.close());

  test('claims, checks, settings and resolving', async () => {
    assert.equal((await call(null, 'GET', '/me')).status, 401);
    assert.equal((await call('bogus', 'GET', '/me')).status, 401);
    assert.deepEqual((await call('ta', 'GET', '/me')).json, { tag: null, claimed: false, enabled: false, hasKey: false });
    assert.equal((await call('ta', 'POST', '/claim', { tag: 'Al', pubkey: KEY })).status, 400);
    assert.equal((await call('ta', 'POST', '/claim', { tag: 'alice', pubkey: 'short' })).status, 400);
    const claimed = await call('ta', 'POST', '/claim', { tag: 'alice', pubkey: KEY });
    assert.deepEqual(claimed.json, { tag: 'alice', claimed: true, enabled: true, hasKey: true });
    const taken = await call('tb', 'POST', '/claim', { tag: 'alice', pubkey: KEY });
    assert.equal(taken.status, 409);
    assert.ok(taken.json.suggestions.length > 0);
    assert.equal((await call('tb', 'GET', '/check?tag=alice')).json.available, false);
    assert.equal((await call('tb', 'GET', '/check?tag=bobby')).json.available, true);
    assert.equal((await call('tb', 'POST', '/claim', { tag: 'bob', pubkey: KEY })).status, 200);
    assert.deepEqual((await call('tb', 'GET', '/resolve/alice')).json, { tag: 'alice', pubkey: KEY });
    assert.equal((await call('tb', 'GET', '/resolve/nobody')).status, 404);
    assert.deepEqual((await call('ta', 'PUT', '/settings', { enabled: false })).json, { enabled: false });
    assert.equal((await call('tb', 'GET', '/resolve/alice')).status, 404);
    await call('ta', 'PUT', '/settings', { enabled: true });
    const pk = await call('ta', 'GET', '/profile-key');
    assert.match(pk.json.key, /^[0-9a-f]{64}$/);
    assert.deepEqual((await call('ta', 'GET', '/profile-key')).json, pk.json, 'the profile key is stable');
  });

  test('messages, offers with their room, and contacts push events to the other side', async () => {
    const subA = await subscribe('ta');
    const subB = await subscribe('tb');
    const sent = await call('ta', 'POST', '/messages', { body: 'hi bob', to: 'bob' });
    assert.equal(sent.status, 201);
    const msg = await event(subB, 'message');
    assert.deepEqual([msg.id, msg.from, msg.body], [sent.json.id, 'alice', 'hi bob']);
    const hist = await call('tb', 'GET', '/messages?peer=alice');
    assert.deepEqual(hist.json.messages.map((m) => [m.body, m.dir]), [['hi bob', 'in']]);
    assert.equal((await call('tb', 'POST', `/messages/${sent.json.id}/delete`)).status, 204);
    assert.equal((await event(subA, 'messageDeleted')).id, sent.json.id);
    assert.deepEqual((await call('ta', 'GET', '/messages?peer=bob')).json.messages, []);

    const files = [{ n: 'a.txt', s: 3 }, { n: 'b.bin', s: 5 }];
    assert.equal((await call('ta', 'POST', '/offers', { files, to: 'bob', totalBytes: 9 })).status, 400);
    const offer = await call('ta', 'POST', '/offers', { files, to: 'bob', totalBytes: 8 });
    assert.equal(offer.status, 201);
    const incoming = await event(subB, 'offer');
    assert.deepEqual([incoming.id, incoming.from, incoming.totalBytes], [offer.json.offerId, 'alice', 8]);
    assert.equal((await call('tc', 'POST', `/offers/${offer.json.offerId}/accept`, { alsoTrust: false })).status, 404);
    const acc = await call('tb', 'POST', `/offers/${offer.json.offerId}/accept`, { alsoTrust: true });
    assert.equal(acc.json.senderOnline, true);
    assert.match(acc.json.room, /^t#/);
    assert.equal((await event(subA, 'offerAccepted')).room, acc.json.room);
    assert.deepEqual((await control(server.base, 'state')).tagRooms[acc.json.room], ['alice', 'bob']);
    assert.equal((await call('ta', 'POST', `/offers/${offer.json.offerId}/complete`)).status, 204);
    const contacts = await call('ta', 'GET', '/contacts');
    assert.deepEqual(contacts.json.map((c) => [c.tag, c.state, c.online]), [['bob', 'trusted', true]]);

    // carol asks alice; alice accepts.
    await call('tc', 'POST', '/claim', { tag: 'carol', pubkey: KEY });
    assert.equal((await call('tc', 'POST', '/contacts/request', { tag: 'alice' })).status, 204);
    assert.equal((await event(subA, 'contactRequest')).from, 'carol');
    const pending = (await call('ta', 'GET', '/contacts')).json.find((c) => c.tag === 'carol');
    assert.equal(pending.state, 'pendingIn');
    assert.equal((await call('ta', 'POST', '/contacts/accept', { tag: 'carol' })).status, 204);
    assert.equal((await call('tc', 'GET', '/contacts')).json[0].state, 'trusted');
    assert.equal((await call('ta', 'DELETE', '/contacts/carol')).status, 204);
    assert.deepEqual((await call('tc', 'GET', '/contacts')).json, []);
    subA.close();
    subB.close();
  });

  test('fault switches answer in place of the service, also without a token', async () => {
    await control(server.base, 'tag/fault', { method: 'GET', path: '/me', status: 502, body: '<html>', contentType: 'text/html', times: 1 });
    const forced = await call(null, 'GET', '/me');
    assert.deepEqual([forced.status, forced.text], [502, '<html>']);
    assert.equal((await call('ta', 'GET', '/me')).status, 200, 'times: 1 answers once');
    await control(server.base, 'tag/fault', { path: '/suggest', stall: true });
    const ac = new AbortController();
    const stalled = fetch(`${server.base}/tag/suggest`, { signal: ac.signal });
    const raced = await Promise.race([stalled.then(() => 'answered'), new Promise((r) => setTimeout(() => r('waiting'), 200))]);
    assert.equal(raced, 'waiting');
    ac.abort();
    await assert.rejects(stalled);
    await control(server.base, 'tag/reset', {});
    const log = await control(server.base, 'log?kind=tag&url=/tag/suggest');
    assert.ok(log.entries.length >= 1);
  });
});
