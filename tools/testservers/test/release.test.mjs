// The release site: each fault mode of the manifest and the assets answers as the update
// tests rely on, and the log names the host each request came to.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const SCRIPT = fileURLToPath(new URL('../release-server.mjs', import.meta.url));

async function start() {
  const child = spawn(process.execPath, [SCRIPT], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^listening (\d+)\n/);
      if (m) resolve(Number(m[1]));
    });
    child.once('exit', (code) => reject(new Error(`exited with ${code}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  const post = (path, body) =>
    fetch(base + path, { method: 'POST', body: JSON.stringify(body) }).then((r) => assert.equal(r.status, 200));
  return { child, port, base, post };
}

test('manifest modes', async () => {
  const s = await start();
  try {
    const manifest = { version: '0.35.0', assets: [] };
    const get = async (mode, path = '/api/latest') => {
      await s.post('/_test/manifest', { json: manifest, mode });
      return fetch(s.base + path, { redirect: 'manual' });
    };
    assert.deepEqual(await (await get('ok')).json(), manifest);
    assert.equal((await get('404')).status, 404);
    let r = await get('redirect');
    assert.equal(r.status, 302);
    assert.equal(r.headers.get('location'), '/api/again');
    assert.deepEqual(await (await get('redirect', '/api/again')).json(), manifest);
    r = await get('offsite');
    assert.equal(r.headers.get('location'), `http://localhost:${s.port}/api/latest`);
    const big = await (await get('oversize')).text();
    assert.ok(big.length > 1 << 20);
    assert.deepEqual(JSON.parse(big), manifest);
    assert.equal(await (await get('duplicate')).text(), '{"version":"9.9.9","version":"0.35.0","assets":[]}');
    assert.equal((await (await get('badtype')).json()).version, 35);
    await s.post('/_test/manifest', { body: '{"version":', mode: 'ok' });
    assert.equal(await (await fetch(s.base + '/api/latest')).text(), '{"version":');
  } finally {
    s.child.kill('SIGTERM');
  }
});

test('asset modes and the log', async () => {
  const s = await start();
  try {
    await s.post('/_test/asset', { name: 'a.run', base64: Buffer.from('#!/bin/sh\n').toString('base64') });
    assert.equal(await (await fetch(s.base + '/assets/ok/a.run')).text(), '#!/bin/sh\n');
    assert.equal((await fetch(s.base + '/assets/404/a.run')).status, 404);
    assert.equal((await fetch(s.base + '/assets/ok/none.run')).status, 404);
    let r = await fetch(s.base + '/assets/redirect/a.run', { redirect: 'manual' });
    assert.equal(r.headers.get('location'), '/assets/ok/a.run');
    r = await fetch(s.base + '/assets/offsite/a.run', { redirect: 'manual' });
    assert.equal(r.headers.get('location'), `http://localhost:${s.port}/assets/ok/a.run`);
    const ctl = new AbortController();
    r = await fetch(s.base + '/assets/bigdeclared/a.run', { signal: ctl.signal });
    assert.equal(r.headers.get('content-length'), String(2 ** 40));
    ctl.abort();
    await fetch(`http://localhost:${s.port}/assets/ok/a.run`);
    const log = (await (await fetch(s.base + '/_test/log')).json()).requests;
    assert.deepEqual(log.at(-1), { seq: log.length, host: `localhost:${s.port}`, path: '/assets/ok/a.run' });
    assert.ok(log.every((e) => !e.path.startsWith('/_test/')));
  } finally {
    s.child.kill('SIGTERM');
  }
});
