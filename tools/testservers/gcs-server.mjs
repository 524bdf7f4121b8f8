#!/usr/bin/env node
// A small Google Cloud Storage JSON API for tests, over plain HTTP on loopback: the OAuth token
// exchange of a service account (JWT bearer, RS256 checked against the given public key),
// object metadata, media reads with Range, media and resumable uploads, listings with prefix,
// delimiter and pages, deletes and rewrites. Buckets exist when first named.
//
//   node gcs-server.mjs PORT --public-key key.pub.pem [--page-size N]
// Prints "listening PORT" when ready.
import { createServer } from 'node:http';
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';

const args = process.argv.slice(2);
const port = Number(args[0] ?? 0);
const opt = (name) => { const i = args.indexOf(name); return i < 0 ? undefined : args[i + 1]; };
const publicKey = opt('--public-key') ? createPublicKey(readFileSync(opt('--public-key'))) : null;
const pageSize = Number(opt('--page-size') ?? 1000);

const buckets = new Map();   // name -> Map(object name -> { content, updated, generation })
const tokens = new Set();
const sessions = new Map();  // id -> { bucket, name, chunks, got }
let generation = 1;

const bucket = (name) => { if (!buckets.has(name)) buckets.set(name, new Map()); return buckets.get(name); };
const json = (res, status, body, headers = {}) => {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
};
const error = (res, status, message) => json(res, status, { error: { code: status, message } });
const readBody = (req) => new Promise((ok) => { const c = []; req.on('data', (d) => c.push(d)); req.on('end', () => ok(Buffer.concat(c))); });
const b64url = (s) => Buffer.from(s, 'base64url');

function meta(bucketName, name, o) {
  return {
    kind: 'storage#object', bucket: bucketName, name, size: String(o.content.length), generation: String(o.generation),
    md5Hash: createHash('md5').update(o.content).digest('base64'), etag: `E${o.generation}`, updated: o.updated,
  };
}

function store(bucketName, name, content) {
  const o = { content, updated: new Date().toISOString(), generation: generation++ };
  bucket(bucketName).set(name, o);
  return o;
}

