// Control routes under "/_test/", answered only to loopback peers: settings and
// fault switches at run time, commands on live connections, the record of what
// the server saw, tokens, "t#" rooms and @tag events.

import { readJson, sendJson } from './http-app.mjs';
import { checkSettings, defaultSettings, mergeSettings } from './settings.mjs';

function selector(body) {
  const sel = {};
  for (const k of ['conn', 'code', 'role', 'account']) if (body[k] !== undefined) sel[k] = body[k];
  return sel;
}

export function mountControl(app, ctx) {
  const { signal } = ctx;
  const post = (path, handler) => app.route('POST', `/_test/${path}`, handler, { loopbackOnly: true });
  const get = (path, handler) => app.route('GET', `/_test/${path}`, handler, { loopbackOnly: true });

  get('settings', (req, res) => sendJson(res, 200, ctx.settings));

  // Merges the body into the settings; a result that does not check is refused
  // and the settings stay as they were.
  post('settings', async (req, res) => {
    const patch = await readJson(req);
    const next = mergeSettings(structuredClone(ctx.settings), patch);
    for (const k of ['host', 'port', 'tlsCert', 'tlsKey'])
      if (next[k] !== ctx.settings[k]) return sendJson(res, 400, { error: `${k} cannot change while running` });
    const err = checkSettings(next);
    if (err) return sendJson(res, 400, { error: err });
    Object.assign(ctx.settings, next);
    sendJson(res, 200, ctx.settings);
  });

  // Puts every fault switch back to its default and clears the record.
  post('reset', (req, res) => {
    ctx.settings.faults = defaultSettings().faults;
    ctx.recorder.clear();
    sendJson(res, 200, { ok: true });
  });

  get('state', (req, res) => sendJson(res, 200, signal.describe()));

  get('log', (req, res, url) => {
    const q = Object.fromEntries(url.searchParams);
    const since = Number(q.since ?? 0);
    delete q.since;
    sendJson(res, 200, { entries: ctx.recorder.query(since, q), last: ctx.recorder.seq });
  });

  get('stats', (req, res, url) => {
    const code = url.searchParams.get('code');
    sendJson(res, 200, { stats: signal.stats.filter((s) => code === null || s.code === code) });
  });

  // Drops the selected connections: "terminate" (no close frame) or "close".
  post('drop', async (req, res) => {
    const body = await readJson(req);
    const mode = body.mode ?? 'terminate';
    if (!['terminate', 'close'].includes(mode)) return sendJson(res, 400, { error: 'mode is terminate or close' });
    const conns = signal.select(selector(body));
    for (const c of conns) signal.drop(c, mode);
    sendJson(res, 200, { dropped: conns.map((c) => c.id) });
  });

  // Sends one message as it is to the selected connections: "text" (any text),
  // "json" (written compactly) or "binary" (base64 of the bytes).
  post('send', async (req, res) => {
    const body = await readJson(req);
    let data;
    let binary = false;
    if (typeof body.text === 'string') data = body.text;
    else if (body.json !== undefined) data = JSON.stringify(body.json);
    else if (typeof body.binary === 'string') {
      data = Buffer.from(body.binary, 'base64');
      binary = true;
    } else return sendJson(res, 400, { error: 'give text, json or binary' });
    const conns = signal.select(selector(body));
    for (const c of conns) if (c.ws.readyState === c.ws.OPEN) c.ws.send(data, { binary });
    sendJson(res, 200, { sent: conns.map((c) => c.id) });
  });

  post('tokens', async (req, res) => {
    const body = await readJson(req);
    for (const e of body.add ?? []) ctx.tokens.add(e);
    for (const t of body.remove ?? []) ctx.tokens.remove(t);
    sendJson(res, 200, { tokens: ctx.tokens.list().length });
  });

  post('tag-room', async (req, res) => {
    const body = await readJson(req);
    if (typeof body.code !== 'string' || !body.code.startsWith('t#') || !Array.isArray(body.accounts))
      return sendJson(res, 400, { error: 'give a "t#" code and a list of accounts' });
    signal.authorizeRoom(body.code, body.accounts);
    sendJson(res, 200, { ok: true });
  });

  post('tag-event', async (req, res) => {
    const body = await readJson(req);
    if (typeof body.account !== 'string' || body.event === null || typeof body.event !== 'object')
      return sendJson(res, 400, { error: 'give an account and an event object' });
    sendJson(res, 200, { delivered: signal.pushTagEvent(body.account, body.event) });
  });
}
