// The @tag REST service for the client's tests, under /tag. Every request needs
// "Authorization: Bearer <token>" with a token of the shared registry (the sign-in
// provider adds the tokens it issues there); the token's account is the caller.
// Tags, keys, messages, offers and contacts live in memory; events go to the
// account's tagSub connections through the signaling service, and an accepted
// offer allows both parties into its "t#" room there.
//
// Control routes (loopback only):
//   GET  /_test/tag          accounts, tags, offers, contacts, faults
//   POST /_test/tag/fault    {method, path, status, body, contentType, stall, times}:
//                            requests of that method ('*' any) and path (below /tag,
//                            without the query) get this answer instead, or none at all
//   POST /_test/tag/config   {pageSize}
//   POST /_test/tag/reset    faults cleared (the data stays)
// Every request is recorded with kind "tag": method, raw url, body, account.

import { randomBytes } from 'node:crypto';
import { sendJson, readJson } from './http-app.mjs';
import { bearerToken } from './tokens.mjs';

const TAG_RULE = /^[a-z][a-z0-9_]{2,31}$/;
const nowSecs = () => Math.floor(Date.now() / 1000);

class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

function isPubkey(v) {
  return typeof v === 'string' && /^[A-Za-z0-9+/]{86}==$/.test(v) && Buffer.from(v, 'base64').length === 64;
}

function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new HttpError(413, 'body too large'));
        req.destroy();
      } else parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function parseJsonBody(text) {
  try {
    const v = JSON.parse(text);
    if (v === null || typeof v !== 'object' || Array.isArray(v)) throw new Error('not an object');
    return v;
  } catch (e) {
    throw new HttpError(400, `the body must be a JSON object (${e.message})`);
  }
}

export class TagService {
  constructor(ctx) {
    this.ctx = ctx;
    this.accounts = new Map(); // account -> { tag, enabled, pubkey, profileKey, gen }
    this.byTag = new Map(); // tag -> account
    this.messages = []; // { id, seq, from, to, body, ts, deleted } (accounts)
    this.seq = 0;
    this.offers = new Map(); // id -> { id, from, to, files, totalBytes, expiresAt, state, room }
    this.contacts = new Map(); // account -> Map(other account -> { state, since })
    this.faults = [];
    this.pageSize = 50;
  }

  account(name) {
    let a = this.accounts.get(name);
    if (!a) {
      a = { tag: null, enabled: false, pubkey: null, profileKey: randomBytes(32).toString('hex'), gen: 1 };
      this.accounts.set(name, a);
    }
    return a;
  }

  tagOf(account) {
    return this.accounts.get(account)?.tag ?? null;
  }

  accountOfTag(tag) {
    const acc = this.byTag.get(tag);
    if (!acc) throw new HttpError(404, 'no such tag');
    return acc;
  }

  ownTag(account) {
    const t = this.tagOf(account);
    if (!t) throw new HttpError(409, 'claim a tag first');
    return t;
  }

  online(account) {
    return [...(this.ctx.signal.tagSubs.get(account) ?? [])].some((c) => c.open);
  }

  push(account, event) {
    this.ctx.signal.pushTagEvent(account, { ts: nowSecs(), ...event });
  }

  suggestionsFor(base) {
    let stem = String(base ?? '').toLowerCase().replace(/[^a-z0-9_]/g, '');
    if (!/^[a-z]/.test(stem)) stem = `u${stem}`;
    stem = stem.slice(0, 28).padEnd(3, '0');
    const out = [];
    for (let i = 1; out.length < 3 && i < 100; i++) {
      const t = `${stem}${i}`;
      if (TAG_RULE.test(t) && !this.byTag.has(t)) out.push(t);
    }
    return out;
  }

  profile(account) {
    const a = this.account(account);
    return { tag: a.tag, claimed: a.tag !== null, enabled: a.enabled, hasKey: a.pubkey !== null };
  }

  relation(a, b) {
    return this.contacts.get(a)?.get(b) ?? null;
  }

  setRelation(a, b, state) {
    if (!this.contacts.has(a)) this.contacts.set(a, new Map());
    const prev = this.contacts.get(a).get(b);
    this.contacts.get(a).set(b, { state, since: prev?.since ?? nowSecs() });
  }

