// A fake of Google's OAuth 2.0 endpoints and the parts of the Drive v3 API the Drive client
// uses: token grants (refresh and authorization code with PKCE S256 checked), a scripted
// consent page that redirects at once, about, files list/get/create/delete, media downloads
// with byte ranges, and resumable uploads with status probes. Faults are queued through
// /_test/gdrive/fault (matched by method, path fragment, probe and Range; the action "hold"
// answers only on /_test/gdrive/release); every request is recorded.
import { createHash, randomBytes } from 'node:crypto';
import { Recorder } from './recorder.mjs';

const FOLDER = 'application/vnd.google-apps.folder';

const b64url = (buf) => buf.toString('base64').replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
const id = () => b64url(randomBytes(12));

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// A digest in hex, fed in slices: a hash takes at most 2 GiB at once.
function hashOf(algorithm, buf) {
  const h = createHash(algorithm);
  for (let at = 0; at < buf.length; at += 1 << 30) h.update(buf.subarray(at, at + (1 << 30)));
  return h.digest('hex');
}

function json(res, status, obj, headers = {}) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { 'content-type': 'application/json; charset=UTF-8', ...headers });
  res.end(body);
}

// The query language subset: clauses joined by " and ".
function parseQuery(q) {
  const clauses = [];
  let i = 0;
  const lit = () => {
    if (q[i] !== "'") throw new Error(`expected a literal at ${i}`);
    i++;
    let s = '';
    while (i < q.length && q[i] !== "'") {
      if (q[i] === '\\') i++;
      s += q[i++];
    }
    i++;
    return s;
  };
  const ws = () => { while (q[i] === ' ') i++; };
  const word = () => { ws(); const m = /^[A-Za-z!=]+/.exec(q.slice(i)); if (!m) throw new Error(`bad query at ${i}`); i += m[0].length; ws(); return m[0]; };
  while (i < q.length) {
    ws();
    if (q[i] === "'") {
      const v = lit();
      if (word() !== 'in' || word() !== 'parents') throw new Error('bad parents clause');
      clauses.push((f) => f.parents.includes(v));
    } else {
      const field = word();
      const op = word();
      if (field === 'trashed') {
        const v = word() === 'true';
        clauses.push((f) => f.trashed === v);
      } else {
        const v = lit();
        if (field === 'name' && op === '=') clauses.push((f) => f.name === v);
        else if (field === 'mimeType' && op === '=') clauses.push((f) => f.mimeType === v);
        else if (field === 'mimeType' && op === '!=') clauses.push((f) => f.mimeType !== v);
        else throw new Error(`unsupported clause ${field} ${op}`);
      }
    }
    ws();
    if (i < q.length && word() !== 'and') throw new Error('expected and');
  }
  return (f) => clauses.every((c) => c(f));
}

export class GdriveService {
  constructor({ clientId = 'test-client', clientSecret = 'test-secret', email = 'user@example.com', origin = '' } = {}) {
    this.clientId = clientId;
    this.clientSecret = clientSecret;
    this.email = email;
    this.origin = origin;
    this.recorder = new Recorder();
    this.reset();
  }

  reset() {
    this.files = new Map();
    this.codes = new Map();
    this.refreshTokens = new Set(['refresh-1']);
    this.accessTokens = new Map();
    this.sessions = new Map();
    this.faults = [];
    this.held = [];  // requests whose fault answers only on /release
    this.expiresIn = 3599;
    this.pageSize = null;
  }

  meta(f, fields) {
    const m = { kind: 'drive#file', id: f.id, name: f.name, mimeType: f.mimeType, modifiedTime: f.modifiedTime };
    if (f.content) {
      m.size = String(f.content.length);
      m.md5Checksum = hashOf('md5', f.content);
    }
    return m;
  }

