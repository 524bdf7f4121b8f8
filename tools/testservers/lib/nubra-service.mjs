// The Nubra storage API under /storage, written from what the cloud client sends and expects:
// files and folders in memory, share links, received packages, single and multipart uploads
// checked against the part checksum (independent BLAKE3), downloads with their checksum, ZIP
// archives, busy replies and a request recorder. Control routes live under /_test/nubra.

import { blake3 } from '@noble/hashes/blake3.js';
import { crc32 } from 'node:zlib';
import { BodyHasher, partHashes } from './b3-pool.mjs';

const PARTSUM_CONTEXT = 'vorna-partsum-v1';
const MIB = 1024 * 1024;

function le64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}

// "v1:{partSize}:{hex}" of the bytes, parts of partSize.
export function partsumText(data, partSize) {
  const hashes = [];
  for (let off = 0; off < data.length; off += partSize) hashes.push(blake3(data.subarray(off, Math.min(off + partSize, data.length))));
  return partsumFromHashes(data.length, partSize, hashes);
}

// partsumText with the parts hashed in parallel off the event loop.
export async function partsumTextAsync(data, partSize) {
  return partsumFromHashes(data.length, partSize, await partHashes(data, partSize));
}

export function partsumFromHashes(total, partSize, hashes) {
  const root = blake3(Buffer.concat([le64(total), le64(partSize), ...hashes.map((h) => Buffer.from(h))]), {
    context: new TextEncoder().encode(PARTSUM_CONTEXT),
  });
  return `v1:${partSize}:${Buffer.from(root).toString('hex')}`;
}

