// The place service: the table's answers and the record of where each request's token went.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { control, startSignalServer } from '../testkit.mjs';

let server;
before(async () => {
  server = await startSignalServer({});
});
after(() => server.close());

test('answers from the table and records each Authorization header', async () => {
  const cases = [
    ['127.0.0.1', { city: 'Graz', country: 'Austria' }, 'Bearer one'],
    ['198.51.100.4', { country: 'Norway' }, null],
    ['2001:DB8::1', { city: 'Turku', country: 'Finland' }, 'Bearer two'],
    ['192.0.2.1', { error: 'unknown address' }, null],
  ];
  for (const [ip, want, auth] of cases) {
    const headers = auth ? { authorization: auth } : {};
    const r = await fetch(`${server.base}/geo?ip=${ip}`, { headers });
    assert.equal(r.status, 200);
    assert.deepEqual(await r.json(), want, ip);
  }
  const got = await control(server.base, 'geo-requests');
  assert.deepEqual(got.requests, cases.map(([ip, , authorization]) => ({ ip, authorization })));
});
