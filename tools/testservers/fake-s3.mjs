// A small S3 server for the storage client's tests, on loopback: objects, ranged GET, HEAD,
// multipart uploads with part listings, aborts and multipart ETags, and a full check of each
// request's version-4 signature (header form, and the query form of presigned URLs, which
// also must not have expired). Prints "listening <port>" first, then one line
// per request: "<remote address> <method> <path>?<query> <status>".
//
//   node fake-s3.mjs [--port N] [--host H] [--bucket B] [--access A] [--secret S] [--max-parts N]
//                    [--etags md5|opaque]
//
// --etags opaque: part and object ETags are 32 random hex digits, not the MD5 of the bytes, as
// with server-side encryption and several compatible stores.
//
// Test controls (never signed), each answering 204:
//   POST /_fake/fail-part?n=K        refuse the next PUT of part K with 500
//   POST /_fake/no-etag              answer part PUTs without an ETag header
//   POST /_fake/complete-error       answer the next Complete with 200 and an <Error> body
//   POST /_fake/forget-uploads       drop every open upload (listings then answer 404)
//   POST /_fake/stall?n=K            leave the next K requests (1 without n) unanswered
//   POST /_fake/hold-body            answer the next whole-object GET with its headers and the
//                                    first half of its bytes, then send nothing more
//   POST /_fake/refuse?status=N      answer the next request with status N and this request's
//                                    body as its body
//   GET  /_fake/state                open uploads and their part numbers as JSON
import crypto from 'node:crypto';
import http from 'node:http';

const opts = { port: 0, host: '127.0.0.1', bucket: 'vorna-test', access: 'FAKEKEY', secret: 'FAKESECRET', maxParts: 1000, etags: 'md5' };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const [k, v] = [argv[i], argv[i + 1]];
  if (k === '--port') opts.port = Number(v);
  else if (k === '--host') opts.host = v;
  else if (k === '--bucket') opts.bucket = v;
  else if (k === '--access') opts.access = v;
  else if (k === '--secret') opts.secret = v;
  else if (k === '--max-parts') opts.maxParts = Number(v);
  else if (k === '--etags' && (v === 'md5' || v === 'opaque')) opts.etags = v;
  else {
    process.stderr.write(`usage: fake-s3.mjs [--port N] [--host H] [--bucket B] [--access A] [--secret S] [--max-parts N] [--etags md5|opaque]\n`);
    process.exit(2);
  }
}

const objects = new Map(); // key -> { body: Buffer, etag }
const uploads = new Map(); // id -> { key, parts: Map<number, { body, etag }> }
const faults = { failPart: new Set(), noEtag: false, completeError: false, stall: 0, holdBody: false, refuse: null };
let nextUpload = 1;

const md5 = (b) => crypto.createHash('md5').update(b).digest();
// The ETag of stored bytes: their MD5, or with --etags opaque a value unrelated to them.
const etagOf = (b) => `"${(opts.etags === 'opaque' ? crypto.randomBytes(16) : md5(b)).toString('hex')}"`;
const sha256hex = (b) => crypto.createHash('sha256').update(b).digest('hex');
const hmac = (k, s) => crypto.createHmac('sha256', k).update(s).digest();
const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// RFC 3986 unreserved kept, everything else %XX upper case.
function awsEncode(s) {
  return Array.from(Buffer.from(s, 'utf8'))
    .map((c) => (/[A-Za-z0-9\-._~]/.test(String.fromCharCode(c)) ? String.fromCharCode(c) : '%' + c.toString(16).toUpperCase().padStart(2, '0')))
    .join('');
}

function parseQuery(raw) {
  const pairs = [];
  if (!raw) return pairs;
  for (const part of raw.split('&')) {
    if (!part) continue;
    const eq = part.indexOf('=');
    const n = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const v = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    pairs.push([n, v]);
  }
  return pairs;
}