  // The first queued fault whose method and path fragment match; its count runs down.
  // probe: true matches only upload status probes, false everything else.
  takeFault(method, path, req) {
    const isProbe = (req.headers['content-range'] ?? '').startsWith('bytes */');
    const i = this.faults.findIndex((f) => (!f.method || f.method === method) && path.includes(f.path ?? '') &&
      (f.probe === undefined || f.probe === isProbe) && (f.range === undefined || f.range === (req.headers.range ?? '')));
    if (i < 0) return null;
    const f = this.faults[i];
    if (--f.count <= 0) this.faults.splice(i, 1);
    return f;
  }

  authorized(req) {
    const h = req.headers.authorization ?? '';
    const t = h.startsWith('Bearer ') ? h.slice(7) : '';
    const exp = this.accessTokens.get(t);
    return exp !== undefined && exp > Date.now();
  }

  async handle(req, res, url) {
    const path = url.pathname;
    const method = req.method;
    const body = method === 'PUT' && path.startsWith('/upload/session/') ? null : await readBody(req);
    const entry = this.recorder.add({
      method, path, query: url.search, range: req.headers.range ?? '', contentRange: req.headers['content-range'] ?? '',
      contentLength: req.headers['content-length'] ?? '', auth: req.headers.authorization ? 'bearer' : '',
      body: body && body.length < 4096 ? body.toString('utf8') : '',
    });
    const fault = this.takeFault(method, path + url.search, req);
    if (fault) {
      entry.fault = fault.status ?? fault.action;
      if (fault.action === 'lose') {
        // falls through below
      } else if (fault.action === 'drop') { req.socket.destroy(); return; }
      else if (fault.action === 'hang') return;
      else if (fault.action === 'hold') { this.held.push({ res, fault }); return; }
      else {
        if (!body) req.resume();
        res.writeHead(fault.status, { 'content-type': 'application/json', ...(fault.headers ?? {}) });
        res.end(fault.body ?? '');
        return;
      }
      // Handled in full, but what comes back is a gateway's 502 (or a body cut short).
      const { writeHead, end } = res;
      res.writeHead = () => res;
      res.end = () => {
        if (fault.cut) {
          req.socket.end('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"id');
          return;
        }
        writeHead.call(res, 502, { 'content-type': 'text/html' });
        end.call(res, 'bad gateway');
      };
    }
    if (path === '/o/oauth2/v2/auth') return this.authorize(res, url);
    if (path === '/token' && method === 'POST') return this.token(res, body);
    if (path.startsWith('/upload/session/')) return this.sessionPut(req, res, path.slice(16));
    if (!this.authorized(req)) return json(res, 401, { error: { code: 401, message: 'Request had invalid authentication credentials.' } });
    if (path === '/drive/v3/about') return json(res, 200, { user: { emailAddress: this.email } });
    if (path === '/drive/v3/files' && method === 'GET') return this.list(res, url);
    if (path === '/drive/v3/files' && method === 'POST') return this.create(res, body);
    if (path.startsWith('/drive/v3/files/')) return this.one(req, res, url, decodeURIComponent(path.slice(16)), body);
    if (path === '/upload/drive/v3/files' && method === 'POST') return this.startSession(res, url, null, body, req);
    if (path.startsWith('/upload/drive/v3/files/') && method === 'PATCH') return this.startSession(res, url, path.slice(23), body, req);
    json(res, 404, { error: { code: 404, message: 'not found' } });
  }

  authorize(res, url) {
    const p = url.searchParams;
    if (p.get('client_id') !== this.clientId) return json(res, 400, { error: 'invalid_client' });
    if (p.get('code_challenge_method') !== 'S256' || !p.get('code_challenge')) return json(res, 400, { error: 'invalid_request' });
    const code = id();
    this.codes.set(code, { challenge: p.get('code_challenge'), redirect: p.get('redirect_uri') });
    const to = new URL(p.get('redirect_uri'));
    to.searchParams.set('code', code);
    to.searchParams.set('state', p.get('state') ?? '');
    res.writeHead(302, { location: to.toString() });
    res.end();
  }

