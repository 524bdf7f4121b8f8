// Helpers for the server's own tests: a scripted signaling client that speaks
// as the application does, the control routes, and the server as a child process.

import WebSocket from 'ws';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { writeEnvelope } from './lib/envelope.mjs';

export { startSignalServer } from './signal-server.mjs';

export const SERVER_SCRIPT = fileURLToPath(new URL('./signal-server.mjs', import.meta.url));

export function joinText(code, role, allowFanout = false, appVersion = '0.34.0') {
  return writeEnvelope({
    type: 'join',
    code,
    role,
    payload: { allowFanout, appVersion, code, platform: 'windows', role, sigRev: 1, wireRev: 2 },
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Client {
  // Opens a WebSocket; resolves once it is open, rejects with the HTTP status of a refused upgrade.
  static connect(url, { token, headers = {}, ...wsOptions } = {}) {
    const h = { ...headers };
    if (token !== undefined) h.Authorization = `Bearer ${token}`;
    const ws = new WebSocket(url, { headers: h, ...wsOptions });
    const c = new Client(ws);
    return new Promise((resolve, reject) => {
      ws.once('open', () => resolve(c));
      ws.once('unexpected-response', (req, res) => {
        const e = new Error(`upgrade refused: ${res.statusCode}`);
        e.status = res.statusCode;
        reject(e);
        req.destroy();
      });
      ws.once('error', reject);
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.inbox = []; // { text, env } or { binary }
    this.arrived = []; // types of every text message, in arrival order
    this.waiters = [];
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    this.isClosed = false;
    ws.on('close', () => {
      this.isClosed = true;
      for (const w of this.waiters.splice(0)) w.fail(new Error('connection closed'));
    });
    ws.on('error', () => {});
    ws.on('message', (data, isBinary) => {
      const m = isBinary ? { binary: Buffer.from(data) } : { text: data.toString('utf8') };
      if (m.text !== undefined) {
        try {
          m.env = JSON.parse(m.text);
        } catch {
          m.env = null;
        }
      }
      if (m.env !== undefined) this.arrived.push(m.env?.type ?? null);
      this.inbox.push(m);
      this.wake();
    });
  }

  wake() {
    for (const w of [...this.waiters]) {
      const i = this.inbox.findIndex(w.pred);
      if (i >= 0) {
        const [m] = this.inbox.splice(i, 1);
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.done(m);
      }
    }
  }

  // Takes the first message matching pred (a function, or a type name), waiting up to timeoutMs
  // (by default a limit only a hang reaches).
  take(pred, timeoutMs = 30000) {
    const p = typeof pred === 'string' ? (m) => m.env?.type === pred : pred;
    const i = this.inbox.findIndex(p);
    if (i >= 0) return Promise.resolve(this.inbox.splice(i, 1)[0]);
    if (this.isClosed) return Promise.reject(new Error('connection closed'));
    return new Promise((resolve, reject) => {
      const w = {
        pred: p,
        done: (m) => {
          clearTimeout(w.timer);
          resolve(m);
        },
        fail: (e) => {
          clearTimeout(w.timer);
          reject(e);
        },
      };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no message matching ${typeof pred === 'string' ? pred : 'the predicate'} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  // Resolves true when no message matching pred arrives within ms.
  async none(pred, ms = 300) {
    try {
      await this.take(pred, ms);
      return false;
    } catch {
      return true;
    }
  }

  texts(type) {
    return this.inbox.filter((m) => m.env?.type === type);
  }

  send(text) {
    this.ws.send(text);
  }

  sendEnv(env) {
    this.ws.send(writeEnvelope(env));
  }

  sendBinary(buf) {
    this.ws.send(buf, { binary: true });
  }

  join(code, role, allowFanout = false) {
    this.code = code;
    this.role = role;
    this.ws.send(joinText(code, role, allowFanout));
  }

  // Resolves to { code, reason } once the connection has closed; rejects after timeoutMs.
  closedWithin(timeoutMs = 30000) {
    let timer;
    const t = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`still open after ${timeoutMs} ms`)), timeoutMs);
    });
    return Promise.race([this.closed, t]).finally(() => clearTimeout(timer));
  }

  close() {
    this.ws.close();
    return this.closed;
  }

  terminate() {
    this.ws.terminate();
    return this.closed;
  }
}

export async function control(base, path, body) {
  const res = await fetch(`${base}/_test/${path}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
  const json = await res.json();
  if (!res.ok) {
    const e = new Error(`control ${path}: ${res.status} ${json.error}`);
    e.status = res.status;
    throw e;
  }
  return json;
}

// Waits until the server has seated someone in the room's slot of that role.
export async function seated(base, code, role, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const st = await control(base, 'state');
    const room = st.rooms.find((r) => r.code === code);
    if (room && room[role] !== null && room[role] !== undefined) return room[role];
    if (Date.now() > end) throw new Error(`nobody seated as ${role} in ${code}`);
    await sleep(10);
  }
}

// Two clients joined to one room as sender and receiver, both past "peerJoined".
export async function pair(server, code = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ2345', opts = {}) {
  const s = await Client.connect(server.url, opts.sender);
  const r = await Client.connect(server.url, opts.receiver);
  s.join(code, 'sender');
  r.join(code, 'receiver');
  await s.take('peerJoined');
  await r.take('peerJoined');
  return { s, r };
}

// Runs the server script as a child process; resolves once it printed "listening <port>".
export function startCli(args, { timeoutMs = 30000 } = {}) {
  const child = spawn(process.execPath, [SERVER_SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out, err })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server not ready: ${err}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^listening (\d+)\n/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    exited.then(({ code }) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code}: ${err}`));
    });
  });
  return { child, ready, exited, stdout: () => out, stderr: () => err };
}
