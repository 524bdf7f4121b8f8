// The record of usage reports: each "live-" connection's messages in order, its
// close, and the contract problems a test of the client asserts are absent.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Client, control, startSignalServer } from '../testkit.mjs';

let server;
before(async () => {
  server = await startSignalServer({});
});
after(() => server.close());

const stats = (code, payload) => JSON.stringify({ type: 'stats', code, role: 'receiver', payload });
const bye = (code) => JSON.stringify({ type: 'bye', code, role: 'receiver', payload: { message: '' } });

async function reportOf(code) {
  const got = await control(server.base, `usage-reports?code=${code}`);
  assert.equal(got.reports.length, 1);
  return got.reports[0];
}

async function closedReport(code) {
  const end = Date.now() + 30000; // a bound only a hang reaches
  for (;;) {
    const r = await reportOf(code);
    if (r.closedAt !== null) return r;
    if (Date.now() > end) throw new Error(`${code} still open`);
    await new Promise((res) => setTimeout(res, 10));
  }
}

test('a well-formed report has its messages in order and no problems', async () => {
  const code = 'live-00000000000000a1';
  const c = await Client.connect(server.url);
  c.join(code, 'receiver');
  c.send(stats(code, { transport: 'quic-direct', bytes: 5, rungs: [{ rung: 'ice', ms: 3 }] }));
  c.send(stats(code, { transport: 'quic-direct', bytes: 7 }));
  c.send(bye(code));
  c.ws.close();
  const r = await closedReport(code);
  assert.equal(r.role, 'receiver');
  assert.deepEqual(r.messages.map((m) => m.type), ['stats', 'stats', 'bye']);
  assert.deepEqual(r.messages.map((m) => m.payload.bytes), [5, 7, undefined]);
  assert.deepEqual(r.problems, []);
});

test('breaches of the contract are named', async () => {
  const code = 'live-00000000000000b2';
  const c = await Client.connect(server.url);
  c.join(code, 'receiver');
  c.send(bye(code));
  c.send(stats(code, { bytes: 1, files: 2, rungs: [] }));
  c.send(JSON.stringify({ type: 'stats', code: 'live-other', role: 'sender', payload: { bytes: 1 } }));
  c.ws.close();
  const r = await closedReport(code);
  const p = r.problems.join('\n');
  for (const want of ['the first message is not "stats"', '"bye" is followed by 2 message(s)', 'carries "files"',
    'carries "rungs" (only the first may)', 'carries code "live-other"', 'carries role "sender"', 'closed without "bye"'])
    assert.ok(p.includes(want), `${want} in:\n${p}`);
});