  grant(res, refresh) {
    const access = 'ya29.' + id();
    this.accessTokens.set(access, Date.now() + 3600_000);
    const reply = { access_token: access, token_type: 'Bearer', scope: 'https://www.googleapis.com/auth/drive.file' };
    if (this.expiresIn !== null) reply.expires_in = this.expiresIn;
    if (refresh) reply.refresh_token = refresh;
    json(res, 200, reply);
  }

  token(res, body) {
    const p = new URLSearchParams(body.toString('utf8'));
    if (p.get('client_id') !== this.clientId || p.get('client_secret') !== this.clientSecret)
      return json(res, 401, { error: 'invalid_client' });
    if (p.get('grant_type') === 'refresh_token') {
      if (!this.refreshTokens.has(p.get('refresh_token'))) return json(res, 400, { error: 'invalid_grant', error_description: 'Token has been expired or revoked.' });
      return this.grant(res, null);
    }
    if (p.get('grant_type') === 'authorization_code') {
      const c = this.codes.get(p.get('code'));
      this.codes.delete(p.get('code'));
      if (!c || c.redirect !== p.get('redirect_uri')) return json(res, 400, { error: 'invalid_grant', error_description: 'Bad code or redirect.' });
      const verifier = p.get('code_verifier') ?? '';
      if (b64url(createHash('sha256').update(verifier).digest()) !== c.challenge)
        return json(res, 400, { error: 'invalid_grant', error_description: 'PKCE verification failed.' });
      const refresh = 'refresh-' + id();
      this.refreshTokens.add(refresh);
      return this.grant(res, refresh);
    }
    json(res, 400, { error: 'unsupported_grant_type' });
  }

  list(res, url) {
    let match;
    try {
      match = parseQuery(url.searchParams.get('q') ?? '');
    } catch (e) {
      return json(res, 400, { error: { code: 400, message: `Invalid Value: ${e.message}` } });
    }
    const all = [...this.files.values()].filter(match);
    const size = Math.min(Number(url.searchParams.get('pageSize') ?? 100), this.pageSize ?? Infinity);
    const from = Number(url.searchParams.get('pageToken') ?? 0);
    const page = all.slice(from, from + size).map((f) => this.meta(f));
    const reply = { files: page };
    if (from + size < all.length) reply.nextPageToken = String(from + size);
    json(res, 200, reply);
  }

  addFile({ name, parent = 'root', mimeType = 'application/octet-stream', content = null }) {
    const f = { id: id(), name, parents: [parent], mimeType, content, trashed: false, modifiedTime: new Date().toISOString() };
    this.files.set(f.id, f);
    return f;
  }

  create(res, body) {
    const m = JSON.parse(body.toString('utf8'));
    const f = this.addFile({ name: m.name, parent: m.parents?.[0] ?? 'root', mimeType: m.mimeType ?? 'application/octet-stream',
      content: m.mimeType === FOLDER ? null : Buffer.alloc(0) });
    json(res, 200, { id: f.id });
  }

  // files.update: a new name, and a move when addParents and removeParents are given.
  update(res, url, f, body) {
    let m;
    try { m = JSON.parse(body.toString('utf8')); } catch { return json(res, 400, { error: { code: 400, message: 'bad JSON' } }); }
    const add = url.searchParams.get('addParents'), remove = url.searchParams.get('removeParents');
    if (add !== null || remove !== null) {
      if (!f.parents.includes(remove)) return json(res, 400, { error: { code: 400, message: `not a parent: ${remove}` } });
      if (add !== 'root' && this.files.get(add)?.mimeType !== FOLDER)
        return json(res, 404, { error: { code: 404, message: `File not found: ${add}.` } });
      f.parents = f.parents.filter((p) => p !== remove).concat([add]);
    }
    if (typeof m.name === 'string') f.name = m.name;
    json(res, 200, { id: f.id });
  }

