// A release site for the update tests: serves the release manifest at /api/latest and assets
// under /assets/, and misbehaves on request. Prints "listening <port>" once ready.
//
//   node release-server.mjs [--port 0] [--host 127.0.0.1] [--tls-cert F --tls-key F]
//
// Control routes (JSON bodies):
//   POST /_test/manifest {"body": TEXT | "json": OBJECT, "mode": M}   what /api/latest answers
//   POST /_test/asset {"name": N, "base64": B}                        the bytes of /assets/<mode>/N
//   GET  /_test/log                                                   {"requests": [{seq, host, path}]}
//
// Manifest modes: ok (the default), 404, redirect (302 to /api/again, which serves the same),
// offsite (302 to the same path on "localhost", another host of this server), hang (nothing,
// not even headers), slow (headers and half the body, then nothing), oversize (the body
// padded with spaces past 1 MiB), duplicate ("version" given twice), badtype (a number as
// "version").
//
// Asset modes are the first path part after /assets/: ok, 404, redirect (302 to /assets/ok/N),
// offsite (302 to localhost), slow (headers and half the body, then nothing), bigdeclared
// (Content-Length of 2^40, then the body), endless (chunked, zeros until the client goes).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '0'));
const cert = opt('tls-cert');
const key = opt('tls-key');
const scheme = cert ? 'https' : 'http';

const state = { manifest: '{"version":"0.34.0","assets":[]}', mode: 'ok', assets: new Map() };
const log = [];
let seq = 0;
const held = new Set(); // responses kept open by hang and slow

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function sendJson(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

function offsiteUrl(req) {
  const p = req.headers.host.split(':').pop();
  return `${scheme}://localhost:${p}${req.url}`;
}

function serveBytes(res, body, mode) {
  if (mode === 'slow') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    res.write(body.subarray(0, Math.floor(body.length / 2)));
    held.add(res);
    return;
  }
  if (mode === 'hang') {
    held.add(res);
    return;
  }
  res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
  res.end(body);
}

function manifestText() {
  switch (state.mode) {
    case 'oversize':
      return state.manifest + ' '.repeat((1 << 20) + 1);
    case 'duplicate': {
      const obj = JSON.parse(state.manifest);
      return `{"version":"9.9.9",${JSON.stringify(obj).slice(1)}`;
    }
    case 'badtype': {
      const obj = JSON.parse(state.manifest);
      obj.version = 35;
      return JSON.stringify(obj);
    }
    default:
      return state.manifest;
  }
}

function serveManifest(req, res) {
  const mode = state.mode;
  if (mode === '404') return sendJson(res, 404, { error: 'not found' });
  if (mode === 'redirect' && req.url === '/api/latest') {
    res.writeHead(302, { location: '/api/again', 'content-length': 0 });
    return res.end();
  }
  if (mode === 'offsite' && !req.headers.host.startsWith('localhost')) {
    res.writeHead(302, { location: offsiteUrl(req), 'content-length': 0 });
    return res.end();
  }
  serveBytes(res, Buffer.from(manifestText(), 'utf8'), mode === 'hang' || mode === 'slow' ? mode : 'ok');
}

function serveAsset(req, res) {
  const [, , mode, name] = req.url.split('?')[0].split('/');
  const body = state.assets.get(name);
  if (!body || mode === '404') return sendJson(res, 404, { error: 'no such asset' });
  if (mode === 'redirect') {
    res.writeHead(302, { location: `/assets/ok/${name}`, 'content-length': 0 });
    return res.end();
  }
  if (mode === 'offsite' && !req.headers.host.startsWith('localhost')) {
    res.writeHead(302, { location: offsiteUrl(req).replace('/offsite/', '/ok/'), 'content-length': 0 });
    return res.end();
  }
  if (mode === 'bigdeclared') {
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': 2 ** 40 });
    res.write(body);
    held.add(res);
    return;
  }
  if (mode === 'endless') {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    const chunk = Buffer.alloc(1 << 16);
    const pump = () => {
      while (!res.destroyed && res.write(chunk));
      if (!res.destroyed) res.once('drain', pump);
    };
    res.on('close', () => res.removeAllListeners('drain'));
    pump();
    return;
  }
  serveBytes(res, body, mode);
}

async function handle(req, res) {
  const path = req.url.split('?')[0];
  if (!path.startsWith('/_test/')) log.push({ seq: ++seq, host: req.headers.host, path });
  try {
    if (path === '/_test/manifest' && req.method === 'POST') {
      const b = JSON.parse(await readBody(req));
      if (b.json !== undefined) state.manifest = JSON.stringify(b.json);
      if (b.body !== undefined) state.manifest = b.body;
      state.mode = b.mode || 'ok';
      return sendJson(res, 200, { ok: true });
    }
    if (path === '/_test/asset' && req.method === 'POST') {
      const b = JSON.parse(await readBody(req));
      state.assets.set(b.name, Buffer.from(b.base64, 'base64'));
      return sendJson(res, 200, { ok: true });
    }
    if (path === '/_test/log') return sendJson(res, 200, { requests: log });
    if (path === '/api/latest' || path === '/api/again') return serveManifest(req, res);
    if (path.startsWith('/assets/')) return serveAsset(req, res);
    sendJson(res, 404, { error: 'not found' });
  } catch (e) {
    sendJson(res, 400, { error: String(e) });
  }
}

const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, handle)
  : http.createServer(handle);
server.listen(port, host, () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
const stop = () => {
  for (const r of held) r.destroy();
  server.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
