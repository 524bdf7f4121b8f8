// Reads the C++ writer's output with JSON.parse and checks it against JavaScript's own writer.
// argv: a file of envelope texts (one per line), a file of "hexbits floattext" lines.
import { readFileSync } from 'node:fs';

const [treesPath, floatsPath] = process.argv.slice(2);

// JSON.stringify with object keys in ascending UTF-8 byte order.
function bytesLess(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}
function canon(v) {
  if (Array.isArray(v)) return '[' + v.map(canon).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort(bytesLess);
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canon(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

let failures = 0;
const lines = readFileSync(treesPath).toString('utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  // Envelope members keep their own order: type, code, role, payload.
  const e = JSON.parse(line);
  const keys = Object.keys(e);
  let again = '{' + keys.map((k) => JSON.stringify(k) + ':' + (k === 'payload' ? canon(e[k]) : JSON.stringify(e[k]))).join(',') + '}';
  if (again !== line) {
    failures++;
    if (failures < 5) console.log('tree mismatch:\n' + line + '\n' + again);
  }
}
console.log(`trees ${lines.length} ${failures === 0 ? 'ok' : 'FAILED'}`);

let floatFailures = 0;
for (const line of readFileSync(floatsPath, 'utf8').split('\n').filter((l) => l.length > 0)) {
  const [hex, text] = line.split(' ');
  const buf = Buffer.from(hex, 'hex');
  const want = buf.readDoubleBE(0);
  const got = JSON.parse(text);
  const sameBits = Object.is(got, want);
  const digits = (s) => s.replace(/^-/, '').replace(/e.*$/i, '').replace('.', '').replace(/^0+/, '').replace(/0+$/, '').length;
  if (!sameBits || digits(text) > Math.max(digits(String(want)), 1)) {
    floatFailures++;
    if (floatFailures < 5) console.log(`float mismatch: ${hex} ${text} js=${String(want)}`);
  }
}
console.log(floatFailures === 0 ? 'floats ok' : 'floats FAILED');
process.exit(failures + floatFailures === 0 ? 0 : 1);