  dropRelation(a, b) {
    const had = Boolean(this.contacts.get(a)?.delete(b));
    return this.contacts.get(b)?.delete(a) || had;
  }

  offerFor(id, account, role) {
    const o = this.offers.get(id);
    if (!o || o[role] !== account) throw new HttpError(404, 'no such offer');
    return o;
  }

  // --- routes ------------------------------------------------------------------

  async handle(req, res) {
    const raw = req.url;
    const q = raw.indexOf('?');
    const rawPath = (q < 0 ? raw : raw.slice(0, q)).slice('/tag'.length) || '/';
    const query = new URLSearchParams(q < 0 ? '' : raw.slice(q + 1));
    const text = await readBody(req);
    const token = bearerToken(req.headers.authorization);
    const entry = token === null ? null : this.ctx.tokens.lookup(token);
    this.ctx.recorder.add({ kind: 'tag', method: req.method, url: raw, body: text, account: entry?.account ?? null });

    const fault = this.faults.find((f) => (f.method === '*' || f.method === req.method) && f.path === rawPath);
    if (fault) {
      if (fault.times !== undefined && --fault.times <= 0) this.faults.splice(this.faults.indexOf(fault), 1);
      if (fault.stall) return; // never answered
      const headers = fault.contentType ? { 'Content-Type': fault.contentType } : {};
      res.writeHead(fault.status ?? 500, headers);
      return res.end(fault.body ?? '');
    }
    if (!entry) return sendJson(res, 401, { error: 'not signed in' });

    try {
      let segs;
      try {
        segs = rawPath.split('/').slice(1).map((s) => decodeURIComponent(s));
      } catch {
        throw new HttpError(400, 'bad percent-encoding in the path');
      }
      const out = this.route(req.method, segs, query, text, entry.account);
      if (out === undefined) {
        res.writeHead(204);
        return res.end();
      }
      sendJson(res, out.status ?? 200, out.body);
    } catch (e) {
      if (!(e instanceof HttpError)) throw e;
      sendJson(res, e.status, { error: e.message, ...e.extra });
    }
  }

