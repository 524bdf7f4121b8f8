// Independent JSON check for the C++ tests. Reads lines "<mode> <hex>" from the file named on
// the command line and prints one line per input:
//   parse <hex of UTF-8 text>   -> "ok" or "err" from JSON.parse
//   stringify <hex of UTF-8>    -> hex of the UTF-8 bytes of JSON.stringify(text)
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const out = [];
for (const line of lines) {
  const [mode, hex = ''] = line.split(' ');
  const text = Buffer.from(hex, 'hex').toString('utf8');
  if (mode === 'parse') {
    try {
      JSON.parse(text);
      out.push('ok');
    } catch {
      out.push('err');
    }
  } else if (mode === 'stringify') {
    out.push(Buffer.from(JSON.stringify(text), 'utf8').toString('hex'));
  } else {
    out.push('bad-mode');
  }
}
process.stdout.write(out.join('\n') + '\n');
