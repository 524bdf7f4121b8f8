// The sign-in provider: discovery, the code flow with PKCE, refresh-token rotation with
// reuse detection, refusals, and tokens that the other services of the process accept.

import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createPublicKey, randomBytes, verify } from 'node:crypto';
import { Client, control, startSignalServer } from '../testkit.mjs';

const b64url = (b) => Buffer.from(b).toString('base64url');

function pkce() {
  const verifier = b64url(randomBytes(32));
  return { verifier, challenge: b64url(createHash('sha256').update(verifier).digest()) };
}

// Runs the authorization request as a browser would, without following the redirect.
async function authorize(issuer, params) {
  const q = new URLSearchParams({
    response_type: 'code',
    client_id: 'vorna-native',
    redirect_uri: 'http://127.0.0.1:5555/callback',
    scope: 'openid profile email offline_access',
    state: 'st4te',
    code_challenge_method: 'S256',
    ...params,
  });
  const res = await fetch(`${issuer}/protocol/openid-connect/auth?${q}`, { redirect: 'manual' });
  return { status: res.status, location: res.headers.get('location') ? new URL(res.headers.get('location')) : null, res };
}

async function tokenRequest(issuer, form) {
  const res = await fetch(`${issuer}/protocol/openid-connect/token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(form).toString(),
  });
  return { status: res.status, body: await res.json().catch(() => null) };
}

const claims = (jwt) => JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));

describe('OpenID Connect provider', () => {
  let server;
  let issuer;
  before(async () => {
    server = await startSignalServer();
    issuer = `${server.base}/realms/vorna`;
  });
  after(() => server.close());
  beforeEach(() => control(server.base, 'oidc/reset', {}));

  test('discovery names the endpoints under the issuer; a fault replaces it', async () => {
    const d = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
    assert.equal(d.issuer, issuer);
    assert.equal(d.authorization_endpoint, `${issuer}/protocol/openid-connect/auth`);
    assert.equal(d.token_endpoint, `${issuer}/protocol/openid-connect/token`);
    assert.equal((await fetch(`${server.base}/realms/other/.well-known/openid-configuration`)).status, 404);
    await control(server.base, 'oidc', { faults: { discovery: { status: 404, body: 'gone' } } });
    const res = await fetch(`${issuer}/.well-known/openid-configuration`);
    assert.equal(res.status, 404);
    assert.equal(await res.text(), 'gone');
  });

  test('the code flow checks PKCE, the redirect URI and single use, and its tokens open the other services', async () => {
    const { verifier, challenge } = pkce();
    const a = await authorize(issuer, { code_challenge: challenge, prompt: 'select_account' });
    assert.equal(a.status, 302);
    assert.equal(a.location.origin + a.location.pathname, 'http://127.0.0.1:5555/callback');
    assert.equal(a.location.searchParams.get('state'), 'st4te');
    assert.equal(a.location.searchParams.has('kc_action_status'), false);
    const code = a.location.searchParams.get('code');
    const form = { grant_type: 'authorization_code', code, redirect_uri: 'http://127.0.0.1:5555/callback', client_id: 'vorna-native' };

    const wrong = await tokenRequest(issuer, { ...form, code_verifier: pkce().verifier });
    assert.equal(wrong.status, 400);
    assert.equal(wrong.body.error, 'invalid_grant');
    // The failed attempt used the code up.
    const again = await tokenRequest(issuer, { ...form, code_verifier: verifier });
    assert.equal(again.status, 400);

    const b = await authorize(issuer, { code_challenge: challenge });
    const code2 = b.location.searchParams.get('code');
    const badRedirect = await tokenRequest(issuer, { ...form, code: code2, redirect_uri: 'http://127.0.0.1:6/callback', code_verifier: verifier });
    assert.equal(badRedirect.body.error_description, 'Incorrect redirect_uri');

    const c = await authorize(issuer, { code_challenge: challenge });
    const ok = await tokenRequest(issuer, { ...form, code: c.location.searchParams.get('code'), code_verifier: verifier });
    assert.equal(ok.status, 200, JSON.stringify(ok.body));
    assert.equal(ok.body.expires_in, 300);
    assert.match(ok.body.refresh_token, /^rt-/);
    const at = claims(ok.body.access_token);
    assert.equal(at.sub, 'alice');
    assert.equal(at.plan, 'pro');
    assert.equal(claims(ok.body.id_token).sub, 'alice');
    assert.ok(!ok.body.access_token.split('.')[1].includes('='));

    // Signed with the published key.
    const { keys } = await (await fetch(`${issuer}/protocol/openid-connect/certs`)).json();
    const [h, p, s] = ok.body.access_token.split('.');
    const key = createPublicKey({ key: keys[0], format: 'jwk' });
    assert.ok(verify('sha256', Buffer.from(`${h}.${p}`), { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(s, 'base64url')));

    const me = await fetch(`${server.base}/tag/me`, { headers: { Authorization: `Bearer ${ok.body.access_token}` } });
    assert.equal(me.status, 200);
    const ws = await Client.connect(server.url, { token: ok.body.access_token });
    assert.equal((await ws.take('limits')).env.payload.plan, 'pro');
    ws.close();
  });

  test('refresh rotates the refresh token, and a rotated-out one ends the family', async () => {
    const s = await control(server.base, 'oidc/session', {});
    const form = { grant_type: 'refresh_token', client_id: 'vorna-native' };
    const r1 = await tokenRequest(issuer, { ...form, refresh_token: s.refresh_token });
    assert.equal(r1.status, 200);
    assert.notEqual(r1.body.refresh_token, s.refresh_token);
    const reuse = await tokenRequest(issuer, { ...form, refresh_token: s.refresh_token });
    assert.deepEqual([reuse.status, reuse.body.error], [400, 'invalid_grant']);
    const after = await tokenRequest(issuer, { ...form, refresh_token: r1.body.refresh_token });
    assert.equal(after.status, 400, 'reuse of an old token revokes the new one too');

    await control(server.base, 'oidc', { rotateRefresh: false, expiresIn: null });
    const t = await control(server.base, 'oidc/session', {});
    const k1 = await tokenRequest(issuer, { ...form, refresh_token: t.refresh_token });
    const k2 = await tokenRequest(issuer, { ...form, refresh_token: t.refresh_token });
    assert.equal(k1.status, 200);
    assert.equal(k2.status, 200);
    assert.equal(k1.body.refresh_token, undefined);
    assert.equal(k1.body.expires_in, undefined);
  });

  test('refusal modes of the authorization endpoint and the account action status', async () => {
    const { challenge } = pkce();
    const cases = [
      ['deny', { error: 'access_denied', state: 'st4te' }],
      ['denyWithDescription', { error: 'access_denied', error_description: 'The user said no' }],
      ['noState', { state: null }],
      ['wrongState', { state: 'st4tex' }],
    ];
    for (const [fault, want] of cases) {
      await control(server.base, 'oidc', { faults: { authorize: fault } });
      const a = await authorize(issuer, { code_challenge: challenge });
      assert.equal(a.status, 302, fault);
      for (const [k, v] of Object.entries(want)) assert.equal(a.location.searchParams.get(k), v, `${fault} ${k}`);
    }
    await control(server.base, 'oidc', { faults: { authorize: 'noRedirect' } });
    assert.equal((await authorize(issuer, { code_challenge: challenge })).status, 200);
    await control(server.base, 'oidc', { faults: { authorize: null }, actionStatus: 'cancelled' });
    const act = await authorize(issuer, { code_challenge: challenge, kc_action: 'CONFIGURE_TOTP' });
    assert.equal(act.location.searchParams.get('kc_action_status'), 'cancelled');
    // Requests the provider must not take.
    for (const bad of [{ code_challenge_method: 'plain' }, { redirect_uri: 'http://example.org/callback' }, { scope: 'openid' }]) {
      const r = await authorize(issuer, { code_challenge: challenge, ...bad });
      assert.equal(r.status, 400, JSON.stringify(bad));
    }
  });

  test('token faults answer a set number of requests', async () => {
    const { last } = await control(server.base, 'log?kind=none');
    await control(server.base, 'oidc', { faults: { token: { status: 502, body: '<html>bad gateway</html>', contentType: 'text/html', times: 1 } } });
    const s = await control(server.base, 'oidc/session', {});
    const res = await fetch(`${issuer}/protocol/openid-connect/token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `grant_type=refresh_token&refresh_token=${s.refresh_token}&client_id=vorna-native`,
    });
    assert.equal(res.status, 502);
    assert.equal(await res.text(), '<html>bad gateway</html>');
    const next = await tokenRequest(issuer, { grant_type: 'refresh_token', refresh_token: s.refresh_token, client_id: 'vorna-native' });
    assert.equal(next.status, 200);
    const log = await control(server.base, `log?since=${last}&kind=oidc&endpoint=token`);
    assert.equal(log.entries.length, 2);
  });
});
