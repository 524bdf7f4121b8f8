// A small OpenID Connect provider for the sign-in tests, under /realms/<realm>/:
// discovery, the authorization endpoint (auto-approving a configured user, PKCE S256
// only), the token endpoint (code and refresh grants, refresh-token rotation with reuse
// detection) and the signing keys. Access tokens it issues go into the shared token
// registry, so the signaling and @tag services accept them for the user's account.
//
// Control routes (loopback only):
//   GET  /_test/oidc           the configuration
//   POST /_test/oidc           deep-merges a patch into the configuration
//   POST /_test/oidc/reset     configuration, codes and refresh tokens back to the start
//   POST /_test/oidc/session   {user?} -> tokens for that user as a code exchange gives them
// Requests to the provider are recorded with kind "oidc" and the endpoint's name.

import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { readJson, sendJson } from './http-app.mjs';

export function defaultOidcConfig() {
  return {
    realm: 'vorna',
    clientId: 'vorna-native',
    user: {
      sub: 'alice',
      preferred_username: 'alice',
      email: 'alice@example.org',
      picture: 'https://pictures.example/alice.png',
      plan: 'pro',
    },
    expiresIn: 300, // null: the token reply has no expires_in
    rotateRefresh: true, // a refresh hands out a new refresh token
    reuseDetection: true, // presenting a rotated-out refresh token ends its whole family
    refreshTokenInCode: true, // the code exchange returns a refresh token
    accessToken: 'jwt', // 'jwt', 'opaque' (no claims) or 'padded' (payload with "=" padding)
    claimsIn: 'access', // 'access', 'id', or 'split' (access: sub only; ID token: the rest)
    idToken: true,
    actionStatus: 'success', // kc_action_status of account actions; null: none
    faults: {
      // { status, body, contentType }: discovery answers this instead
      discovery: null,
      // 'deny' | 'denyWithDescription' | 'noState' | 'wrongState' | 'noRedirect'
      authorize: null,
      // { status, body, contentType, times }: the next `times` token requests (all when absent)
      token: null,
    },
  };
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function merge(base, patch) {
  for (const [k, v] of Object.entries(patch)) {
    if (isPlainObject(v) && isPlainObject(base[k])) merge(base[k], v);
    else base[k] = v;
  }
  return base;
}

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const nowSecs = () => Math.floor(Date.now() / 1000);

function isLoopbackRedirect(uri) {
  let u;
  try {
    u = new URL(uri);
  } catch {
    return false;
  }
  return u.protocol === 'http:' && u.hostname === '127.0.0.1' && u.port !== '' && u.pathname === '/callback' && !u.search;
}

export class OidcProvider {
  constructor(ctx) {
    this.ctx = ctx;
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    this.privateKey = privateKey;
    this.kid = b64url(randomBytes(8));
    this.jwk = { ...publicKey.export({ format: 'jwk' }), kid: this.kid, alg: 'ES256', use: 'sig' };
    this.reset();
  }

  reset() {
    this.config = defaultOidcConfig();
    this.codes = new Map(); // code -> { clientId, redirectUri, challenge, user, used }
    this.refresh = new Map(); // refresh token -> { family, user, clientId, active }
    this.families = new Map(); // family -> Set of refresh tokens
    this.issued = { codes: 0, refresh: 0, access: 0 };
  }

  issuerOf(req) {
    const scheme = req.socket.encrypted ? 'https' : 'http';
    return `${scheme}://${req.headers.host}/realms/${this.config.realm}`;
  }

  record(entry) {
    this.ctx.recorder.add({ kind: 'oidc', ...entry });
  }

  // --- tokens ------------------------------------------------------------------

  jwt(claims, { padded = false } = {}) {
    const header = b64url(JSON.stringify({ alg: 'ES256', typ: 'JWT', kid: this.kid }));
    let payload;
    if (padded) {
      // Standard base64 padding left on: the payload must then be unreadable to the client.
      let c = { ...claims };
      for (let i = 0; ; i++) {
        const std = Buffer.from(JSON.stringify(c)).toString('base64');
        if (std.endsWith('=')) {
          payload = std.replace(/\+/g, '-').replace(/\//g, '_');
          break;
        }
        c = { ...claims, pad: 'x'.repeat(i + 1) };
      }
    } else payload = b64url(JSON.stringify(claims));
    const input = `${header}.${payload}`;
    const sig = sign('sha256', Buffer.from(input), { key: this.privateKey, dsaEncoding: 'ieee-p1363' });
    return `${input}.${b64url(sig)}`;
  }

  // The token endpoint's reply for a user; registers the access token.
  tokenReply(issuer, user, clientId, refreshToken) {
    const cfg = this.config;
    const now = nowSecs();
    const life = cfg.expiresIn ?? 300;
    const account = { sub: user.sub };
    const rest = {};
    for (const k of ['preferred_username', 'email', 'picture', 'plan']) if (user[k] !== undefined) rest[k] = user[k];
    const base = { iss: issuer, aud: clientId, azp: clientId, iat: now, exp: now + life, jti: b64url(randomBytes(9)) };
    const accessClaims = cfg.claimsIn === 'access' ? { ...base, ...account, ...rest } : { ...base, ...account };
    let access;
    if (cfg.accessToken === 'opaque') access = `opaque-${b64url(randomBytes(24))}`;
    else access = this.jwt(accessClaims, { padded: cfg.accessToken === 'padded' });
    this.issued.access++;
    this.ctx.tokens.add({
      token: access,
      account: user.sub,
      ...(typeof user.plan === 'string' ? { plan: user.plan } : {}),
      expiresAt: now + life,
    });
    const reply = { access_token: access, token_type: 'Bearer', scope: 'openid profile email offline_access' };
    if (cfg.expiresIn !== null) reply.expires_in = cfg.expiresIn;
    if (refreshToken) reply.refresh_token = refreshToken;
    if (cfg.idToken) {
      const idClaims = cfg.claimsIn === 'access' ? { ...base, ...account } : { ...base, ...account, ...rest };
      reply.id_token = this.jwt(idClaims);
    }
    return reply;
  }

  newRefreshToken(user, clientId, family = b64url(randomBytes(9))) {
    const token = `rt-${b64url(randomBytes(24))}`;
    this.refresh.set(token, { family, user, clientId, active: true });
    if (!this.families.has(family)) this.families.set(family, new Set());
    this.families.get(family).add(token);
    this.issued.refresh++;
    return token;
  }

  revokeFamily(family) {
    for (const t of this.families.get(family) ?? []) this.refresh.get(t).active = false;
  }

  // --- endpoints ---------------------------------------------------------------

  discovery(req, res) {
    this.record({ endpoint: 'discovery' });
    const f = this.config.faults.discovery;
    if (f) {
      res.writeHead(f.status ?? 500, { 'Content-Type': f.contentType ?? 'text/plain' });
      return res.end(f.body ?? '');
    }
    const iss = this.issuerOf(req);
    sendJson(res, 200, {
      issuer: iss,
      authorization_endpoint: `${iss}/protocol/openid-connect/auth`,
      token_endpoint: `${iss}/protocol/openid-connect/token`,
      device_authorization_endpoint: `${iss}/protocol/openid-connect/auth/device`,
      jwks_uri: `${iss}/protocol/openid-connect/certs`,
      response_types_supported: ['code'],
      grant_types_supported: ['authorization_code', 'refresh_token'],
      code_challenge_methods_supported: ['S256'],
      scopes_supported: ['openid', 'profile', 'email', 'offline_access'],
      claims_supported: ['sub', 'preferred_username', 'email', 'picture', 'plan'],
      token_endpoint_auth_methods_supported: ['none'],
    });
  }

  authorize(req, res, url) {
    const q = url.searchParams;
    const raw = req.url.includes('?') ? req.url.slice(req.url.indexOf('?') + 1) : '';
    this.record({ endpoint: 'authorize', query: raw });
    const cfg = this.config;
    const bad = (why) => sendJson(res, 400, { error: 'invalid_request', error_description: why });
    if (q.get('response_type') !== 'code') return bad('response_type must be code');
    if (q.get('client_id') !== cfg.clientId) return bad('unknown client');
    const redirectUri = q.get('redirect_uri') ?? '';
    if (!isLoopbackRedirect(redirectUri)) return bad('redirect_uri must be http://127.0.0.1:<port>/callback');
    const scopes = (q.get('scope') ?? '').split(' ');
    if (!scopes.includes('openid') || !scopes.includes('offline_access')) return bad('scope needs openid and offline_access');
    if (q.get('code_challenge_method') !== 'S256') return bad('only S256 challenges');
    const challenge = q.get('code_challenge') ?? '';
    if (!/^[A-Za-z0-9_-]{43}$/.test(challenge)) return bad('code_challenge must be 43 base64url characters');
    const state = q.get('state');
    if (!state) return bad('state is required');

    const fault = cfg.faults.authorize;
    if (fault === 'noRedirect') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><title>Waiting</title><p>Waiting for nothing.</p>');
    }
    const target = new URL(redirectUri);
    if (fault === 'deny' || fault === 'denyWithDescription') {
      target.searchParams.set('error', 'access_denied');
      if (fault === 'denyWithDescription') target.searchParams.set('error_description', 'The user said no');
      target.searchParams.set('state', state);
    } else {
      const code = `code-${b64url(randomBytes(18))}`;
      this.codes.set(code, { clientId: cfg.clientId, redirectUri, challenge, user: structuredClone(cfg.user), used: false });
      this.issued.codes++;
      target.searchParams.set('code', code);
      if (fault === 'wrongState') target.searchParams.set('state', `${state}x`);
      else if (fault !== 'noState') target.searchParams.set('state', state);
      if (q.has('kc_action') && cfg.actionStatus !== null) target.searchParams.set('kc_action_status', cfg.actionStatus);
    }
    res.writeHead(302, { Location: target.href, 'Content-Length': '0' });
    res.end();
  }

  async token(req, res) {
    const parts = [];
    for await (const c of req) parts.push(c);
    const body = Buffer.concat(parts).toString('utf8');
    const form = Object.fromEntries(new URLSearchParams(body));
    this.record({
      endpoint: 'token',
      grant: form.grant_type ?? '',
      body,
      form,
      contentType: req.headers['content-type'] ?? '',
      headers: req.rawHeaders,
    });
    const cfg = this.config;
    const f = cfg.faults.token;
    if (f && (f.times === undefined || f.times > 0)) {
      if (f.times !== undefined) f.times--;
      res.writeHead(f.status ?? 500, { 'Content-Type': f.contentType ?? 'application/json' });
      return res.end(f.body ?? '');
    }
    const err = (status, error, description) =>
      sendJson(res, status, description === undefined ? { error } : { error, error_description: description });
    if (req.headers['content-type'] !== 'application/x-www-form-urlencoded')
      return err(400, 'invalid_request', 'the body must be a form');
    if (form.client_id !== cfg.clientId) return err(401, 'invalid_client', 'unknown client');
    const issuer = this.issuerOf(req);

    if (form.grant_type === 'authorization_code') {
      const c = this.codes.get(form.code ?? '');
      if (!c) return err(400, 'invalid_grant', 'Code not valid');
      if (c.used) {
        // A second use of a code ends what the first use started.
        for (const r of this.refresh.values()) if (r.code === form.code) this.revokeFamily(r.family);
        return err(400, 'invalid_grant', 'Code already used');
      }
      c.used = true;
      if (form.redirect_uri !== c.redirectUri) return err(400, 'invalid_grant', 'Incorrect redirect_uri');
      const verifier = form.code_verifier ?? '';
      if (!/^[A-Za-z0-9._~-]{43,128}$/.test(verifier)) return err(400, 'invalid_grant', 'PKCE verifier malformed');
      const derived = b64url(createHash('sha256').update(verifier, 'ascii').digest());
      if (derived !== c.challenge) return err(400, 'invalid_grant', 'PKCE verification failed');
      let rt;
      if (cfg.refreshTokenInCode) {
        rt = this.newRefreshToken(c.user, c.clientId);
        this.refresh.get(rt).code = form.code;
      }
      return sendJson(res, 200, this.tokenReply(issuer, c.user, c.clientId, rt));
    }

    if (form.grant_type === 'refresh_token') {
      const r = this.refresh.get(form.refresh_token ?? '');
      if (!r) return err(400, 'invalid_grant', 'Invalid refresh token');
      if (r.clientId !== form.client_id) return err(400, 'invalid_grant', 'Token client mismatch');
      if (!r.active) {
        if (cfg.reuseDetection) this.revokeFamily(r.family);
        return err(400, 'invalid_grant', 'Token is not active');
      }
      let next;
      if (cfg.rotateRefresh) {
        r.active = false;
        next = this.newRefreshToken(r.user, r.clientId, r.family);
      }
      return sendJson(res, 200, this.tokenReply(issuer, r.user, r.clientId, next));
    }
    return err(400, 'unsupported_grant_type', `grant_type ${form.grant_type ?? '(none)'} is not supported`);
  }

  certs(req, res) {
    this.record({ endpoint: 'certs' });
    sendJson(res, 200, { keys: [this.jwk] });
  }

  // Tokens for a user as a code exchange would give them, without a browser.
  session(req, user) {
    const u = structuredClone(user ?? this.config.user);
    const rt = this.newRefreshToken(u, this.config.clientId);
    return { issuer: this.issuerOf(req), ...this.tokenReply(this.issuerOf(req), u, this.config.clientId, rt) };
  }

  mount(app) {
    app.route(
      '*',
      '/realms',
      async (req, res, url) => {
        const m = /^\/realms\/([^/]+)(\/.*)$/.exec(url.pathname);
        if (!m || m[1] !== this.config.realm) return sendJson(res, 404, { error: 'no such realm' });
        const path = m[2];
        if (req.method === 'GET' && path === '/.well-known/openid-configuration') return this.discovery(req, res);
        if (req.method === 'GET' && path === '/protocol/openid-connect/auth') return this.authorize(req, res, url);
        if (req.method === 'POST' && path === '/protocol/openid-connect/token') return this.token(req, res);
        if (req.method === 'GET' && path === '/protocol/openid-connect/certs') return this.certs(req, res);
        sendJson(res, 404, { error: 'not found' });
      },
      { prefix: true },
    );

    if (this.ctx.settings?.control === false) return;
    const opts = { loopbackOnly: true };
    app.route('GET', '/_test/oidc', (req, res) => sendJson(res, 200, { ...this.config, issued: this.issued }), opts);
    app.route(
      'POST',
      '/_test/oidc',
      async (req, res) => {
        merge(this.config, await readJson(req));
        sendJson(res, 200, this.config);
      },
      opts,
    );
    app.route(
      'POST',
      '/_test/oidc/reset',
      (req, res) => {
        this.reset();
        sendJson(res, 200, { ok: true });
      },
      opts,
    );
    app.route(
      'POST',
      '/_test/oidc/session',
      async (req, res) => {
        const body = await readJson(req);
        sendJson(res, 200, this.session(req, body.user));
      },
      opts,
    );
  }
}

export function mountOidc(app, ctx) {
  const p = new OidcProvider(ctx);
  p.mount(app);
  return p;
}