function token(res, body) {
  const p = new URLSearchParams(body.toString('utf8'));
  if (p.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') return json(res, 400, { error: 'unsupported_grant_type' });
  const parts = (p.get('assertion') ?? '').split('.');
  if (parts.length !== 3) return json(res, 400, { error: 'invalid_grant', error_description: 'malformed assertion' });
  const header = JSON.parse(b64url(parts[0]).toString('utf8'));
  const claims = JSON.parse(b64url(parts[1]).toString('utf8'));
  const signed = Buffer.from(`${parts[0]}.${parts[1]}`);
  if (header.alg !== 'RS256' || !publicKey || !verify('RSA-SHA256', signed, publicKey, b64url(parts[2])))
    return json(res, 400, { error: 'invalid_grant', error_description: 'Invalid JWT Signature.' });
  const now = Date.now() / 1000;
  if (!(claims.exp > now && claims.iat <= now + 60) || !claims.iss || !claims.scope)
    return json(res, 400, { error: 'invalid_grant', error_description: 'Invalid JWT claims.' });
  const t = 'ya29.gcs-' + randomBytes(12).toString('hex');
  tokens.add(t);
  json(res, 200, { access_token: t, token_type: 'Bearer', expires_in: 3599 });
}

function list(res, bucketName, url) {
  const prefix = url.searchParams.get('prefix') ?? '';
  const delimiter = url.searchParams.get('delimiter');
  const after = url.searchParams.get('pageToken');
  // maxResults caps the page the server would send.
  const size = Math.min(pageSize, Number(url.searchParams.get('maxResults') ?? pageSize));
  const names = [...bucket(bucketName).keys()].filter((n) => n.startsWith(prefix)).sort();
  const rows = [];  // objects and prefixes in name order, prefixes once
  const seen = new Set();
  for (const n of names) {
    const cut = delimiter ? n.indexOf(delimiter, prefix.length) : -1;
    if (cut >= 0) {
      const p = n.slice(0, cut + delimiter.length);
      if (!seen.has(p)) { seen.add(p); rows.push({ prefix: p, key: p }); }
    } else rows.push({ name: n, key: n });
  }
  const from = after ? rows.findIndex((r) => r.key > after) : 0;
  const page = from < 0 ? [] : rows.slice(from, from + size);
  const out = { kind: 'storage#objects' };
  const items = page.filter((r) => r.name !== undefined).map((r) => meta(bucketName, r.name, bucket(bucketName).get(r.name)));
  const prefixes = page.filter((r) => r.prefix !== undefined).map((r) => r.prefix);
  if (items.length) out.items = items;
  if (prefixes.length) out.prefixes = prefixes;
  if (from >= 0 && from + size < rows.length) out.nextPageToken = page[page.length - 1].key;
  json(res, 200, out);
}

function media(req, res, o) {
  const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
  if (m) {
    const a = Number(m[1]);
    const b = Math.min(Number(m[2]), o.content.length - 1);
    if (a >= o.content.length) return error(res, 416, 'Request range not satisfiable');
    res.writeHead(206, { 'content-range': `bytes ${a}-${b}/${o.content.length}`, 'content-length': b - a + 1 });
    return res.end(o.content.subarray(a, b + 1));
  }
  res.writeHead(200, { 'content-length': o.content.length });
  res.end(o.content);
}

function chunk(req, res, id, body) {
  const s = sessions.get(id);
  if (!s) return error(res, 404, 'No such upload session');
  const m = /^bytes (?:(\d+)-(\d+)|\*)\/(\d+|\*)$/.exec(req.headers['content-range'] ?? '');
  if (!m) return error(res, 400, 'bad Content-Range');
  if (m[1] !== undefined) {
    if (Number(m[1]) !== s.got || Number(m[2]) - Number(m[1]) + 1 !== body.length) return error(res, 400, 'chunk out of order');
    s.chunks.push(body);
    s.got += body.length;
  }
  if (m[3] === '*' || Number(m[3]) !== s.got) {
    if (m[3] !== '*') return error(res, 400, 'total does not match');
    if (s.got % (256 * 1024) !== 0) return error(res, 400, 'chunk not a multiple of 256 KiB');
    res.writeHead(308, s.got ? { range: `bytes=0-${s.got - 1}` } : {});
    return res.end();
  }
  sessions.delete(id);
  const o = store(s.bucket, s.name, Buffer.concat(s.chunks));
  json(res, 200, meta(s.bucket, s.name, o));
}

async function handle(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const path = url.pathname;
  const body = await readBody(req);
  if (path === '/token' && req.method === 'POST') return token(res, body);
  const session = /^\/upload\/session\/([a-f0-9]+)$/.exec(path);
  if (session && req.method === 'PUT') return chunk(req, res, session[1], body);
  const auth = req.headers.authorization ?? '';
  if (!tokens.has(auth.replace(/^Bearer /, ''))) return error(res, 401, 'Invalid Credentials');
  let m;
  if ((m = /^\/upload\/storage\/v1\/b\/([^/]+)\/o$/.exec(path)) && req.method === 'POST') {
    const name = url.searchParams.get('name');
    if (!name) return error(res, 400, 'name required');
    if (url.searchParams.get('uploadType') === 'media') return json(res, 200, meta(m[1], name, store(m[1], name, body)));
    if (url.searchParams.get('uploadType') === 'resumable') {
      const id = randomBytes(8).toString('hex');
      sessions.set(id, { bucket: m[1], name, chunks: [], got: 0 });
      res.writeHead(200, { location: `http://${req.headers.host}/upload/session/${id}`, 'content-length': 0 });
      return res.end();
    }
    return error(res, 400, 'unknown uploadType');
  }
  if ((m = /^\/storage\/v1\/b\/([^/]+)\/o$/.exec(path)) && req.method === 'GET') return list(res, m[1], url);
  if ((m = /^\/storage\/v1\/b\/([^/]+)\/o\/([^/]+)\/rewriteTo\/b\/([^/]+)\/o\/([^/]+)$/.exec(path)) && req.method === 'POST') {
    const from = bucket(m[1]).get(decodeURIComponent(m[2]));
    if (!from) return error(res, 404, 'No such object');
    const name = decodeURIComponent(m[4]);
    const o = store(m[3], name, from.content);
    return json(res, 200, { kind: 'storage#rewriteResponse', done: true, totalBytesRewritten: String(o.content.length), resource: meta(m[3], name, o) });
  }
  if ((m = /^\/storage\/v1\/b\/([^/]+)\/o\/([^/]+)$/.exec(path))) {
    const name = decodeURIComponent(m[2]);
    const o = bucket(m[1]).get(name);
    if (!o) return error(res, 404, 'No such object: ' + m[1] + '/' + name);
    if (req.method === 'DELETE') { bucket(m[1]).delete(name); res.writeHead(204); return res.end(); }
    if (req.method === 'GET') return url.searchParams.get('alt') === 'media' ? media(req, res, o) : json(res, 200, meta(m[1], name, o));
  }
  error(res, 404, 'Not Found');
}

const server = createServer((req, res) => { handle(req, res).catch((e) => error(res, 500, String(e))); });
server.listen(port, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