  // Returns { status?, body } or undefined for 204.
  route(method, segs, query, text, me) {
    const body = () => parseJsonBody(text);
    const key = `${method} /${segs[0] ?? ''}`;
    const n = segs.length;
    switch (key) {
      case 'GET /me':
        return { body: this.profile(me) };
      case 'GET /check': {
        const tag = query.get('tag') ?? '';
        const free = TAG_RULE.test(tag) && (!this.byTag.has(tag) || this.byTag.get(tag) === me);
        return { body: free ? { available: true, suggestions: [] } : { available: false, suggestions: this.suggestionsFor(tag) } };
      }
      case 'GET /suggest':
        return { body: { suggestions: this.suggestionsFor(query.get('base') ?? me) } };
      case 'POST /claim': {
        const b = body();
        if (typeof b.tag !== 'string' || !TAG_RULE.test(b.tag))
          throw new HttpError(400, 'a tag is 3 to 32 characters of a-z, 0-9 and _, beginning with a letter');
        if (!isPubkey(b.pubkey)) throw new HttpError(400, 'pubkey must be 64 bytes of padded base64');
        const owner = this.byTag.get(b.tag);
        if (owner && owner !== me) throw new HttpError(409, 'that tag is taken', { suggestions: this.suggestionsFor(b.tag) });
        const a = this.account(me);
        if (a.tag && a.tag !== b.tag) this.byTag.delete(a.tag);
        a.tag = b.tag;
        a.enabled = true;
        a.pubkey = b.pubkey;
        this.byTag.set(b.tag, me);
        return { body: this.profile(me) };
      }
      case 'PUT /settings': {
        const b = body();
        if (typeof b.enabled !== 'boolean') throw new HttpError(400, '"enabled" must be a boolean');
        this.ownTag(me);
        this.account(me).enabled = b.enabled;
        return { body: { enabled: b.enabled } };
      }
      case 'GET /resolve': {
        if (n !== 2) break;
        const acc = this.accountOfTag(segs[1]);
        const a = this.account(acc);
        if (!a.enabled) throw new HttpError(404, 'no such tag');
        return { body: { tag: a.tag, pubkey: a.pubkey } };
      }
      case 'POST /key': {
        const b = body();
        if (!isPubkey(b.pubkey)) throw new HttpError(400, 'pubkey must be 64 bytes of padded base64');
        this.account(me).pubkey = b.pubkey;
        return undefined;
      }
      case 'GET /messages': {
        if (n !== 1) break;
        const peer = this.accountOfTag(query.get('peer') ?? '');
        const before = Number(query.get('before') ?? 0);
        const mine = this.messages.filter(
          (m) => !m.deleted && ((m.from === me && m.to === peer) || (m.from === peer && m.to === me)) && (!before || m.seq < before),
        );
        const page = mine.slice(-this.pageSize);
        return {
          body: { messages: page.map((m) => ({ id: m.id, seq: m.seq, dir: m.from === me ? 'out' : 'in', body: m.body, ts: m.ts })) },
        };
      }
      case 'POST /messages': {
        if (n === 3 && segs[2] === 'delete') {
          const m = this.messages.find((x) => x.id === segs[1] && !x.deleted && (x.from === me || x.to === me));
          if (!m) throw new HttpError(404, 'no such message');
          m.deleted = true;
          this.push(m.from === me ? m.to : m.from, { kind: 'messageDeleted', id: m.id, from: this.ownTag(me) });
          return undefined;
        }
        if (n !== 1) break;
        const b = body();
        if (typeof b.to !== 'string' || typeof b.body !== 'string' || b.body === '')
          throw new HttpError(400, 'a message needs "to" and a non-empty "body"');
        const from = this.ownTag(me);
        const to = this.accountOfTag(b.to);
        const m = { id: `m${++this.seq}`, seq: this.seq, from: me, to, body: b.body, ts: nowSecs(), deleted: false };
        this.messages.push(m);
        this.push(to, { kind: 'message', id: m.id, from, body: m.body, ts: m.ts });
        return { status: 201, body: { id: m.id, ts: m.ts } };
      }
      case 'POST /offers': {
        if (n === 1) {
          const b = body();
          const files = b.files;
          if (!Array.isArray(files) || !files.every((f) => f && typeof f.n === 'string' && Number.isSafeInteger(f.s) && f.s >= 0))
            throw new HttpError(400, '"files" must be a list of {n, s}');
          const sum = files.reduce((t, f) => t + f.s, 0);
          if (b.totalBytes !== sum) throw new HttpError(400, '"totalBytes" must be the sum of the sizes');
          const from = this.ownTag(me);
          const to = this.accountOfTag(b.to);
          const id = `o${randomBytes(6).toString('hex')}`;
          const o = { id, from: me, to, files, totalBytes: sum, expiresAt: nowSecs() + 600, state: 'pending', room: null };
          this.offers.set(id, o);
          this.push(to, { kind: 'offer', id, from, files, totalBytes: sum, expiresAt: o.expiresAt });
          return { status: 201, body: { offerId: id, expiresAt: o.expiresAt } };
        }
        if (n !== 3) break;
        const [, id, action] = segs;
        if (action === 'accept') {
          const b = body();
          if (typeof b.alsoTrust !== 'boolean') throw new HttpError(400, '"alsoTrust" must be a boolean');
          const o = this.offerFor(id, me, 'to');
          if (o.state !== 'pending') throw new HttpError(409, `the offer is ${o.state}`);
          o.state = 'accepted';
          o.room = `t#${randomBytes(12).toString('hex')}`;
          this.ctx.signal.authorizeRoom(o.room, [o.from, o.to]);
          if (b.alsoTrust) {
            this.setRelation(o.from, o.to, 'trusted');
            this.setRelation(o.to, o.from, 'trusted');
          }
          this.push(o.from, { kind: 'offerAccepted', id, from: this.ownTag(me), room: o.room });
          return { body: { senderOnline: this.online(o.from), room: o.room } };
        }
        if (action === 'decline') {
          const o = this.offerFor(id, me, 'to');
          o.state = 'declined';
          this.push(o.from, { kind: 'offerDeclined', id, from: this.ownTag(me) });
          return undefined;
        }
        if (action === 'cancel') {
          const o = this.offerFor(id, me, 'from');
          if (o.state !== 'pending') throw new HttpError(409, `the offer is ${o.state}`);
          o.state = 'canceled';
          this.push(o.to, { kind: 'offerCanceled', id, from: this.ownTag(me) });
          return undefined;
        }
        if (action === 'complete') {
          const o = this.offers.get(id);
          if (!o || (o.from !== me && o.to !== me)) throw new HttpError(404, 'no such offer');
          if (o.state !== 'accepted' && o.state !== 'complete') throw new HttpError(409, `the offer is ${o.state}`);
          o.state = 'complete';
          return undefined;
        }
        break;
      }
      case 'GET /contacts': {
        if (n !== 1) break;
        const list = [...(this.contacts.get(me) ?? [])].map(([other, r]) => {
          const a = this.account(other);
          return { tag: a.tag, state: r.state, since: r.since, pubkey: a.pubkey, online: this.online(other) };
        });
        return { body: list };
      }
      case 'POST /contacts': {
        if (n !== 2) break;
        const b = body();
        if (typeof b.tag !== 'string') throw new HttpError(400, '"tag" must be a string');
        const other = this.accountOfTag(b.tag);
        const mine = this.ownTag(me);
        if (other === me) throw new HttpError(400, 'that is your own tag');
        if (segs[1] === 'request') {
          if (this.relation(me, other)?.state === 'trusted') return undefined;
          if (this.relation(me, other)?.state === 'pendingIn') {
            this.setRelation(me, other, 'trusted');
            this.setRelation(other, me, 'trusted');
            this.push(other, { kind: 'contactAccepted', from: mine });
            return undefined;
          }
          this.setRelation(me, other, 'pendingOut');
          this.setRelation(other, me, 'pendingIn');
          this.push(other, { kind: 'contactRequest', from: mine });
          return undefined;
        }
        if (segs[1] === 'accept') {
          if (this.relation(me, other)?.state !== 'pendingIn') throw new HttpError(404, 'no request from that tag');
          this.setRelation(me, other, 'trusted');
          this.setRelation(other, me, 'trusted');
          this.push(other, { kind: 'contactAccepted', from: mine });
          return undefined;
        }
        if (segs[1] === 'decline') {
          if (this.relation(me, other)?.state !== 'pendingIn') throw new HttpError(404, 'no request from that tag');
          this.dropRelation(me, other);
          return undefined;
        }
        break;
      }
      case 'DELETE /contacts': {
        if (n !== 2) break;
        const other = this.accountOfTag(segs[1]);
        if (!this.dropRelation(me, other)) throw new HttpError(404, 'not a contact');
        return undefined;
      }
      case 'GET /profile-key': {
        const a = this.account(me);
        return { body: { key: a.profileKey, gen: a.gen } };
      }
      default:
        break;
    }
    throw new HttpError(404, 'not found');
  }

