// Bearer tokens the server accepts. One registry is shared by every service of
// the process, so a sign-in provider can later add the tokens it issues here.

import { readFileSync } from 'node:fs';

// An entry: { token, account, plan?, expiresAt? (Unix seconds) }.
function normalise(e) {
  if (typeof e === 'string') e = { token: e };
  if (e === null || typeof e !== 'object' || typeof e.token !== 'string' || e.token === '')
    throw new Error('a token entry needs a non-empty "token" string');
  const out = { token: e.token, account: typeof e.account === 'string' && e.account ? e.account : e.token };
  if (typeof e.plan === 'string') out.plan = e.plan;
  if (e.expiresAt !== undefined) {
    if (!Number.isSafeInteger(e.expiresAt)) throw new Error('"expiresAt" must be an integer');
    out.expiresAt = e.expiresAt;
  }
  return out;
}

// A token file is either a JSON array of entries (strings or objects) or text
// lines "token [account [plan]]"; blank lines and lines starting with # are skipped.
export function parseTokenFile(text) {
  const t = text.trim();
  if (t.startsWith('[')) return JSON.parse(t).map(normalise);
  const out = [];
  for (const line of text.split(/\r?\n/)) {
    const l = line.trim();
    if (l === '' || l.startsWith('#')) continue;
    const [token, account, plan] = l.split(/\s+/);
    out.push(normalise({ token, account, plan }));
  }
  return out;
}

// "token" or "token=account" from the command line.
export function parseTokenArg(arg) {
  const i = arg.indexOf('=');
  return i < 0 ? normalise(arg) : normalise({ token: arg.slice(0, i), account: arg.slice(i + 1) });
}

export class TokenRegistry {
  constructor() {
    this.byToken = new Map();
  }

  add(entry) {
    const e = normalise(entry);
    this.byToken.set(e.token, e);
    return e;
  }

  remove(token) {
    return this.byToken.delete(token);
  }

  loadFile(path) {
    for (const e of parseTokenFile(readFileSync(path, 'utf8'))) this.add(e);
  }

  // The entry of a valid token, or null (unknown or expired).
  lookup(token, nowMs = Date.now()) {
    const e = this.byToken.get(token);
    if (!e) return null;
    if (e.expiresAt !== undefined && e.expiresAt * 1000 <= nowMs) return null;
    return e;
  }

  list() {
    return [...this.byToken.values()];
  }
}

// The token of an Authorization header value, or null when it is not "Bearer <token>".
export function bearerToken(header) {
  if (typeof header !== 'string') return null;
  const m = /^Bearer ([\x21-\x7e]+)$/.exec(header);
  return m ? m[1] : null;
}
