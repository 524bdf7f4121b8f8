// A small HTTP server for the client's tests, on loopback. Prints "listening <port>".
//   /echo          the request as JSON: method, url, headers (raw pairs), body, remote address
//   /status/N      status N; ?body= the body text, ?type= its content type
//   /stall         never answers
//   /partial       promises 100 bytes, sends 10, then drops the connection
//   /slow-body     sends the headers and 5 of 10 bytes, then nothing
//   /big?n=N       N bytes of body
//   /pattern?from=F  checks the body against pattern(F + i) (as the tests make it): its
//                  length, the first byte that differs (-1: none), method and content-length
//   /drop-on-reuse as /pattern on a fresh connection; on one that served a request before,
//                  reads the body and closes the connection without an answer
import http from 'node:http';

// Byte i of the tests' body pattern; its period is far above the bodies sent.
const pattern = (i) => (Math.imul(i, 0x9e3779b1) >>> 16) & 255;

function checkPattern(req, data, from) {
  let firstBad = -1;
  for (let i = 0; i < data.length; i++) {
    if (data[i] !== pattern(from + i)) {
      firstBad = i;
      break;
    }
  }
  return { method: req.method, contentLength: req.headers['content-length'] ?? null, length: data.length, firstBad };
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const data = Buffer.concat(parts);
    const body = data.toString('utf8');
    const served = req.socket.served ?? 0;
    req.socket.served = served + 1;
    if (url.pathname === '/pattern' || url.pathname === '/drop-on-reuse') {
      if (url.pathname === '/drop-on-reuse' && served > 0) return req.socket.destroy();
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(checkPattern(req, data, Number(url.searchParams.get('from') ?? 0))));
    }
    if (url.pathname === '/echo') {
      const text = JSON.stringify({ method: req.method, url: req.url, headers: req.rawHeaders, body,
        remote: req.socket.remoteAddress });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(text);
    }
    const m = /^\/status\/(\d+)$/.exec(url.pathname);
    if (m) {
      const headers = {};
      if (url.searchParams.has('type')) headers['Content-Type'] = url.searchParams.get('type');
      res.writeHead(Number(m[1]), headers);
      return res.end(url.searchParams.get('body') ?? '');
    }
    if (url.pathname === '/stall') return; // held open
    if (url.pathname === '/partial') {
      res.writeHead(200, { 'Content-Length': '100' });
      res.write('0123456789');
      return setTimeout(() => req.socket.destroy(), 20);
    }
    if (url.pathname === '/slow-body') {
      res.writeHead(200, { 'Content-Length': '10' });
      return res.write('01234');
    }
    if (url.pathname === '/big') {
      res.writeHead(200);
      return res.end(Buffer.alloc(Number(url.searchParams.get('n') ?? 0), 0x61));
    }
    res.writeHead(404);
    res.end('no such route');
  });
});
server.listen(0, '127.0.0.1', () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
