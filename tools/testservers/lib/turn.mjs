// Time-limited TURN credentials in the shared-secret form that coturn checks
// with use-auth-secret: username "expiry:user", password base64(HMAC-SHA1(secret, username)).

import { createHmac } from 'node:crypto';

export function turnCredentials(secret, user, ttlSecs, nowMs = Date.now()) {
  const expiry = Math.floor(nowMs / 1000) + ttlSecs;
  const username = `${expiry}:${user}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { username, credential };
}

// The "turn" payload, or null when no TURN URL is configured.
export function turnPayload(turn, user, nowMs = Date.now()) {
  if (!turn.urls.length) return null;
  const { username, credential } = turnCredentials(turn.secret, user, turn.ttlSecs, nowMs);
  return { urls: [...turn.urls], username, credential };
}
