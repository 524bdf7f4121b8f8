// A web-seed server for tests: serves one file with single Range requests and misbehaves on
// request. Prints "listening <port>" once ready.
//
//   node seed-fault.mjs --file PATH --log PATH [--host 127.0.0.1] [--port 0]
//
// Every request is appended to the log file as one JSON line when it arrives:
//   {"seq", "path", "query", "range": [a, b] | null, "active"}   (active: requests open then)
//
// The behaviour comes from the query (so one server serves every mode):
//   mode=honest      206 with exactly the asked bytes (the default)
//   mode=whole       200 with the whole file
//   mode=redirect    code=301|302 (default 302), Location /moved
//   mode=status      code=N: answered with N (no body)
//   mode=extra       206 with one byte more than asked
//   mode=short       206 whose Content-Length and body are half the range
//   mode=shortclose  206 promising the range, half of it sent, then the connection dropped
//   mode=stall       206 headers and half of the body, then nothing
//   mode=hang        nothing at all, not even headers
//   mode=delay       ms=N before an honest answer
//   mode=wrong       206 of the right length with every byte inverted
// Modifiers: cs=CHUNK_SIZE with chunks=i,j,... limits the mode to ranges that start at those
// chunks (others are honest); times=n applies it only to the first n requests of each range.
import fs from 'node:fs';
import http from 'node:http';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : dflt;
};
const file = fs.readFileSync(opt('file'));
const logPath = opt('log');
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '0'));

let seq = 0;
let active = 0;
const seen = new Map(); // path + range -> requests so far

function log(entry) {
  if (logPath) fs.appendFileSync(logPath, JSON.stringify(entry) + '\n');
}

function parseRange(h) {
  const m = /^bytes=(\d+)-(\d+)$/.exec(h ?? '');
  return m ? [Number(m[1]), Number(m[2])] : null;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://seed');
  const q = url.searchParams;
  const range = parseRange(req.headers.range);
  active += 1;
  log({ seq: ++seq, path: url.pathname, query: url.search, range, active });
  let done = false;
  const finish = () => {
    if (!done) {
      done = true;
      active -= 1;
    }
  };
  res.on('close', finish);
  req.socket.on('close', finish);

  const key = `${url.pathname}|${req.headers.range}`;
  const nth = (seen.get(key) ?? 0) + 1;
  seen.set(key, nth);

  let mode = q.get('mode') ?? 'honest';
  if (q.has('chunks') && range) {
    const cs = Number(q.get('cs'));
    const chunks = q.get('chunks').split(',').map(Number);
    if (!chunks.includes(Math.floor(range[0] / cs))) mode = 'honest';
  }
  if (q.has('times') && nth > Number(q.get('times'))) mode = 'honest';

  if (mode === 'whole') {
    res.writeHead(200, { 'Content-Length': file.length });
    return res.end(file);
  }
  if (mode === 'redirect') {
    res.writeHead(Number(q.get('code') ?? 302), { Location: '/moved', 'Content-Length': 0 });
    return res.end();
  }
  if (mode === 'status') {
    res.writeHead(Number(q.get('code')), { 'Content-Length': 0 });
    return res.end();
  }
  if (mode === 'hang') return;
  if (!range || range[0] > range[1] || range[1] >= file.length) {
    res.writeHead(416, { 'Content-Range': `bytes */${file.length}`, 'Content-Length': 0 });
    return res.end();
  }
  const [a, b] = range;
  const body = file.subarray(a, b + 1);
  const headers = (len) => ({ 'Content-Length': len, 'Content-Range': `bytes ${a}-${b}/${file.length}` });
  const half = body.subarray(0, Math.floor(body.length / 2));
  switch (mode) {
    case 'extra': {
      res.writeHead(206, headers(body.length + 1));
      return res.end(Buffer.concat([body, Buffer.from([0x5a])]));
    }
    case 'short':
      res.writeHead(206, headers(half.length));
      return res.end(half);
    case 'shortclose':
      res.writeHead(206, headers(body.length));
      res.write(half);
      return setTimeout(() => req.socket.destroy(), 20);
    case 'stall':
      res.writeHead(206, headers(body.length));
      return res.write(half);
    case 'delay':
      return setTimeout(() => {
        res.writeHead(206, headers(body.length));
        res.end(body);
      }, Number(q.get('ms') ?? 0));
    case 'wrong': {
      const bad = Buffer.from(body);
      for (let i = 0; i < bad.length; i++) bad[i] ^= 0xff;
      res.writeHead(206, headers(bad.length));
      return res.end(bad);
    }
    default:
      res.writeHead(206, headers(body.length));
      return res.end(body);
  }
});
server.keepAliveTimeout = 60000;
server.listen(port, host, () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
