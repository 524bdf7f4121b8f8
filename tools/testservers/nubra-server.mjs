// The Nubra storage test server: HTTPS with HTTP/2 and HTTP/1.1 by ALPN (--h1: HTTP/1.1
// only; --plain: plain HTTP/1.1, no TLS), the API under /storage and its control routes under
// /_test/nubra. Prints "listening <port>" first.
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { NubraService } from './lib/nubra-service.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const port = Number(args[0] ?? 0);
const plain = args.includes('--plain');
const cert = plain ? undefined : readFileSync(opt('--tls-cert'));
const key = plain ? undefined : readFileSync(opt('--tls-key'));
const tokens = args.flatMap((a, i) => (a === '--token' ? [args[i + 1]] : []));
const service = new NubraService({ tokens: tokens.length ? tokens : ['nubra-token'] });

async function onRequest(req, res) {
  const url = new URL(req.url, 'https://localhost');
  try {
    if (url.pathname.startsWith('/_test/nubra')) return await service.control(req, res, url.pathname.slice(12));
    if (url.pathname === '/storage' || url.pathname.startsWith('/storage/')) return await service.handle(req, res, url, url.pathname.slice(8));
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end('{"error":"not found"}');
  } catch (e) {
    if (!res.headersSent) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: e.message }));
    } else res.destroy();
  }
}

const server = plain
  ? http.createServer(onRequest)
  : args.includes('--h1')
  ? https.createServer({ cert, key }, onRequest)
  : http2.createSecureServer({ cert, key, allowHTTP1: true, maxSessionMemory: 512, settings: { initialWindowSize: 16 * 1024 * 1024 } }, onRequest);
// A connection-level receive window to match the streams' (the default is 64 KiB).
server.on('session', (session) => session.setLocalWindowSize?.(64 * 1024 * 1024));
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => process.exit(0));
