// Usage reports as the signaling service saw them: every connection that joined a
// throw-away "live-…" room, with the messages it sent there in order and what it
// broke of the report's contract.
//
//   GET /_test/usage-reports[?code=live-…]  ->  { reports: [ {conn, code, role,
//        joinedAt, messages: [{type, payload, t}], closedAt, problems: [text] } ] }
//
// The contract: a "stats" message first, "rungs" only in the first one, never
// "files", every envelope with the room's code and the joined role, "bye" with
// {"message":""} as the last message, and the connection closed after it.

import { sendJson } from './http-app.mjs';

function problemsOf(r) {
  const p = [];
  const m = r.messages;
  if (m.length === 0) return r.closedAt === null ? p : ['closed without any message'];
  if (m[0].type !== 'stats') p.push('the first message is not "stats"');
  m.forEach((x, i) => {
    if (x.code !== r.code) p.push(`message ${i} carries code ${JSON.stringify(x.code)}`);
    if (x.role !== r.role) p.push(`message ${i} carries role ${JSON.stringify(x.role)}`);
    if (x.type === 'stats') {
      const pl = x.payload;
      if (pl === null || typeof pl !== 'object' || Array.isArray(pl)) return p.push(`stats ${i} has no payload object`);
      if (typeof pl.bytes !== 'number') p.push(`stats ${i} has no "bytes"`);
      if ('files' in pl) p.push(`stats ${i} carries "files"`);
      if (i > 0 && 'rungs' in pl) p.push(`stats ${i} carries "rungs" (only the first may)`);
    } else if (x.type === 'bye') {
      if (i !== m.length - 1) p.push(`"bye" is followed by ${m.length - 1 - i} message(s)`);
      if (JSON.stringify(x.payload) !== '{"message":""}') p.push(`"bye" payload is ${JSON.stringify(x.payload)}`);
    } else {
      p.push(`unexpected message type ${JSON.stringify(x.type)}`);
    }
  });
  const last = m[m.length - 1];
  if (r.closedAt !== null && last.type !== 'bye') p.push('closed without "bye"');
  return p;
}

export function usageReports(recorder, code = null) {
  const byConn = new Map();
  for (const e of recorder.entries) {
    if (e.kind === 'joined' && typeof e.code === 'string' && e.code.startsWith('live-')) {
      if (code === null || e.code === code)
        byConn.set(e.conn, { conn: e.conn, code: e.code, role: e.role, joinedAt: e.t, messages: [], closedAt: null });
      continue;
    }
    const r = byConn.get(e.conn);
    if (!r) continue;
    if (e.kind === 'in' && typeof e.text === 'string' && e.type !== 'join') {
      let env = null;
      try {
        env = JSON.parse(e.text);
      } catch {
        env = { type: null };
      }
      r.messages.push({ type: env.type ?? null, code: env.code ?? null, role: env.role ?? null, payload: env.payload ?? null, t: e.t });
    } else if (e.kind === 'close') {
      r.closedAt = e.t;
    }
  }
  return [...byConn.values()].map((r) => ({ ...r, problems: problemsOf(r) }));
}

export function mountUsageReports(app, ctx) {
  app.route(
    'GET',
    '/_test/usage-reports',
    (req, res, url) => sendJson(res, 200, { reports: usageReports(ctx.recorder, url.searchParams.get('code')) }),
    { loopbackOnly: true },
  );
}
