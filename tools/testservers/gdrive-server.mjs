// The fake Google OAuth and Drive v3 server over HTTPS on loopback, control routes under
// /_test/gdrive. Prints "listening <port>" first.
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { GdriveService } from './lib/gdrive-service.mjs';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const service = new GdriveService({ clientId: opt('--client-id', 'test-client'), clientSecret: opt('--client-secret', 'test-secret') });
const server = https.createServer({ cert: readFileSync(opt('--tls-cert')), key: readFileSync(opt('--tls-key')) }, async (req, res) => {
  const url = new URL(req.url, 'https://localhost');
  try {
    if (url.pathname.startsWith('/_test/gdrive')) return await service.control(req, res, url.pathname.slice(13));
    await service.handle(req, res, url);
  } catch (e) {
    if (!res.headersSent) {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: e.message }));
    }
  }
});
server.listen(Number(args[0] ?? 0), '127.0.0.1', () => {
  service.origin = `https://127.0.0.1:${server.address().port}`;
  console.log(`listening ${server.address().port}`);
});
for (const s of ['SIGTERM', 'SIGINT']) process.on(s, () => process.exit(0));
