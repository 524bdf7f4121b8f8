// The signaling service on "/ws": connections, rooms with a sender and a
// receiver slot, fan-out sub-rooms, relaying between the two sides of a room,
// limits, TURN credentials, re-authentication, usage statistics and @tag events.

import { WebSocketServer } from 'ws';
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readEnvelope, writeEnvelope } from './envelope.mjs';
import { bearerToken } from './tokens.mjs';
import { turnPayload } from './turn.mjs';
import { refuseUpgrade } from './http-app.mjs';
import { ByteBucket, RelayPipe } from './relay-pipe.mjs';

export const MAX_MESSAGE = 65536;

export const TEXT = {
  inUse: 'code already in use',
  notAuthorized: 'not authorized for this room',
  rateLimit: 'relay rate limit reached',
  upgrade: 'this version of vorna is no longer served here — please update',
  notSignedIn: 'not signed in: @tag events need a bearer token',
  alreadyJoined: 'this connection has already joined a room',
};

// Types a client sends that go on to the other side of the room unchanged.
const RELAYED = new Set(['offer', 'answer', 'candidate', 'sasCommit', 'fingerprint', 'relayData']);

// Numeric comparison of dotted versions; a missing part counts as 0.
export function compareVersions(a, b) {
  const pa = String(a).split('.').map((x) => Number.parseInt(x, 10) || 0);
  const pb = String(b).split('.').map((x) => Number.parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

const u64 = (v) => (typeof v === 'string' ? BigInt(v) : v);

// The "limits" payload in its declared member order.
export function limitsPayload(L, plan) {
  return {
    plan: plan ?? L.plan,
    maxBytes: u64(L.maxBytes),
    minApp: L.minApp,
    latestApp: L.latestApp,
    hardAfter: L.hardAfter,
    updateUrl: L.updateUrl,
    notice: L.notice,
    disabledCaps: [...L.disabledCaps],
    serverCaps: [...L.serverCaps],
    reauthSecs: u64(L.reauthSecs),
  };
}

function x25519PublicBase64() {
  const { publicKey } = generateKeyPairSync('x25519');
  // The raw key is the last 32 bytes of the SubjectPublicKeyInfo.
  return publicKey.export({ type: 'spki', format: 'der' }).subarray(-32).toString('base64');
}

class Conn {
  constructor(id, ws, entry, remote) {
    this.id = id;
    this.ws = ws;
    this.account = entry ? entry.account : null;
    this.tokenAtOpen = Boolean(entry);
    this.plan = entry?.plan;
    this.remote = remote;
    this.room = null;
    this.role = null;
    this.msgsIn = 0;
    this.open = true;
    this.lastAuthAt = Date.now();
    this.reauthSecs = 0;
    this.reauthTimer = null;
    this.bucket = new ByteBucket();
    this.pipes = new Map(); // peer conn id -> RelayPipe
    this.lastLimitNotice = -Infinity;
    this.tagSub = false;
    this.mitmEpk = null;
    this.mitmFingerprint = null;
    this.lastEpk = null; // the last "epk" this side revealed
    this.heldOffers = []; // offers held back by the swap mode
  }

  describe() {
    return {
      id: this.id, account: this.account, room: this.room?.code ?? null, role: this.role,
      msgsIn: this.msgsIn, tagSub: this.tagSub, remote: this.remote,
    };
  }
}

class Room {
  constructor(code, solo) {
    this.code = code;
    this.solo = solo; // usage-report rooms: members are never paired
    this.members = new Set();
    this.sender = null;
    this.receiver = null;
    this.lobby = false; // the sender joined with allowFanout
  }

  isEmpty() {
    return this.solo ? this.members.size === 0 : !this.sender && !this.receiver;
  }

  describe() {
    return this.solo
      ? { code: this.code, solo: true, members: [...this.members].map((c) => c.id) }
      : { code: this.code, sender: this.sender?.id ?? null, receiver: this.receiver?.id ?? null, lobby: this.lobby };
  }
}

export class SignalService {
  // ctx: { settings, tokens (TokenRegistry), recorder }
  constructor(ctx) {
    this.ctx = ctx;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE, perMessageDeflate: false });
    this.nextId = 1;
    this.conns = new Map();
    this.rooms = new Map();
    this.subCounters = new Map(); // main room code -> last sub-room number
    this.subParents = new Map(); // sub-room code -> main room code
    this.tagRooms = new Map(); // "t#" room code -> Set of accounts allowed in it
    this.tagSubs = new Map(); // account -> Set of Conn
    this.tagPending = new Map(); // account -> events not yet delivered
    this.stats = [];
  }

  get settings() {
    return this.ctx.settings;
  }

  record(e) {
    return this.ctx.recorder.add(e);
  }

  mount(app) {
    app.upgrade('/ws', (req, socket, head) => this.onUpgrade(req, socket, head));
  }

  // --- opening ---------------------------------------------------------------

  onUpgrade(req, socket, head) {
    const id = this.nextId++;
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    this.record({ kind: 'upgrade', conn: id, method: req.method, url: req.url, headers });
    const refuse = (status, text) => {
      this.record({ kind: 'refused', conn: id, status, text });
      refuseUpgrade(socket, status, text);
    };
    const f = this.settings.faults;
    if (f.upgradeStatus) return refuse(f.upgradeStatus, 'refused by the upgradeStatus switch');
    let entry = null;
    const auth = req.headers.authorization;
    if (auth !== undefined) {
      const token = bearerToken(auth);
      entry = token === null ? null : this.ctx.tokens.lookup(token);
      if (!entry) return refuse(401, 'bearer token not accepted');
    } else if (this.settings.requireAuth) {
      return refuse(401, 'a bearer token is required');
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.onOpen(id, ws, entry, req.socket.remoteAddress));
  }

  onOpen(id, ws, entry, remote) {
    const conn = new Conn(id, ws, entry, remote);
    this.conns.set(id, conn);
    this.record({ kind: 'open', conn: id, account: conn.account });
    ws.on('message', (data, isBinary) => this.onMessage(conn, data, isBinary));
    ws.on('close', (code, reason) => this.onClose(conn, code, reason.toString()));
    ws.on('error', () => {});
    const s = this.settings;
    if (s.sendLimits) {
      if (s.limitsDelayMs > 0) setTimeout(() => this.sendLimits(conn), s.limitsDelayMs);
      else this.sendLimits(conn);
    }
  }

  sendLimits(conn) {
    const s = this.settings;
    const payload = s.limitsRaw !== null ? s.limitsRaw : limitsPayload(s.limits, conn.plan);
    const r = payload && typeof payload === 'object' && !Array.isArray(payload) ? payload.reauthSecs : undefined;
    conn.reauthSecs = typeof r === 'number' || typeof r === 'bigint' ? Number(r) : 0;
    this.sendEnv(conn, { type: 'limits', code: '', payload });
    if (conn.tokenAtOpen) this.armReauth(conn);
  }

  // --- sending ---------------------------------------------------------------

  sendText(conn, text) {
    if (!conn.open || conn.ws.readyState !== conn.ws.OPEN) return false;
    conn.ws.send(text);
    return true;
  }

  sendEnv(conn, env) {
    const text = writeEnvelope(env);
    if (this.sendText(conn, text)) this.record({ kind: 'out', conn: conn.id, type: env.type, text });
  }

  sendError(conn, message, extra = {}) {
    this.sendEnv(conn, { type: 'error', code: conn.room?.code ?? '', payload: { message, ...extra } });
  }

  // The ordered pipe from one connection to its peer.
  pipe(from, to) {
    let p = from.pipes.get(to.id);
    if (!p) {
      p = new RelayPipe({
        send: (it) => {
          if (!to.open || to.ws.readyState !== to.ws.OPEN) return false;
          to.ws.send(it.data, { binary: it.binary });
          return true;
        },
        bucket: from.bucket,
        relay: () => this.settings.relay,
        faults: () => this.settings.faults,
        onLimited: () => this.rateLimited(from),
      });
      from.pipes.set(to.id, p);
    }
    return p;
  }

  rateLimited(conn) {
    const now = Date.now();
    if (now - conn.lastLimitNotice < this.settings.relay.noticeIntervalMs) return;
    conn.lastLimitNotice = now;
    this.sendError(conn, TEXT.rateLimit);
  }

  peerOf(conn) {
    const r = conn.room;
    if (!r || r.solo) return null;
    return conn.role === 'sender' ? r.receiver : r.sender;
  }

  // --- receiving -------------------------------------------------------------

  onMessage(conn, data, isBinary) {
    conn.msgsIn++;
    if (isBinary) {
      this.record({ kind: 'in', conn: conn.id, binary: data.length });
      this.relayBinary(conn, data);
    } else {
      const text = data.toString('utf8');
      const env = readEnvelope(text);
      this.record({ kind: 'in', conn: conn.id, type: env.type ?? null, text, ...(env.error ? { error: env.error } : {}) });
      if (!env.error) this.onEnvelope(conn, env, text);
    }
    const f = this.settings.faults;
    if (f.dropAfter && conn.msgsIn >= f.dropAfter && (!f.dropRole || f.dropRole === conn.role)) this.drop(conn, f.dropMode);
  }

  onEnvelope(conn, env, text) {
    switch (env.type) {
      case 'join':
        return this.onJoin(conn, env);
      case 'auth':
        return this.onAuth(conn, env);
      case 'stats':
        this.stats.push({ t: Date.now(), conn: conn.id, code: env.code, role: env.role ?? null, payload: env.payload ?? null });
        if (this.stats.length > 10000) this.stats.shift();
        return;
      case 'tagSub':
        return this.onTagSub(conn);
      case 'bye':
        return this.onBye(conn, text);
      default:
        if (RELAYED.has(env.type)) return this.relayText(conn, env, text);
    }
    // Types only the server sends are passed over.
  }

  relayBinary(conn, data) {
    const peer = this.peerOf(conn);
    if (!peer) return this.record({ kind: 'undelivered', conn: conn.id, binary: data.length });
    let item = { data, binary: true, counted: data.length };
    if (this.settings.relay.as === 'relayData') {
      const text = writeEnvelope({ type: 'relayData', code: conn.room.code, role: conn.role, payload: { data: data.toString('base64') } });
      // Base64 grows the datagram by a third; a text over the client's message
      // limit would end its connection, so such a datagram is not relayed.
      if (Buffer.byteLength(text) > MAX_MESSAGE) return this.record({ kind: 'oversize', conn: conn.id, binary: data.length });
      item = { data: text, binary: false, counted: data.length };
    }
    this.pipe(conn, peer).push(item);
  }

  relayText(conn, env, text) {
    const peer = this.peerOf(conn);
    if (!peer) return this.record({ kind: 'undelivered', conn: conn.id, type: env.type });
    if ((env.type === 'offer' || env.type === 'answer') && this.settings.faults.mitm)
      return this.relayOfferMitm(conn, peer, env, text);
    this.pipe(conn, peer).push({ data: text, binary: false, counted: 0 });
  }

  // Man-in-the-middle switches on offers and answers:
  //   epk          each side's "epk" is replaced by an X25519 key of the server's own;
  //   fingerprint  each side's "fingerprint" is replaced by one of the server's own;
  //   swap         both sides' offers are held until each side has sent one, then each
  //                goes to the other with the two "epk" values exchanged, so that every
  //                side receives the peer's offer carrying its own key.
  relayOfferMitm(conn, peer, env, text) {
    const mode = this.settings.faults.mitm;
    const p = env.payload;
    const isObj = p !== null && typeof p === 'object' && !Array.isArray(p);
    if (isObj && typeof p.epk === 'string') conn.lastEpk = p.epk;
    if (!isObj) return this.pipe(conn, peer).push({ data: text, binary: false, counted: 0 });
    const forward = (payload) =>
      this.pipe(conn, peer).push({
        data: writeEnvelope({ type: env.type, code: env.code, role: env.role, payload }),
        binary: false,
        counted: 0,
      });
    if (mode === 'epk') {
      conn.mitmEpk ??= x25519PublicBase64();
      return forward({ ...p, epk: conn.mitmEpk });
    }
    if (mode === 'fingerprint') {
      conn.mitmFingerprint ??= randomBytes(32).toString('hex');
      return forward({ ...p, fingerprint: conn.mitmFingerprint });
    }
    // swap
    if (peer.lastEpk === null) {
      conn.heldOffers.push({ env, payload: p });
      this.record({ kind: 'held', conn: conn.id, type: env.type });
      return;
    }
    forward({ ...p, epk: peer.lastEpk });
    // The peer's offers that waited for this side's key go out now.
    for (const h of peer.heldOffers.splice(0)) {
      this.pipe(peer, conn).push({
        data: writeEnvelope({ type: h.env.type, code: h.env.code, role: h.env.role, payload: { ...h.payload, epk: conn.lastEpk } }),
        binary: false,
        counted: 0,
      });
    }
  }

  // --- rooms -----------------------------------------------------------------

  onJoin(conn, env) {
    if (conn.room) return this.sendError(conn, TEXT.alreadyJoined);
    const role = env.role;
    const p = env.payload;
    if (!role) return this.sendError(conn, 'bad join: no role');
    if (p === undefined || p === null || typeof p !== 'object' || Array.isArray(p))
      return this.sendError(conn, 'bad join: the payload must be an object');
    if (p.code !== env.code || p.role !== role)
      return this.sendError(conn, "bad join: the payload's code and role must match the envelope");
    const fanout = p.allowFanout === true;
    const s = this.settings;
    if (s.gateApp && compareVersions(typeof p.appVersion === 'string' ? p.appVersion : '0', s.gateApp) < 0) {
      return this.sendEnv(conn, {
        type: 'error',
        code: env.code,
        payload: { message: TEXT.upgrade, code: 'upgradeRequired', minApp: s.gateApp, updateUrl: s.gateUpdateUrl },
      });
    }
    const f = s.faults;
    if (f.refuseJoins > 0 && (!f.refuseRole || f.refuseRole === role)) {
      f.refuseJoins--;
      this.record({ kind: 'join-refused', conn: conn.id, code: env.code, role });
      return this.sendEnv(conn, { type: 'error', code: env.code, payload: { message: TEXT.inUse } });
    }
    const code = env.code;
    if (code.startsWith('t#') && !this.mayEnterTagRoom(conn, code))
      return this.sendEnv(conn, { type: 'error', code, payload: { message: TEXT.notAuthorized } });
    if (code.startsWith('live-')) {
      const room = this.roomFor(code, true);
      room.members.add(conn);
      conn.room = room;
      conn.role = role;
      this.record({ kind: 'joined', conn: conn.id, code, role });
      return;
    }
    if (f.reassign > 0 && role === 'receiver') {
      f.reassign--;
      const sub = this.newSubRoom(code);
      return this.sendEnv(conn, { type: 'assign', code, payload: { room: sub } });
    }
    const room = this.roomFor(code, false);
    if (role === 'sender') {
      if (room.sender) return this.sendEnv(conn, { type: 'error', code, payload: { message: TEXT.inUse } });
      this.seat(conn, room, role);
      room.lobby = fanout;
      if (room.receiver) {
        if (room.lobby) {
          const waiting = room.receiver;
          room.receiver = null;
          waiting.room = null;
          waiting.role = null;
          this.assignSubRoom(room, waiting);
        } else this.paired(room);
      }
    } else {
      if (room.sender && room.lobby) return this.assignSubRoom(room, conn);
      if (room.receiver) return this.sendEnv(conn, { type: 'error', code, payload: { message: TEXT.inUse } });
      this.seat(conn, room, role);
      if (room.sender) this.paired(room);
    }
  }

  roomFor(code, solo) {
    let r = this.rooms.get(code);
    if (!r) {
      r = new Room(code, solo);
      this.rooms.set(code, r);
    }
    return r;
  }

  seat(conn, room, role) {
    room[role] = conn;
    conn.room = room;
    conn.role = role;
    this.record({ kind: 'joined', conn: conn.id, code: room.code, role });
    const user = (conn.account ?? `anon-${conn.id}`).replace(/[^A-Za-z0-9_.@-]/g, '_');
    const turn = turnPayload(this.settings.turn, user);
    if (turn) this.sendEnv(conn, { type: 'turn', code: room.code, role, payload: turn });
  }

  paired(room) {
    this.sendEnv(room.sender, { type: 'peerJoined', code: room.code });
    this.sendEnv(room.receiver, { type: 'peerJoined', code: room.code });
  }

  newSubRoom(code) {
    const main = this.subParents.get(code) ?? code;
    const n = (this.subCounters.get(code) ?? 0) + 1;
    this.subCounters.set(code, n);
    const sub = `${code}~${n}`;
    this.subParents.set(sub, main);
    return sub;
  }

  // A receiver reaching a fan-out lobby: both it and the lobby are sent to a new sub-room.
  assignSubRoom(room, receiver) {
    const sub = this.newSubRoom(room.code);
    this.record({ kind: 'assigned', conn: receiver.id, code: room.code, room: sub });
    this.sendEnv(receiver, { type: 'assign', code: room.code, payload: { room: sub } });
    this.sendEnv(room.sender, { type: 'assign', code: room.code, payload: { room: sub } });
  }

  mayEnterTagRoom(conn, code) {
    const main = this.subParents.get(code) ?? code;
    const allowed = this.tagRooms.get(main);
    return Boolean(conn.account && allowed && allowed.has(conn.account));
  }

  // Allows the given accounts into a "t#" room (and its sub-rooms).
  authorizeRoom(code, accounts) {
    this.tagRooms.set(code, new Set(accounts));
  }

  // Takes a connection out of its room. With notify, the peer gets a "bye".
  leave(conn, notify) {
    const room = conn.room;
    if (!room) return;
    if (room.solo) room.members.delete(conn);
    else {
      const peer = this.peerOf(conn);
      if (room[conn.role] === conn) room[conn.role] = null;
      if (conn.role === 'sender') room.lobby = false;
      if (peer && notify) this.pipe(conn, peer).push({ data: writeEnvelope({ type: 'bye', code: room.code }), binary: false, counted: 0 });
    }
    this.record({ kind: 'left', conn: conn.id, code: room.code, role: conn.role });
    conn.room = null;
    conn.role = null;
    if (room.isEmpty() && this.rooms.get(room.code) === room) this.rooms.delete(room.code);
  }

  onBye(conn, text) {
    const peer = this.peerOf(conn);
    if (peer) this.pipe(conn, peer).push({ data: text, binary: false, counted: 0 });
    this.leave(conn, false);
  }

  // --- re-authentication -----------------------------------------------------

  reauthDeadlineMs(conn) {
    const r = this.settings.reauth;
    if (!r.enforce || conn.reauthSecs <= 0) return 0;
    if (r.deadlineMs > 0) return r.deadlineMs;
    // The client re-sends a quarter of the interval apart but never more often than
    // every 30 s, so an interval below 30 s cannot be met: wait at least 30 s.
    return Math.max(conn.reauthSecs * 1000, 30000) + r.graceMs;
  }

  armReauth(conn) {
    clearTimeout(conn.reauthTimer);
    conn.reauthTimer = null;
    const d = this.reauthDeadlineMs(conn);
    if (!d || !conn.open) return;
    const due = conn.lastAuthAt + d - Date.now();
    conn.reauthTimer = setTimeout(() => {
      if (!conn.open) return;
      if (Date.now() - conn.lastAuthAt >= d) {
        this.record({ kind: 'reauth-overdue', conn: conn.id });
        conn.ws.close(1008, 're-authentication overdue');
      } else this.armReauth(conn);
    }, Math.max(0, due));
  }

  onAuth(conn, env) {
    const p = env.payload;
    const token = p && typeof p === 'object' && !Array.isArray(p) && typeof p.token === 'string' ? p.token : null;
    const entry = token === null ? null : this.ctx.tokens.lookup(token);
    if (!entry || (conn.account !== null && entry.account !== conn.account)) {
      this.record({ kind: 'auth', conn: conn.id, ok: false });
      conn.ws.close(1008, 'auth failed');
      return;
    }
    conn.account = entry.account;
    conn.lastAuthAt = Date.now();
    this.record({ kind: 'auth', conn: conn.id, ok: true, account: entry.account });
    this.armReauth(conn);
  }

  // --- @tag events -----------------------------------------------------------

  onTagSub(conn) {
    if (!conn.account) return this.sendError(conn, TEXT.notSignedIn);
    conn.tagSub = true;
    let set = this.tagSubs.get(conn.account);
    if (!set) this.tagSubs.set(conn.account, (set = new Set()));
    set.add(conn);
    for (const ev of this.tagPending.get(conn.account) ?? []) this.sendTagEvent(conn, { ...ev, replay: true });
    this.tagPending.delete(conn.account);
  }

  sendTagEvent(conn, ev) {
    this.sendEnv(conn, { type: 'tagEvent', code: '', payload: ev });
  }

  // Pushes an event to every subscription of the account; with none, keeps it
  // for the next subscription, which receives it marked "replay". Returns the
  // number of connections it went to.
  pushTagEvent(account, event) {
    const subs = [...(this.tagSubs.get(account) ?? [])].filter((c) => c.open);
    if (!subs.length) {
      const list = this.tagPending.get(account) ?? [];
      list.push(event);
      this.tagPending.set(account, list);
      return 0;
    }
    for (const c of subs) this.sendTagEvent(c, event);
    return subs.length;
  }

  // --- closing ---------------------------------------------------------------

  drop(conn, mode = 'terminate') {
    if (!conn.open) return;
    this.record({ kind: 'drop', conn: conn.id, mode });
    if (mode === 'close') conn.ws.close();
    else conn.ws.terminate();
  }

  onClose(conn, code, reason) {
    if (!conn.open) return;
    conn.open = false;
    clearTimeout(conn.reauthTimer);
    this.record({ kind: 'close', conn: conn.id, code, reason });
    this.leave(conn, true);
    this.tagSubs.get(conn.account)?.delete(conn);
    for (const [id, p] of conn.pipes) if (!this.conns.get(id)?.open) p.close();
    for (const other of this.conns.values()) other.pipes.get(conn.id)?.close();
    this.conns.delete(conn.id);
  }

  // Connections matching a selector { conn, code, role, account }.
  select(sel = {}) {
    return [...this.conns.values()].filter(
      (c) =>
        c.open &&
        (sel.conn === undefined || c.id === sel.conn) &&
        (sel.code === undefined || c.room?.code === sel.code) &&
        (sel.role === undefined || c.role === sel.role) &&
        (sel.account === undefined || c.account === sel.account),
    );
  }

  describe() {
    return {
      connections: [...this.conns.values()].map((c) => c.describe()),
      rooms: [...this.rooms.values()].map((r) => r.describe()),
      tagRooms: Object.fromEntries([...this.tagRooms].map(([k, v]) => [k, [...v]])),
      pendingTagEvents: Object.fromEntries([...this.tagPending].map(([k, v]) => [k, v.length])),
    };
  }

  closeAll() {
    for (const c of this.conns.values()) c.ws.terminate();
  }
}