  one(req, res, url, fid, body) {
    const f = this.files.get(fid);
    if (!f) return json(res, 404, { error: { code: 404, message: `File not found: ${fid}.` } });
    if (req.method === 'PATCH') return this.update(res, url, f, body);
    if (req.method === 'DELETE') {
      this.files.delete(fid);
      res.writeHead(204);
      return res.end();
    }
    if (url.searchParams.get('alt') !== 'media') return json(res, 200, this.meta(f));
    if (!f.content) return json(res, 403, { error: { code: 403, message: 'Only files with binary content can be downloaded.' } });
    const m = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range ?? '');
    if (m && this.holdRangesMs && !req.held) {
      // Ranged replies wait together: until three are waiting or the hold time is over.
      req.held = true;
      this.heldRanges ??= [];
      this.heldRanges.push(() => this.one(req, res, url, fid));
      this.maxRangesHeld = Math.max(this.maxRangesHeld ?? 0, this.heldRanges.length);
      const release = () => { const h = this.heldRanges; this.heldRanges = []; h.forEach((f) => f()); };
      if (this.heldRanges.length >= 3) release();
      else setTimeout(() => { if (this.heldRanges.length) release(); }, this.holdRangesMs);
      return;
    }
    if (m && !this.ignoreRange) {
      const a = Number(m[1]);
      const b = Math.min(Number(m[2]), f.content.length - 1);
      res.writeHead(206, { 'content-range': `bytes ${a}-${b}/${f.content.length}`, 'content-length': b - a + 1 });
      return this.sendBody(res, f.content.subarray(a, b + 1));
    }
    res.writeHead(200, { 'content-length': f.content.length });
    this.sendBody(res, f.content);
  }

  // Media bodies go whole, or with pieceBytes set in pieces of that size pieceDelayMs apart.
  sendBody(res, buf) {
    if (!this.pieceBytes) {
      // Slices as the socket drains: a TLS write queue of 2 GiB or more fails whole.
      const slice = 64 << 20;
      let at = 0;
      const more = () => {
        while (at < buf.length) {
          const end = Math.min(at + slice, buf.length);
          const ready = res.write(buf.subarray(at, end));
          at = end;
          if (!ready) return res.once('drain', more);
        }
        res.end();
      };
      return more();
    }
    let at = 0;
    const step = () => {
      if (res.destroyed) return;
      const end = Math.min(at + this.pieceBytes, buf.length);
      res.write(buf.subarray(at, end));
      at = end;
      if (at >= buf.length) return res.end();
      setTimeout(step, this.pieceDelayMs ?? 0);
    };
    step();
  }

  startSession(res, url, fid, body, req) {
    if (url.searchParams.get('uploadType') === 'media') {
      const f = this.files.get(fid);
      if (!f) return json(res, 404, { error: { code: 404, message: 'File not found.' } });
      f.content = Buffer.alloc(0);
      return json(res, 200, { id: f.id });
    }
    if (url.searchParams.get('uploadType') !== 'resumable') return json(res, 400, { error: { code: 400, message: 'bad uploadType' } });
    if (fid && !this.files.has(fid)) return json(res, 404, { error: { code: 404, message: 'File not found.' } });
    const m = fid ? {} : JSON.parse(body.toString('utf8'));
    const sid = id();
    this.sessions.set(sid, { fid, name: m.name, parent: m.parents?.[0] ?? 'root', size: Number(req.headers['x-upload-content-length']), chunks: [], got: 0, done: null, gen: 0 });
    res.writeHead(200, { location: `${this.origin}/upload/session/${sid}` });
    res.end();
  }

  finish(s) {
    const content = Buffer.concat(s.chunks);
    let f = s.fid ? this.files.get(s.fid) : null;
    if (f) f.content = content;
    else f = this.addFile({ name: s.name, parent: s.parent, content });
    s.done = f;
    return f;
  }

  sessionPut(req, res, sid) {
    const s = this.sessions.get(sid);
    if (!s) { req.resume(); return json(res, 404, { error: { code: 404, message: 'session not found' } }); }
    const cr = req.headers['content-range'] ?? '';
    // A later request on the session supersedes an earlier one still delivering: what the old
    // connection had in flight is dropped, as a server that serves one request at a time does.
    const gen = ++s.gen;
    const probe = /^bytes \*\/(\d+)$/.exec(cr);
    if (probe) {
      req.resume();
      if (s.done) return json(res, 200, this.meta(s.done));
      const h = s.got > 0 ? { range: `bytes=0-${(this.probeRangeEnd ?? s.got - 1)}` } : {};
      res.writeHead(308, h);
      return res.end();
    }
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(cr);
    if (!m || Number(m[1]) !== s.got) { req.resume(); return json(res, 400, { error: { code: 400, message: `bad Content-Range ${cr} at ${s.got}` } }); }
    // cutAt: keep this many bytes of the session, then break the connection.
    const cutAt = this.cutAt;
    req.on('data', (c) => {
      if (gen !== s.gen) return;
      if (this.uploadPauseMs) {
        // Reads the content slowly: a pause after every piece the socket delivers.
        req.pause();
        setTimeout(() => req.resume(), this.uploadPauseMs);
      }
      if (cutAt !== undefined && s.got + c.length >= cutAt) {
        s.chunks.push(c.subarray(0, cutAt - s.got));
        s.got = cutAt;
        this.cutAt = undefined;
        req.socket.destroy();
        return;
      }
      s.chunks.push(c);
      s.got += c.length;
    });
    req.on('end', () => {
      if (gen !== s.gen) return json(res, 409, { error: { code: 409, message: 'superseded by a later request' } });
      if (s.got < s.size) {
        const h = { range: `bytes=0-${s.got - 1}` };
        res.writeHead(308, h);
        return res.end();
      }
      json(res, 200, this.meta(this.finish(s)));
    });
  }

  async control(req, res, path) {
    const body = await readBody(req);
    const arg = body.length ? JSON.parse(body.toString('utf8')) : {};
    if (path === '/log') return json(res, 200, { entries: this.recorder.entries.map(({ body: b, ...e }) => ({ ...e, body: b })) });
    if (path === '/clear') { this.recorder.clear(); this.faults = []; return json(res, 200, {}); }
    if (path === '/fault') { this.faults.push({ count: 1, ...arg }); return json(res, 200, {}); }
    if (path === '/release') {
      const held = this.held.splice(0);
      for (const { res: r, fault: f } of held) {
        r.writeHead(f.status ?? 500, { 'content-type': 'application/json', ...(f.headers ?? {}) });
        r.end(f.body ?? '');
      }
      return json(res, 200, { released: held.length });
    }
    if (path === '/config') {
      for (const k of ['holdRangesMs', 'expiresIn', 'ignoreRange', 'cutAt', 'probeRangeEnd', 'pageSize', 'email', 'pieceBytes',
      'pieceDelayMs', 'uploadPauseMs']) if (k in arg) this[k] = arg[k];
      if (arg.revoke) this.refreshTokens.clear();
      return json(res, 200, {});
    }
    if (path === '/file') {
      const f = this.addFile({ ...arg, content: arg.mimeType === FOLDER || arg.native ? null : Buffer.from(arg.content ?? '', 'base64') });
      return json(res, 200, { id: f.id });
    }
    if (path === '/stats') return json(res, 200, { maxRangesHeld: this.maxRangesHeld ?? 0 });
    if (path === '/files') {
      return json(res, 200, { files: [...this.files.values()].map((f) => ({ ...this.meta(f), parents: f.parents, sha256: f.content ? hashOf('sha256', f.content) : null })) });
    }
    json(res, 404, { error: 'no such control route' });
  }
}
