// One HTTP(S) server for every test service of the process. Services mount
// themselves with route() for plain requests and upgrade() for WebSocket paths;
// a request that no route takes gets 404.

import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';

export function isLoopback(addr) {
  if (typeof addr !== 'string') return false;
  const a = addr.startsWith('::ffff:') ? addr.slice(7) : addr;
  return a === '::1' || /^127\.\d+\.\d+\.\d+$/.test(a);
}

export function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// Reads a JSON request body of at most `limit` bytes; an empty body reads as {}.
export function readJson(req, limit = 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) {
        reject(new Error('request body too large'));
        req.destroy();
      } else parts.push(c);
    });
    req.on('end', () => {
      const text = Buffer.concat(parts).toString('utf8');
      if (text.trim() === '') return resolve({});
      try {
        resolve(JSON.parse(text));
      } catch (e) {
        reject(new Error(`bad JSON body: ${e.message}`));
      }
    });
    req.on('error', reject);
  });
}

// Writes a plain HTTP answer on a socket whose upgrade is refused, then closes it.
export function refuseUpgrade(socket, status, text) {
  const body = `${text}\n`;
  socket.end(
    `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Error'}\r\n` +
      'Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n' +
      `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
  );
}

export class HttpApp {
  constructor() {
    this.routes = []; // { method, path, prefix, loopbackOnly, handler(req, res, url) }
    this.upgrades = new Map(); // path -> handler(req, socket, head, url)
    this.server = null;
  }

  // method '*' takes every method; prefix true matches path and everything below it.
  route(method, path, handler, { prefix = false, loopbackOnly = false } = {}) {
    this.routes.push({ method, path, prefix, loopbackOnly, handler });
  }

  upgrade(path, handler) {
    this.upgrades.set(path, handler);
  }

  findRoute(method, pathname) {
    return this.routes.find(
      (r) =>
        (r.method === '*' || r.method === method) &&
        (r.prefix ? pathname === r.path || pathname.startsWith(r.path.endsWith('/') ? r.path : `${r.path}/`) : pathname === r.path),
    );
  }

  async onRequest(req, res) {
    const url = new URL(req.url, 'http://localhost');
    const r = this.findRoute(req.method, url.pathname);
    if (!r) return sendJson(res, 404, { error: 'not found' });
    if (r.loopbackOnly && !isLoopback(req.socket.remoteAddress)) return sendJson(res, 403, { error: 'loopback only' });
    try {
      await r.handler(req, res, url);
    } catch (e) {
      if (!res.headersSent) sendJson(res, 400, { error: e.message });
      else res.destroy();
    }
  }

  onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://localhost');
    const h = this.upgrades.get(url.pathname);
    if (!h) return refuseUpgrade(socket, 404, 'no WebSocket service on this path');
    h(req, socket, head, url);
  }

  // Listens and resolves to the bound port.
  listen({ host, port, tlsCert = '', tlsKey = '' }) {
    this.server = tlsCert
      ? https.createServer({ cert: readFileSync(tlsCert), key: readFileSync(tlsKey) })
      : http.createServer();
    this.server.on('request', (req, res) => this.onRequest(req, res));
    this.server.on('upgrade', (req, socket, head) => this.onUpgrade(req, socket, head));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, host, () => {
        this.server.off('error', reject);
        resolve(this.server.address().port);
      });
    });
  }

  close() {
    if (!this.server) return Promise.resolve();
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