  describe() {
    return {
      accounts: Object.fromEntries(this.accounts),
      offers: [...this.offers.values()],
      contacts: Object.fromEntries([...this.contacts].map(([k, v]) => [k, Object.fromEntries(v)])),
      messages: this.messages,
      faults: this.faults,
    };
  }

  mount(app) {
    app.route('*', '/tag', (req, res) => this.handle(req, res), { prefix: true });
    if (this.ctx.settings?.control === false) return;
    const opts = { loopbackOnly: true };
    app.route('GET', '/_test/tag', (req, res) => sendJson(res, 200, this.describe()), opts);
    app.route(
      'POST',
      '/_test/tag/fault',
      async (req, res) => {
        const f = await readJson(req);
        if (typeof f.path !== 'string' || !f.path.startsWith('/')) return sendJson(res, 400, { error: 'give a path below /tag' });
        this.faults.push({ method: f.method ?? '*', ...f });
        sendJson(res, 200, { faults: this.faults.length });
      },
      opts,
    );
    app.route(
      'POST',
      '/_test/tag/config',
      async (req, res) => {
        const c = await readJson(req);
        if (c.pageSize !== undefined) this.pageSize = c.pageSize;
        sendJson(res, 200, { pageSize: this.pageSize });
      },
      opts,
    );
    app.route(
      'POST',
      '/_test/tag/reset',
      (req, res) => {
        this.faults = [];
        sendJson(res, 200, { ok: true });
      },
      opts,
    );
  }
}

export function mountTagService(app, ctx) {
  const s = new TagService(ctx);
  s.mount(app);
  return s;
}