// A ZIP archive (stored entries) of [{name, data}], folders as names ending in "/".
export function zipArchive(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const data = e.data ?? Buffer.alloc(0);
    const crc = crc32(data) >>> 0;
    const lh = Buffer.alloc(30);
    lh.writeUInt32LE(0x04034b50, 0);
    lh.writeUInt16LE(20, 4);
    lh.writeUInt16LE(0x0800, 6); // UTF-8 names
    lh.writeUInt16LE(0, 8);
    lh.writeUInt32LE(0, 10);
    lh.writeUInt32LE(crc, 14);
    lh.writeUInt32LE(data.length, 18);
    lh.writeUInt32LE(data.length, 22);
    lh.writeUInt16LE(name.length, 26);
    lh.writeUInt16LE(0, 28);
    locals.push(lh, name, data);
    const ch = Buffer.alloc(46);
    ch.writeUInt32LE(0x02014b50, 0);
    ch.writeUInt16LE(20, 4);
    ch.writeUInt16LE(20, 6);
    ch.writeUInt16LE(0x0800, 8);
    ch.writeUInt16LE(0, 10);
    ch.writeUInt32LE(0, 12);
    ch.writeUInt32LE(crc, 16);
    ch.writeUInt32LE(data.length, 20);
    ch.writeUInt32LE(data.length, 24);
    ch.writeUInt16LE(name.length, 28);
    ch.writeUInt32LE(e.name.endsWith('/') ? 0x10 : 0, 38);
    ch.writeUInt32LE(offset, 42);
    centrals.push(ch, name);
    offset += 30 + name.length + data.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

// The body; a hasher, when given, is fed every piece as it arrives. With `into` ({buffer,
// offset, length}) a body of at most that length is copied straight into its place there and
// the result is a view of it.
function readBody(req, hasher, into, limit = 1024 * MIB) {
  return new Promise((resolve, reject) => {
    let parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      hasher?.update(c);
      if (into && size <= into.length) {
        c.copy(into.buffer, into.offset + size - c.length);
        return;
      }
      if (into) {
        // Longer than its place: gathered apart from here on.
        parts = [Buffer.from(into.buffer.subarray(into.offset, into.offset + size - c.length))];
        into = undefined;
      }
      parts.push(c);
    });
    req.on('end', () => resolve(into ? into.buffer.subarray(into.offset, into.offset + size) : Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function send(res, status, body, headers = {}) {
  const data = body === undefined ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const h = { 'content-length': data.length, ...headers };
  if (body !== undefined && !Buffer.isBuffer(body) && !('content-type' in headers)) h['content-type'] = 'application/json';
  res.writeHead(status, h);
  res.end(data);
}

function normPath(p) {
  return (p ?? '').replace(/^\/+|\/+$/g, '');
}

export class NubraService {
  constructor({ tokens = ['nubra-token'], now = () => Math.floor(Date.now() / 1000) } = {}) {
    this.tokens = new Set(tokens);
    this.now = now;
    this.reset();
  }

  reset() {
    this.files = new Map(); // path -> {data, modified, partsum}
    this.dirs = new Set();
    this.shares = new Map();
    this.portals = new Map();
    this.packages = [];
    this.uploads = new Map(); // id -> {path, size, partSize, partCount, parts: Map}
    this.log = [];
    this.seq = 0;
    this.faults = [];
    this.config = { partSize: 16 * MIB, planOverride: null, haveOverride: null, multipart: true, quicInfo: { enabled: false } };
    this.nextId = 1;
    this.branding = { allowed: true, name: '', logo: null, logoMime: null, updatedAt: null };
  }

  brandingRecord() {
    const b = this.branding;
    return { allowed: b.allowed, name: b.name, hasLogo: !!b.logo, logoMime: b.logoMime, logoBytes: b.logo ? b.logo.length : null, updatedAt: b.updatedAt };
  }

  record(e) {
    const entry = { seq: ++this.seq, ...e };
    this.log.push(entry);
    return entry;
  }

  partBuffer(u) {
    if (!u.data && Number.isSafeInteger(u.size) && u.size > 0 && u.size <= 1024 * MIB) u.data = Buffer.allocUnsafe(u.size);
    return u.data;
  }

  // The stored file's part checksum for that part size, computed once.
  async filePartsum(f, partSize) {
    if (f.partsum?.startsWith(`v1:${partSize}:`)) return f.partsum;
    f.partsums ??= new Map();
    if (!f.partsums.has(partSize)) f.partsums.set(partSize, partsumTextAsync(f.data, partSize));
    return f.partsums.get(partSize);
  }

  // A fault matching this request, used up by one.
  takeFault(method, path, search) {
    const i = this.faults.findIndex((f) => (!f.method || f.method === '*' || f.method === method) && (f.path === path || f.path === '*') && (!f.query || search.includes(f.query)));
    if (i < 0) return null;
    const f = this.faults[i];
    if (f.skip > 0) {
      f.skip -= 1;
      return null;
    }
    if (f.times !== undefined) {
      f.times -= 1;
      if (f.times <= 0) this.faults.splice(i, 1);
    }
    return f;
  }

  ensureParents(path) {
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i++) this.dirs.add(parts.slice(0, i).join('/'));
  }

  exists(path) {
    return this.files.has(path) || this.dirs.has(path);
  }

  store(path, data, partsum) {
    this.ensureParents(path);
    this.files.set(path, { data, modified: this.now(), partsum });
  }

  below(prefix) {
    return [...this.files.keys()].filter((p) => p.startsWith(`${prefix}/`));
  }

  // Handles one request below /storage; returns false when the path is not ours.
  async handle(req, res, url, sub) {
    const auth = req.headers.authorization ?? '';
    const isUpload = req.method === 'PUT' && (sub === '/file' || sub === '/upload/part' || sub === '/branding/logo');
    // Upload bodies are hashed as they arrive, in the parts their checksum is made of.
    let partSize = Infinity;
    if (sub === '/file') {
      const m = /^v1:(\d+):/.exec(req.headers['x-vorna-partsum'] ?? '');
      if (m && Number(m[1]) > 0) partSize = Number(m[1]);
    } else if (sub === '/upload/part') {
      partSize = this.uploads.get(url.searchParams.get('id'))?.partSize ?? Infinity;
    }
    // A part of a planned upload goes straight into its place in the upload's buffer.
    let into;
    if (sub === '/upload/part' && req.method === 'PUT') {
      const u = this.uploads.get(url.searchParams.get('id'));
      const n = Number(url.searchParams.get('n'));
      if (u && this.partBuffer(u) && Number.isInteger(n) && n >= 0 && n < u.partCount) {
        const offset = n * u.partSize;
        const length = Math.min(u.partSize, u.size - offset);
        if (length > 0) {
          into = { buffer: u.data, offset, length };
          u.parts.delete(n); // its bytes are being replaced
        }
      }
    }
    const hasher = isUpload ? new BodyHasher(partSize) : undefined;
    const body = await readBody(req, hasher, into);
    const entry = {
      kind: 'nubra',
      method: req.method,
      url: req.url,
      path: sub,
      query: url.search,
      httpVersion: req.httpVersion,
      headers: Object.fromEntries(Object.entries(req.headers).filter(([k]) => !k.startsWith(':'))),
      bodyLength: body.length,
      body: isUpload ? undefined : body.toString('utf8'),
      bodyBlake3: undefined,
    };
    // Recorded in arrival order; the reply waits for the part hashes. The digest of a body
    // of several parts is computed when the record is read.
    const recorded = this.record(entry);
    const hashed = hasher ? await hasher.finish(body) : undefined;
    if (hashed) Object.defineProperty(recorded, 'bodyBlake3', { get: hashed.digest, enumerable: true });
    const fault = this.takeFault(req.method, sub, url.search);
    if (fault) {
      if (fault.stall) return; // never answered
      const headers = { ...(fault.headers ?? {}) };
      if (fault.busy) headers['x-vorna-busy'] = '1';
      const b = fault.raw !== undefined ? fault.raw : fault.body;
      if (fault.contentType) headers['content-type'] = fault.contentType;
      if (fault.endless) {
        // The bytes given (base64; 64 KiB of "a" without) over and over with no Content-Length,
        // until the client goes away or, with upTo, that many bytes have gone out.
        const given = fault.base64 !== undefined ? Buffer.from(fault.base64, 'base64') : Buffer.alloc(0);
        const piece = given.length ? given : Buffer.alloc(65536, 0x61);
        const upTo = fault.upTo ?? Infinity;
        let sent = 0;
        let closed = false;
        res.on('close', () => {
          closed = true;
        });
        res.writeHead(fault.status ?? 200, headers);
        const pump = () => {
          while (!closed && sent < upTo) {
            const n = Math.min(piece.length, upTo - sent);
            sent += n;
            if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return void res.once('drain', pump);
          }
          if (!closed) res.end();
        };
        return pump();
      }
      if (fault.base64 !== undefined || fault.noLength) {
        // Bytes as given (base64), optionally without a Content-Length (chunked on HTTP/1.1).
        const data = fault.base64 !== undefined ? Buffer.from(fault.base64, 'base64') : Buffer.from(typeof b === 'string' ? b : JSON.stringify(b ?? ''));
        if (!fault.noLength) headers['content-length'] = data.length;
        res.writeHead(fault.status ?? 200, headers);
        if (fault.dripMs !== undefined) {
          // Pieces of dripBytes, one every dripMs, until the body is out or the client goes away.
          const size = Math.max(1, fault.dripBytes ?? 1024);
          const next = (at) => {
            if (res.destroyed) return;
            if (at >= data.length) return void res.end();
            res.write(data.subarray(at, at + size));
            setTimeout(next, fault.dripMs, at + size);
          };
          return next(0);
        }
        // The first holdAfter bytes, then nothing more for as long as the client waits.
        if (fault.holdAfter !== undefined) return void res.write(data.subarray(0, fault.holdAfter));
        if (fault.cutAfter !== undefined) {
          // The first cutAfter bytes, then the stream breaks off.
          res.write(data.subarray(0, fault.cutAfter));
          return setTimeout(() => res.destroy(), 50);
        }
        return res.end(data);
      }
      if (fault.padTo !== undefined) {
        // The body followed by blanks up to padTo bytes (JSON stays JSON).
        const data = Buffer.from(typeof b === 'string' ? b : JSON.stringify(b ?? ''));
        const padded = Buffer.alloc(Math.max(fault.padTo, data.length), 0x20);
        data.copy(padded);
        return send(res, fault.status ?? 500, padded, { 'content-type': 'application/json', ...headers });
      }
      return send(res, fault.status ?? 500, b, headers);
    }
    if (!auth.startsWith('Bearer ') || !this.tokens.has(auth.slice(7))) return send(res, 401, { error: 'invalid token' });
    const q = url.searchParams;
    const json = () => (body.length ? JSON.parse(body.toString('utf8')) : {});
    const key = `${req.method} ${sub}`;
    switch (key) {
      case 'GET /status':
        return send(res, 200, {
          plan: 'pro',
          usage: { objects: this.files.size, bytes: [...this.files.values()].reduce((a, f) => a + f.data.length, 0) },
          limits: { storageBytes: 1099511627776, egressBytes: 214748364800, ingressBytes: 214748364800 },
          traffic: { month: '2026-12', egress: 0, ingress: 0 },
        });
      case 'GET /list': {
        const dir = normPath(q.get('path'));
        if (dir !== '' && !this.dirs.has(dir)) return send(res, 404, { error: 'no such folder' });
        const prefix = dir === '' ? '' : `${dir}/`;
        const entries = [];
        for (const d of [...this.dirs].sort()) if (d.startsWith(prefix) && !d.slice(prefix.length).includes('/')) entries.push({ name: d.slice(prefix.length), isDir: true, modified: null });
        for (const [p, f] of [...this.files].sort()) if (p.startsWith(prefix) && !p.slice(prefix.length).includes('/')) entries.push({ name: p.slice(prefix.length), size: f.data.length, modified: f.modified, isDir: false });
        return send(res, 200, { entries });
      }
      case 'POST /mkdir': {
        const p = normPath(json().path);
        if (this.exists(p)) return send(res, 409, { error: 'exists' });
        this.ensureParents(p);
        this.dirs.add(p);
        return send(res, 200, {});
      }
      case 'DELETE /file': {
        const p = normPath(q.get('path'));
        if (q.get('dir') === '1') {
          if (!this.dirs.has(p)) return send(res, 404, { error: 'no such folder' });
          for (const f of this.below(p)) this.files.delete(f);
          for (const d of [...this.dirs]) if (d === p || d.startsWith(`${p}/`)) this.dirs.delete(d);
        } else if (!this.files.delete(p)) return send(res, 404, { error: 'no such file' });
        return send(res, 200, {});
      }
      case 'POST /rename': {
        const { from, to } = json();
        if (!this.files.has(from)) return send(res, 404, { error: 'no such file' });
        if (this.exists(to)) return send(res, 409, { error: 'target exists' });
        this.store(to, this.files.get(from).data, this.files.get(from).partsum);
        this.files.delete(from);
        return send(res, 200, {});
      }
      case 'POST /copy':
      case 'POST /move': {
        const { dir, from, overwrite, to } = json();
        const items = dir ? this.below(from).map((p) => [p, to + p.slice(from.length)]) : [[from, to]];
        if (!dir && !this.files.has(from)) return send(res, 404, { error: 'no such file' });
        if (!overwrite && this.exists(to)) return send(res, 409, { error: 'target exists' });
        let bytes = 0;
        for (const [a, b] of items) {
          const f = this.files.get(a);
          this.store(b, f.data, f.partsum);
          bytes += f.data.length;
          if (sub === '/move') this.files.delete(a);
        }
        if (dir) {
          for (const d of [...this.dirs]) {
            if (d !== from && !d.startsWith(`${from}/`)) continue;
            this.dirs.add(to + d.slice(from.length));
            if (sub === '/move') this.dirs.delete(d);
          }
          this.ensureParents(`${to}/x`);
        }
        return send(res, 200, { count: items.length, bytes });
      }
      case 'GET /share':
        return send(res, 200, { shares: [...this.shares.values()] });
      case 'POST /share': {
        const s = json();
        const token = `sh${this.nextId++}`;
        this.shares.set(token, {
          token,
          url: `https://nubra.test/s/${token}`,
          path: s.path,
          isDir: !!s.dir,
          hasPassword: !!s.password,
          expiresAt: s.expiresSecs ? this.now() + s.expiresSecs : null,
          maxDownloads: s.maxDownloads ?? null,
          downloads: 0,
          createdAt: this.now(),
          revoked: false,
          name: s.name ?? null,
          message: s.message ?? null,
        });
        return send(res, 200, { token, url: `https://nubra.test/s/${token}` });
      }
      case 'GET /portals':
        return send(res, 200, { portals: [...this.portals.values()] });
      case 'POST /portals': {
        const p = json();
        const token = `po${this.nextId++}`;
        this.portals.set(token, {
          token, url: `https://nubra.test/r/${token}`, name: p.name, message: p.message ?? '', destPath: p.destPath ?? `Requests/${p.name}`,
          requireEmail: p.requireEmail ?? true, hasPassword: !!p.password, maxPackageBytes: p.maxPackageBytes ?? 0,
          maxDailyBytes: p.maxDailyBytes ?? 0, notifyEmails: p.notifyEmails ?? '', expiresAt: p.expiresSecs ? this.now() + p.expiresSecs : null,
          enabled: true, revoked: false, createdAt: this.now(), packages: 0, bytes: 0,
        });
        return send(res, 200, { token, url: `https://nubra.test/r/${token}` });
      }
      case 'GET /portals/packages':
        return send(res, 200, { packages: this.packages, now: this.now() });
      case 'PUT /file': {
        const p = normPath(q.get('path'));
        const size = Number(req.headers['x-vorna-size']);
        const ps = req.headers['x-vorna-partsum'] ?? '';
        if (!Number.isSafeInteger(size) || size !== body.length) return send(res, 400, { error: 'size mismatch' });
        const m = /^v1:(\d+):[0-9a-f]{64}$/.exec(ps);
        if (!m || Number(m[1]) < 1 || partsumFromHashes(body.length, Number(m[1]), hashed.parts) !== ps) return send(res, 422, { error: 'checksum mismatch' });
        this.store(p, body, ps);
        return send(res, 200, {});
      }
      case 'GET /file': {
        const p = normPath(q.get('path'));
        const f = this.files.get(p);
        if (!f) return send(res, 404, { error: 'no such file' });
        let data = f.data;
        const headers = { 'content-type': 'application/octet-stream' };
        if (this.config.flipByte !== undefined && data.length > this.config.flipByte) {
          data = Buffer.from(data);
          data[this.config.flipByte] ^= 1;
        }
        if (this.config.downloadPartsum !== false) headers['x-vorna-partsum'] = await this.filePartsum(f, this.config.downloadPartSize ?? 16 * MIB);
        return send(res, 200, data, headers);
      }
      case 'GET /zip': {
        const p = normPath(q.get('path'));
        if (p !== '' && !this.dirs.has(p)) return send(res, 404, { error: 'no such folder' });
        const prefix = p === '' ? '' : `${p}/`;
        const entries = [...this.files].filter(([k]) => k.startsWith(prefix)).sort().map(([k, f]) => ({ name: k.slice(prefix.length), data: f.data }));
        const zip = zipArchive(entries);
        return send(res, 200, zip, { 'content-type': 'application/zip', 'x-vorna-total': String(zip.length) });
      }
      case 'POST /upload/init': {
        if (!this.config.multipart) return send(res, 404, { error: 'multipart not offered' });
        const { maxPartSize, path, size } = json();
        let partSize = this.config.partSize;
        if (maxPartSize) partSize = Math.max(MIB, Math.min(partSize, maxPartSize));
        const uploadId = `up${this.nextId++}`;
        const partCount = Math.max(1, Math.ceil(size / partSize));
        const u = { path: normPath(path), size, partSize, partCount, parts: new Map() };
        this.uploads.set(uploadId, u);
        send(res, 200, this.config.planOverride ?? { uploadId, partSize, partCount, have: [] });
        // The parts are received into one buffer of the file's size, so that completing copies
        // nothing; made once the reply is out, or by the first part.
        setImmediate(() => this.partBuffer(u));
        return;
      }
      case 'GET /upload/status': {
        const u = this.uploads.get(q.get('id'));
        if (!u) return send(res, 404, { error: 'unknown upload' });
        const have = this.config.haveOverride ?? [...u.parts.keys()].sort((a, b) => a - b);
        return send(res, 200, { uploadId: q.get('id'), partSize: u.partSize, partCount: u.partCount, have });
      }
      case 'PUT /upload/part': {
        const u = this.uploads.get(q.get('id'));
        if (!u) return send(res, 404, { error: 'unknown upload' });
        const n = Number(q.get('n'));
        const len = Math.min(u.partSize, u.size - n * u.partSize);
        if (!(n >= 0 && n < u.partCount) || body.length !== len || Number(req.headers['x-vorna-size']) !== len) return send(res, 400, { error: 'bad part' });
        // Hashed as it arrived, so that completing only combines the part hashes.
        u.parts.set(n, { body, hash: hashed.parts });
        return send(res, 200, {});
      }
      case 'POST /upload/complete': {
        const { partsum, uploadId } = json();
        const u = this.uploads.get(uploadId);
        if (!u) return send(res, 404, { error: 'unknown upload' });
        if (u.parts.size !== u.partCount) return send(res, 400, { error: 'parts missing' });
        const parts = [...Array(u.partCount).keys()].map((i) => u.parts.get(i));
        const inPlace = u.data && parts.every((p, i) => p.body.buffer === u.data.buffer && p.body.byteOffset === u.data.byteOffset + i * u.partSize);
        const data = inPlace ? u.data : Buffer.concat(parts.map((p) => p.body));
        const ps = partsumFromHashes(data.length, u.partSize, parts.flatMap((p) => p.hash));
        this.uploads.delete(uploadId);
        if (ps !== partsum) return send(res, 422, { error: 'checksum mismatch' });
        this.store(u.path, data, ps);
        return send(res, 200, {});
      }
      case 'POST /upload/abort': {
        this.uploads.delete(json().uploadId);
        return send(res, 200, {});
      }
      case 'GET /branding':
        return send(res, 200, this.brandingRecord());
      case 'PUT /branding':
        this.branding.name = json().name;
        this.branding.updatedAt = this.seq;
        return send(res, 200, this.brandingRecord());
      case 'GET /branding/logo':
        if (!this.branding.logo) return send(res, 404, { error: 'no logo' });
        return send(res, 200, this.branding.logo, { 'content-type': `${this.branding.logoMime}; q=1` });
      case 'PUT /branding/logo': {
        if (Number(req.headers['x-vorna-size']) !== body.length) return send(res, 400, { error: 'size mismatch' });
        this.branding.logo = body;
        this.branding.logoMime = req.headers['content-type'];
        this.branding.updatedAt = this.seq;
        return send(res, 200, this.brandingRecord());
      }
      case 'DELETE /branding/logo':
        this.branding.logo = null;
        this.branding.logoMime = null;
        this.branding.updatedAt = this.seq;
        return send(res, 200, this.brandingRecord());
      case 'GET /quic-info':
        return send(res, 200, this.config.quicInfo);
      default:
        break;
    }
    let m;
    if (req.method === 'DELETE' && (m = /^\/share\/(.+)$/.exec(sub))) {
      const token = decodeURIComponent(m[1]);
      const s = this.shares.get(token);
      if (!s) return send(res, 404, { error: 'no such share' });
      s.revoked = true;
      return send(res, 200, {});
    }
    if (req.method === 'PATCH' && (m = /^\/share\/(.+)$/.exec(sub))) {
      const s = this.shares.get(decodeURIComponent(m[1]));
      if (!s) return send(res, 404, { error: 'no such share' });
      const c = json();
      if ('expiresSecs' in c) s.expiresAt = c.expiresSecs ? this.now() + c.expiresSecs : null;
      if ('maxDownloads' in c) s.maxDownloads = c.maxDownloads || null;
      if ('password' in c) s.hasPassword = c.password !== '';
      if ('name' in c) s.name = c.name === '' ? null : c.name;
      if ('message' in c) s.message = c.message === '' ? null : c.message;
      return send(res, 200, {});
    }
    if (req.method === 'PATCH' && (m = /^\/portals\/([^/]+)$/.exec(sub)) && m[1] !== 'packages') {
      const p = this.portals.get(decodeURIComponent(m[1]));
      if (!p) return send(res, 404, { error: 'no such portal' });
      const c = json();
      for (const k of ['name', 'destPath', 'message', 'requireEmail', 'maxPackageBytes', 'maxDailyBytes', 'notifyEmails', 'enabled'])
        if (k in c) p[k] = c[k];
      if ('password' in c) p.hasPassword = c.password !== '';
      if ('expiresSecs' in c) p.expiresAt = c.expiresSecs ? this.now() + c.expiresSecs : null;
      return send(res, 200, {});
    }
    if (req.method === 'POST' && (m = /^\/portals\/([^/]+)\/duplicate$/.exec(sub))) {
      const p = this.portals.get(decodeURIComponent(m[1]));
      if (!p) return send(res, 404, { error: 'no such portal' });
      const token = `po${this.nextId++}`;
      this.portals.set(token, { ...p, token, url: `https://nubra.test/r/${token}`, name: `${p.name} (copy)`, packages: 0, bytes: 0 });
      return send(res, 200, { token, url: `https://nubra.test/r/${token}` });
    }
    if (req.method === 'DELETE' && (m = /^\/portals\/([^/]+)$/.exec(sub)) && m[1] !== 'packages') {
      const p = this.portals.get(decodeURIComponent(m[1]));
      if (!p) return send(res, 404, { error: 'no such portal' });
      p.revoked = true;
      p.enabled = false;
      return send(res, 200, {});
    }
    if (req.method === 'DELETE' && (m = /^\/portals\/packages\/(.+)$/.exec(sub))) {
      const id = decodeURIComponent(m[1]);
      const before = this.packages.length;
      this.packages = this.packages.filter((p) => p.id !== id);
      if (this.packages.length === before) return send(res, 404, { error: 'no such package' });
      return send(res, 200, {});
    }
    return send(res, 404, { error: 'not found' });
  }

  // /_test/nubra/... control routes.
  async control(req, res, sub) {
    const body = await readBody(req);
    const j = body.length ? JSON.parse(body.toString('utf8')) : {};
    switch (sub) {
      case '/log': {
        const since = Number(new URL(req.url, 'http://x').searchParams.get('since') ?? 0);
        return send(res, 200, { entries: this.log.filter((e) => e.seq > since), last: this.seq });
      }
      case '/reset':
        this.reset();
        return send(res, 200, {});
      case '/fault':
        this.faults.push(j);
        return send(res, 200, {});
      case '/config':
        Object.assign(this.config, j);
        return send(res, 200, this.config);
      case '/put': // {path, base64} or {dir}
        if (j.dir !== undefined) {
          this.ensureParents(`${j.dir}/x`);
        } else {
          const data = Buffer.from(j.base64 ?? '', 'base64');
          this.store(j.path, data, partsumText(data, 16 * MIB));
        }
        return send(res, 200, {});
      case '/packages':
        this.packages = j.packages ?? [];
        return send(res, 200, {});
      case '/state':
        return send(res, 200, {
          files: Object.fromEntries([...this.files].map(([p, f]) => [p, { size: f.data.length, partsum: f.partsum, blake3: Buffer.from(blake3(f.data)).toString('hex') }])),
          dirs: [...this.dirs].sort(),
          uploads: Object.fromEntries([...this.uploads].map(([id, u]) => [id, { path: u.path, size: u.size, partSize: u.partSize, have: [...u.parts.keys()].sort((a, b) => a - b) }])),
          shares: [...this.shares.values()],
          portals: [...this.portals.values()],
        });
      default:
        return send(res, 404, { error: 'no such control route' });
    }
  }
}