function signingKey(date, region) {
  let k = hmac('AWS4' + opts.secret, date);
  k = hmac(k, region);
  k = hmac(k, 's3');
  return hmac(k, 'aws4_request');
}

function canonicalQuery(pairs) {
  return pairs
    .map(([n, v]) => [awsEncode(n), awsEncode(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([n, v]) => `${n}=${v}`)
    .join('&');
}

// A presigned request: the signature is in the query, over every other query parameter, the
// signed headers and an unsigned payload.
function checkQuerySignature(req, rawPath, pairs) {
  const q = new Map(pairs);
  if (q.get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256') return 'AuthorizationQueryParametersError';
  const m = /^([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request$/.exec(q.get('X-Amz-Credential') || '');
  if (!m) return 'AuthorizationQueryParametersError';
  const [, access, date, region] = m;
  if (access !== opts.access) return 'InvalidAccessKeyId';
  const amzDate = q.get('X-Amz-Date') || '';
  const d = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate);
  if (!d || !amzDate.startsWith(date)) return 'AuthorizationQueryParametersError';
  const expires = Number(q.get('X-Amz-Expires'));
  if (!Number.isInteger(expires) || expires < 1 || expires > 604800) return 'AuthorizationQueryParametersError';
  const signedAt = Date.UTC(+d[1], +d[2] - 1, +d[3], +d[4], +d[5], +d[6]);
  if (Date.now() > signedAt + expires * 1000) return 'AccessDenied';
  const signedHeaders = q.get('X-Amz-SignedHeaders') || '';
  const names = signedHeaders.split(';');
  if (!names.includes('host')) return 'SignatureDoesNotMatch';
  const canonHeaders = names.map((n) => `${n}:${String(req.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const rest = pairs.filter(([n]) => n !== 'X-Amz-Signature');
  const canonical = [req.method, rawPath, canonicalQuery(rest), canonHeaders, signedHeaders, 'UNSIGNED-PAYLOAD'].join('\n');
  const toSign = ['AWS4-HMAC-SHA256', amzDate, `${date}/${region}/s3/aws4_request`, sha256hex(canonical)].join('\n');
  const want = hmac(signingKey(date, region), toSign).toString('hex');
  return want === q.get('X-Amz-Signature') ? null : 'SignatureDoesNotMatch';
}

// Gives null when the signature holds, else the S3 error code.
function checkSignature(req, rawPath, pairs, body) {
  const auth = req.headers['authorization'];
  if (!auth && pairs.some(([n]) => n === 'X-Amz-Signature')) return checkQuerySignature(req, rawPath, pairs);
  if (!auth) return 'AccessDenied';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'AuthorizationHeaderMalformed';
  const [, access, date, region, signedHeaders, sig] = m;
  if (access !== opts.access) return 'InvalidAccessKeyId';
  const amzDate = req.headers['x-amz-date'] || '';
  if (!amzDate.startsWith(date)) return 'SignatureDoesNotMatch';
  const payload = req.headers['x-amz-content-sha256'];
  if (!payload) return 'InvalidRequest';
  if (payload !== 'UNSIGNED-PAYLOAD' && payload !== sha256hex(body)) return 'XAmzContentSHA256Mismatch';
  const names = signedHeaders.split(';');
  if (!names.includes('host')) return 'SignatureDoesNotMatch';
  const canonHeaders = names.map((n) => `${n}:${String(req.headers[n] ?? '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const canonical = [req.method, rawPath, canonicalQuery(pairs), canonHeaders, signedHeaders, payload].join('\n');
  const scope = `${date}/${region}/s3/aws4_request`;
  const toSign = ['AWS4-HMAC-SHA256', amzDate, scope, sha256hex(canonical)].join('\n');
  const want = hmac(signingKey(date, region), toSign).toString('hex');
  return want === sig ? null : 'SignatureDoesNotMatch';
}

function xmlError(res, status, code, extra = '') {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(`<?xml version="1.0" encoding="UTF-8"?><Error><Code>${code}</Code>${extra}</Error>`);
}

function handle(req, res, body) {
  const url = req.url;
  const qAt = url.indexOf('?');
  const rawPath = qAt < 0 ? url : url.slice(0, qAt);
  const pairs = parseQuery(qAt < 0 ? '' : url.slice(qAt + 1));
  const q = new Map(pairs);

  if (rawPath.startsWith('/_fake/')) {
    const what = rawPath.slice(7);
    if (what === 'fail-part') faults.failPart.add(Number(q.get('n')));
    else if (what === 'no-etag') faults.noEtag = true;
    else if (what === 'complete-error') faults.completeError = true;
    else if (what === 'forget-uploads') uploads.clear();
    else if (what === 'stall') faults.stall += Number(q.get('n') ?? 1);
    else if (what === 'hold-body') faults.holdBody = true;
    else if (what === 'refuse') faults.refuse = { status: Number(q.get('status') ?? 500), body };
    else if (what === 'state') {
      const state = {};
      for (const [id, u] of uploads) state[id] = { key: u.key, parts: [...u.parts.keys()].sort((a, b) => a - b) };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify(state));
    } else return xmlError(res, 404, 'NoSuchControl');
    res.writeHead(204);
    return res.end();
  }

  if (faults.stall > 0) {
    faults.stall -= 1;
    return; // never answered
  }
  if (faults.refuse) {
    const { status, body: words } = faults.refuse;
    faults.refuse = null;
    res.writeHead(status, { 'Content-Type': 'application/xml' });
    return res.end(words);
  }
  const bad = checkSignature(req, rawPath, pairs, body);
  if (bad) return xmlError(res, 403, bad);

  // Path style only: /bucket[/key]
  const segs = rawPath.split('/');
  if (segs[1] !== opts.bucket) return xmlError(res, 404, 'NoSuchBucket');
  const key = decodeURIComponent(segs.slice(2).join('/'));

  if (req.method === 'POST' && q.has('uploads')) {
    const id = `up-${nextUpload++}-${crypto.randomBytes(6).toString('hex')}`;
    uploads.set(id, { key, parts: new Map() });
    res.writeHead(200, { 'Content-Type': 'application/xml' });
    return res.end(`<InitiateMultipartUploadResult><Bucket>${opts.bucket}</Bucket><Key>${esc(key)}</Key><UploadId>${id}</UploadId></InitiateMultipartUploadResult>`);
  }
  if (q.has('uploadId')) {
    const u = uploads.get(q.get('uploadId'));
    if (!u || u.key !== key) return xmlError(res, 404, 'NoSuchUpload');
    if (req.method === 'PUT') {
      const n = Number(q.get('partNumber'));
      if (!(n >= 1 && n <= 10000)) return xmlError(res, 400, 'InvalidArgument');
      if (faults.failPart.delete(n)) return xmlError(res, 500, 'InternalError');
      const etag = etagOf(body);
      u.parts.set(n, { body, etag });
      res.writeHead(200, faults.noEtag ? {} : { ETag: etag });
      return res.end();
    }
    if (req.method === 'GET') {
      const all = [...u.parts.keys()].sort((a, b) => a - b);
      const marker = Number(q.get('part-number-marker') ?? 0);
      const after = all.filter((n) => n > marker);
      const page = after.slice(0, opts.maxParts);
      const truncated = after.length > page.length;
      const parts = page
        .map((n) => `<Part><PartNumber>${n}</PartNumber><ETag>${esc(u.parts.get(n).etag)}</ETag><Size>${u.parts.get(n).body.length}</Size></Part>`)
        .join('');
      res.writeHead(200, { 'Content-Type': 'application/xml' });
      return res.end(`<ListPartsResult><Bucket>${opts.bucket}</Bucket><Key>${esc(key)}</Key><UploadId>${q.get('uploadId')}</UploadId>` +
        `<IsTruncated>${truncated}</IsTruncated>${truncated ? `<NextPartNumberMarker>${page[page.length - 1]}</NextPartNumberMarker>` : ''}${parts}</ListPartsResult>`);
    }
    if (req.method === 'DELETE') {
      uploads.delete(q.get('uploadId'));
      res.writeHead(204);
      return res.end();
    }
    if (req.method === 'POST') {
      if (faults.completeError) {
        faults.completeError = false;
        res.writeHead(200, { 'Content-Type': 'application/xml' });
        return res.end('\n<Error><Code>InternalError</Code><Message>try again</Message></Error>\n');
      }
      const text = body.toString('utf8');
      const listed = [...text.matchAll(/<Part><PartNumber>(\d+)<\/PartNumber><ETag>([^<]*)<\/ETag><\/Part>/g)].map((m) => [Number(m[1]), m[2]]);
      if (listed.length === 0) return xmlError(res, 400, 'MalformedXML');
      const chunks = [];
      const digests = [];
      let last = 0;
      for (const [n, etag] of listed) {
        const p = u.parts.get(n);
        if (!p || n <= last) return xmlError(res, 400, n <= last ? 'InvalidPartOrder' : 'InvalidPart');
        // Like S3, an empty ETag element is taken as unknown; any other must match.
        if (etag !== '' && etag.replace(/&quot;/g, '"') !== p.etag) return xmlError(res, 400, 'InvalidPart');
        chunks.push(p.body);
        digests.push(md5(p.body));
        last = n;
      }
      const etag = opts.etags === 'opaque' ? etagOf(Buffer.alloc(0)) : `"${md5(Buffer.concat(digests)).toString('hex')}-${listed.length}"`;
      objects.set(key, { body: Buffer.concat(chunks), etag });
      uploads.delete(q.get('uploadId'));
      res.writeHead(200, { 'Content-Type': 'application/xml' });
      return res.end(`<CompleteMultipartUploadResult><Key>${esc(key)}</Key><ETag>${esc(etag)}</ETag></CompleteMultipartUploadResult>`);
    }
  }
  if (req.method === 'PUT') {
    objects.set(key, { body, etag: etagOf(body) });
    res.writeHead(200, { ETag: objects.get(key).etag });
    return res.end();
  }
  const o = objects.get(key);
  if (req.method === 'DELETE') {
    objects.delete(key);
    res.writeHead(204);
    return res.end();
  }
  if (!o) return xmlError(res, 404, 'NoSuchKey');
  if (req.method === 'HEAD') {
    res.writeHead(200, { 'Content-Length': o.body.length, ETag: o.etag });
    return res.end();
  }
  if (req.method === 'GET') {
    const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers['range'] ?? '');
    if (range) {
      const start = Number(range[1]);
      const end = Math.min(Number(range[2]), o.body.length - 1);
      if (start > end) return xmlError(res, 416, 'InvalidRange');
      res.writeHead(206, { 'Content-Range': `bytes ${start}-${end}/${o.body.length}`, ETag: o.etag });
      return res.end(o.body.subarray(start, end + 1));
    }
    if (faults.holdBody) {
      faults.holdBody = false;
      res.writeHead(200, { 'Content-Length': o.body.length, ETag: o.etag });
      return res.write(o.body.subarray(0, o.body.length >> 1));
    }
    res.writeHead(200, { ETag: o.etag });
    return res.end(o.body);
  }
  return xmlError(res, 405, 'MethodNotAllowed');
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    // Written before the answer (synchronously to a file), so a client that has its reply
    // finds the line.
    process.stdout.write(`${req.socket.remoteAddress} ${req.method} ${req.url}\n`);
    try {
      handle(req, res, Buffer.concat(chunks));
    } catch (e) {
      xmlError(res, 500, 'InternalError', `<Message>${esc(String(e))}</Message>`);
    }
  });
});
server.listen(opts.port, opts.host, () => process.stdout.write(`listening ${server.address().port}\n`));
process.on('SIGTERM', () => process.exit(0));
